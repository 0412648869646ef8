# The interface-layer benchmark times oneDNN's convolution (Debian's libdnnl-dev) as a peer of the
# stamped Convolution2d layer.
find_library(VEXA_BENCH_LAYERS_DNNL_LIBRARY dnnl REQUIRED)
target_link_libraries(${target} PRIVATE ${VEXA_BENCH_LAYERS_DNNL_LIBRARY})
