// The pitched and payload-transpose reductions over Fp32 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionViewLayoutsTyped.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchPitchedRows<float>(const ValueReductionLaunch &);
template void launchPayloadTransposeRows<float>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
