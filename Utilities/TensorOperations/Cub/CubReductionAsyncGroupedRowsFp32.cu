// The staged grouped full-row reductions over Fp32 input storage; see CubReductionAsyncRowsLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionAsyncRowsTyped.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_ASYNC_GROUPED_ROWS, float)
