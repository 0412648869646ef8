// The pitched and payload-transpose reductions over Bf16 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionViewLayoutsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchPitchedRows<__nv_bfloat16>(const ValueReductionLaunch &);
template void launchPayloadTransposeRows<__nv_bfloat16>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
