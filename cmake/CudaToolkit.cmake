# Both platforms compile against the installed toolkit's headers: the emulated platform implements
# the entry points they declare, the cuda platform links the real libraries.
if(NOT DEFINED CUDA_HOME)
  if(DEFINED ENV{CUDA_HOME})
    set(CUDA_HOME $ENV{CUDA_HOME})
  else()
    set(CUDA_HOME /usr/local/cuda)
  endif()
endif()
set(CUDA_HOME ${CUDA_HOME} CACHE PATH "Root of the installed CUDA toolkit")
if(NOT EXISTS "${CUDA_HOME}/include/cuda_runtime.h")
  message(FATAL_ERROR "No CUDA toolkit found at CUDA_HOME='${CUDA_HOME}' (cuda_runtime.h is missing). "
                      "Install the CUDA 13 toolkit or set CUDA_HOME to its root.")
endif()
set(VEXA_CUDA_INCLUDE_DIR "${CUDA_HOME}/include")
set(VEXA_CCCL_INCLUDE_DIR "${CUDA_HOME}/include/cccl")
set(VEXA_CUDA_LIBRARY_DIR "${CUDA_HOME}/lib64")
