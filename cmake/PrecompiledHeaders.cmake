# Note [Precompiled library headers]
# About 40% of a batched library unit's compile time is parsing, part of it the same third-party
# headers in every batch. The library's C++ units therefore share one precompiled header of those
# nearly every batch includes: the common standard headers and the CUDA runtime API (about 0.3 CPU-s
# less per unit). A header only some batches include stays out: the others would pay for loading it
# (with the JSON library in it, the library's units compiled no faster in all), and so do the
# project's own headers, which change often: a change to any header in it recompiles every unit.
# GCC's precompiled headers are not reproducible, so a fresh clone must get the .gch from the compiler
# cache to hit for the units that use it. For that its compilation names nothing of the clone: the
# headers are named with angle brackets (the generated cmake_pch.hxx holds no path), and no
# definition of the library's C++ units holds one (cmake/PlatformEmulated.cmake). The compiler cache
# needs sloppiness pch_defines,time_macros (cmake/Ccache.cmake). Kernel units (.cu) and sources of
# other languages do not use it. -DVEXA_PRECOMPILED_HEADERS=OFF builds without it.
option(VEXA_PRECOMPILED_HEADERS "Share one precompiled header of third-party headers among the library's C++ units (Note [Precompiled library headers])" ON)
# Each included by most of the library's batches (by 90 to 130 of 144 when chosen).
set(VEXA_PRECOMPILED_LIBRARY_HEADERS
  <atomic> <condition_variable> <cstdint> <functional> <memory> <mutex> <optional> <set> <string>
  <variant> <vector> <cuda_runtime_api.h>)

function(vexa_precompile_library_headers target)
  if(NOT VEXA_PRECOMPILED_HEADERS)
    return()
  endif()
  set(headers)
  foreach(header IN LISTS VEXA_PRECOMPILED_LIBRARY_HEADERS)
    # The closing angle bracket would end the generator expression.
    string(REPLACE ">" "$<ANGLE-R>" header "${header}")
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  # The file name and first line of a precompiled header are one setting for all languages, and the
  # kernel compiler's language, enabled later, set them for clang; the library's C++ units are GCC's.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(CMAKE_PCH_EXTENSION .gch PARENT_SCOPE)
    set(CMAKE_PCH_PROLOGUE "#pragma GCC system_header" PARENT_SCOPE)
  endif()
  # Kernel units compile as C++ when the kernel compiler is the host's: they keep their own flags.
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cu$")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
