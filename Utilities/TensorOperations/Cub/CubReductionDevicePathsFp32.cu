// The whole-tensor and fixed-segment CUB reductions over Fp32 input storage; see
// CubReductionDevicePaths.h.
#include "Utilities/TensorOperations/Cub/CubReductionDevicePaths.cuh"

namespace VexaImplementation::CubReductionInternal {

template uint64_t queryDevicePathBytes<float>(const ValueReductionLaunch &);
template void launchDevicePath<float>(const ValueReductionLaunch &);

}  // namespace VexaImplementation::CubReductionInternal
