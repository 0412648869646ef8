# Emulated platform: the CUDA runtime, driver, libraries and device built-ins are the project's own
# CPU implementation (Platform/Emulated), compiled against the toolkit's real headers. Kernel
# sources (.cu) compile as C++ against the device prelude (see Note [Kernel units on the emulated
# platform]).
set(VEXA_PLATFORM_EMULATED ON)
# The emulation brings its own cuDNN frontend graph library (Platform/Emulated/Include/cudnn_frontend.h).
set(VEXA_HAS_CUDNN_FRONTEND ON)
set(VEXA_DEVICE_PRELUDE "${CMAKE_SOURCE_DIR}/Platform/Emulated/Device/VexaDevicePrelude.h")
# Device halves of toolkit headers (fp16 family, CUB's warp specialisations and device-wide calls):
# searched before the toolkit for .cu files only.
set(VEXA_DEVICE_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/Platform/Emulated/Device/Include")

# Note [Kernel units on the emulated platform]
# Kernel units are compiled by clang++-14 with the pass plugins of Platform/Emulated/Compiler (the
# block-loop pass, which turns kernels with barriers into loops over a block's threads, and the
# alignment check of aggregate copies);
# every other source stays on the C++ compiler of the build. CMake picks one compiler per language,
# so the kernel units are given a language of their own: OBJCXX, whose compiler is clang++-14, with
# -x c++ in their options so that clang reads them as plain C++ (the last -x wins over the one CMake
# writes for that language). They take the C++ flags of the build (not -fopenmp, which the OpenMP
# target gives C++ sources only; no device code uses OpenMP). Sanitizer builds keep the C++
# compiler and no pass for kernel units: the sanitizer run-times of two compilers do not mix in one
# program, and the thread-loop and fiber paths need no pass.
if(VEXA_SANITIZE STREQUAL "")
  set(VEXA_EMULATION_BLOCK_LOOPS ON)
  find_program(VEXA_KERNEL_COMPILER clang++-14 REQUIRED)
  set(CMAKE_OBJCXX_COMPILER ${VEXA_KERNEL_COMPILER})
  if(VEXA_CCACHE)
    # The plugins' paths name the build folder; their content is what counts, and kernel units carry
    # that in their text (Note [Kernel units follow the plugins]), so the compiler cache leaves the
    # paths out and clones in other folders share entries.
    set(CMAKE_OBJCXX_COMPILER_LAUNCHER env "CCACHE_IGNOREOPTIONS=-fpass-plugin=*" ${VEXA_CCACHE})
  endif()
  enable_language(OBJCXX)
  set(CMAKE_OBJCXX_STANDARD ${CMAKE_CXX_STANDARD})
  set(CMAKE_OBJCXX_STANDARD_REQUIRED ON)
  set(CMAKE_OBJCXX_EXTENSIONS ${CMAKE_CXX_EXTENSIONS})
  set(CMAKE_OBJCXX_FLAGS "${CMAKE_CXX_FLAGS}")
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_OBJCXX_FLAGS_${config} "${CMAKE_CXX_FLAGS_${config}}")
  endforeach()
  set(VEXA_DEVICE_LANGUAGE OBJCXX)
  set(VEXA_KERNEL_COMPILER_PATH ${VEXA_KERNEL_COMPILER})
else()
  set(VEXA_EMULATION_BLOCK_LOOPS OFF)
  set(VEXA_DEVICE_LANGUAGE CXX)
  set(VEXA_KERNEL_COMPILER_PATH ${CMAKE_CXX_COMPILER})
  set(VEXA_BLOCK_LOOP_PASS_PLUGIN "")
  set(VEXA_ALIGNMENT_CHECK_PASS_PLUGIN "")
endif()

# nvcc contracts a * b + c into one FMA; so does the emulated device code.
# Note [The device code's processor]
# Device code runs as loops over a block's threads, which the vectoriser widens across threads. It
# targets x86-64-v3 (AVX2, FMA, F16C, BMI), the level of the processors that have the FMA it always
# needed: without AVX2's integer vectors and gathers, a thread loop that computes indices or reads a
# broadcast operand (a softmax's row maximum, in[i >> 10]) stays scalar. Host code keeps the
# baseline and picks such instructions at run time where it uses them.
# A GPU traps on a misaligned access (a float4 load at an address not a multiple of 16); x86 does
# not, so device code checks the alignment of every typed access and traps, which the kernel engine
# reports as cudaErrorMisalignedAddress (the alignment check in trap mode needs no run-time library;
# under clang a pass adds the check to aggregate copies, Note [Alignment of aggregate copies]).
# Note [Shared memory at a fixed thread offset]
# A block's static __shared__ data is thread_local (one copy per OS thread, DeviceQualifiers.h). In a
# shared library the default model finds such a variable through a call of __tls_get_addr at every
# use the compiler cannot merge, and a tiled transpose's kernel made four of them per thread and
# phase. The kernel units are linked into the library and the executables the program starts with,
# never opened later, so their variables can take the initial-exec model instead: an offset from the
# thread pointer. (Run-time compiled modules, which are opened later, keep the default.)
set(vexa_device_base_options -xc++ -include ${VEXA_DEVICE_PRELUDE} -I${VEXA_DEVICE_INCLUDE_DIR} -march=x86-64-v3 -ffp-contract=fast
    -ftls-model=initial-exec)
