// The offset-segmented vector paths for Fp8E5M2 inputs.
#include "Utilities/TensorOperations/Cub/CubReductionOffsetSegmentedVector.cuh"

#include <cuda_fp8.h>

VEXA_INSTANTIATE_OFFSET_SEGMENTED_VECTOR(__nv_fp8_e5m2)
