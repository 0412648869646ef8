// The offset-segmented vector paths for Fp8E4M3 inputs.
#include "Utilities/TensorOperations/Cub/CubReductionOffsetSegmentedVector.cuh"

#include <cuda_fp8.h>

VEXA_INSTANTIATE_OFFSET_SEGMENTED_VECTOR(__nv_fp8_e4m3)
