// The reduction kernels over Fp8E4M3 input storage; see CubReductionTypedLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_VALUE_REDUCTION_TYPED, __nv_fp8_e4m3)
