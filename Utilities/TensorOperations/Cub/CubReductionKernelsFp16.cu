// The reduction kernels over Fp16 input storage; see CubReductionTypedLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchValueReductionTyped<__half>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
