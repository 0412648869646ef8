// The block-sharded reduction of a dense [outer, reduction, inner] walk whose rows are a whole
// multiple of 4096 components (8192, 12288, ...): every row is cut into shards of exactly 4096
// components, and one block of 256 threads reduces one shard of one row over all runs, each thread
// owning 16 consecutive components in 16 fp32 accumulators that fold the runs in order. Each thread
// reads its 16 elements of a run with 16-byte loads; no shared memory, barrier or exchange between
// threads, and every output element is stored by exactly one thread.
//
// The 16-byte loads need a 16-byte aligned input base (every run then starts on a 16-byte line,
// since rows are a multiple of 4096 components and threads start at multiples of 16 components):
// the strategy choice sends any other base to the row-lane kernel.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionLaunchCheck.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowLanes.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionShardPlan.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace VexaImplementation::CubReductionKernels {

/// Launched with 256 threads per block; one block per (row, shard) unit at a time, units u = o x Q
/// + s with Q = inner / 4096 walked in steps of the grid size.
template <typename T, typename Op, typename Pre, typename Post, int ComponentsPerThread>
__global__ void __launch_bounds__(256) vectorizedDirectBlockShardedReductionKernel(
    const T *input, void *output, int32_t outputType, uint64_t outer, uint64_t reduction, uint64_t inner,
    uint64_t outputOuterStride, uint64_t outputInnerStride, Op op, float initial, Pre pre, Post post,
    float runtimeOutputScale) {
    constexpr int K = ComponentsPerThread;
    static_assert(K == 16, "components per thread");
    constexpr int bytes = K * static_cast<int>(sizeof(T));
    static_assert(bytes % 16 == 0, "a thread's run is whole 16-byte lines");
    using CubReductionInternal::shardComponents;
    if (inner % shardComponents != 0)
        return;
    const uint64_t shards = inner / shardComponents, units = shards * outer;
    for (uint64_t u = blockIdx.x; u < units; u += gridDim.x) {
        const uint64_t o = u / shards, s = u % shards;
        const uint64_t c0 = s * shardComponents + static_cast<uint64_t>(threadIdx.x) * K;
        float a[K];
#pragma unroll
        for (int k = 0; k < K; ++k)
            a[k] = initial;
        for (uint64_t j = 0; j < reduction; ++j) {
            const uint4 *lines = reinterpret_cast<const uint4 *>(input + (o * reduction + j) * inner + c0);
            uint4 window[bytes / 16];
#pragma unroll
            for (int i = 0; i < bytes / 16; ++i)
                window[i] = lines[i];
            T elements[K];
            memcpy(elements, window, bytes);
#pragma unroll
            for (int k = 0; k < K; ++k)
                a[k] = foldElementFp32(op, pre, a[k], loadInputAsFp32(elements[k]));
        }
#pragma unroll
        for (int k = 0; k < K; ++k)
            finalizeAndStore(output, outputType, o * outputOuterStride + (c0 + k) * outputInnerStride, a[k], post,
                             runtimeOutputScale);
    }
}

/// Enqueues the kernel over min(Q x outer, 65535) blocks. std::logic_error for a width that is not
/// a multiple of 4096 (nothing enqueued), std::runtime_error for a failed launch (an empty geometry
/// among them). The input base must be 16-byte aligned.
template <typename T, typename Op, typename Pre, typename Post, int ComponentsPerThread>
void launchVectorizedDirectBlockShardedReduction(const T *input, void *output, int32_t outputType,
                                                 const RowLaneGeometry &g, Op op, float initial, Pre pre, Post post,
                                                 float runtimeOutputScale, cudaStream_t stream) {
    using CubReductionInternal::shardComponents;
    if (g.inner % shardComponents != 0)
        throw std::logic_error("Vectorized block-sharded reduction requires an exact 4096-component shard width.");
    const uint64_t units = g.inner / shardComponents * g.outer;
    vexaLaunch((vectorizedDirectBlockShardedReductionKernel<T, Op, Pre, Post, ComponentsPerThread>),
               dim3(static_cast<uint32_t>(units < 65535 ? units : 65535)), dim3(256), 0, stream, input, output,
               outputType, g.outer, g.reduction, g.inner, g.outputOuterStride, g.outputInnerStride, op, initial, pre,
               post, runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::blockShardedRows);
}

}  // namespace VexaImplementation::CubReductionKernels
