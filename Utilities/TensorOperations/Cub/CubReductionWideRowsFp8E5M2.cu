// The wide-row reductions (shared transpose, shard ranges, block shards) over Fp8E5M2 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionWideRowsTyped.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_WIDE_COMPONENT_TRANSPOSE_ROWS, __nv_fp8_e5m2)
VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_SHARD_RANGE_ROWS, __nv_fp8_e5m2)
VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_BLOCK_SHARDED_ROWS, __nv_fp8_e5m2)
