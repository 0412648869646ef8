# The transpose benchmark also times OpenBLAS's out-of-place transpose.
find_library(VEXA_OPENBLAS_LIBRARY openblas REQUIRED)
target_link_libraries(${target} PRIVATE ${VEXA_OPENBLAS_LIBRARY})
