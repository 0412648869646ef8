# Installs the build into a fresh prefix, configures and builds the consumer project against that
# prefix alone (with a copy of the demo's sources, away from the source tree), and runs its
# programs. Any failing step fails the test with that step's output.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE "${VEXA_CHECK_DIR}/prefix" "${VEXA_CHECK_DIR}/consumer" "${VEXA_CHECK_DIR}/demo-copy")
file(GLOB demo_files "${VEXA_DEMO_SOURCE}/*.h" "${VEXA_DEMO_SOURCE}/*.cpp")
file(COPY ${demo_files} DESTINATION "${VEXA_CHECK_DIR}/demo-copy/demo")
function(vexa_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${result}):\n${output}")
  endif()
  message("${output}")
endfunction()
vexa_step(${CMAKE_COMMAND} --install "${VEXA_BUILD_DIR}" --prefix "${VEXA_CHECK_DIR}/prefix")
vexa_step(${CMAKE_COMMAND} -S "${VEXA_CONSUMER_SOURCE}" -B "${VEXA_CHECK_DIR}/consumer" -G "${VEXA_GENERATOR}"
          -DCMAKE_PREFIX_PATH=${VEXA_CHECK_DIR}/prefix -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
          -DVEXA_DEMO_COPY=${VEXA_CHECK_DIR}/demo-copy
          -DCMAKE_CXX_COMPILER=${VEXA_CXX_COMPILER} -DCMAKE_C_COMPILER=${VEXA_C_COMPILER})
vexa_step(${CMAKE_COMMAND} --build "${VEXA_CHECK_DIR}/consumer")
vexa_step("${VEXA_CHECK_DIR}/consumer/VexaConsumer")
vexa_step("${VEXA_CHECK_DIR}/consumer/VexaConsumerDemo")
# A passing check leaves no copy of the library behind (it is large); a failing one keeps the tree.
file(REMOVE_RECURSE "${VEXA_CHECK_DIR}/prefix")
