// Entry points of the matrix transpose: argument checks, the vector width of each type pair and the
// hand-over to the dispatcher of the input type; see MatrixTranspose.h.
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTranspose.h"

#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTransposeDispatch.h"
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTransposeKernels.cuh"

#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace VexaImplementation {

namespace {

using MatrixTransposeDispatch::dispatchOutputType;
using MatrixTransposeDispatch::visitTransposeElementType;

[[noreturn]] [[gnu::cold]] void throwNullPointer() {
    throw std::runtime_error("launchMatrixTransposeByType received a null pointer.");
}

/// The kernel takes the counts as int; a larger count (or a negative one passed on as unsigned)
/// cannot be carried.
void requireCountsInKernelRange(unsigned int rows, unsigned int cols) {
    if (rows > INT32_MAX || cols > INT32_MAX) [[unlikely]]
        throw std::runtime_error("launchMatrixTransposeByType counts must be at most 2147483647.");
}

/// Byte size of a transpose element type; 0 for any other code.
unsigned transposeElementBytes(DataType dataType) {
    unsigned bytes = 0;
    visitTransposeElementType(dataType, [&]<typename T>() {
        bytes = sizeof(T);
        return true;
    });
    return bytes;
}

/// The dispatcher of input type In for the width of the pair (In, output of `outputBytes` bytes).
template <typename In>
void dispatchForInput(void *output, const void *input, unsigned int rows, unsigned int cols, unsigned outputBytes,
                      DataType outputType, cudaStream_t stream) {
    const int width = MatrixTransposePolicy::vectorWidthFor(sizeof(In), outputBytes);
    if constexpr (sizeof(In) == 1) {
        if (width == 4)
            return dispatchOutputType<In, 4>(output, input, rows, cols, outputType, stream);
    }
    if constexpr (sizeof(In) <= 2) {
        if (width == 2)
            return dispatchOutputType<In, 2>(output, input, rows, cols, outputType, stream);
    }
    dispatchOutputType<In, 1>(output, input, rows, cols, outputType, stream);
}

template <typename T>
constexpr DataType dataTypeOf() {
    if constexpr (std::is_same_v<T, float>)
        return DataType::FP32;
    else if constexpr (std::is_same_v<T, __half>)
        return DataType::FP16;
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return DataType::BF16;
    else if constexpr (std::is_same_v<T, __nv_fp8_e4m3>)
        return DataType::FP8_E4M3;
    else
        return DataType::FP8_E5M2;
}

template <typename T>
void transposeSameType(T *output, const T *input, int rows, int cols, cudaStream_t stream) {
    if (output == nullptr || input == nullptr)
        throwNullPointer();
    if (rows == 0 || cols == 0)
        return;
    requireCountsInKernelRange(static_cast<unsigned int>(rows), static_cast<unsigned int>(cols));
    constexpr int width = MatrixTransposePolicy::vectorWidthFor(sizeof(T), sizeof(T));
    dispatchOutputType<T, width>(output, input, static_cast<unsigned>(rows), static_cast<unsigned>(cols),
                                 dataTypeOf<T>(), stream);
}

}  // namespace

void launchMatrixTransposeByType(void *output, const void *input, unsigned int rows, unsigned int cols,
                                 DataType inputType, DataType outputType, cudaStream_t stream) {
    if (output == nullptr || input == nullptr)
        throwNullPointer();
    if (rows == 0 || cols == 0)
        return;
    if (transposeElementBytes(inputType) == 0)
        throw std::runtime_error("Unsupported transpose input dtype.");
    const unsigned outputBytes = transposeElementBytes(outputType);
    if (outputBytes == 0)
        throw std::runtime_error("Unsupported dtype in transpose dispatch.");
    requireCountsInKernelRange(rows, cols);
    visitTransposeElementType(inputType, [&]<typename In>() {
        dispatchForInput<In>(output, input, rows, cols, outputBytes, outputType, stream);
        return true;
    });
}

void matrixTranspose(float *output, const float *input, int rows, int cols, cudaStream_t stream) {
    transposeSameType(output, input, rows, cols, stream);
}
void matrixTranspose(__half *output, const __half *input, int rows, int cols, cudaStream_t stream) {
    transposeSameType(output, input, rows, cols, stream);
}
void matrixTranspose(__nv_bfloat16 *output, const __nv_bfloat16 *input, int rows, int cols, cudaStream_t stream) {
    transposeSameType(output, input, rows, cols, stream);
}
void matrixTranspose(__nv_fp8_e4m3 *output, const __nv_fp8_e4m3 *input, int rows, int cols, cudaStream_t stream) {
    transposeSameType(output, input, rows, cols, stream);
}
void matrixTranspose(__nv_fp8_e5m2 *output, const __nv_fp8_e5m2 *input, int rows, int cols, cudaStream_t stream) {
    transposeSameType(output, input, rows, cols, stream);
}

}  // namespace VexaImplementation
