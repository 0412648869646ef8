// The reduction kernels over Fp32 input storage; see CubReductionTypedLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchValueReductionTyped<float>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
