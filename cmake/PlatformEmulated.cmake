# Emulated platform: the CUDA runtime, driver, libraries and device built-ins are the project's own
# CPU implementation (Platform/Emulated), compiled against the toolkit's real headers. Kernel
# sources (.cu) compile with the host compiler as C++ against the device prelude.
set(VEXA_PLATFORM_EMULATED ON)
# The emulation brings its own cuDNN frontend graph library (Platform/Emulated/Include/cudnn_frontend.h).
set(VEXA_HAS_CUDNN_FRONTEND ON)
set(VEXA_DEVICE_PRELUDE "${CMAKE_SOURCE_DIR}/Platform/Emulated/Device/VexaDevicePrelude.h")
# Device halves of toolkit headers (fp16 family, CUB's warp specialisations and device-wide calls):
# searched before the toolkit for .cu files only.
set(VEXA_DEVICE_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/Platform/Emulated/Device/Include")
# nvcc contracts a * b + c into one FMA; so does the emulated device code. -fpermissive: CCCL's
# device headers declare member aliases that reuse a name already used in the class (nvcc's front end
# accepts this; GCC 12 rejects it unless permissive, and reports nothing for system headers then).
# A GPU traps on a misaligned access (a float4 load at an address not a multiple of 16); x86 does
# not, so device code checks the alignment of every typed access and traps, which the kernel engine
# reports as cudaErrorMisalignedAddress (-fsanitize=alignment in trap mode needs no run-time library).
set(VEXA_DEVICE_EXTRA_FLAGS "-mfma -ffp-contract=fast -fpermissive -fsanitize=alignment -fsanitize-undefined-trap-on-error")
set(VEXA_DEVICE_COMPILE_OPTIONS "-xc++;-include;${VEXA_DEVICE_PRELUDE};-I${VEXA_DEVICE_INCLUDE_DIR};-mfma;-ffp-contract=fast;-fpermissive")
list(APPEND VEXA_DEVICE_COMPILE_OPTIONS ${VEXA_SANITIZE_DEVICE_OPTIONS} -fsanitize=alignment -fsanitize-undefined-trap-on-error)
add_subdirectory(Platform/Emulated)

add_library(VexaPlatform INTERFACE)
target_include_directories(VexaPlatform SYSTEM INTERFACE ${VEXA_CUDA_INCLUDE_DIR} ${VEXA_CCCL_INCLUDE_DIR})
# The platform's own headers; installed beside the library's (cmake/InstallPublicHeaders.cmake).
set(VEXA_PLATFORM_HEADER_DIR ${CMAKE_SOURCE_DIR}/Platform/Emulated/Include)
target_include_directories(VexaPlatform INTERFACE $<BUILD_INTERFACE:${VEXA_PLATFORM_HEADER_DIR}>
                                                  $<INSTALL_INTERFACE:include>)
target_compile_definitions(VexaPlatform INTERFACE VEXA_PLATFORM_NAME="emulated")
target_link_libraries(VexaPlatform INTERFACE VexaEmulatedCuda)

function(vexa_prepare_device_sources target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cu$")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
        LANGUAGE CXX
        COMPILE_OPTIONS "${VEXA_DEVICE_COMPILE_OPTIONS}")
    endif()
  endforeach()
endfunction()

# The library opens the CUDA driver at run time by file name; in emulated builds that is the
# emulated driver library, by absolute path. Deferred until the Vexa target exists.
function(vexa_use_emulated_driver)
  # Public for the tests that open the same driver; an installed package's users do not need it.
  target_compile_definitions(Vexa PUBLIC $<BUILD_INTERFACE:VEXA_CUDA_DRIVER_LIBRARY="${VEXA_CUDA_DRIVER_LIBRARY_PATH}">)
  add_dependencies(Vexa VexaEmulatedDriver)
endfunction()
cmake_language(DEFER CALL vexa_use_emulated_driver)
