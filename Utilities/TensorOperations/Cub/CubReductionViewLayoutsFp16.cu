// The pitched and payload-transpose reductions over Fp16 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionViewLayoutsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchPitchedRows<__half>(const ValueReductionLaunch &);
template void launchPayloadTransposeRows<__half>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
