// The reduction kernels over Bf16 input storage; see CubReductionTypedLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchValueReductionTyped<__nv_bfloat16>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
