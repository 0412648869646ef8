# The layer-expression benchmarks time OpenBLAS (with a bias-and-ReLU loop) and oneDNN's convolution
# as peers of the stamped fully connected and convolution expressions.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VEXA_BENCH_LAYER_OPENBLAS REQUIRED openblas)
target_include_directories(${target} SYSTEM PRIVATE ${VEXA_BENCH_LAYER_OPENBLAS_INCLUDE_DIRS})
target_link_directories(${target} PRIVATE ${VEXA_BENCH_LAYER_OPENBLAS_LIBRARY_DIRS})
find_library(VEXA_BENCH_LAYER_DNNL_LIBRARY dnnl REQUIRED)
target_link_libraries(${target} PRIVATE ${VEXA_BENCH_LAYER_OPENBLAS_LIBRARIES} ${VEXA_BENCH_LAYER_DNNL_LIBRARY})
