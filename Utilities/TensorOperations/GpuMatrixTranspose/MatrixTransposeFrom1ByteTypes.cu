// The transposes from the 1-byte input element types, at every vector width they can be given.
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTransposeLaunch.cuh"

VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(__nv_fp8_e4m3, 4);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(__nv_fp8_e4m3, 2);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(__nv_fp8_e4m3, 1);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(__nv_fp8_e5m2, 4);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(__nv_fp8_e5m2, 2);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(__nv_fp8_e5m2, 1);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(unsigned char, 4);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(unsigned char, 2);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(unsigned char, 1);
