# The installed NVRTC and nvJitLink need no GPU. This program links them directly, and nothing of the
# emulated platform, whose libraries define the same entry points.
add_executable(${target} ${sources})
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_include_directories(${target} SYSTEM PRIVATE ${VEXA_CUDA_INCLUDE_DIR})
target_compile_definitions(${target} PRIVATE VEXA_TEST_CUDA_INCLUDE_DIR="${VEXA_CUDA_INCLUDE_DIR}")
target_link_libraries(${target} PRIVATE ${VEXA_CUDA_LIBRARY_DIR}/libnvrtc.so ${VEXA_CUDA_LIBRARY_DIR}/libnvJitLink.so
                                        GTest::gtest GTest::gtest_main)
set_target_properties(${target} PROPERTIES BUILD_RPATH ${VEXA_CUDA_LIBRARY_DIR})
gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${VEXA_TEST_TIMEOUT} ${VEXA_TEST_ENVIRONMENT})
