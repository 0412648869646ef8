# The driver-table tests open incomplete stand-ins for the driver library, built here beside the
# test program; their paths reach the tests as compile definitions.
add_library(VexaTestDriverWithoutLaunchEx SHARED ${folder}/Stubs/IncompleteDriver.c)
target_compile_definitions(VexaTestDriverWithoutLaunchEx PRIVATE VEXA_STUB_WITHOUT_LAUNCH_EX)
add_library(VexaTestDriverUnversionedGraphs SHARED ${folder}/Stubs/IncompleteDriver.c)
target_compile_definitions(VexaTestDriverUnversionedGraphs PRIVATE VEXA_STUB_UNVERSIONED_GRAPH_NAMES)

add_executable(${target} ${sources})
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(${target} PRIVATE Vexa GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(${target} PRIVATE
  VEXA_TEST_DRIVER_WITHOUT_LAUNCH_EX="$<TARGET_FILE:VexaTestDriverWithoutLaunchEx>"
  VEXA_TEST_DRIVER_UNVERSIONED_GRAPHS="$<TARGET_FILE:VexaTestDriverUnversionedGraphs>")
add_dependencies(${target} VexaTestDriverWithoutLaunchEx VexaTestDriverUnversionedGraphs)
vexa_prepare_device_sources(${target})
gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${VEXA_TEST_TIMEOUT} ${VEXA_TEST_ENVIRONMENT})
