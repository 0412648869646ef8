# The normalisation benchmarks call oneDNN (Debian's libdnnl-dev) directly, as the peer of the layers.
find_library(VEXA_BENCH_DNNL_LIBRARY dnnl REQUIRED)
target_link_libraries(${target} PRIVATE ${VEXA_BENCH_DNNL_LIBRARY})
