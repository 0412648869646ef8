# ccache, when present, with paths made relative to the source tree so that a fresh clone in another
# folder hits the same cache entries (scripts/ set CCACHE_BASEDIR to the clone's root).
find_program(VEXA_CCACHE ccache)
if(VEXA_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${VEXA_CCACHE})
  # The macro prefix map of batched units names the clone's folder (Note [Batched host units]).
  # The library's precompiled header (Note [Precompiled library headers]) is cached only with this
  # sloppiness: the cache cannot see which macros or time macros a precompiled header used.
  set(CMAKE_CXX_COMPILER_LAUNCHER env "CCACHE_IGNOREOPTIONS=-fmacro-prefix-map=*"
      "CCACHE_SLOPPINESS=pch_defines,time_macros" ${VEXA_CCACHE})
  set(CMAKE_CUDA_COMPILER_LAUNCHER ${VEXA_CCACHE})
endif()
