// The staged full-row reductions of a dense [outer, reduction, inner] walk. One warp (or a group
// of warps for rows wider than 512 components) owns one outer index and treats its slab of
// `reduction` contiguous rows of `inner` elements as a stream: consecutive stages of whole rows are
// copied into two shared buffers of its own with asynchronous copies on a two-stage pipeline, so
// the next stage is in flight while the current one is folded. (The emulated device copies
// synchronously, and its pipeline's waits are barriers of the group: Device/Include/cuda/pipeline.)
//
//  - narrow (inner 2 to 31): L lanes share one column and split its rows; the L partials meet by
//    shuffles at the end;
//  - wide (inner 33 to 511): each lane owns C columns spaced 32 apart;
//  - grouped (inner 513 to 4095): 32 x W threads own one outer index, 16 columns each.
//
// The rows before the first one whose address is a multiple of the copy alignment (halved down to
// 4) are read straight from global memory while the first stage is in flight, so every full stage
// starts on that alignment; for 1- and 2-byte elements up to 3 trailing rows are read directly as
// well, so the copied bytes are a whole number of 4-byte words. The host plans rows per stage and
// alignment (CubReductionStagePlan.h) and falls back to the row-lane kernel when no plan exists.
// Columns are folded in increasing row order, so with one lane per column the result does not
// depend on the input's alignment.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionLaunchCheck.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowLanes.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionStagePlan.h"
#include "Utilities/TensorOperations/Misc/BlockPipelineStates.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cooperative_groups.h>
#include <cuda/pipeline>
#include <cuda_runtime_api.h>

#include <cstdint>

