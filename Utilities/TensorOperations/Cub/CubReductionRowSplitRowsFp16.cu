// The row-split reduction over Fp16 input storage; see CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionRowSplitTyped.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_ROW_SPLIT_ROWS, __half)
