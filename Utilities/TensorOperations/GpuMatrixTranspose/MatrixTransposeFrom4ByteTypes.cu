// The transposes from the 4-byte input element types, at every vector width they can be given.
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTransposeLaunch.cuh"

VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(float, 1);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(int, 1);
VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(unsigned int, 1);
