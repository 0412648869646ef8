// The grouped vectorised row reductions over Bf16 input storage; see CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedGroupedRowsTyped.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_VECTORIZED_GROUPED_ROWS, __nv_bfloat16)
