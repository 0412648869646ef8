// The vectorised direct grouped full-row reduction of a dense [outer, reduction, inner] walk whose
// inner width is 1024, 2048 or 4096 components (WarpsPerRow x 512). A group of WarpsPerRow warps
// owns one outer index; each thread owns 16 adjacent components, reads them with aligned 16-byte
// loads at every run and keeps one accumulator per component, so the threads never exchange a value
// (no shared memory, no barrier). A block of 256 threads holds 8 / WarpsPerRow groups.
//
// The input base must be a multiple of 16 bytes; callers route other views to the row-lane kernel.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionLaunchCheck.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowLanes.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedRows.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <cstdint>

namespace VexaImplementation::CubReductionKernels {

/// Launched with exactly 256 threads. A kernel given another inner width than its own returns
/// without writing.
template <typename T, typename Op, typename Pre, typename Post, int WarpsPerRow, int ComponentsPerThread>
__global__ void __launch_bounds__(256)
    vectorizedDirectGroupedFullRowReductionKernel(const T *input, void *output, int32_t outputType, uint64_t outer,
                                                  uint64_t reduction, uint64_t inner, uint64_t outputOuterStride,
                                                  uint64_t outputInnerStride, Op op, float initial, Pre pre, Post post,
                                                  float runtimeOutputScale) {
    static_assert(WarpsPerRow == 2 || WarpsPerRow == 4 || WarpsPerRow == 8, "warps per row");
    static_assert(ComponentsPerThread == 16, "components per thread");
    constexpr uint32_t groupThreads = 32 * WarpsPerRow, rowsPerBlock = 8 / WarpsPerRow;
    if (inner != static_cast<uint64_t>(groupThreads) * ComponentsPerThread)
        return;
    const uint32_t group = threadIdx.x / groupThreads, position = threadIdx.x % groupThreads;
    const uint64_t firstComponent = static_cast<uint64_t>(position) * ComponentsPerThread;
    for (uint64_t base = static_cast<uint64_t>(blockIdx.x) * rowsPerBlock; base < outer;
         base += static_cast<uint64_t>(gridDim.x) * rowsPerBlock) {
        const uint64_t o = base + group;
        if (o >= outer)
            continue;
        float accumulators[ComponentsPerThread];
#pragma unroll
        for (int c = 0; c < ComponentsPerThread; ++c)
            accumulators[c] = initial;
        const T *run = input + o * reduction * inner + firstComponent;
        for (uint64_t k = 0; k < reduction; ++k, run += inner) {
            T elements[ComponentsPerThread];
            VectorizedRowDetail::loadVector<T, ComponentsPerThread>(run, elements);
#pragma unroll
            for (int c = 0; c < ComponentsPerThread; ++c)
                accumulators[c] = foldElementFp32(op, pre, accumulators[c], loadInputAsFp32(elements[c]));
        }
#pragma unroll
        for (int c = 0; c < ComponentsPerThread; ++c)
            storeFp32AsOutputType(output, outputType, o * outputOuterStride + (firstComponent + c) * outputInnerStride,
                                  __fmul_rn(post(accumulators[c]), runtimeOutputScale));
    }
}

/// Enqueues one kernel of min(ceil(outer / (8 / WarpsPerRow)), 65535) blocks; the output is written
/// through the geometry's two output strides. A failed launch (an empty geometry among them)
/// throws std::runtime_error.
template <typename T, typename Op, typename Pre, typename Post, int WarpsPerRow, int ComponentsPerThread>
void launchVectorizedDirectGroupedFullRowReduction(const T *input, void *output, int32_t outputType,
                                                   const RowLaneGeometry &g, Op op, float initial, Pre pre, Post post,
                                                   float runtimeOutputScale, cudaStream_t stream) {
    constexpr uint64_t rowsPerBlock = 8 / WarpsPerRow;
    const uint64_t blocks = g.outer / rowsPerBlock + (g.outer % rowsPerBlock != 0 ? 1 : 0);
    const dim3 grid(static_cast<uint32_t>(blocks < 65535 ? blocks : 65535));
    vexaLaunch((vectorizedDirectGroupedFullRowReductionKernel<T, Op, Pre, Post, WarpsPerRow, ComponentsPerThread>),
               grid, dim3(256), 0, stream, input, output, outputType, g.outer, g.reduction, g.inner,
               g.outputOuterStride, g.outputInnerStride, op, initial, pre, post, runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::vectorizedDirectGroupedRows);
}

}  // namespace VexaImplementation::CubReductionKernels
