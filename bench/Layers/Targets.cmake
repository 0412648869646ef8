# The interface-layer benchmarks time OpenBLAS (with an OpenMP bias-and-GELU loop) as the peer of the
# dense layer, OpenBLAS projections around an OpenMP attention loop as the peer of the attention
# layer, and oneDNN's convolution (Debian's libdnnl-dev) as the peer of the stamped Convolution2d
# layer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VEXA_BENCH_LAYERS_OPENBLAS REQUIRED openblas)
target_include_directories(${target} SYSTEM PRIVATE ${VEXA_BENCH_LAYERS_OPENBLAS_INCLUDE_DIRS})
target_link_directories(${target} PRIVATE ${VEXA_BENCH_LAYERS_OPENBLAS_LIBRARY_DIRS})
find_library(VEXA_BENCH_LAYERS_DNNL_LIBRARY dnnl REQUIRED)
target_link_libraries(${target} PRIVATE ${VEXA_BENCH_LAYERS_OPENBLAS_LIBRARIES} ${VEXA_BENCH_LAYERS_DNNL_LIBRARY})
