# Real CUDA platform: nvcc builds the kernels for compute capability 8.9 and the library links the
# toolkit's runtime and libraries. The driver is never linked: it is opened at run time.
set(VEXA_PLATFORM_EMULATED OFF)
if(NOT CMAKE_CUDA_COMPILER)
  set(CMAKE_CUDA_COMPILER "${CUDA_HOME}/bin/nvcc")
endif()
set(CMAKE_CUDA_ARCHITECTURES 89)
enable_language(CUDA)
# CMake 3.25 does not know nvcc's C++20 flag; nvcc 13 takes it.
set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
set(CMAKE_CUDA_STANDARD 20)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(CMAKE_CUDA_EXTENSIONS OFF)
find_package(CUDAToolkit REQUIRED)
find_library(VEXA_CUDNN_LIBRARY cudnn HINTS ${VEXA_CUDA_LIBRARY_DIR} REQUIRED)
# CMake 3.25 predates an imported nvJitLink target.
find_library(VEXA_NVJITLINK_LIBRARY nvJitLink HINTS ${VEXA_CUDA_LIBRARY_DIR} REQUIRED)

# The cuDNN frontend graph library is header-only and not part of the toolkit: found in the folder
# VEXA_CUDNN_FRONTEND_INCLUDE_DIR names, or beside the toolkit's headers. Without it the library still
# builds, and the operations that need frontend graphs fail with a sentence saying so.
set(VEXA_CUDNN_FRONTEND_INCLUDE_DIR "" CACHE PATH "Folder holding cudnn_frontend.h (the cuDNN frontend headers)")
find_path(VEXA_CUDNN_FRONTEND_HEADER_DIR cudnn_frontend.h
  HINTS ${VEXA_CUDNN_FRONTEND_INCLUDE_DIR} ${VEXA_CUDA_INCLUDE_DIR} NO_DEFAULT_PATH)
if(VEXA_CUDNN_FRONTEND_HEADER_DIR)
  set(VEXA_HAS_CUDNN_FRONTEND ON)
  message(STATUS "cuDNN frontend: headers found in ${VEXA_CUDNN_FRONTEND_HEADER_DIR}")
else()
  set(VEXA_HAS_CUDNN_FRONTEND OFF)
  message(STATUS "cuDNN frontend: headers not found (set VEXA_CUDNN_FRONTEND_INCLUDE_DIR); operations on frontend graphs will report that this build has no cuDNN frontend")
endif()

add_library(VexaPlatform INTERFACE)
if(VEXA_HAS_CUDNN_FRONTEND)
  target_include_directories(VexaPlatform SYSTEM INTERFACE ${VEXA_CUDNN_FRONTEND_HEADER_DIR})
endif()
target_include_directories(VexaPlatform SYSTEM INTERFACE ${VEXA_CUDA_INCLUDE_DIR} ${VEXA_CCCL_INCLUDE_DIR})
# The platform's own headers; installed beside the library's (cmake/InstallPublicHeaders.cmake).
set(VEXA_PLATFORM_HEADER_DIR ${CMAKE_SOURCE_DIR}/Platform/Cuda/Include)
target_include_directories(VexaPlatform INTERFACE $<BUILD_INTERFACE:${VEXA_PLATFORM_HEADER_DIR}>
                                                  $<INSTALL_INTERFACE:include>)
target_compile_definitions(VexaPlatform INTERFACE VEXA_PLATFORM_NAME="cuda")
target_compile_options(VexaPlatform INTERFACE $<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr --extended-lambda>)
target_link_libraries(VexaPlatform INTERFACE
  CUDA::cudart CUDA::cublas CUDA::cublasLt CUDA::cusparse CUDA::nvrtc ${VEXA_NVJITLINK_LIBRARY} ${VEXA_CUDNN_LIBRARY})

function(vexa_prepare_device_sources target)
  set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION OFF CUDA_ARCHITECTURES 89)
endfunction()

# The library opens the CUDA driver at run time by file name. Deferred until the Vexa target exists.
function(vexa_use_cuda_driver)
  target_compile_definitions(Vexa PUBLIC VEXA_CUDA_DRIVER_LIBRARY="libcuda.so.1")
endfunction()
cmake_language(DEFER CALL vexa_use_cuda_driver)
