// The staged narrow full-row reductions over Fp8E5M2 input storage; see CubReductionAsyncRowsLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionAsyncRowsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchAsyncNarrowRows<__nv_fp8_e5m2>(const RowStrategyChoice &, const ValueReductionLaunch &,
                                        const CubReductionKernels::RowLaneGeometry &);

}  // namespace VexaImplementation::CubReductionInternal
