// The wide-row reductions (shared transpose, shard ranges, block shards) over Bf16 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionWideRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchWideComponentTransposeRows<__nv_bfloat16>(const ValueReductionLaunch &,
                                                    const CubReductionKernels::RowLaneGeometry &);
template void launchShardRangeRows<__nv_bfloat16>(const ValueReductionLaunch &, const CubReductionKernels::RowLaneGeometry &);
template void launchBlockShardedRows<__nv_bfloat16>(const ValueReductionLaunch &, const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
