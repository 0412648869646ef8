// The offset-segmented vector paths for Fp32 inputs.
#include "Utilities/TensorOperations/Cub/CubReductionOffsetSegmentedVector.cuh"

VEXA_INSTANTIATE_OFFSET_SEGMENTED_VECTOR(float)
