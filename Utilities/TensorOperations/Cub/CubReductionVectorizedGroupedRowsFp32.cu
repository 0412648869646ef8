// The grouped vectorised row reductions over Fp32 input storage; see CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedGroupedRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchVectorizedGroupedRows<float>(const RowStrategyChoice &, const ValueReductionLaunch &,
                                               const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
