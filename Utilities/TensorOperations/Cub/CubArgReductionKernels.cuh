// Device code of the dense arg-reductions, each kernel written once over the combining functor
// (ArgMaximumCandidateFp32 or ArgMinimumCandidateFp32): contiguous segments (one warp per segment,
// 16-byte vector loads; one thread per segment of up to 32 elements), direct tiles (one lane per
// column, row lanes sharing the rows), cooperative
// tiles (wide trailing runs, warps sharing 32 x VEC columns) and async narrow tiles (narrow trailing
// runs staged through a two-stage copy pipeline per warp, which the emulated device runs as
// synchronous copies between barriers of the warp). The input is viewed as
// [outer][reduced][trailing]; a candidate's index is (carried index or 0) + row * index_stride.
#pragma once

#include "Utilities/TensorOperations/Cub/CubArgReductionCandidates.cuh"
#include "Utilities/TensorOperations/Misc/BlockPipelineStates.cuh"
#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cooperative_groups.h>
#include <cuda/pipeline>

#include <cstdint>
#include <cstring>

namespace VexaImplementation::CubReductionInternal {

/// Tag of the arg reductions' per-lane partials, shared by every kernel of one candidate type
/// (Note [Shared arrays keyed by use]).
struct ArgLanePartialsTag;

/// Launch geometry shared by every arg-reduction launcher.
struct ArgReductionPolicy {
    static constexpr uint32_t threads = 256;
    static constexpr uint32_t warps = threads / 32;
    static constexpr uint64_t maxBlocks = 65535;
    /// Dynamic shared memory of the async narrow kernel: two 2048-byte stages per warp.
    static constexpr uint32_t asyncStageBytes = 2048;
    static constexpr uint32_t asyncSharedBytes = warps * 2 * asyncStageBytes;
};

template <typename Index>
using ArgCandidate = DenseArgReductionCandidateFp32<Index>;

template <typename Index>
__device__ __forceinline__ ArgCandidate<Index> startCandidate(const ArgReductionCandidateFp32 &init) {
    return {invalidArgIndex<Index>(), init.value};
}

/// The candidate index of a row: row * stride formed in 64 bits, plus the carried index, kept in
/// Index (32-bit indices wrap).
template <typename Index>
__device__ __forceinline__ Index rowCandidateIndex(uint64_t row, uint64_t stride, uint64_t carried) {
    return static_cast<Index>(carried + row * stride);
}

/// One 16-byte load of VEC elements from a 16-byte-aligned address.
template <typename T, int VEC>
__device__ __forceinline__ void loadVector(const T *source, T (&out)[VEC]) {
    static_assert(sizeof(T) * VEC == 16, "a vector is 16 bytes");
    const uint4 raw = *reinterpret_cast<const uint4 *>(source);
    memcpy(out, &raw, sizeof(raw));
}

__device__ __forceinline__ uint32_t misalignment16(const void *address) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) % 16);
}

// ---- Contiguous segments: one warp per segment of reduction_size consecutive elements ----

