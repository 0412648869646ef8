// The grouped vectorised row reductions over Fp8E5M2 input storage; see CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedGroupedRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchVectorizedGroupedRows<__nv_fp8_e5m2>(const RowStrategyChoice &, const ValueReductionLaunch &,
                                               const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
