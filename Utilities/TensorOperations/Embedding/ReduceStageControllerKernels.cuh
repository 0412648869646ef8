// Device code of the finalize-and-bucketize stage (see ReduceStageController.h).
#pragma once

#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

#include <cuda_runtime.h>

#include <cstdint>

namespace VexaImplementation {

/// The run-length output the stage reads and the bucket lists it writes.
struct FinalizeBuffers {
    const void *rows = nullptr;
    const uint32_t *numRuns = nullptr;
    void *numRows = nullptr;
    const uint32_t *runCounts = nullptr;
    uint32_t *lowRunRowIndices = nullptr;
    uint32_t *highRunRowIndices = nullptr;
    uint32_t *ultraHighRunRowIndices = nullptr;
    uint32_t *ultraHighRunPartialCounts = nullptr;
    uint32_t *ultraHighRunPartialOffsets = nullptr;
    uint32_t *numUltraHighPartials = nullptr;
    uint32_t *numLowRunRows = nullptr;
    uint32_t *numHighRunRows = nullptr;
    uint32_t *numUltraHighRunRows = nullptr;
    uint32_t *deviceErrorFlags = nullptr;
    uint64_t sentinel = 0;
    uint32_t lowRunMax = 0;
    uint32_t ultraHighRunMin = 0;
    uint32_t ultraHighTokensPerPartial = 0;
};

/// The two-stage per-tile lists (tile t owns entries [4096 t, 4096 t + 4096)) and per-tile totals.
struct TwoStageBuffers {
    uint32_t *lowRunRowIndices = nullptr;
    uint32_t *highRunRowIndices = nullptr;
    uint32_t *ultraHighRunRowIndices = nullptr;
    uint32_t *ultraHighRunPartialCounts = nullptr;
    uint32_t *ultraHighRunPartialOffsets = nullptr;
    uint32_t *tileLowRunCounts = nullptr;
    uint32_t *tileHighRunCounts = nullptr;
    uint32_t *tileUltraHighRunCounts = nullptr;
    uint32_t *tileUltraHighPartialCounts = nullptr;
};

/// The device slots of the reducer nodes (null = none), in the order low, high, partial, final.
struct ReducerGridTargets {
    const cudaGraphDeviceNode_t *nodes[4] = {nullptr, nullptr, nullptr, nullptr};
    EmbeddingSparseGradientReduceGridUpdateConfig configs[4];
};

namespace FinalizeDevice {

constexpr uint32_t kLow = 0, kHigh = 1, kUltra = 2, kPartials = 3;

template <typename RowT>
__device__ __forceinline__ uint32_t validRowCount(const FinalizeBuffers &b) {
    const uint32_t n = b.numRuns[0];
    if (n > 0 && static_cast<uint64_t>(static_cast<const RowT *>(b.rows)[n - 1]) == b.sentinel)
        return n - 1;
    return n;
}

__device__ __forceinline__ void setGrid(const cudaGraphDeviceNode_t *slot, uint64_t count,
                                        const EmbeddingSparseGradientReduceGridUpdateConfig &g, uint32_t *errors) {
    if (slot == nullptr)
        return;
    uint64_t x = (count + g.rowsPerGridX - 1) / g.rowsPerGridX;
    x = x < g.minGridDimX ? g.minGridDimX : (x > g.maxGridDimX ? g.maxGridDimX : x);
    if (cudaGraphKernelNodeSetGridDim(*slot, dim3(static_cast<uint32_t>(x), g.gridDimY, 1)) != cudaSuccess)
        atomicOr(errors, static_cast<uint32_t>(EMBEDDING_SPARSE_GRADIENT_GRID_UPDATE_FAILED));
}

/// Stores the four counts, then sizes the reducers from them (one thread).
__device__ __forceinline__ void publishCounts(const FinalizeBuffers &b, const ReducerGridTargets &targets,
                                              const uint32_t totals[4]) {
    *b.numUltraHighPartials = totals[kPartials];
    *b.numLowRunRows = totals[kLow];
    *b.numHighRunRows = totals[kHigh];
    *b.numUltraHighRunRows = totals[kUltra];
    setGrid(targets.nodes[0], totals[kLow], targets.configs[0], b.deviceErrorFlags);
    setGrid(targets.nodes[1], totals[kHigh], targets.configs[1], b.deviceErrorFlags);
    setGrid(targets.nodes[2], totals[kPartials], targets.configs[2], b.deviceErrorFlags);
    setGrid(targets.nodes[3], totals[kUltra], targets.configs[3], b.deviceErrorFlags);
}

/// Per-block scratch of one classification step.
struct StepShared {
    uint32_t warpCounts[4][32];
    uint32_t warpBases[4][32];
    uint32_t stepTotals[4];
};

/// Where one classification step writes: bucket lists and partial lists, each at `positionBase` +
/// the entry's position.
struct StepTargets {
    uint32_t *low;
    uint32_t *high;
    uint32_t *ultra;
    uint32_t *partialCounts;
    uint32_t *partialOffsets;
    uint32_t positionBase;
};

/// Classifies runs run0 + threadIdx.x (below `validRows`) and writes each into its bucket at the
/// running totals plus its rank, so every list keeps ascending run order. The block is whole warps
/// of at most 1024 threads; `totals` (shared) advance by the step's counts. Every thread takes part.
__device__ __forceinline__ void classifyStep(const FinalizeBuffers &b, uint32_t run0, uint32_t validRows,
                                             const StepTargets &out, uint32_t *totals, StepShared &shared) {
    const uint32_t tid = threadIdx.x, lane = tid & 31u, warp = tid >> 5, warps = blockDim.x >> 5;
    const uint32_t run = run0 + tid;
    const bool inRange = run < validRows;
    const uint32_t count = inRange ? b.runCounts[run] : 0u;
    const bool isUltra = inRange && count >= b.ultraHighRunMin;
    const bool isHigh = inRange && !isUltra && count > b.lowRunMax;
    const bool isLow = inRange && !isUltra && !isHigh;
    const uint32_t partials = isUltra ? (count + b.ultraHighTokensPerPartial - 1) / b.ultraHighTokensPerPartial : 0u;
    const uint32_t below = (1u << lane) - 1u;
    const uint32_t lowMask = __ballot_sync(0xFFFFFFFFu, isLow);
    const uint32_t highMask = __ballot_sync(0xFFFFFFFFu, isHigh);
    const uint32_t ultraMask = __ballot_sync(0xFFFFFFFFu, isUltra);
    uint32_t partialScan = partials;
    for (uint32_t offset = 1; offset < 32; offset <<= 1) {
        const uint32_t other = __shfl_up_sync(0xFFFFFFFFu, partialScan, offset);
        if (lane >= offset)
            partialScan += other;
    }
    if (lane == 31) {
        shared.warpCounts[kLow][warp] = __popc(lowMask);
        shared.warpCounts[kHigh][warp] = __popc(highMask);
        shared.warpCounts[kUltra][warp] = __popc(ultraMask);
        shared.warpCounts[kPartials][warp] = partialScan;
    }
    __syncthreads();
    if (tid < 4) {
        uint32_t sum = 0;
        for (uint32_t w = 0; w < warps; ++w) {
            shared.warpBases[tid][w] = sum;
            sum += shared.warpCounts[tid][w];
        }
        shared.stepTotals[tid] = sum;
    }
    __syncthreads();
    if (isLow)
        out.low[out.positionBase + totals[kLow] + shared.warpBases[kLow][warp] + __popc(lowMask & below)] = run;
    if (isHigh)
        out.high[out.positionBase + totals[kHigh] + shared.warpBases[kHigh][warp] + __popc(highMask & below)] = run;
    if (isUltra) {
        const uint32_t position =
            out.positionBase + totals[kUltra] + shared.warpBases[kUltra][warp] + __popc(ultraMask & below);
        out.ultra[position] = run;
        out.partialCounts[position] = partials;
        out.partialOffsets[position] = totals[kPartials] + shared.warpBases[kPartials][warp] + partialScan - partials;
    }
    __syncthreads();
    if (tid < 4)
        totals[tid] += shared.stepTotals[tid];
    __syncthreads();
}

template <typename RowT>
__device__ __forceinline__ void storeRowCount(const FinalizeBuffers &b, uint32_t r) {
    *static_cast<RowT *>(b.numRows) = static_cast<RowT>(r);
}

}  // namespace FinalizeDevice

/// One block: the row count, the two-stage decision, then every run classified in steps of the
/// block's width and the reducer grids set.
template <typename RowT>
__global__ void finalizeAndBucketizeEmbeddingSparseGradientRowsKernel(FinalizeBuffers b, ReducerGridTargets targets,
                                                                      const cudaGraphDeviceNode_t *classifyNode,
                                                                      const cudaGraphDeviceNode_t *accumulateNode,
                                                                      uint32_t twoStageRowThreshold) {
    using namespace FinalizeDevice;
    __shared__ StepShared shared;
    __shared__ uint32_t totals[4];
    __shared__ uint32_t validRows;
    __shared__ bool delegated;
    if (threadIdx.x == 0) {
        const uint32_t r = validRowCount<RowT>(b);
        const bool d = twoStageRowThreshold != 0 && r > twoStageRowThreshold;
        validRows = r;
        delegated = d;
        totals[0] = totals[1] = totals[2] = totals[3] = 0;
        if (classifyNode == nullptr && accumulateNode == nullptr) {
            storeRowCount<RowT>(b, r);
        } else {
            if (d) {
                const uint32_t tiles = (r + EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE - 1) / EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE;
                if (cudaGraphKernelNodeSetGridDim(*classifyNode, dim3(tiles, 1, 1)) != cudaSuccess ||
                    cudaGraphKernelNodeSetGridDim(*accumulateNode, dim3(tiles, 1, 1)) != cudaSuccess)
                    atomicOr(b.deviceErrorFlags, static_cast<uint32_t>(EMBEDDING_SPARSE_GRADIENT_GRID_UPDATE_FAILED));
            } else {
                storeRowCount<RowT>(b, r);
            }
            if (cudaGraphKernelNodeSetEnabled(*classifyNode, d) != cudaSuccess ||
                cudaGraphKernelNodeSetEnabled(*accumulateNode, d) != cudaSuccess)
                atomicOr(b.deviceErrorFlags, static_cast<uint32_t>(EMBEDDING_SPARSE_GRADIENT_NODE_ENABLE_FAILED));
        }
    }
    __syncthreads();
    if (delegated)
        return;
    const StepTargets out{b.lowRunRowIndices, b.highRunRowIndices, b.ultraHighRunRowIndices,
                          b.ultraHighRunPartialCounts, b.ultraHighRunPartialOffsets, 0};
    for (uint32_t run0 = 0; run0 < validRows; run0 += blockDim.x)
        classifyStep(b, run0, validRows, out, totals, shared);
    if (threadIdx.x == 0)
        publishCounts(b, targets, totals);
}

/// One block per tile of 4096 runs (grid-stride over tiles): the tile's lists at tile-local
/// positions and its four totals.
template <typename RowT>
__global__ void finalizeAndBucketizeEmbeddingSparseGradientRowsTwoStageClassifyKernel(FinalizeBuffers b,
                                                                                      TwoStageBuffers s) {
    using namespace FinalizeDevice;
    __shared__ StepShared shared;
    __shared__ uint32_t totals[4];
    const uint32_t r = validRowCount<RowT>(b);
    if (blockIdx.x == 0 && threadIdx.x == 0)
        storeRowCount<RowT>(b, r);
    const uint32_t tiles = (r + EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE - 1) / EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE;
    for (uint32_t tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
        if (threadIdx.x < 4)
            totals[threadIdx.x] = 0;
        __syncthreads();
        const uint32_t begin = tile * EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE;
        const uint32_t end = r - begin < EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE ? r : begin + EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE;
        const StepTargets out{s.lowRunRowIndices, s.highRunRowIndices, s.ultraHighRunRowIndices,
                              s.ultraHighRunPartialCounts, s.ultraHighRunPartialOffsets, begin};
        for (uint32_t run0 = begin; run0 < end; run0 += blockDim.x)
            classifyStep(b, run0, end, out, totals, shared);
        if (threadIdx.x == 0) {
            s.tileLowRunCounts[tile] = totals[kLow];
            s.tileHighRunCounts[tile] = totals[kHigh];
            s.tileUltraHighRunCounts[tile] = totals[kUltra];
            s.tileUltraHighPartialCounts[tile] = totals[kPartials];
        }
        __syncthreads();
    }
}

/// Concatenates the tiles' lists in tile order (grid-stride over tiles); block 0 publishes the
/// totals and sizes the reducers.
template <typename RowT>
__global__ void finalizeAndBucketizeEmbeddingSparseGradientRowsTwoStageAccumulateKernel(FinalizeBuffers b,
                                                                                        TwoStageBuffers s,
                                                                                        ReducerGridTargets targets) {
    using namespace FinalizeDevice;
    __shared__ uint32_t bases[4];
    const uint32_t r = validRowCount<RowT>(b);
    const uint32_t tiles = (r + EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE - 1) / EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE;
    if (blockIdx.x == 0 && threadIdx.x == 0) {
        uint32_t totals[4] = {0, 0, 0, 0};
        for (uint32_t t = 0; t < tiles; ++t) {
            totals[kLow] += s.tileLowRunCounts[t];
            totals[kHigh] += s.tileHighRunCounts[t];
            totals[kUltra] += s.tileUltraHighRunCounts[t];
            totals[kPartials] += s.tileUltraHighPartialCounts[t];
        }
        publishCounts(b, targets, totals);
    }
    for (uint32_t tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
        if (threadIdx.x == 0) {
            uint32_t sums[4] = {0, 0, 0, 0};
            for (uint32_t t = 0; t < tile; ++t) {
                sums[kLow] += s.tileLowRunCounts[t];
                sums[kHigh] += s.tileHighRunCounts[t];
                sums[kUltra] += s.tileUltraHighRunCounts[t];
                sums[kPartials] += s.tileUltraHighPartialCounts[t];
            }
            for (int k = 0; k < 4; ++k)
                bases[k] = sums[k];
        }
        __syncthreads();
        const uint32_t tileBase = tile * EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TILE;
        for (uint32_t j = threadIdx.x; j < s.tileLowRunCounts[tile]; j += blockDim.x)
            b.lowRunRowIndices[bases[kLow] + j] = s.lowRunRowIndices[tileBase + j];
        for (uint32_t j = threadIdx.x; j < s.tileHighRunCounts[tile]; j += blockDim.x)
            b.highRunRowIndices[bases[kHigh] + j] = s.highRunRowIndices[tileBase + j];
        for (uint32_t j = threadIdx.x; j < s.tileUltraHighRunCounts[tile]; j += blockDim.x) {
            b.ultraHighRunRowIndices[bases[kUltra] + j] = s.ultraHighRunRowIndices[tileBase + j];
            b.ultraHighRunPartialCounts[bases[kUltra] + j] = s.ultraHighRunPartialCounts[tileBase + j];
            b.ultraHighRunPartialOffsets[bases[kUltra] + j] = s.ultraHighRunPartialOffsets[tileBase + j] + bases[kPartials];
        }
        __syncthreads();
    }
}

/// One (run, token offset) entry per partial of every ultra-high run, grid-stride over the bucket.
__global__ void expandEmbeddingSparseGradientUltraHighPartialMetadataKernel(
    const uint32_t *numUltraHighRunRows, const uint32_t *ultraHighRunRowIndices,
    const uint32_t *ultraHighRunPartialCounts, const uint32_t *ultraHighRunPartialOffsets, uint32_t *partialRunRows,
    uint32_t *partialTokenOffsets, uint32_t tokensPerPartial) {
    const uint32_t n = numUltraHighRunRows[0];
    for (uint32_t j = blockIdx.x * blockDim.x + threadIdx.x; j < n; j += gridDim.x * blockDim.x) {
        const uint32_t run = ultraHighRunRowIndices[j], first = ultraHighRunPartialOffsets[j];
        for (uint32_t q = 0; q < ultraHighRunPartialCounts[j]; ++q) {
            partialRunRows[first + q] = run;
            partialTokenOffsets[first + q] = q * tokensPerPartial;
        }
    }
}

}  // namespace VexaImplementation
