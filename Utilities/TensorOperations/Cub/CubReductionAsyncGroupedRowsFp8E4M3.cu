// The staged grouped full-row reductions over Fp8E4M3 input storage; see CubReductionAsyncRowsLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionAsyncRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchAsyncGroupedRows<__nv_fp8_e4m3>(const RowStrategyChoice &, const ValueReductionLaunch &,
                                        const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