set(VEXA_CLANG_DEVICE_INCLUDE_DIR "")
if(VEXA_EMULATION_BLOCK_LOOPS)
  # Note [Toolkit headers clang rejects]
  # A few CUB headers define non-template device functions whose inline PTX takes 16-bit registers
  # (the "h" constraint). GCC checks a constraint only when it emits the function, which host
  # compilation of device code never does; clang checks every asm statement as it reads it and knows
  # no "h" on x86. So clang reads copies of those headers, written here with "r" in place of "h"
  # (nothing else changes, and the asm is still never emitted), found before the toolkit.
  set(VEXA_CLANG_DEVICE_INCLUDE_DIR ${CMAKE_BINARY_DIR}/ClangDeviceInclude)
  foreach(header cub/thread/thread_load.cuh cub/thread/thread_store.cuh cub/thread/thread_operators.cuh)
    set(original ${VEXA_CCCL_INCLUDE_DIR}/${header})
    file(READ ${original} text)
    string(REPLACE "\"=h\"" "\"=r\"" text "${text}")
    string(REPLACE "\"h\"(" "\"r\"(" text "${text}")
    set(current "")
    if(EXISTS ${VEXA_CLANG_DEVICE_INCLUDE_DIR}/${header})
      file(READ ${VEXA_CLANG_DEVICE_INCLUDE_DIR}/${header} current)
    endif()
    if(NOT current STREQUAL text)
      file(WRITE ${VEXA_CLANG_DEVICE_INCLUDE_DIR}/${header} "${text}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${original})
  endforeach()
  # Note [No loop strength reduction in device code]
  # The back end's loop strength reduction rewrites the address arithmetic of every loop. A block
  # loop's phases are loops over the block's threads that hold the whole inlined kernel body, with
  # many uses of the thread's number, and there it costs far more than anywhere else: without it a
  # unit of staged row reductions compiles in 15% less time, and the kernel units in 20% less. x86's
  # addressing (base + index x scale + offset) takes the indices as they are: the staged row
  # reductions execute the same number of instructions without it (within half a percent), and the
  # vector loop of an element-wise kernel keeps its pointers in registers instead of reloading them.
  # So kernel units and run-time compiled modules leave it out.
  set(vexa_clang_device_options -fsanitize=alignment -fsanitize-trap=alignment -mllvm -disable-lsr)
  string(JOIN " " VEXA_DEVICE_EXTRA_FLAGS -march=x86-64-v3 -ffp-contract=fast ${vexa_clang_device_options})
  set(VEXA_DEVICE_COMPILE_OPTIONS ${vexa_device_base_options} -I${VEXA_CLANG_DEVICE_INCLUDE_DIR}
      ${vexa_clang_device_options})
else()
  # -fpermissive: CCCL's device headers declare member aliases that reuse a name already used in the
  # class (nvcc's front end accepts this; GCC 12 rejects it unless permissive, and reports nothing
  # for system headers then).
  set(VEXA_DEVICE_EXTRA_FLAGS "-march=x86-64-v3 -ffp-contract=fast -fpermissive -fsanitize=alignment -fsanitize-undefined-trap-on-error")
  set(VEXA_DEVICE_COMPILE_OPTIONS ${vexa_device_base_options} -fpermissive ${VEXA_SANITIZE_DEVICE_OPTIONS}
      -fsanitize=alignment -fsanitize-undefined-trap-on-error)
endif()
if(VEXA_EMULATION_BLOCK_LOOPS)
  add_subdirectory(Platform/Emulated/Compiler)
  list(APPEND VEXA_DEVICE_COMPILE_OPTIONS -fpass-plugin=${VEXA_BLOCK_LOOP_PASS_PLUGIN}
       -fpass-plugin=${VEXA_ALIGNMENT_CHECK_PASS_PLUGIN} -DVEXA_EMULATION_BLOCK_LOOPS=1 -include ${VEXA_PASS_IDENTITY_HEADER})
endif()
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
  set(has_kernels OFF)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cu$")
      set(has_kernels ON)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
        LANGUAGE ${VEXA_DEVICE_LANGUAGE}
        COMPILE_OPTIONS "${VEXA_DEVICE_COMPILE_OPTIONS}")
      if(VEXA_EMULATION_BLOCK_LOOPS)
        # The plugins and their identity header exist before the first kernel unit compiles.
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
          OBJECT_DEPENDS ${VEXA_PASS_IDENTITY_HEADER})
      endif()
    endif()
  endforeach()
  if(has_kernels AND VEXA_EMULATION_BLOCK_LOOPS)
    add_dependencies(${target} VexaPassIdentity)
  endif()
endfunction()

# The library opens the CUDA driver at run time by file name; in emulated builds that is the
# emulated driver library, by absolute path. Deferred until the Vexa target exists.
function(vexa_use_emulated_driver)
  # For the tests that open the same driver; an installed package's users do not need it. Within the
  # library only the driver table reads it: the path names the clone's folder, and on every unit it
  # would keep the precompiled header's compilation from hitting the compiler cache of another clone
  # (Note [Precompiled library headers]).
  set(definition VEXA_CUDA_DRIVER_LIBRARY="${VEXA_CUDA_DRIVER_LIBRARY_PATH}")
  target_compile_definitions(Vexa INTERFACE $<BUILD_INTERFACE:${definition}>)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/Utilities/CudaDriver/CudaDriverApi.cpp TARGET_DIRECTORY Vexa
                              PROPERTIES COMPILE_DEFINITIONS "${definition}")
  add_dependencies(Vexa VexaEmulatedDriver)
endfunction()
cmake_language(DEFER CALL vexa_use_emulated_driver)
