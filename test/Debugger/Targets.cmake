# The debugger check needs gdb (scripts/setup installs it): where it is missing the program is not
# built, and the suite says so when it is configured.
find_program(VEXA_GDB_PROGRAM gdb)
if(NOT VEXA_GDB_PROGRAM)
  message(STATUS "gdb not found: the check that a debugger attaches to a running fit (test/Debugger) is left out")
  return()
endif()
add_executable(${target} ${sources})
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(${target} PRIVATE VEXA_GDB_PROGRAM="${VEXA_GDB_PROGRAM}")
target_link_libraries(${target} PRIVATE Vexa GTest::gtest GTest::gtest_main)
gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${VEXA_TEST_ENVIRONMENT})
