# Source collection: every folder's .cpp and .cu files are picked up, so adding a file needs no
# CMake edit. .cu files hold kernels; how they compile depends on the platform (see
# vexa_prepare_device_sources in cmake/Platform*.cmake).
function(vexa_collect_sources out_var)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         "${CMAKE_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_SOURCE_DIR}/${dir}/*.cu")
    list(APPEND sources ${found})
  endforeach()
  list(SORT sources)
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
