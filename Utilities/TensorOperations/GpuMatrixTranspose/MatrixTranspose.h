// Same-type transposes of row-major device matrices.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime_api.h>

namespace VexaImplementation {

/// Enqueues on `stream` (on the current GPU) output = the transpose of the row-major rows x cols
/// matrix at `input`, so output is cols x rows. A null pointer throws std::runtime_error
/// "launchMatrixTransposeByType received a null pointer." (even with nothing to transpose); zero
/// rows or columns then return without any CUDA call. The counts are taken as unsigned. A failed
/// launch throws the CUDA failure text. Input and output must not overlap.
void matrixTranspose(float *output, const float *input, int rows, int cols, cudaStream_t stream);
void matrixTranspose(__half *output, const __half *input, int rows, int cols, cudaStream_t stream);
void matrixTranspose(__nv_bfloat16 *output, const __nv_bfloat16 *input, int rows, int cols, cudaStream_t stream);
void matrixTranspose(__nv_fp8_e4m3 *output, const __nv_fp8_e4m3 *input, int rows, int cols, cudaStream_t stream);
void matrixTranspose(__nv_fp8_e5m2 *output, const __nv_fp8_e5m2 *input, int rows, int cols, cudaStream_t stream);

}  // namespace VexaImplementation
