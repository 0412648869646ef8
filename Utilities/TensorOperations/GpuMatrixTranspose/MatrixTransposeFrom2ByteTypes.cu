// The transposes from the 2-byte input element types, at every vector width they can be given.
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTransposeLaunch.cuh"

VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(__half, 2);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(__half, 1);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(__nv_bfloat16, 2);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(__nv_bfloat16, 1);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(unsigned short, 2);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(unsigned short, 1);
