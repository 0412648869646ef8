// The whole-tensor and fixed-segment CUB reductions over Fp32 input storage; see
// CubReductionDevicePaths.h.
#include "Utilities/TensorOperations/Cub/CubReductionDevicePaths.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_DEVICE_PATHS, float)
