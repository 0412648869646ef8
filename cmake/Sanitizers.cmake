# Sanitizer builds of the emulated platform: VEXA_SANITIZE=address (AddressSanitizer with
# UndefinedBehaviorSanitizer) or VEXA_SANITIZE=thread (ThreadSanitizer). Every target is
# instrumented; scripts/test-asan and scripts/test-tsan build and run them in their own folders.
set(VEXA_SANITIZE "" CACHE STRING "Sanitizers of an emulated build: empty, address or thread")
set_property(CACHE VEXA_SANITIZE PROPERTY STRINGS "" address thread)
set(VEXA_SANITIZE_DEVICE_OPTIONS "")
if(VEXA_SANITIZE STREQUAL "")
  return()
endif()
if(NOT VEXA_SANITIZE MATCHES "^(address|thread)$")
  message(FATAL_ERROR "VEXA_SANITIZE must be empty, 'address' or 'thread', not '${VEXA_SANITIZE}'.")
endif()
if(NOT VEXA_PLATFORM STREQUAL "emulated")
  message(FATAL_ERROR "VEXA_SANITIZE needs the emulated platform: sanitizers cannot follow device code on a GPU.")
endif()

if(VEXA_SANITIZE STREQUAL "address")
  # Undefined behaviour stops the program at its first report, as a memory error does.
  set(vexa_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # Device code checks its memory with AddressSanitizer too; of the undefined-behaviour checks it keeps
  # only the alignment trap every emulated build has (cmake/PlatformEmulated.cmake): the others have
  # no GPU counterpart, and kernels rely on wrapping arithmetic and wide shifts.
  set(VEXA_SANITIZE_DEVICE_OPTIONS -fno-sanitize=undefined)
else()
  set(vexa_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
endif()
add_compile_options(${vexa_sanitize_flags})
add_link_options(${vexa_sanitize_flags})