template <typename T, typename Op, int VEC, bool Carried>
__global__ void alignedContiguousSegmentArgReductionKernel(const T *input, const unsigned int *input_indices,
                                                           uint64_t index_stride, void *output_values,
                                                           DataType output_value_dtype, void *output_indices,
                                                           DataType output_index_dtype, uint64_t output_elements,
                                                           uint64_t reduction_size, Op op,
                                                           ArgReductionCandidateFp32 init) {
    ArgCandidate<unsigned int> *const lanePartials =
        blockSharedArray<ArgLanePartialsTag, ArgCandidate<unsigned int>, ArgReductionPolicy::threads>();
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const StoreArgReductionResultRuntime store{output_values, output_value_dtype, output_indices, output_index_dtype};
    for (uint64_t group = blockIdx.x; group * ArgReductionPolicy::warps < output_elements; group += gridDim.x) {
        const uint64_t segment = group * ArgReductionPolicy::warps + warp;
        ArgCandidate<unsigned int> best = startCandidate<unsigned int>(init);
        if (segment < output_elements) {
            const T *values = input + segment * reduction_size;
            const unsigned int *carried = Carried ? input_indices + segment * reduction_size : nullptr;
            auto fold = [&](uint64_t k, T value, uint64_t carriedIndex) {
                best = op(best, ArgCandidate<unsigned int>{rowCandidateIndex<unsigned int>(k, index_stride, carriedIndex),
                                                           argCandidateValue(value)});
            };
            const uint32_t offset = misalignment16(values);
            uint64_t head = offset == 0 ? 0 : (16 - offset) / sizeof(T);
            head = head < reduction_size ? head : reduction_size;
            const uint64_t vectors = (reduction_size - head) / VEC;
            // The carried indices share the values' 16-byte phase when both come from aligned
            // stage buffers; otherwise they are read one by one.
            const bool vectorIndices = !Carried || misalignment16(carried + head) == 0;
            if (lane == 31)
                for (uint64_t k = 0; k < head; ++k)
                    fold(k, values[k], Carried ? carried[k] : 0);
            for (uint64_t v = lane; v < vectors; v += 32) {
                const uint64_t first = head + v * VEC;
                T chunk[VEC];
                loadVector<T, VEC>(values + first, chunk);
                unsigned int indices[VEC] = {};
                if constexpr (Carried) {
                    if (vectorIndices) {
                        loadVector<unsigned int, 4>(carried + first, reinterpret_cast<unsigned int(&)[4]>(indices));
                    } else {
                        for (int k = 0; k < VEC; ++k)
                            indices[k] = carried[first + k];
                    }
                }
                for (int k = 0; k < VEC; ++k)
                    fold(first + k, chunk[k], indices[k]);
            }
            if (lane == 31)
                for (uint64_t k = head + vectors * VEC; k < reduction_size; ++k)
                    fold(k, values[k], Carried ? carried[k] : 0);
        }
        lanePartials[threadIdx.x] = best;
        __syncwarp();
        for (uint32_t distance = 16; distance > 0; distance /= 2) {
            if (lane < distance) {
                best = op(best, lanePartials[threadIdx.x + distance]);
                lanePartials[threadIdx.x] = best;
            }
            __syncwarp();
        }
        if (segment < output_elements && lane == 0)
            store(static_cast<long>(segment), best);
        __syncwarp();
    }
}

// ---- Short contiguous segments: one thread per segment ----

/// Segments of at most this many elements get a thread each rather than a warp: a warp's lanes
/// would mostly idle, and the tree that joins their partials costs more than the row itself.
inline constexpr uint64_t shortContiguousSegmentLimit = 32;

template <typename T, typename Op, bool Carried>
__global__ void shortContiguousSegmentArgReductionKernel(const T *input, const unsigned int *input_indices,
                                                         uint64_t index_stride, void *output_values,
                                                         DataType output_value_dtype, void *output_indices,
                                                         DataType output_index_dtype, uint64_t output_elements,
                                                         uint64_t reduction_size, Op op,
                                                         ArgReductionCandidateFp32 init) {
    const StoreArgReductionResultRuntime store{output_values, output_value_dtype, output_indices, output_index_dtype};
    const uint64_t stride = static_cast<uint64_t>(gridDim.x) * blockDim.x;
    for (uint64_t segment = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; segment < output_elements;
         segment += stride) {
        const T *values = input + segment * reduction_size;
        const unsigned int *carried = Carried ? input_indices + segment * reduction_size : nullptr;
        ArgCandidate<unsigned int> best = startCandidate<unsigned int>(init);
        for (uint64_t k = 0; k < reduction_size; ++k)
            best = op(best, ArgCandidate<unsigned int>{
                                rowCandidateIndex<unsigned int>(k, index_stride, Carried ? carried[k] : 0),
                                argCandidateValue(values[k])});
        store(static_cast<long>(segment), best);
    }
}

