# Run by `cmake --install`: installs the public headers, that is every header of the Vexa namespace
# (all of DeepLearning/Api, and any other header that opens namespace Vexa), every project header
# that the demo's sources include (a user copies the demo as the first program of their own), and
# every header these include, directly or through others, from the source tree or the platform's
# own include folder. Each keeps its path, so the installed tree is included exactly as the source
# tree is; the demo's own headers are not installed.
# Inputs: VEXA_SOURCE_ROOT, VEXA_PLATFORM_HEADER_DIR, VEXA_INSTALL_INCLUDE_DIR.
cmake_policy(VERSION 3.25)

file(GLOB_RECURSE vexa_candidates RELATIVE "${VEXA_SOURCE_ROOT}"
     "${VEXA_SOURCE_ROOT}/DeepLearning/*.h" "${VEXA_SOURCE_ROOT}/Utilities/*.h")
set(vexa_pending)
foreach(header IN LISTS vexa_candidates)
  if(header MATCHES "^DeepLearning/Api/")
    list(APPEND vexa_pending "${VEXA_SOURCE_ROOT}/${header}")
    continue()
  endif()
  file(STRINGS "${VEXA_SOURCE_ROOT}/${header}" vexa_opens REGEX "^namespace Vexa {")
  if(vexa_opens)
    list(APPEND vexa_pending "${VEXA_SOURCE_ROOT}/${header}")
  endif()
endforeach()

# The project headers that one file includes, as absolute paths: names are looked up from the source
# root, the platform's include folder and the including file's own folder, in that order; system and
# toolkit headers are not installed.
function(vexa_included_project_headers file result)
  get_filename_component(folder "${file}" DIRECTORY)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  set(found_headers)
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" name "${line}")
    foreach(base IN ITEMS "${VEXA_SOURCE_ROOT}" "${VEXA_PLATFORM_HEADER_DIR}" "${folder}")
      if(EXISTS "${base}/${name}" AND NOT IS_DIRECTORY "${base}/${name}")
        get_filename_component(found "${base}/${name}" ABSOLUTE)
        list(APPEND found_headers "${found}")
        break()
      endif()
    endforeach()
  endforeach()
  set(${result} "${found_headers}" PARENT_SCOPE)
endfunction()

file(GLOB vexa_demo_sources "${VEXA_SOURCE_ROOT}/demo/*.h" "${VEXA_SOURCE_ROOT}/demo/*.cpp" "${VEXA_SOURCE_ROOT}/demo/*.cu")
foreach(source IN LISTS vexa_demo_sources)
  vexa_included_project_headers("${source}" demo_includes)
  foreach(header IN LISTS demo_includes)
    string(FIND "${header}" "${VEXA_SOURCE_ROOT}/demo/" at_demo)
    if(NOT at_demo EQUAL 0)
      list(APPEND vexa_pending "${header}")
    endif()
  endforeach()
endforeach()

# Paths relative to the folder they are included from: the platform's include folder first (it lies
# inside the source tree), then the source root.
function(vexa_installed_relative_path path result)
  string(LENGTH "${VEXA_PLATFORM_HEADER_DIR}/" platform_length)
  string(LENGTH "${VEXA_SOURCE_ROOT}/" source_length)
  string(FIND "${path}" "${VEXA_PLATFORM_HEADER_DIR}/" at_platform)
  if(at_platform EQUAL 0)
    string(SUBSTRING "${path}" ${platform_length} -1 relative)
  else()
    string(SUBSTRING "${path}" ${source_length} -1 relative)
  endif()
  set(${result} "${relative}" PARENT_SCOPE)
endfunction()

set(vexa_public)
while(vexa_pending)
  list(POP_FRONT vexa_pending header)
  if(header IN_LIST vexa_public)
    continue()
  endif()
  list(APPEND vexa_public "${header}")
  vexa_included_project_headers("${header}" header_includes)
  list(APPEND vexa_pending ${header_includes})
endwhile()

list(SORT vexa_public)
foreach(header IN LISTS vexa_public)
  vexa_installed_relative_path("${header}" relative)
  get_filename_component(relative_folder "${relative}" DIRECTORY)
  file(INSTALL "${header}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${VEXA_INSTALL_INCLUDE_DIR}/${relative_folder}")
endforeach()
