// The two kernels and the launch sequence of the row-split reduction (CubReductionRowSplit.h).
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionLaunchCheck.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowSplit.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace VexaImplementation::CubReductionKernels {

/// Block b reduces row b / P, shard b % P: every component over the shard's runs in order, into
/// partial b x inner + c, unfinished. Any block size. A thread owns runs of 16 consecutive
/// components, so each row it reads is one contiguous stretch and its 16 folds are independent.
/// When the input base is 16-byte aligned and a row is whole 16-byte lines, every full run starts
/// on a line and is read with 16-byte loads; any other input is read element by element.
template <typename T, typename Op, typename Pre>
__global__ void rowSplitFullRowFirstStageReductionKernel(const T *input, float *partials, uint64_t outer,
                                                         uint64_t reduction, uint64_t inner, uint64_t shards, Op op,
                                                         float initial, Pre pre) {
    constexpr int K = 16;
    constexpr int bytes = K * static_cast<int>(sizeof(T));
    static_assert(bytes % 16 == 0, "a thread's run is whole 16-byte lines");
    const uint64_t b = blockIdx.x;
    if (b >= shards * outer)
        return;
    const uint64_t o = b / shards;
    const CubReductionInternal::RowSplitShard shard = CubReductionInternal::rowSplitShard(reduction, shards, b % shards);
    const T *rows = input + (o * reduction + shard.first) * inner;
    const bool lineAligned = reinterpret_cast<uintptr_t>(input) % 16 == 0 && inner * sizeof(T) % 16 == 0;
    for (uint64_t c0 = static_cast<uint64_t>(threadIdx.x) * K; c0 < inner; c0 += static_cast<uint64_t>(blockDim.x) * K) {
        float *out = partials + b * inner + c0;
        float a[K];
        VEXA_REDUCTION_UNROLL
        for (int k = 0; k < K; ++k)
            a[k] = initial;
        if (inner - c0 >= K) {
            if (lineAligned) {
                for (uint64_t j = 0; j < shard.count; ++j) {
                    const uint4 *lines = reinterpret_cast<const uint4 *>(rows + j * inner + c0);
                    uint4 window[bytes / 16];
                    VEXA_REDUCTION_UNROLL
                    for (int i = 0; i < bytes / 16; ++i)
                        window[i] = lines[i];
                    T elements[K];
                    memcpy(elements, window, bytes);
                    VEXA_REDUCTION_UNROLL
                    for (int k = 0; k < K; ++k)
                        a[k] = foldElementFp32(op, pre, a[k], loadInputAsFp32(elements[k]));
                }
            } else {
                for (uint64_t j = 0; j < shard.count; ++j) {
                    const T *run = rows + j * inner + c0;
                    VEXA_REDUCTION_UNROLL
                    for (int k = 0; k < K; ++k)
                        a[k] = foldElementFp32(op, pre, a[k], loadInputAsFp32(run[k]));
                }
            }
            VEXA_REDUCTION_UNROLL
            for (int k = 0; k < K; ++k)
                out[k] = a[k];
        } else {
            const int active = static_cast<int>(inner - c0);
            for (uint64_t j = 0; j < shard.count; ++j) {
                const T *run = rows + j * inner + c0;
                for (int k = 0; k < active; ++k)
                    a[k] = foldElementFp32(op, pre, a[k], loadInputAsFp32(run[k]));
            }
            for (int k = 0; k < active; ++k)
                out[k] = a[k];
        }
    }
}

/// Output element i = o x inner + c folds the P partials of (o, c) in shard order. Any shape.
template <typename Op, typename Post>
__global__ void rowSplitFullRowFinalizeReductionKernel(const float *partials, void *output, int32_t outputType,
                                                       uint64_t outer, uint64_t inner, uint64_t shards, Op op,
                                                       float initial, Post post, float runtimeOutputScale) {
    const uint64_t outputs = outer * inner;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < outputs;
         i += static_cast<uint64_t>(gridDim.x) * blockDim.x) {
        const uint64_t o = i / inner, c = i % inner;
        float a = initial;
        for (uint64_t s = 0; s < shards; ++s)
            a = op(a, partials[(o * shards + s) * inner + c]);
        finalizeAndStore(output, outputType, i, a, post, runtimeOutputScale);
    }
}

/// Enqueues both kernels for the dense [outer][reduction][inner] input and [outer][inner] output,
/// with P taken from the stamped workspace size. The workspace refusals (std::logic_error) and a
/// first-stage grid of 2^32 blocks or more (std::overflow_error) come before anything is enqueued;
/// a failed first launch (std::runtime_error) leaves the second unqueued.
template <typename T, typename Op, typename Pre, typename Post>
void launchRowSplitFullRowReduction(const T *input, void *output, int32_t outputType, uint64_t outer,
                                    uint64_t reduction, uint64_t inner, void *workspace, uint64_t workspaceBytes,
                                    Op op, float initial, Pre pre, Post post, float runtimeOutputScale,
                                    cudaStream_t stream) {
    const uint64_t shards = CubReductionInternal::rowSplitShardsOfWorkspace(outer, reduction, inner, workspaceBytes);
    const uint64_t blocks = shards * outer;
    if (blocks >= (1ull << 32))
        throw std::overflow_error("ROW-SPLIT-FULL-ROW first-stage CUDA grid exceeds uint32_t.");
    float *partials = static_cast<float *>(workspace);
    const uint32_t threads = inner <= 32 ? 32 : inner <= 64 ? 64 : inner <= 128 ? 128 : 256;
    vexaLaunch((rowSplitFullRowFirstStageReductionKernel<T, Op, Pre>), dim3(static_cast<uint32_t>(blocks)),
               dim3(threads), 0, stream, input, partials, outer, reduction, inner, shards, op, initial, pre);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::rowSplitFirstStage);
    const uint64_t outputs = outer * inner, finalizeBlocks = (outputs + 255) / 256;
    vexaLaunch((rowSplitFullRowFinalizeReductionKernel<Op, Post>),
               dim3(static_cast<uint32_t>(finalizeBlocks < 65535 ? finalizeBlocks : 65535)),
               dim3(256), 0, stream, static_cast<const float *>(partials), output, outputType, outer, inner, shards,
               op, initial, post, runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::rowSplitFinalize);
}

}  // namespace VexaImplementation::CubReductionKernels
