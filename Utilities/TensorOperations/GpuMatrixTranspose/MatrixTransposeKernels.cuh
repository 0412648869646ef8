// Device code of the same-type matrix transpose.
#pragma once

#include <cstdint>

namespace VexaImplementation {

struct MatrixTransposePolicy {
    static constexpr uint32_t threads = 256;
    /// Grid-stride beyond this many blocks, so any 32-bit row and column count fits one launch.
    static constexpr uint64_t maxBlocks = 65536;
};

/// output[c * rows + r] = input[r * cols + c], one output element per step of a 64-bit grid-stride
/// loop; consecutive threads write consecutive output elements.
template <typename T>
__global__ void matrixTransposeKernel(T *output, const T *input, uint32_t rows, uint32_t cols) {
    const uint64_t total = static_cast<uint64_t>(rows) * cols;
    const uint64_t stride = static_cast<uint64_t>(gridDim.x) * blockDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < total; i += stride) {
        const uint64_t c = i / rows;
        const uint64_t r = i % rows;
        output[i] = input[r * cols + c];
    }
}

}  // namespace VexaImplementation