// ---- Direct tiles: one lane per trailing column, row lanes sharing the rows of a 32-column tile ----

template <typename T, typename Op, typename Index, int ColumnsPerLane>
__global__ void directTiledFixedSegmentArgReductionKernel(const T *input, const Index *input_indices,
                                                          uint64_t index_stride, void *output_values,
                                                          DataType output_value_dtype, void *output_indices,
                                                          DataType output_index_dtype, uint64_t outer_count,
                                                          uint64_t reduced_count, uint64_t trailing_width, int row_lanes,
                                                          Op op, ArgReductionCandidateFp32 init) {
    static_assert(ColumnsPerLane == 1, "one column per lane");
    ArgCandidate<Index> *const lanePartials =
        blockSharedArray<ArgLanePartialsTag, ArgCandidate<Index>, ArgReductionPolicy::threads>();
    const StoreArgReductionResultRuntime store{output_values, output_value_dtype, output_indices, output_index_dtype};
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint32_t rowLanes = static_cast<uint32_t>(row_lanes);
    const uint32_t rowLane = warp % rowLanes, slot = warp / rowLanes;
    const uint64_t tilesPerSlice = (trailing_width + 31) / 32;
    const uint64_t tiles = tilesPerSlice * outer_count;
    const uint64_t tilesPerBlock = ArgReductionPolicy::warps / rowLanes;
    for (uint64_t base = tilesPerBlock * blockIdx.x; base < tiles; base += tilesPerBlock * gridDim.x) {
        const uint64_t tile = base + slot;
        const uint64_t slice = tile / tilesPerSlice;
        const uint64_t column = (tile % tilesPerSlice) * 32 + lane;
        const bool active = tile < tiles && column < trailing_width;
        ArgCandidate<Index> best = startCandidate<Index>(init);
        if (active) {
            for (uint64_t r = rowLane; r < reduced_count; r += rowLanes) {
                const uint64_t element = (slice * reduced_count + r) * trailing_width + column;
                const uint64_t carried = input_indices != nullptr ? static_cast<uint64_t>(input_indices[element]) : 0;
                best = op(best, ArgCandidate<Index>{rowCandidateIndex<Index>(r, index_stride, carried),
                                                    argCandidateValue(input[element])});
            }
        }
        lanePartials[threadIdx.x] = best;
        __syncwarp();
        if (rowLanes == 1) {
            if (active)
                store(static_cast<long>(slice * trailing_width + column), best);
            __syncwarp();
            continue;
        }
        __syncthreads();
        if (active && rowLane == 0) {
            ArgCandidate<Index> combined = startCandidate<Index>(init);
            for (uint32_t j = 0; j < rowLanes; ++j)
                combined = op(combined, lanePartials[(slot * rowLanes + j) * 32 + lane]);
            store(static_cast<long>(slice * trailing_width + column), combined);
        }
        __syncthreads();
    }
}

// ---- Cooperative tiles: WARPS warps share the rows of a tile of 32 x VEC trailing columns ----

struct CooperativeArgWarpValuesTag;
struct CooperativeArgWarpIndicesTag;

