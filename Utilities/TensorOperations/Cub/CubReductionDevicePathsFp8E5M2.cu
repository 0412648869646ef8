// The whole-tensor and fixed-segment CUB reductions over Fp8E5M2 input storage; see
// CubReductionDevicePaths.h.
#include "Utilities/TensorOperations/Cub/CubReductionDevicePaths.cuh"

namespace VexaImplementation::CubReductionInternal {

template uint64_t queryDevicePathBytes<__nv_fp8_e5m2>(const ValueReductionLaunch &);
template void launchDevicePath<__nv_fp8_e5m2>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
