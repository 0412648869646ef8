// The staged narrow full-row reductions over Fp8E4M3 input storage; see CubReductionAsyncRowsLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionAsyncRowsTyped.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_ASYNC_NARROW_ROWS, __nv_fp8_e4m3)
