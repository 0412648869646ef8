// The wide-row reductions (shared transpose, shard ranges, block shards) over Fp32 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionWideRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchWideComponentTransposeRows<float>(const ValueReductionLaunch &,
                                                    const CubReductionKernels::RowLaneGeometry &);
template void launchShardRangeRows<float>(const ValueReductionLaunch &, const CubReductionKernels::RowLaneGeometry &);
template void launchBlockShardedRows<float>(const ValueReductionLaunch &, const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
