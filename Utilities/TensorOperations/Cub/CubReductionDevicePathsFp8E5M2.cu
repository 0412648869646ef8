// The whole-tensor and fixed-segment CUB reductions over Fp8E5M2 input storage; see
// CubReductionDevicePaths.h.
#include "Utilities/TensorOperations/Cub/CubReductionDevicePaths.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_DEVICE_PATHS, __nv_fp8_e5m2)
