// The staged wide full-row reductions over Fp32 input storage; see CubReductionAsyncRowsLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionAsyncRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchAsyncWideRows<float>(const RowStrategyChoice &, const ValueReductionLaunch &,
                                        const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
