// The reduction kernels over Fp8E5M2 input storage; see CubReductionTypedLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchValueReductionTyped<__nv_fp8_e5m2>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
