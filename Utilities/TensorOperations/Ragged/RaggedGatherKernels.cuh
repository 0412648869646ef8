// Device code of the ragged gather: the forward token copy and the backward accumulation.
#pragma once

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <type_traits>

namespace VexaImplementation::RaggedGatherDetail {

/// Threads per block that the kernels are written for (tokens per block = 256 >> laneShift).
inline constexpr unsigned int kGatherKernelThreads = 256;
/// fp32 elements of the shared accumulation tile of 16-bit backward rows (16 KiB).
inline constexpr unsigned int kBackwardTileElements = 4096;

/// One row of a partition clamped to the tensor it indexes: [min(begin, capacity), min(end,
/// capacity)), empty when the offsets decrease. Offsets come from the device and are not trusted.
template <typename OffsetT, typename RowCountT>
__device__ inline void clampedRow(const OffsetT *offsets, RowCountT row, unsigned long capacity, OffsetT &begin,
                                  OffsetT &count) {
    unsigned long first = offsets[row], last = offsets[row + 1];
    first = first < capacity ? first : capacity;
    last = last < capacity ? last : capacity;
    begin = static_cast<OffsetT>(first);
    count = last > first ? static_cast<OffsetT>(last - first) : OffsetT{0};
}

// Every loop below advances its counter only while the distance to the end exceeds the stride, so no
// counter passes its end or wraps, even when the end is the largest value of its type.

/// Block b serves rows b, b + gridDim.x, ...; within a row, token slot k serves index positions
/// k, k + tokensPerBlock, ...; within a token, lane l moves items l, l + lanes, .... An index at or
/// above its row's source length yields a token of zero bytes.
template <typename SourceOffsetT, typename IndexOffsetT, typename IndexValueT, typename VectorT, typename PositionT,
          typename WidthT, typename RowCountT>
__global__ void gatherKernel(const VectorT *sourceValues, const SourceOffsetT *sourceOffsets,
                             const IndexValueT *indicesValues, const IndexOffsetT *indicesOffsets,
                             VectorT *outputValues, WidthT itemsPerToken, unsigned int laneShift, RowCountT batchSize,
                             unsigned long sourceTokenCapacity, unsigned long outputTokenCapacity) {
    const unsigned int lanes = 1u << laneShift;
    const unsigned int lane = threadIdx.x & (lanes - 1);
    const unsigned int slot = threadIdx.x >> laneShift;
    const unsigned int tokensPerBlock = kGatherKernelThreads >> laneShift;
    if (lane >= itemsPerToken)
        return;  // this lane has no item in any token; it joins no barrier
    for (RowCountT row = blockIdx.x; row < batchSize;) {
        SourceOffsetT sourceBegin, sourceLength;
        IndexOffsetT indexBegin, indexCount;
        clampedRow(sourceOffsets, row, sourceTokenCapacity, sourceBegin, sourceLength);
        clampedRow(indicesOffsets, row, outputTokenCapacity, indexBegin, indexCount);
        if (slot < indexCount) {
            const IndexOffsetT indexEnd = indexBegin + indexCount;
            for (IndexOffsetT p = indexBegin + slot;;) {
                const unsigned long index = indicesValues[p];
                const PositionT out = static_cast<PositionT>(p) * static_cast<PositionT>(itemsPerToken);
                if (index < static_cast<unsigned long>(sourceLength)) {
                    const PositionT in = static_cast<PositionT>(sourceBegin + static_cast<SourceOffsetT>(index)) *
                                         static_cast<PositionT>(itemsPerToken);
                    for (WidthT i = lane;;) {
                        outputValues[out + i] = sourceValues[in + i];
                        if (itemsPerToken - i <= lanes)
                            break;
                        i += lanes;
                    }
                } else {
                    VectorT zero{};
                    for (WidthT i = lane;;) {
                        outputValues[out + i] = zero;
                        if (itemsPerToken - i <= lanes)
                            break;
                        i += lanes;
                    }
                }
                if (indexEnd - p <= tokensPerBlock)
                    break;
                p += tokensPerBlock;
            }
        }
        if (batchSize - row <= gridDim.x)
            break;
        row += gridDim.x;
    }
}

template <typename Elem>
__device__ inline float gradientToFloat(Elem value) {
    if constexpr (std::is_same_v<Elem, __half>)
        return __half2float(value);
    else if constexpr (std::is_same_v<Elem, __nv_bfloat16>)
        return __bfloat162float(value);
    else
        return value;
}

template <typename Elem>
__device__ inline Elem gradientFromFloat(float value) {
    if constexpr (std::is_same_v<Elem, __half>)
        return __float2half_rn(value);
    else if constexpr (std::is_same_v<Elem, __nv_bfloat16>)
        return __float2bfloat16_rn(value);
    else
        return value;
}

/// Calls visit(outputPosition, rowPosition) for every gradient element this thread moves in one row:
/// for each index position of its token slots that names a source token of the row, the elements of
/// that token lying in the row-element range [rangeBegin, rangeEnd), spread over the token's lanes.
/// outputPosition counts elements of the output gradient, rowPosition elements from the row's start.
template <typename IndexOffsetT, typename IndexValueT, typename PositionT, typename WidthT, typename Visit>
__device__ inline void visitRowContributions(const IndexValueT *indicesValues, IndexOffsetT indexBegin,
                                             IndexOffsetT indexCount, unsigned long sourceLength,
                                             WidthT elementsPerToken, unsigned int laneShift, PositionT rangeBegin,
                                             PositionT rangeEnd, Visit visit) {
    const unsigned int lanes = 1u << laneShift;
    const unsigned int lane = threadIdx.x & (lanes - 1);
    const unsigned int slot = threadIdx.x >> laneShift;
    const unsigned int tokensPerBlock = kGatherKernelThreads >> laneShift;
    if (slot >= indexCount || lane >= elementsPerToken)
        return;
    const PositionT tokenElements = static_cast<PositionT>(elementsPerToken);
    const IndexOffsetT indexEnd = indexBegin + indexCount;
    for (IndexOffsetT p = indexBegin + slot;;) {
        const unsigned long index = indicesValues[p];
        if (index < sourceLength) {
            const PositionT tokenStart = static_cast<PositionT>(index) * tokenElements;
            // The part of this token inside the range, as element numbers within the token.
            const PositionT first = rangeBegin > tokenStart ? rangeBegin - tokenStart : PositionT{0};
            const PositionT last = rangeEnd - tokenStart < tokenElements ? rangeEnd - tokenStart : tokenElements;
            if (tokenStart < rangeEnd && first < last && lane < last - first) {
                const PositionT out = static_cast<PositionT>(p) * tokenElements;
                for (PositionT e = first + lane;;) {
                    visit(out + e, tokenStart + e);
                    if (last - e <= lanes)
                        break;
                    e += lanes;
                }
            }
        }
        if (indexEnd - p <= tokensPerBlock)
            break;
        p += tokensPerBlock;
    }
}

/// Per row: a single-index row copies its one contribution with plain stores (bit for bit) after
/// clearing the row; other rows accumulate in fp32. fp32 gradients add atomically in place after the
/// clear; 16-bit gradients accumulate through a shared fp32 tile of the row's elements, each tile
/// rounded once into the gradient, so long sums of small values are not lost to 16-bit rounding.
/// Every thread of a block walks the same rows and tiles, so all reach every barrier.
template <typename SourceOffsetT, typename IndexOffsetT, typename IndexValueT, typename Elem, typename PositionT,
          typename WidthT, typename RowCountT>
__global__ void gatherBackwardKernel(const SourceOffsetT *sourceOffsets, const IndexValueT *indicesValues,
                                     const IndexOffsetT *indicesOffsets, const Elem *outputGradient,
                                     Elem *sourceGradient, WidthT elementsPerToken, unsigned int laneShift,
                                     RowCountT batchSize, unsigned long sourceTokenCapacity,
                                     unsigned long outputTokenCapacity) {
    constexpr bool accumulateInTile = !std::is_same_v<Elem, float>;
    for (RowCountT row = blockIdx.x; row < batchSize;) {
        SourceOffsetT sourceBegin, sourceLength;
        IndexOffsetT indexBegin, indexCount;
        clampedRow(sourceOffsets, row, sourceTokenCapacity, sourceBegin, sourceLength);
        clampedRow(indicesOffsets, row, outputTokenCapacity, indexBegin, indexCount);
        Elem *rowGradient =
            sourceGradient + static_cast<PositionT>(sourceBegin) * static_cast<PositionT>(elementsPerToken);
        const PositionT rowElements = static_cast<PositionT>(sourceLength) * static_cast<PositionT>(elementsPerToken);
        const bool singleIndex = indexCount == 1;
        if (!accumulateInTile || singleIndex) {
            for (PositionT j = threadIdx.x; j < rowElements;) {
                rowGradient[j] = gradientFromFloat<Elem>(0.0f);
                if (rowElements - j <= blockDim.x)
                    break;
                j += blockDim.x;
            }
            __syncthreads();
            visitRowContributions<IndexOffsetT, IndexValueT, PositionT, WidthT>(
                indicesValues, indexBegin, indexCount, sourceLength, elementsPerToken, laneShift, PositionT{0},
                rowElements, [&](PositionT out, PositionT in) {
                    if (singleIndex)
                        rowGradient[in] = outputGradient[out];
                    else if constexpr (!accumulateInTile)
                        atomicAdd(&rowGradient[in], outputGradient[out]);
                });
        } else if constexpr (accumulateInTile) {
            // Dynamic shared memory of kBackwardTileElements floats (the launch sizes it for 16-bit
            // gradients only).
            VEXA_DYNAMIC_SHARED_MEMORY(float, tile);
            for (PositionT tileBegin = 0; tileBegin < rowElements;) {
                const PositionT remaining = rowElements - tileBegin;
                const unsigned int tileLength =
                    remaining < kBackwardTileElements ? static_cast<unsigned int>(remaining) : kBackwardTileElements;
                for (unsigned int j = threadIdx.x; j < tileLength; j += blockDim.x)
                    tile[j] = 0.0f;
                __syncthreads();
                // The tile covers elements [tileBegin, tileBegin + tileLength) of the row, which may cut
                // through tokens: each token contributes the part of it inside the tile.
                visitRowContributions<IndexOffsetT, IndexValueT, PositionT, WidthT>(
                    indicesValues, indexBegin, indexCount, sourceLength, elementsPerToken, laneShift, tileBegin,
                    tileBegin + tileLength, [&](PositionT out, PositionT in) {
                        atomicAdd(&tile[in - tileBegin], gradientToFloat(outputGradient[out]));
                    });
                __syncthreads();
                for (unsigned int j = threadIdx.x; j < tileLength; j += blockDim.x)
                    rowGradient[tileBegin + j] = gradientFromFloat<Elem>(tile[j]);
                __syncthreads();
                if (remaining <= kBackwardTileElements)
                    break;
                tileBegin += kBackwardTileElements;
            }
        }
        if (batchSize - row <= gridDim.x)
            break;
        row += gridDim.x;
    }
}

}  // namespace VexaImplementation::RaggedGatherDetail
