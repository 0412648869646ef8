// The row-lane reductions over Bf16 input storage, the one instance every strategy that falls back
// to them shares; see Note [Row-lane reductions instantiated once].
#include "Utilities/TensorOperations/Cub/CubReductionRowLanes.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_ROW_LANE_REDUCTIONS, __nv_bfloat16)