template <typename T, typename Op, int VEC, int WARPS, bool Carried>
__global__ void alignedCooperativeTiledArgReductionKernel(const T *input, const unsigned int *input_indices,
                                                          uint64_t index_stride, void *output_values,
                                                          DataType output_value_dtype, void *output_indices,
                                                          DataType output_index_dtype, uint64_t outer_count,
                                                          uint64_t reduced_count, uint64_t trailing_width, Op op,
                                                          ArgReductionCandidateFp32 init) {
    constexpr uint32_t tileColumns = 32 * VEC;
    constexpr uint32_t groupsPerBlock = ArgReductionPolicy::warps / WARPS;
    // Keyed by the tile width only (Note [Shared arrays keyed by use]).
    float *const warpPartialValues =
        blockSharedArray<CooperativeArgWarpValuesTag, float, ArgReductionPolicy::warps * tileColumns>();
    unsigned int *const warpPartialIndices =
        blockSharedArray<CooperativeArgWarpIndicesTag, unsigned int, ArgReductionPolicy::warps * tileColumns>();
    const StoreArgReductionResultRuntime store{output_values, output_value_dtype, output_indices, output_index_dtype};
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint32_t group = warp / WARPS, warpInGroup = warp % WARPS, firstWarp = group * WARPS;
    const uint64_t tilesPerSlice = (trailing_width + tileColumns - 1) / tileColumns;
    const uint64_t items = tilesPerSlice * outer_count;
    for (uint64_t base = static_cast<uint64_t>(blockIdx.x) * groupsPerBlock; base < items;
         base += static_cast<uint64_t>(gridDim.x) * groupsPerBlock) {
        const uint64_t item = base + group;
        const bool active = item < items;
        const uint64_t slice = item / tilesPerSlice;
        const uint64_t tileStart = (item % tilesPerSlice) * tileColumns;
        const uint64_t tileWidth = trailing_width - tileStart < tileColumns ? trailing_width - tileStart : tileColumns;
        float *partialValues = warpPartialValues + warp * tileColumns;
        unsigned int *partialIndices = warpPartialIndices + warp * tileColumns;
        if (active && warpInGroup < reduced_count) {
            // Lanes 0..30 start on 16-byte boundaries after the head; lane 31 takes the head
            // columns and the wrap-around ones after the last full vector.
            const T *firstRow = input + (slice * reduced_count + warpInGroup) * trailing_width + tileStart;
            const uint32_t offset = misalignment16(firstRow);
            const uint32_t head = offset == 0 ? 0 : (16 - offset) / sizeof(T);
            const bool shifted = head == 0 || lane < 31;
            auto columnOf = [&](uint32_t k) -> uint32_t {
                if (shifted)
                    return head + VEC * lane + k;
                return k < head ? k : tileColumns - VEC + k;
            };
            const bool vectorLoad = shifted && head + VEC * lane + VEC <= tileWidth;
            const bool vectorIndices = !Carried || misalignment16(input_indices + (firstRow - input)) == 0;
            ArgCandidate<unsigned int> slots[VEC];
            for (int k = 0; k < VEC; ++k)
                slots[k] = startCandidate<unsigned int>(init);
            for (uint64_t r = warpInGroup; r < reduced_count; r += WARPS) {
                const uint64_t rowStart = (slice * reduced_count + r) * trailing_width + tileStart;
                const T *row = input + rowStart;
                const uint64_t rowIndex = r * index_stride;
                if (vectorLoad) {
                    T chunk[VEC];
                    loadVector<T, VEC>(row + head + VEC * lane, chunk);
                    unsigned int carried[VEC] = {};
                    if constexpr (Carried) {
                        const unsigned int *indices = input_indices + rowStart + head + VEC * lane;
                        if (vectorIndices)
                            loadVector<unsigned int, 4>(indices, reinterpret_cast<unsigned int(&)[4]>(carried));
                        else
                            for (int k = 0; k < VEC; ++k)
                                carried[k] = indices[k];
                    }
                    for (int k = 0; k < VEC; ++k)
                        slots[k] = op(slots[k], ArgCandidate<unsigned int>{static_cast<unsigned int>(carried[k] + rowIndex),
                                                                           argCandidateValue(chunk[k])});
                } else {
                    for (uint32_t k = 0; k < VEC; ++k) {
                        const uint32_t c = columnOf(k);
                        if (c >= tileWidth)
                            continue;
                        const uint64_t carried = Carried ? static_cast<uint64_t>(input_indices[rowStart + c]) : 0;
                        slots[k] = op(slots[k], ArgCandidate<unsigned int>{static_cast<unsigned int>(carried + rowIndex),
                                                                           argCandidateValue(row[c])});
                    }
                }
            }
            for (uint32_t k = 0; k < VEC; ++k) {
                const uint32_t c = columnOf(k);
                if (c < tileWidth) {
                    partialValues[c] = slots[k].value;
                    partialIndices[c] = slots[k].index;
                }
            }
        } else if (active) {
            // A warp without rows contributes its start candidates.
            for (uint32_t c = lane; c < tileWidth; c += 32) {
                partialValues[c] = init.value;
                partialIndices[c] = invalidArgIndex<unsigned int>();
            }
        }
        __syncthreads();
        if (active && warpInGroup == 0) {
            for (uint32_t k = 0; k < VEC; ++k) {
                const uint32_t c = lane + 32 * k;
                if (c >= tileWidth)
                    continue;
                ArgCandidate<unsigned int> combined = startCandidate<unsigned int>(init);
                for (uint32_t w = 0; w < WARPS; ++w) {
                    const uint32_t entry = (firstWarp + w) * tileColumns + c;
                    combined = op(combined, ArgCandidate<unsigned int>{warpPartialIndices[entry], warpPartialValues[entry]});
                }
                store(static_cast<long>(slice * trailing_width + tileStart + c), combined);
            }
        }
        __syncthreads();
    }
}

