// Checks and launcher of the same-type matrix transpose; see MatrixTranspose.h.
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTranspose.h"

#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTransposeKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

template <typename T>
void launchTranspose(T *output, const T *input, int rows, int cols, cudaStream_t stream) {
    // The pointers are tested first, so a null pointer is refused even with nothing to transpose.
    if (output == nullptr || input == nullptr)
        throw std::runtime_error("launchMatrixTransposeByType received a null pointer.");
    if (rows == 0 || cols == 0)
        return;
    const uint32_t unsignedRows = static_cast<uint32_t>(rows);
    const uint32_t unsignedCols = static_cast<uint32_t>(cols);
    const uint64_t total = static_cast<uint64_t>(unsignedRows) * unsignedCols;
    const uint64_t blocks = std::min<uint64_t>((total + MatrixTransposePolicy::threads - 1) / MatrixTransposePolicy::threads,
                                               MatrixTransposePolicy::maxBlocks);
    vexaLaunch((matrixTransposeKernel<T>), dim3(static_cast<uint32_t>(blocks)), dim3(MatrixTransposePolicy::threads), 0,
               stream, output, input, unsignedRows, unsignedCols);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace

void matrixTranspose(float *output, const float *input, int rows, int cols, cudaStream_t stream) {
    launchTranspose(output, input, rows, cols, stream);
}
void matrixTranspose(__half *output, const __half *input, int rows, int cols, cudaStream_t stream) {
    launchTranspose(output, input, rows, cols, stream);
}
void matrixTranspose(__nv_bfloat16 *output, const __nv_bfloat16 *input, int rows, int cols, cudaStream_t stream) {
    launchTranspose(output, input, rows, cols, stream);
}
void matrixTranspose(__nv_fp8_e4m3 *output, const __nv_fp8_e4m3 *input, int rows, int cols, cudaStream_t stream) {
    launchTranspose(output, input, rows, cols, stream);
}
void matrixTranspose(__nv_fp8_e5m2 *output, const __nv_fp8_e5m2 *input, int rows, int cols, cudaStream_t stream) {
    launchTranspose(output, input, rows, cols, stream);
}

}  // namespace VexaImplementation
