# ccache, when present, with paths made relative to the source tree so that a fresh clone in another
# folder hits the same cache entries (scripts/ set CCACHE_BASEDIR to the clone's root).
find_program(VEXA_CCACHE ccache)
if(VEXA_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${VEXA_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VEXA_CCACHE})
  set(CMAKE_CUDA_COMPILER_LAUNCHER ${VEXA_CCACHE})
endif()
