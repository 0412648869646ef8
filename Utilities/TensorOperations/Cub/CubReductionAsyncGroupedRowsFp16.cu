// The staged grouped full-row reductions over Fp16 input storage; see CubReductionAsyncRowsLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionAsyncRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchAsyncGroupedRows<__half>(const RowStrategyChoice &, const ValueReductionLaunch &,
                                        const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
