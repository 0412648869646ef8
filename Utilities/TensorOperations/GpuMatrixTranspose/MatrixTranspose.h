// Transposes of row-major device matrices, with an element-type conversion in the same pass.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime_api.h>

namespace VexaImplementation {

/// Enqueues on `stream` (on the current GPU) the transpose of the row-major rows x cols matrix of
/// `inputType` at `input` into the cols x rows matrix of `outputType` at `output`, each element
/// converted by the library's element conversion rules (equal types copy the bits). The nine types
/// are fp32, int32, uint32, fp16, bf16, uint16, fp8_e4m3, fp8_e5m2 and uint8, in any pair. Returns
/// without waiting. Throws std::runtime_error, before any CUDA call, for a null pointer (also with
/// nothing to transpose), then returns at once for zero rows or columns, then throws for an input
/// type ("Unsupported transpose input dtype.") or output type ("Unsupported dtype in transpose
/// dispatch.") outside the nine and for counts above 2147483647; a failed launch, or an error left
/// pending on the thread, throws the CUDA failure text. Each pointer is aligned to its element size;
/// the buffers must not overlap and must stay valid until the stream has run the transpose.
void launchMatrixTransposeByType(void *output, const void *input, unsigned int rows, unsigned int cols,
                                 DataType inputType, DataType outputType, cudaStream_t stream);

/// launchMatrixTransposeByType with both types T. A negative count is refused as a count above
/// 2147483647.
void matrixTranspose(float *output, const float *input, int rows, int cols, cudaStream_t stream);
void matrixTranspose(__half *output, const __half *input, int rows, int cols, cudaStream_t stream);
void matrixTranspose(__nv_bfloat16 *output, const __nv_bfloat16 *input, int rows, int cols, cudaStream_t stream);
void matrixTranspose(__nv_fp8_e4m3 *output, const __nv_fp8_e4m3 *input, int rows, int cols, cudaStream_t stream);
void matrixTranspose(__nv_fp8_e5m2 *output, const __nv_fp8_e5m2 *input, int rows, int cols, cudaStream_t stream);

}  // namespace VexaImplementation
