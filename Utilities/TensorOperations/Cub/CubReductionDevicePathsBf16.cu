// The whole-tensor and fixed-segment CUB reductions over Bf16 input storage; see
// CubReductionDevicePaths.h.
#include "Utilities/TensorOperations/Cub/CubReductionDevicePaths.cuh"

namespace VexaImplementation::CubReductionInternal {

template uint64_t queryDevicePathBytes<__nv_bfloat16>(const ValueReductionLaunch &);
template void launchDevicePath<__nv_bfloat16>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
