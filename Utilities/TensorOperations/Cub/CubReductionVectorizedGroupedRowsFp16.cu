// The grouped vectorised row reductions over Fp16 input storage; see CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedGroupedRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchVectorizedGroupedRows<__half>(const RowStrategyChoice &, const ValueReductionLaunch &,
                                               const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
