// The grouped vectorised row reductions over Bf16 input storage; see CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedGroupedRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchVectorizedGroupedRows<__nv_bfloat16>(const RowStrategyChoice &, const ValueReductionLaunch &,
                                               const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
