# The demo's own code (its data preparation and training) is compiled into this program beside the tests.
add_executable(${target} ${sources} ${CMAKE_SOURCE_DIR}/demo/DigitsDataset.cpp ${CMAKE_SOURCE_DIR}/demo/DigitsTraining.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
target_link_libraries(${target} PRIVATE Vexa ZLIB::ZLIB GTest::gtest GTest::gmock GTest::gtest_main)
gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${VEXA_TEST_TIMEOUT} ${VEXA_TEST_ENVIRONMENT})
