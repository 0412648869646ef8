// The wide-row reductions (shared transpose, shard ranges, block shards) over Fp16 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionWideRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchWideComponentTransposeRows<__half>(const ValueReductionLaunch &,
                                                    const CubReductionKernels::RowLaneGeometry &);
template void launchShardRangeRows<__half>(const ValueReductionLaunch &, const CubReductionKernels::RowLaneGeometry &);
template void launchBlockShardedRows<__half>(const ValueReductionLaunch &, const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
