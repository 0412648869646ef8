# The build identifier: the first eight hexadecimal digits of the source revision, given to one
# translation unit only so that a new commit does not invalidate the compiler cache elsewhere.
set(VEXA_BUILD_ID "00000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=8 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE vexa_git_revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE vexa_git_result)
  if(vexa_git_result EQUAL 0 AND vexa_git_revision MATCHES "^[0-9a-f]+$")
    set(VEXA_BUILD_ID ${vexa_git_revision})
  endif()
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/Utilities/Common/BuildInfo.cpp PROPERTIES
  COMPILE_DEFINITIONS "VEXA_BUILD_ID=\"${VEXA_BUILD_ID}\"")
