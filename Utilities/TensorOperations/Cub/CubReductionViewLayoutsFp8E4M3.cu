// The pitched and payload-transpose reductions over Fp8E4M3 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionViewLayoutsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchPitchedRows<__nv_fp8_e4m3>(const ValueReductionLaunch &);
template void launchPayloadTransposeRows<__nv_fp8_e4m3>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
