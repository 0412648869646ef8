// The pitched and payload-transpose reductions over Fp8E5M2 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionViewLayoutsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchPitchedRows<__nv_fp8_e5m2>(const ValueReductionLaunch &);
template void launchPayloadTransposeRows<__nv_fp8_e5m2>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
