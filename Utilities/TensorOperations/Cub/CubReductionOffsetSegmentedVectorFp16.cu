// The offset-segmented vector paths for Fp16 inputs.
#include "Utilities/TensorOperations/Cub/CubReductionOffsetSegmentedVector.cuh"

#include <cuda_fp16.h>

VEXA_INSTANTIATE_OFFSET_SEGMENTED_VECTOR(__half)
