// The offset-segmented vector paths for Bf16 inputs.
#include "Utilities/TensorOperations/Cub/CubReductionOffsetSegmentedVector.cuh"

#include <cuda_bf16.h>

VEXA_INSTANTIATE_OFFSET_SEGMENTED_VECTOR(__nv_bfloat16)
