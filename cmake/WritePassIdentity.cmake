# cmake "-DPLUGINS=<file>|<file>..." -DHEADER=<file> -P WritePassIdentity.cmake: writes HEADER, a
# declaration that carries the SHA-256 of the PLUGINS' contents, leaving it untouched when the hash is unchanged.
# The hash sits in a declaration, not a comment or a macro, so that it survives preprocessing, which
# is what the compiler cache hashes. See Note [Kernel units follow the plugins].
string(REPLACE "|" ";" plugins "${PLUGINS}")
set(hashes "")
foreach(plugin IN LISTS plugins)
  file(SHA256 "${plugin}" hash)
  string(APPEND hashes "${hash}")
endforeach()
string(SHA256 identity "${hashes}")
set(content "// Generated: the content hash of the pass plugins kernel units were compiled with.
namespace VexaEmulationBuild {
inline constexpr char passPluginIdentity[] = \"${identity}\";
}
")
set(current "")
if(EXISTS "${HEADER}")
  file(READ "${HEADER}" current)
endif()
if(NOT current STREQUAL content)
  file(WRITE "${HEADER}" "${content}")
endif()
