# The transpose benchmark also times OpenBLAS's out-of-place transpose (Debian's libopenblas-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VEXA_BENCH_OPENBLAS REQUIRED openblas)
target_include_directories(${target} SYSTEM PRIVATE ${VEXA_BENCH_OPENBLAS_INCLUDE_DIRS})
target_link_directories(${target} PRIVATE ${VEXA_BENCH_OPENBLAS_LIBRARY_DIRS})
target_link_libraries(${target} PRIVATE ${VEXA_BENCH_OPENBLAS_LIBRARIES})
