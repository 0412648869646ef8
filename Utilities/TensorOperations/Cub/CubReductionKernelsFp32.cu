// The reduction kernels over Fp32 input storage; see CubReductionTypedLaunch.h.
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_VALUE_REDUCTION_TYPED, float)
