# The dense layer benchmark times OpenBLAS (with an OpenMP bias-and-GELU loop) as its peer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VEXA_BENCH_LAYERS_OPENBLAS REQUIRED openblas)
target_include_directories(${target} SYSTEM PRIVATE ${VEXA_BENCH_LAYERS_OPENBLAS_INCLUDE_DIRS})
target_link_directories(${target} PRIVATE ${VEXA_BENCH_LAYERS_OPENBLAS_LIBRARY_DIRS})
target_link_libraries(${target} PRIVATE ${VEXA_BENCH_LAYERS_OPENBLAS_LIBRARIES})
