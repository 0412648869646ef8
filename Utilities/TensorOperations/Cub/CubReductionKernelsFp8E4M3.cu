// The reduction kernels over Fp8E4M3 input storage; see CubReductionTypedLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.cuh"

namespace VexaImplementation::CubReductionInternal {

template void launchValueReductionTyped<__nv_fp8_e4m3>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