namespace VexaImplementation::CubReductionKernels {

/// Dynamic shared bytes of every staged launch: 8 warps x 2 stage buffers x 2048 bytes.
inline constexpr uint32_t asyncRowSharedBytes = 8 * 2 * CubReductionInternal::asyncStageBytesPerWarp;

namespace AsyncRowDetail {

/// One group-collective copy, in the widest units that source, destination and size allow.
template <typename Group, typename Pipeline>
__device__ __forceinline__ void copyStage(const Group &group, unsigned char *destination, const unsigned char *source,
                                          uint64_t bytes, Pipeline &pipeline) {
    const uint64_t bits = reinterpret_cast<uintptr_t>(destination) | reinterpret_cast<uintptr_t>(source) | bytes;
    void *d = destination;
    const void *s = source;
    if (bits % 16 == 0)
        cuda::memcpy_async(group, d, s, cuda::aligned_size_t<16>(bytes), pipeline);
    else if (bits % 8 == 0)
        cuda::memcpy_async(group, d, s, cuda::aligned_size_t<8>(bytes), pipeline);
    else if (bits % 4 == 0)
        cuda::memcpy_async(group, d, s, cuda::aligned_size_t<4>(bytes), pipeline);
    else
        cuda::memcpy_async(group, d, s, static_cast<size_t>(bytes), pipeline);
}

/// Rows of the slab before the first row whose address is a multiple of A, for A = alignment,
/// alignment / 2, ... 4, looking at the first min(A, reduction) rows; `reduction` when none is.
template <typename T>
__device__ __forceinline__ uint64_t leadingRows(const T *slab, uint64_t reduction, uint64_t inner,
                                                uint64_t alignment) {
    for (uint64_t a = alignment; a >= 4; a /= 2) {
        const uint64_t probe = a < reduction ? a : reduction;
        for (uint64_t k = 0; k < probe; ++k)
            if (reinterpret_cast<uintptr_t>(slab + k * inner) % a == 0)
                return k;
    }
    return reduction;
}

/// Of the `rows` rows after the leading ones, how many are copied: for 1- and 2-byte elements the
/// most of rows, rows - 1, rows - 2, rows - 3 (at least 1) whose bytes are a multiple of 4, so every
/// copy moves whole 4-byte words; 0 when none is. The rest (at most 3) are read directly at the end.
template <typename T>
__device__ __forceinline__ uint64_t copiedRows(uint64_t rows, uint64_t inner) {
    if constexpr (sizeof(T) >= 4) {
        return rows;
    } else {
        for (uint64_t trailing = 0; trailing < 4 && trailing < rows; ++trailing)
            if ((rows - trailing) * inner * sizeof(T) % 4 == 0)
                return rows - trailing;
        return 0;
    }
}

/// Streams one slab: `fold(rows, count)` sees the leading rows in global memory, then every stage
/// in shared memory, then the trailing rows that were not copied (see copiedRows) in global memory,
/// in row order. Every thread of `group` calls it with the same arguments.
/// `stagesBefore` counts the stages the pipeline ran for earlier slabs: the pipeline guards its stage
/// slots in turn across slabs, so stage k of this slab fills the buffer of slot stagesBefore + k (a
/// count started again at each slab would, after an odd number of stages, refill the buffer a slower
/// thread of the group may still be folding, with the acquire waiting on the other slot).
template <typename T, typename Group, typename Pipeline, typename Fold>
__device__ __forceinline__ void streamSlab(const Group &group, Pipeline &pipeline, unsigned char *buffers,
                                           uint64_t bufferBytes, const T *slab, uint64_t reduction, uint64_t inner,
                                           uint64_t rowsPerStage, uint64_t copyAlignment, uint64_t &stagesBefore,
                                           Fold &&fold) {
    const uint64_t head = leadingRows(slab, reduction, inner, copyAlignment);
    const uint64_t staged = copiedRows<T>(reduction - head, inner);
    const uint64_t stages = (staged + rowsPerStage - 1) / rowsPerStage;
    const auto rowsOf = [&](uint64_t k) {
        const uint64_t left = staged - k * rowsPerStage;
        return left < rowsPerStage ? left : rowsPerStage;
    };
    const auto issue = [&](uint64_t k) {
        pipeline.producer_acquire();
        copyStage(group, buffers + ((stagesBefore + k) % 2) * bufferBytes,
                  reinterpret_cast<const unsigned char *>(slab + (head + k * rowsPerStage) * inner),
                  rowsOf(k) * inner * sizeof(T), pipeline);
        pipeline.producer_commit();
    };
    if (stages > 0)
        issue(0);
    fold(slab, head);
    for (uint64_t k = 0; k < stages; ++k) {
        if (k + 1 < stages)
            issue(k + 1);
        pipeline.consumer_wait();
        fold(reinterpret_cast<const T *>(buffers + ((stagesBefore + k) % 2) * bufferBytes), rowsOf(k));
        pipeline.consumer_release();
    }
    fold(slab + (head + staged) * inner, reduction - head - staged);
    stagesBefore += stages;
}

}  // namespace AsyncRowDetail

/// Narrow rows: inner <= 32 / L. Lane l folds column l / L as sub-lane l % L, taking rows s, s + L,
/// ... of the leading rows, of every stage and of the trailing rows. 256 threads,
/// asyncRowSharedBytes of dynamic shared memory; Transposed writes output (o, c) at c x outer + o
/// through a shared tile.
template <typename T, typename Op, typename Pre, typename Post, int L, bool Transposed>
__global__ void __launch_bounds__(256)
    asyncNarrowFullRowReductionKernel(const T *input, void *output, int32_t outputType, uint64_t outer,
                                      uint64_t reduction, uint64_t inner, uint64_t outputOuterStride,
                                      uint64_t outputInnerStride, uint64_t rowsPerStage, uint64_t copyAlignment, Op op,
                                      float initial, Pre pre, Post post, float runtimeOutputScale) {
    static_assert(L == 1 || L == 2 || L == 4 || L == 8 || L == 16, "lanes per column");
    namespace cg = cooperative_groups;
    constexpr uint64_t bufferBytes = CubReductionInternal::asyncStageBytesPerWarp;
    VEXA_DYNAMIC_SHARED_MEMORY(unsigned char, asyncSharedBytes);
    BlockPipelineState *const pipelineStates = blockPipelineStates<8>();
    const auto warpGroup = cg::tiled_partition<32>(cg::this_thread_block());
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint64_t column = lane / L;
    const uint32_t subLane = lane % L;
    auto pipeline = cuda::make_pipeline(warpGroup, &pipelineStates[warp]);
    unsigned char *buffers = asyncSharedBytes + warp * 2 * bufferBytes;
    float *tile = reinterpret_cast<float *>(asyncSharedBytes);
    uint64_t stagesBefore = 0;
    for (uint64_t base = static_cast<uint64_t>(blockIdx.x) * 8; base < outer;
         base += static_cast<uint64_t>(gridDim.x) * 8) {
        const uint64_t o = base + warp;
        float total = initial;
        if (o < outer) {
            float a = initial;
            const auto fold = [&](const T *rows, uint64_t count) {
                if (column >= inner)
                    return;
                for (uint64_t r = subLane; r < count; r += L)
                    a = foldElementFp32(op, pre, a, loadInputAsFp32(rows[r * inner + column]));
            };
            AsyncRowDetail::streamSlab(warpGroup, pipeline, buffers, bufferBytes, input + o * reduction * inner,
                                       reduction, inner, rowsPerStage, copyAlignment, stagesBefore, fold);
            for (uint32_t offset = 1; offset < L; offset *= 2) {
                const float b = __shfl_down_sync(0xffffffffu, a, offset, L);
                if (subLane + offset < L)
                    a = op(a, b);
            }
            total = a;
        }
        if constexpr (!Transposed) {
            if (o < outer && subLane == 0 && column < inner)
                finalizeAndStore(output, outputType, o * outputOuterStride + column * outputInnerStride, total, post,
                                 runtimeOutputScale);
        } else {
            __syncthreads();
            if (o < outer && subLane == 0 && column < inner)
                tile[32 * warp + column] = __fmul_rn(post(total), runtimeOutputScale);
            __syncthreads();
            for (uint64_t i = threadIdx.x; i < 8 * inner; i += 256) {
                const uint64_t r = i % 8, c = i / 8;
                if (base + r < outer)
                    storeFp32AsOutputType(output, outputType, c * outer + base + r, tile[32 * r + c]);
            }
            __syncthreads();
        }
    }
}

/// Wide rows: inner <= 32 x C. Lane l owns columns l + 32 j, j < C, each folded by that lane alone
/// over every row in order. Launch shape as the narrow kernel.
template <typename T, typename Op, typename Pre, typename Post, int C, bool Transposed>
__global__ void __launch_bounds__(256)
    asyncWideFullRowReductionKernel(const T *input, void *output, int32_t outputType, uint64_t outer,
                                    uint64_t reduction, uint64_t inner, uint64_t outputOuterStride,
                                    uint64_t outputInnerStride, uint64_t rowsPerStage, uint64_t copyAlignment, Op op,
                                    float initial, Pre pre, Post post, float runtimeOutputScale) {
    static_assert(C == 2 || C == 4 || C == 8 || C == 16, "columns per lane");
    namespace cg = cooperative_groups;
    constexpr uint64_t bufferBytes = CubReductionInternal::asyncStageBytesPerWarp;
    VEXA_DYNAMIC_SHARED_MEMORY(unsigned char, asyncSharedBytes);
    BlockPipelineState *const pipelineStates = blockPipelineStates<8>();
    const auto warpGroup = cg::tiled_partition<32>(cg::this_thread_block());
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    auto pipeline = cuda::make_pipeline(warpGroup, &pipelineStates[warp]);
    unsigned char *buffers = asyncSharedBytes + warp * 2 * bufferBytes;
    float *tile = reinterpret_cast<float *>(asyncSharedBytes);
    uint64_t stagesBefore = 0;
    for (uint64_t base = static_cast<uint64_t>(blockIdx.x) * 8; base < outer;
         base += static_cast<uint64_t>(gridDim.x) * 8) {
        const uint64_t o = base + warp;
        float a[C];
#pragma unroll
        for (int j = 0; j < C; ++j)
            a[j] = initial;
        if (o < outer) {
            const auto fold = [&](const T *rows, uint64_t count) {
                for (uint64_t r = 0; r < count; ++r) {
                    const T *row = rows + r * inner;
#pragma unroll
                    for (int j = 0; j < C; ++j) {
                        const uint64_t c = lane + 32u * j;
                        if (c < inner)
                            a[j] = foldElementFp32(op, pre, a[j], loadInputAsFp32(row[c]));
                    }
                }
            };
            AsyncRowDetail::streamSlab(warpGroup, pipeline, buffers, bufferBytes, input + o * reduction * inner,
                                       reduction, inner, rowsPerStage, copyAlignment, stagesBefore, fold);
        }
        if constexpr (!Transposed) {
            if (o < outer) {
#pragma unroll
                for (int j = 0; j < C; ++j) {
                    const uint64_t c = lane + 32u * j;
                    if (c < inner)
                        finalizeAndStore(output, outputType, o * outputOuterStride + c * outputInnerStride, a[j], post,
                                         runtimeOutputScale);
                }
            }
        } else {
            __syncthreads();
            if (o < outer) {
#pragma unroll
                for (int j = 0; j < C; ++j)
                    if (lane + 32u * j < inner)
                        tile[warp * 33 * C + 33 * j + lane] = __fmul_rn(post(a[j]), runtimeOutputScale);
            }
            __syncthreads();
            for (uint64_t i = threadIdx.x; i < 8 * inner; i += 256) {
                const uint64_t r = i % 8, c = i / 8;
                if (base + r < outer)
                    storeFp32AsOutputType(output, outputType, c * outer + base + r,
                                          tile[r * 33 * C + 33 * (c / 32) + c % 32]);
            }
            __syncthreads();
        }
    }
}

/// Grouped rows: inner <= 512 x W. A group of 32 x W threads owns one outer index, member m the 16
/// columns m + 32 W j; 8 / W groups per block of 256 threads, each with two stage buffers of
/// 2048 x W bytes. Natural output layout only.
template <typename T, typename Op, typename Pre, typename Post, int W, int Columns>
__global__ void __launch_bounds__(256)
    asyncGroupedFullRowReductionKernel(const T *input, void *output, int32_t outputType, uint64_t outer,
                                       uint64_t reduction, uint64_t inner, uint64_t outputOuterStride,
                                       uint64_t outputInnerStride, uint64_t rowsPerStage, uint64_t copyAlignment,
                                       Op op, float initial, Pre pre, Post post, float runtimeOutputScale) {
    static_assert(W == 2 || W == 4 || W == 8, "warps per row");
    static_assert(Columns == 16, "columns per thread");
    namespace cg = cooperative_groups;
    constexpr uint32_t groupThreads = 32 * W, groups = 8 / W;
    constexpr uint64_t bufferBytes = CubReductionInternal::asyncStageBytesPerWarp * W;
    VEXA_DYNAMIC_SHARED_MEMORY(unsigned char, asyncSharedBytes);
    BlockPipelineState *const pipelineStates = blockPipelineStates<groups>();
    const auto rowGroup = cg::tiled_partition<groupThreads>(cg::this_thread_block());
    const uint32_t group = threadIdx.x / groupThreads, member = threadIdx.x % groupThreads;
    auto pipeline = cuda::make_pipeline(rowGroup, &pipelineStates[group]);
    unsigned char *buffers = asyncSharedBytes + group * 2 * bufferBytes;
    uint64_t stagesBefore = 0;
    for (uint64_t base = static_cast<uint64_t>(blockIdx.x) * groups; base < outer;
         base += static_cast<uint64_t>(gridDim.x) * groups) {
        const uint64_t o = base + group;
        if (o >= outer)
            continue;
        float a[Columns];
#pragma unroll
        for (int j = 0; j < Columns; ++j)
            a[j] = initial;
        const auto fold = [&](const T *rows, uint64_t count) {
            for (uint64_t r = 0; r < count; ++r) {
                const T *row = rows + r * inner;
#pragma unroll
                for (int j = 0; j < Columns; ++j) {
                    const uint64_t c = member + static_cast<uint64_t>(groupThreads) * j;
                    if (c < inner)
                        a[j] = foldElementFp32(op, pre, a[j], loadInputAsFp32(row[c]));
                }
            }
        };
        AsyncRowDetail::streamSlab(rowGroup, pipeline, buffers, bufferBytes, input + o * reduction * inner, reduction,
                                   inner, rowsPerStage, copyAlignment, stagesBefore, fold);
#pragma unroll
        for (int j = 0; j < Columns; ++j) {
            const uint64_t c = member + static_cast<uint64_t>(groupThreads) * j;
            if (c < inner)
                finalizeAndStore(output, outputType, o * outputOuterStride + c * outputInnerStride, a[j], post,
                                 runtimeOutputScale);
        }
    }
}

namespace AsyncRowDetail {

inline dim3 asyncRowGrid(uint64_t outer, uint64_t outerPerBlock) {
    const uint64_t blocks = outer / outerPerBlock + (outer % outerPerBlock != 0 ? 1 : 0);
    return dim3(static_cast<uint32_t>(blocks < 65535 ? blocks : 65535));
}

}  // namespace AsyncRowDetail

/// Narrow rows, L lanes per column (1 <= inner <= 32 / L). Without a stage plan the row-lane kernel
/// with L lanes per column serves the geometry. Throws std::runtime_error for a failed launch.
template <typename T, typename Op, typename Pre, typename Post, int L>
void launchAsyncNarrowFullRowReduction(const T *input, void *output, int32_t outputType, const RowLaneGeometry &g,
                                       bool transposed, Op op, float initial, Pre pre, Post post,
                                       float runtimeOutputScale, cudaStream_t stream) {
    const CubReductionInternal::AsyncStagePlan plan = CubReductionInternal::planAsyncRowStages(
        g.inner, g.reduction, sizeof(T), CubReductionInternal::asyncStageBytesPerWarp);
    if (!plan.staged())
        return launchDirectTiledFixedSegmentReductionForRowLanes<T, Op, Pre, Post, L>(
            input, output, outputType, g, op, initial, pre, post, runtimeOutputScale, stream);
    const dim3 grid = AsyncRowDetail::asyncRowGrid(g.outer, 8);
    if (transposed)
        vexaLaunch((asyncNarrowFullRowReductionKernel<T, Op, Pre, Post, L, true>), grid, dim3(256),
                   asyncRowSharedBytes, stream, input, output, outputType, g.outer, g.reduction, g.inner,
                   g.outputOuterStride, g.outputInnerStride, plan.rowsPerStage, plan.copyAlignment, op, initial, pre,
                   post, runtimeOutputScale);
    else
        vexaLaunch((asyncNarrowFullRowReductionKernel<T, Op, Pre, Post, L, false>), grid, dim3(256),
                   asyncRowSharedBytes, stream, input, output, outputType, g.outer, g.reduction, g.inner,
                   g.outputOuterStride, g.outputInnerStride, plan.rowsPerStage, plan.copyAlignment, op, initial, pre,
                   post, runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::asyncNarrowRows);
}

/// Wide rows, C columns per lane (1 <= inner <= 32 x C); falls back to the row-lane kernel.
template <typename T, typename Op, typename Pre, typename Post, int C>
void launchAsyncWideFullRowReduction(const T *input, void *output, int32_t outputType, const RowLaneGeometry &g,
                                     bool transposed, Op op, float initial, Pre pre, Post post,
                                     float runtimeOutputScale, cudaStream_t stream) {
    const CubReductionInternal::AsyncStagePlan plan = CubReductionInternal::planAsyncRowStages(
        g.inner, g.reduction, sizeof(T), CubReductionInternal::asyncStageBytesPerWarp);
    if (!plan.staged())
        return launchDirectTiledFixedSegmentReductionForRowLanes<T, Op, Pre, Post, 1>(
            input, output, outputType, g, op, initial, pre, post, runtimeOutputScale, stream);
    const dim3 grid = AsyncRowDetail::asyncRowGrid(g.outer, 8);
    if (transposed)
        vexaLaunch((asyncWideFullRowReductionKernel<T, Op, Pre, Post, C, true>), grid, dim3(256), asyncRowSharedBytes,
                   stream, input, output, outputType, g.outer, g.reduction, g.inner, g.outputOuterStride,
                   g.outputInnerStride, plan.rowsPerStage, plan.copyAlignment, op, initial, pre, post,
                   runtimeOutputScale);
    else
        vexaLaunch((asyncWideFullRowReductionKernel<T, Op, Pre, Post, C, false>), grid, dim3(256), asyncRowSharedBytes,
                   stream, input, output, outputType, g.outer, g.reduction, g.inner, g.outputOuterStride,
                   g.outputInnerStride, plan.rowsPerStage, plan.copyAlignment, op, initial, pre, post,
                   runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::asyncWideRows);
}

/// Grouped rows, W warps per outer index. std::logic_error when inner exceeds the group's 512 x W
/// columns; falls back to the row-lane kernel without a stage plan.
template <typename T, typename Op, typename Pre, typename Post, int W>
void launchAsyncGroupedFullRowReduction(const T *input, void *output, int32_t outputType, const RowLaneGeometry &g,
                                        Op op, float initial, Pre pre, Post post, float runtimeOutputScale,
                                        cudaStream_t stream) {
    if (g.inner > 512u * W)
        throw std::logic_error("Grouped async full-row reduction launch exceeds its component or stage capacity.");
    const CubReductionInternal::AsyncStagePlan plan = CubReductionInternal::planAsyncRowStages(
        g.inner, g.reduction, sizeof(T), CubReductionInternal::asyncStageBytesPerWarp * W);
    if (!plan.staged())
        return launchDirectTiledFixedSegmentReductionForRowLanes<T, Op, Pre, Post, 1>(
            input, output, outputType, g, op, initial, pre, post, runtimeOutputScale, stream);
    vexaLaunch((asyncGroupedFullRowReductionKernel<T, Op, Pre, Post, W, 16>), AsyncRowDetail::asyncRowGrid(g.outer, 8 / W),
               dim3(256), asyncRowSharedBytes, stream, input, output, outputType, g.outer, g.reduction, g.inner,
               g.outputOuterStride, g.outputInnerStride, plan.rowsPerStage, plan.copyAlignment, op, initial, pre, post,
               runtimeOutputScale);
    CubReductionInternal::checkReductionKernelLaunch(CubReductionInternal::ReductionLaunchSite::asyncGroupedRows);
}

}  // namespace VexaImplementation::CubReductionKernels
