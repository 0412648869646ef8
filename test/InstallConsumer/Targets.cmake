# Not a GoogleTest program: a project of its own (CMakeLists.txt here) that the test
# VexaTest_InstallConsumer builds against this build installed into a folder of its own, beside the
# demo's own sources, and runs, so a broken install or a header the package misses fails the suite.
# Sanitized builds are left out: a consumer would need their run-time libraries.
if(VEXA_SANITIZE STREQUAL "")
  add_test(NAME VexaTest_InstallConsumer
           COMMAND ${CMAKE_COMMAND} -DVEXA_BUILD_DIR=${CMAKE_BINARY_DIR} -DVEXA_CONSUMER_SOURCE=${folder}
                   -DVEXA_DEMO_SOURCE=${CMAKE_SOURCE_DIR}/demo
                   -DVEXA_CHECK_DIR=${CMAKE_BINARY_DIR}/install-check -DVEXA_GENERATOR=${CMAKE_GENERATOR}
                   -DVEXA_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DVEXA_C_COMPILER=${CMAKE_C_COMPILER}
                   -P ${folder}/CheckInstall.cmake)
  set_tests_properties(VexaTest_InstallConsumer PROPERTIES TIMEOUT 600)
endif()
