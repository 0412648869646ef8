// The whole-tensor and fixed-segment CUB reductions over Fp16 input storage; see
// CubReductionDevicePaths.h.
#include "Utilities/TensorOperations/Cub/CubReductionDevicePaths.cuh"

namespace VexaImplementation::CubReductionInternal {

template uint64_t queryDevicePathBytes<__half>(const ValueReductionLaunch &);
template void launchDevicePath<__half>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
