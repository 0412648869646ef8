// The shard-range reduction of a dense [outer, reduction, inner] walk whose rows are wider than one
// block: a launch covers an evenly spaced range of shards (first component, width up to 4096,
// stride, count) at the same place in every row, one block per (row, shard) pair and one thread
// per 16 consecutive components, each kept in its own fp32 accumulator over the runs in order. No
// shared memory, barrier or exchange between threads.
//
// Shards start anywhere, so a thread's first element is in general not on a 16-byte line; it reads
// the aligned lines that hold its 16 elements (one line more when misaligned). The thread of a
// shard's last partial group, and a thread whose last line would reach past the end of the input,
// reads its elements one by one instead, so no byte outside the input is ever read.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionLaunchCheck.h"
#include "Utilities/TensorOperations/Cub/CubReductionAlignedLoads.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowLanes.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionShardPlan.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>

namespace VexaImplementation::CubReductionKernels {

/// Launched with ceil(shardWidth / 16) threads per block.
template <typename T, typename Op, typename Pre, typename Post, int ComponentsPerThread>
__global__ void __launch_bounds__(256) alignmentSafeVectorizedShardRangeReductionKernel(
    const T *input, void *output, int32_t outputType, uint64_t outer, uint64_t reduction, uint64_t inner,
    uint64_t outputOuterStride, uint64_t outputInnerStride, uint64_t shardStart, uint64_t shardWidth,
    uint64_t shardStride, uint64_t shardCount, Op op, float initial, Pre pre, Post post, float runtimeOutputScale) {
    constexpr int K = ComponentsPerThread;
    static_assert(K == 16, "components per thread");
    const uint64_t units = shardCount * outer;
    const uintptr_t inputEnd = reinterpret_cast<uintptr_t>(input + outer * reduction * inner);
    const uint64_t first = static_cast<uint64_t>(threadIdx.x) * K;
    if (first >= shardWidth)
        return;
    const uint64_t left = shardWidth - first;
    const int active = left < K ? static_cast<int>(left) : K;
    for (uint64_t u = blockIdx.x; u < units; u += gridDim.x) {
        const uint64_t o = u / shardCount, s = u % shardCount;
        const uint64_t c0 = shardStart + s * shardStride + first;
        float a[K];
#pragma unroll
        for (int k = 0; k < K; ++k)
            a[k] = initial;
        for (uint64_t j = 0; j < reduction; ++j) {
            const T *item = input + (o * reduction + j) * inner + c0;
            if (active == K && alignedLinesStayInside<T, K>(item, inputEnd)) {
                T elements[K];
                loadItemAligned<T, K>(item, elements);
#pragma unroll
                for (int k = 0; k < K; ++k)
                    a[k] = foldElementFp32(op, pre, a[k], loadInputAsFp32(elements[k]));
            } else {
#pragma unroll
                for (int k = 0; k < K; ++k)
                    if (k < active)
                        a[k] = foldElementFp32(op, pre, a[k], loadInputAsFp32(item[k]));
            }
        }
#pragma unroll
        for (int k = 0; k < K; ++k)
            if (k < active)
                finalizeAndStore(output, outputType, o * outputOuterStride + (c0 + k) * outputInnerStride, a[k], post,
                                 runtimeOutputScale);
    }
}

/// Enqueues the range's kernel; a count of 0 enqueues nothing. std::logic_error for a width of 0
/// or above 4096 (nothing enqueued), std::runtime_error for a failed launch.
template <typename T, typename Op, typename Pre, typename Post, int ComponentsPerThread>
void launchAlignmentSafeVectorizedShardRange(const T *input, void *output, int32_t outputType,
                                             const RowLaneGeometry &g, const CubReductionInternal::ShardRange &range,
                                             Op op, float initial, Pre pre, Post post, float runtimeOutputScale,
                                             cudaStream_t stream) {
    if (range.count == 0)
        return;
    const uint64_t threads = (range.width + ComponentsPerThread - 1) / ComponentsPerThread;
    if (threads - 1 > 255)
        throw std::logic_error("Alignment-safe vectorized reduction shard width exceeds one block.");
    const uint64_t units = range.count * g.outer;
    vexaLaunch((alignmentSafeVectorizedShardRangeReductionKernel<T, Op, Pre, Post, ComponentsPerThread>),
               dim3(static_cast<uint32_t>(units < 65535 ? units : 65535)), dim3(static_cast<uint32_t>(threads)), 0,
               stream, input, output, outputType, g.outer, g.reduction, g.inner, g.outputOuterStride,
               g.outputInnerStride, range.start, range.width, range.stride, range.count, op, initial, pre, post,
               runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::shardRange);
}

}  // namespace VexaImplementation::CubReductionKernels
