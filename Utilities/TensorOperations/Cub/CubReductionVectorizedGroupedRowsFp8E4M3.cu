// The grouped vectorised row reductions over Fp8E4M3 input storage; see CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedGroupedRowsTyped.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_VECTORIZED_GROUPED_ROWS, __nv_fp8_e4m3)