// ---- Async narrow tiles: one warp per outer slice, rows staged through a two-stage pipeline ----

/// Elements of one 2048-byte stage (values and, when carried, their 32-bit indices side by side).
template <typename T, bool Carried>
inline constexpr uint64_t asyncStageCapacity = ArgReductionPolicy::asyncStageBytes / (sizeof(T) + (Carried ? 4 : 0));

template <typename T, typename Op, int LANES, bool Carried>
__global__ void alignedAsyncNarrowTiledArgReductionKernel(const T *input, const unsigned int *input_indices,
                                                          uint64_t index_stride, void *output_values,
                                                          DataType output_value_dtype, void *output_indices,
                                                          DataType output_index_dtype, uint64_t outer_count,
                                                          uint64_t reduced_count, uint64_t trailing_width,
                                                          uint64_t tile_rows, uint64_t copy_alignment, Op op,
                                                          ArgReductionCandidateFp32 init) {
    namespace cg = cooperative_groups;
    static_assert(!Carried || sizeof(T) == 4, "carried indices come with fp32 values");
    VEXA_DYNAMIC_SHARED_MEMORY(unsigned char, asyncSharedBytes);
    ArgCandidate<unsigned int> *const lanePartials =
        blockSharedArray<ArgLanePartialsTag, ArgCandidate<unsigned int>, ArgReductionPolicy::threads>();
    BlockPipelineState *const pipelineStates = blockPipelineStates<ArgReductionPolicy::warps>();
    const StoreArgReductionResultRuntime store{output_values, output_value_dtype, output_indices, output_index_dtype};
    const auto warpGroup = cg::tiled_partition<32>(cg::this_thread_block());
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint64_t column = lane / LANES;
    const uint32_t rowLane = lane % LANES;
    auto pipeline = cuda::make_pipeline(warpGroup, &pipelineStates[warp]);
    unsigned char *stages[2] = {asyncSharedBytes + warp * 2 * ArgReductionPolicy::asyncStageBytes,
                                asyncSharedBytes + (warp * 2 + 1) * ArgReductionPolicy::asyncStageBytes};
    constexpr uint64_t indexHalf = ArgReductionPolicy::asyncStageBytes / 2;
    const uint64_t R = reduced_count, W = trailing_width;
    // The pipeline guards its two stage slots in turn across slices: tile k of a slice fills the buffer
    // of slot tilesBefore + k, so that after an odd number of tiles the next slice's first tile does
    // not refill the buffer a slower lane may still be folding while its acquire waits on the other.
    uint64_t tilesBefore = 0;
    for (uint64_t base = static_cast<uint64_t>(blockIdx.x) * ArgReductionPolicy::warps; base < outer_count;
         base += static_cast<uint64_t>(gridDim.x) * ArgReductionPolicy::warps) {
        const uint64_t s = base + warp;
        if (s >= outer_count)
            continue;
        const T *slice = input + s * R * W;
        const unsigned int *sliceIndices = Carried ? input_indices + s * R * W : nullptr;
        ArgCandidate<unsigned int> best = startCandidate<unsigned int>(init);
        auto fold = [&](uint64_t row, T value, uint64_t carried) {
            best = op(best, ArgCandidate<unsigned int>{rowCandidateIndex<unsigned int>(row, index_stride, carried),
                                                       argCandidateValue(value)});
        };
        auto foldDirect = [&](uint64_t firstRow, uint64_t endRow) {
            if (column >= W)
                return;
            for (uint64_t r = firstRow + rowLane; r < endRow; r += LANES)
                fold(r, slice[r * W + column], Carried ? sliceIndices[r * W + column] : 0);
        };
        // Head: rows before the first row aligned to copy_alignment (halved down to 4) are read
        // directly; so are all rows when no alignment is found.
        uint64_t head = R;
        if (R > 0 && copy_alignment >= 4) {
            for (uint64_t alignment = copy_alignment; alignment >= 4 && head == R; alignment /= 2) {
                const uint64_t probe = alignment < R ? alignment : R;
                for (uint64_t k = 0; k < probe; ++k)
                    if (reinterpret_cast<uintptr_t>(slice + k * W) % alignment == 0) {
                        head = k;
                        break;
                    }
            }
        }
        const uint64_t available = R - head;
        uint64_t staged = available;
        if constexpr (sizeof(T) < 4) {
            staged = 0;
            for (uint64_t n = available; n >= 1 && n + 4 > available; --n)
                if (n * W * sizeof(T) % 4 == 0) {
                    staged = n;
                    break;
                }
        }
        const uint64_t tiles = staged == 0 || tile_rows == 0 ? 0 : (staged + tile_rows - 1) / tile_rows;
        auto copyTile = [&](uint64_t k) {
            const uint64_t firstRow = head + k * tile_rows;
            const uint64_t rows = staged - k * tile_rows < tile_rows ? staged - k * tile_rows : tile_rows;
            pipeline.producer_acquire();
            cuda::memcpy_async(warpGroup, stages[(tilesBefore + k) % 2], slice + firstRow * W, rows * W * sizeof(T), pipeline);
            if constexpr (Carried)
                cuda::memcpy_async(warpGroup, stages[(tilesBefore + k) % 2] + indexHalf, sliceIndices + firstRow * W,
                                   rows * W * sizeof(unsigned int), pipeline);
            pipeline.producer_commit();
        };
        if (tiles > 0)
            copyTile(0);
        foldDirect(0, head);
        for (uint64_t k = 0; k < tiles; ++k) {
            if (k + 1 < tiles)
                copyTile(k + 1);
            pipeline.consumer_wait();
            const uint64_t firstRow = head + k * tile_rows;
            const uint64_t rows = staged - k * tile_rows < tile_rows ? staged - k * tile_rows : tile_rows;
            const T *tileValues = reinterpret_cast<const T *>(stages[(tilesBefore + k) % 2]);
            const unsigned int *tileIndices = reinterpret_cast<const unsigned int *>(stages[(tilesBefore + k) % 2] + indexHalf);
            if (column < W)
                for (uint64_t i = rowLane; i < rows; i += LANES)
                    fold(firstRow + i, tileValues[i * W + column], Carried ? tileIndices[i * W + column] : 0);
            pipeline.consumer_release();
        }
        tilesBefore += tiles;
        foldDirect(head + staged, R);
        lanePartials[threadIdx.x] = best;
        __syncwarp();
        for (uint32_t distance = LANES / 2; distance > 0; distance /= 2) {
            if (rowLane < distance) {
                best = op(best, lanePartials[threadIdx.x + distance]);
                lanePartials[threadIdx.x] = best;
            }
            __syncwarp();
        }
        if (rowLane == 0 && column < W)
            store(static_cast<long>(s * W + column), best);
        __syncwarp();
    }
}

}  // namespace VexaImplementation::CubReductionInternal
