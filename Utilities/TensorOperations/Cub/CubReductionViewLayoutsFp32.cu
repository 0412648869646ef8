// The pitched and payload-transpose reductions over Fp32 input storage; see
// CubReductionLayoutLaunches.h.
#include "Utilities/TensorOperations/Cub/CubReductionViewLayoutsTyped.cuh"

VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_PITCHED_ROWS, float)
VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(VEXA_INSTANTIATE_PAYLOAD_TRANSPOSE_ROWS, float)
