// The wide-row reductions (shared transpose, shard ranges, block shards) over Fp32 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionWideRowsTyped.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_WIDE_COMPONENT_TRANSPOSE_ROWS, float)
VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_SHARD_RANGE_ROWS, float)
VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_BLOCK_SHARDED_ROWS, float)
