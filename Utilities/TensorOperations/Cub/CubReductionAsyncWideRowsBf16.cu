// The staged wide full-row reductions over Bf16 input storage; see CubReductionAsyncRowsLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionAsyncRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchAsyncWideRows<__nv_bfloat16>(const RowStrategyChoice &, const ValueReductionLaunch &,
                                        const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
