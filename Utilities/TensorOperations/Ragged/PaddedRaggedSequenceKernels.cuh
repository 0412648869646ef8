// Device code of the padded ragged conversions: the 32 x 32 tiled copies, the channel-one row copy and
// the tail zeroing. Included only by the files that launch them.
//
// Every loop advances its counter only while the distance to its bound exceeds the stride, so no
// counter passes its bound or wraps. Offsets come from the device and are not trusted: an invalid row
// is never read from or written to outside the tensors, and raises a bit of the optional error word.
#pragma once

#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"

#include <vector_types.h>

#include <cstdint>

namespace VexaImplementation::PaddedRaggedDetail {

/// Tags of the tiled copy's tile and the channel-one copy's row entries (Note [Shared arrays keyed by use]).
struct PaddedRaggedTileTag;
struct ChannelOneRowMetadataTag;

/// The error bit of a row [begin, end), or 0 for a valid row.
template <typename Offset>
__device__ inline uint32_t paddedRowError(Offset begin, Offset end, uint64_t maxTotalValues, uint64_t maxLength) {
    if (end < begin)
        return rowPartitionErrorBit(RowPartitionValidationError::OffsetsDecrease);
    if (static_cast<uint64_t>(end) > maxTotalValues)
        return rowPartitionErrorBit(RowPartitionValidationError::OffsetExceedsMaxTotalValues);
    if (static_cast<uint64_t>(end - begin) > maxLength)
        return rowPartitionErrorBit(RowPartitionValidationError::RowLengthExceedsMaxValuesPerRow);
    return 0;
}

__device__ inline void raisePaddedRaggedError(uint32_t *errorWord, uint32_t bits) {
    if (errorWord != nullptr && bits != 0)
        atomicOr(errorWord, bits);
}

// ---- Tiled copy (two or more channels) ----------------------------------------------------------------

/// One block of 32 x 8 threads moves 32 positions x 32 channels at a time through a shared tile, so
/// that both the position-major packed side and the channel-major padded side are accessed in
/// contiguous runs across a warp. Column 32 of the tile only shifts the rows across the banks.
/// Pack (PackedToPadded) zeroes the whole stripes of an invalid row; unpack leaves its packed
/// positions alone.
template <typename Value, typename Offset, typename Extent, typename Index, bool PackedToPadded>
__device__ inline void paddedRaggedTiledCopy(const Value *source, const Offset *rowOffsets, Value *destination,
                                             Extent rows, Extent maxTotalValues, Extent channels, Extent maxLength,
                                             uint32_t *errorWord) {
    // Keyed by the value type only (Note [Shared arrays keyed by use]).
    Value (*const tile)[33] = blockSharedArray<PaddedRaggedTileTag, Value[33], 32>();
    __shared__ Extent rowBeginShared;
    __shared__ Extent rowLengthShared;
    __shared__ uint32_t rowValidShared;
    const unsigned int tx = threadIdx.x, ty = threadIdx.y;
    const Extent channelStride = static_cast<Extent>(gridDim.x) * 32, positionStride = static_cast<Extent>(gridDim.y) * 32;
    for (Extent row = blockIdx.z; row < rows;) {
        if (tx == 0 && ty == 0) {
            const Offset begin = rowOffsets[row], end = rowOffsets[row + 1];
            const uint32_t error = paddedRowError(begin, end, maxTotalValues, maxLength);
            rowValidShared = error == 0 ? 1u : 0u;
            if (error == 0) {
                rowBeginShared = static_cast<Extent>(begin);
                rowLengthShared = static_cast<Extent>(end - begin);
            } else if (blockIdx.x == 0 && blockIdx.y == 0) {
                raisePaddedRaggedError(errorWord, error);
            }
        }
        __syncthreads();
        const bool valid = rowValidShared != 0;
        const Extent begin = valid ? rowBeginShared : Extent{0};
        // An invalid row is cleared over its whole width by pack and skipped by unpack.
        const Extent length = valid ? rowLengthShared : (PackedToPadded ? maxLength : Extent{0});
        for (Extent channelBase = static_cast<Extent>(blockIdx.x) * 32; channelBase < channels && length > 0;) {
            for (Extent positionBase = static_cast<Extent>(blockIdx.y) * 32; positionBase < length;) {
                if (valid) {
                    for (unsigned int k = 0; k < 4; ++k) {
                        const unsigned int r = ty + 8 * k;
                        const Extent packedPosition = positionBase + r, packedChannel = channelBase + tx;
                        const Extent paddedPosition = positionBase + tx, paddedChannel = channelBase + r;
                        if (PackedToPadded) {
                            if (packedPosition < length && packedChannel < channels)
                                tile[r][tx] = source[(static_cast<Index>(begin) + packedPosition) * channels +
                                                     packedChannel];
                        } else if (paddedPosition < length && paddedChannel < channels) {
                            tile[tx][r] = source[(static_cast<Index>(row) * channels + paddedChannel) * maxLength +
                                                 paddedPosition];
                        }
                    }
                }
                __syncthreads();
                for (unsigned int k = 0; k < 4; ++k) {
                    const unsigned int r = ty + 8 * k;
                    const Extent packedPosition = positionBase + r, packedChannel = channelBase + tx;
                    const Extent paddedPosition = positionBase + tx, paddedChannel = channelBase + r;
                    if (PackedToPadded) {
                        if (paddedPosition < length && paddedChannel < channels)
                            destination[(static_cast<Index>(row) * channels + paddedChannel) * maxLength +
                                        paddedPosition] = valid ? tile[tx][r] : Value{0};
                    } else if (packedPosition < length && packedChannel < channels) {
                        destination[(static_cast<Index>(begin) + packedPosition) * channels + packedChannel] =
                            tile[r][tx];
                    }
                }
                __syncthreads();
                if (length - positionBase <= positionStride)
                    break;
                positionBase += positionStride;
            }
            if (channels - channelBase <= channelStride)
                break;
            channelBase += channelStride;
        }
        if (rows - row <= gridDim.z)
            break;
        // Thread 0 rewrites the row's shared values only once every thread has read them.
        __syncthreads();
        row += gridDim.z;
    }
}

template <typename Value, typename Offset, typename Extent, typename Index>
__global__ void packedToPaddedRaggedSequenceTiledKernel(const Value *packedValues, const Offset *rowOffsets,
                                                        Value *paddedValues, Extent rows, Extent maxTotalValues,
                                                        Extent channels, Extent maxLength, uint32_t *errorWord) {
    paddedRaggedTiledCopy<Value, Offset, Extent, Index, true>(packedValues, rowOffsets, paddedValues, rows,
                                                              maxTotalValues, channels, maxLength, errorWord);
}

template <typename Value, typename Offset, typename Extent, typename Index>
__global__ void paddedToPackedRaggedSequenceTiledKernel(const Value *paddedValues, const Offset *rowOffsets,
                                                        Value *packedValues, Extent rows, Extent maxTotalValues,
                                                        Extent channels, Extent maxLength, uint32_t *errorWord) {
    paddedRaggedTiledCopy<Value, Offset, Extent, Index, false>(paddedValues, rowOffsets, packedValues, rows,
                                                               maxTotalValues, channels, maxLength, errorWord);
}

// ---- Byte moves shared by the channel-one copy and the tail zeroing ------------------------------------

/// One thread moves (or, with a null source, zeroes) n bytes, each step the widest of 16, 8, 4, 2 and
/// 1 bytes that the remaining count and both addresses allow.
template <typename ByteCount>
__device__ inline void moveAlignedBytes(const unsigned char *source, unsigned char *destination, ByteCount n) {
    while (n != 0) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(destination) | reinterpret_cast<uintptr_t>(source);
        unsigned int w = 1;
        if (n >= 16 && a % 16 == 0)
            w = 16;
        else if (n >= 8 && a % 8 == 0)
            w = 8;
        else if (n >= 4 && a % 4 == 0)
            w = 4;
        else if (n >= 2 && a % 2 == 0)
            w = 2;
        switch (w) {
            case 16:
                *reinterpret_cast<uint4 *>(destination) = source ? *reinterpret_cast<const uint4 *>(source) : uint4{};
                break;
            case 8:
                *reinterpret_cast<uint64_t *>(destination) = source ? *reinterpret_cast<const uint64_t *>(source) : 0;
                break;
            case 4:
                *reinterpret_cast<uint32_t *>(destination) = source ? *reinterpret_cast<const uint32_t *>(source) : 0;
                break;
            case 2:
                *reinterpret_cast<uint16_t *>(destination) = source ? *reinterpret_cast<const uint16_t *>(source) : 0;
                break;
            default: *destination = source ? *source : 0; break;
        }
        if (source)
            source += w;
        destination += w;
        n -= w;
    }
}

/// One unit of w bytes (32, 16, 8, 4 or 2; addresses aligned to w), copied or zeroed. Always inlined:
/// callers pass a constant width or loop over many units, and a call per unit costs more than the unit.
__device__ __forceinline__ void moveUnit(const unsigned char *source, unsigned char *destination, unsigned int w) {
    switch (w) {
        case 32: {
            const uint4 low = source ? reinterpret_cast<const uint4 *>(source)[0] : uint4{};
            const uint4 high = source ? reinterpret_cast<const uint4 *>(source)[1] : uint4{};
            reinterpret_cast<uint4 *>(destination)[0] = low;
            reinterpret_cast<uint4 *>(destination)[1] = high;
            break;
        }
        case 16:
            *reinterpret_cast<uint4 *>(destination) = source ? *reinterpret_cast<const uint4 *>(source) : uint4{};
            break;
        case 8:
            *reinterpret_cast<uint64_t *>(destination) = source ? *reinterpret_cast<const uint64_t *>(source) : 0;
            break;
        case 4:
            *reinterpret_cast<uint32_t *>(destination) = source ? *reinterpret_cast<const uint32_t *>(source) : 0;
            break;
        default:
            *reinterpret_cast<uint16_t *>(destination) = source ? *reinterpret_cast<const uint16_t *>(source) : 0;
            break;
    }
}

/// The lanes of one row move n bytes from source to destination (a null source zeroes them): units of
/// the widest width both addresses allow, spread over the lanes, then lane 0 moves the rest.
template <typename ByteCount>
__device__ inline void moveRowBytes(const unsigned char *source, unsigned char *destination, ByteCount n,
                                    unsigned int lane, unsigned int lanes) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(destination) | reinterpret_cast<uintptr_t>(source);
    const unsigned int w = a % 32 == 0 ? 32 : a % 16 == 0 ? 16 : a % 8 == 0 ? 8 : a % 4 == 0 ? 4 : a % 2 == 0 ? 2 : 1;
    if (w == 1) {
        for (ByteCount i = lane; i < n;) {
            destination[i] = source ? source[i] : 0;
            if (n - i <= lanes)
                break;
            i += lanes;
        }
        return;
    }
    const ByteCount units = n / w;
    for (ByteCount i = lane; i < units;) {
        moveUnit(source ? source + static_cast<uint64_t>(i) * w : nullptr, destination + static_cast<uint64_t>(i) * w,
                 w);
        if (units - i <= lanes)
            break;
        i += lanes;
    }
    if (lane == 0) {
        const uint64_t done = static_cast<uint64_t>(units) * w;
        moveAlignedBytes(source ? source + done : nullptr, destination + done, static_cast<ByteCount>(n - units * w));
    }
}

// ---- Channel-one row copy ------------------------------------------------------------------------------

/// What one row slot does in one pass: move `bytes` from `source` (null: zero) to `destination`.
template <typename ByteCount>
struct ChannelOneRowEntry {
    const unsigned char *source;
    unsigned char *destination;
    ByteCount bytes;
};

/// The entry of row `row`: its copy, its clearing (pack of an invalid row) or nothing.
template <typename Offset, typename RowIndex, typename ValueIndex, typename ByteCount, bool PackedToPadded>
__device__ inline ChannelOneRowEntry<ByteCount> channelOneRowEntry(const unsigned char *src, const Offset *rowOffsets,
                                                                   unsigned char *dst, RowIndex row,
                                                                   ValueIndex maxTotalValues, ValueIndex maxLength,
                                                                   uint32_t elementShift, uint32_t *errorWord) {
    const Offset start = rowOffsets[row], end = rowOffsets[row + 1];
    const uint32_t error = paddedRowError(start, end, maxTotalValues, maxLength);
    const uint64_t paddedByte = static_cast<uint64_t>(static_cast<ValueIndex>(row) * maxLength) << elementShift;
    if (error != 0) {
        raisePaddedRaggedError(errorWord, error);
        if (PackedToPadded)
            return {nullptr, dst + paddedByte, static_cast<ByteCount>(static_cast<ByteCount>(maxLength) << elementShift)};
        return {nullptr, nullptr, 0};
    }
    const ByteCount bytes = static_cast<ByteCount>(static_cast<ByteCount>(static_cast<ValueIndex>(end - start))
                                                   << elementShift);
    if (bytes == 0)
        return {nullptr, nullptr, 0};
    const uint64_t packedByte = static_cast<uint64_t>(static_cast<ValueIndex>(start)) << elementShift;
    if (PackedToPadded)
        return {src + packedByte, dst + paddedByte, bytes};
    return {src + paddedByte, dst + packedByte, bytes};
}

/// 256 threads per block in RowsPerBlock slots of 256 / RowsPerBlock lanes; lane 0 of a slot reads the
/// row's offsets once and hands the row to its lanes through shared memory.
template <typename Offset, typename RowIndex, typename ValueIndex, typename ByteCount, unsigned int RowsPerBlock,
          bool PackedToPadded>
__global__ void channelOnePaddedRaggedDirectCopyKernel(const unsigned char *src, const Offset *rowOffsets,
                                                       unsigned char *dst, RowIndex rows, ValueIndex maxTotalValues,
                                                       ValueIndex maxLength, uint32_t elementShift,
                                                       uint32_t *errorWord) {
    constexpr unsigned int kLanesPerRow = 256 / RowsPerBlock;
    const unsigned int slot = threadIdx.x / kLanesPerRow, lane = threadIdx.x % kLanesPerRow;
    const RowIndex stride = static_cast<RowIndex>(gridDim.x * RowsPerBlock);
    RowIndex base = static_cast<RowIndex>(blockIdx.x) * RowsPerBlock;
    if (base >= rows)
        return;
    if constexpr (RowsPerBlock == 256) {
        for (;;) {
            if (slot < rows - base) {
                const ChannelOneRowEntry<ByteCount> entry =
                    channelOneRowEntry<Offset, RowIndex, ValueIndex, ByteCount, PackedToPadded>(
                        src, rowOffsets, dst, base + slot, maxTotalValues, maxLength, elementShift, errorWord);
                if (entry.bytes != 0)
                    moveRowBytes(entry.source, entry.destination, entry.bytes, 0, 1);
            }
            if (rows - base <= stride)
                break;
            base += stride;
        }
    } else {
        // Keyed by the entry type and rows per block only (Note [Shared arrays keyed by use]).
        ChannelOneRowEntry<ByteCount> *const rowMetadata =
            blockSharedArray<ChannelOneRowMetadataTag, ChannelOneRowEntry<ByteCount>, RowsPerBlock>();
        for (;;) {
            if (lane == 0) {
                ChannelOneRowEntry<ByteCount> entry{nullptr, nullptr, 0};
                if (slot < rows - base)
                    entry = channelOneRowEntry<Offset, RowIndex, ValueIndex, ByteCount, PackedToPadded>(
                        src, rowOffsets, dst, base + slot, maxTotalValues, maxLength, elementShift, errorWord);
                rowMetadata[slot] = entry;
            }
            if constexpr (kLanesPerRow > 32)
                __syncthreads();
            else
                __syncwarp();
            const ChannelOneRowEntry<ByteCount> entry = rowMetadata[slot];
            if (entry.bytes != 0)
                moveRowBytes(entry.source, entry.destination, entry.bytes, lane, kLanesPerRow);
            if (rows - base <= stride)
                break;
            // Lane 0 rewrites its slot's entry only once every lane has read it.
            if constexpr (kLanesPerRow > 32)
                __syncthreads();
            else
                __syncwarp();
            base += stride;
        }
    }
}

// ---- Tail zeroing --------------------------------------------------------------------------------------

/// Zeroes every position at or beyond its row's length in each (row, channel) stripe. L = 1 <<
/// laneShift lanes share a stripe: lane 0 zeroes the head up to the next 32-byte boundary and the
/// remainder, all lanes the aligned 32-byte blocks between. A row whose offsets decrease or whose
/// length exceeds maxLength counts as empty, so its whole stripes are zeroed.
template <typename Offset, typename Extent, typename Index, typename ByteCount>
__global__ void zeroPaddedRaggedSequenceTailKernel(unsigned char *paddedValues, const Offset *rowOffsets, Extent rows,
                                                   Extent channels, Extent maxLength, uint32_t elementShift,
                                                   uint32_t laneShift, uint32_t channelsPerBlock,
                                                   uint32_t *errorWord) {
    __shared__ Extent rowLengthShared;
    const unsigned int lanes = 1u << laneShift;
    const unsigned int lane = threadIdx.x & (lanes - 1), channelSlot = threadIdx.x >> laneShift;
    const bool warpBlock = blockDim.x <= 32;
    const Extent firstChannel = static_cast<Extent>(blockIdx.x) * channelsPerBlock;
    const Extent channelStride = static_cast<Extent>(gridDim.x) * channelsPerBlock;
    for (Extent row = blockIdx.y; row < rows;) {
        if (threadIdx.x == 0) {
            const Offset begin = rowOffsets[row], end = rowOffsets[row + 1];
            Extent length = 0;
            uint32_t error = 0;
            if (end < begin)
                error = rowPartitionErrorBit(RowPartitionValidationError::OffsetsDecrease);
            else if (static_cast<uint64_t>(end - begin) > maxLength)
                error = rowPartitionErrorBit(RowPartitionValidationError::RowLengthExceedsMaxValuesPerRow);
            else
                length = static_cast<Extent>(end - begin);
            if (blockIdx.x == 0)
                raisePaddedRaggedError(errorWord, error);
            rowLengthShared = length;
        }
        if (warpBlock)
            __syncwarp();
        else
            __syncthreads();
        const Extent n = rowLengthShared;
        if (firstChannel < channels && n < maxLength) {
            const ByteCount tailBytes = static_cast<ByteCount>(static_cast<ByteCount>(maxLength - n) << elementShift);
            for (Extent chunk = firstChannel;;) {
                const Extent channel = chunk + channelSlot;
                if (channelSlot < channelsPerBlock && channel < channels) {
                    const Index element = (static_cast<Index>(row) * channels + channel) * maxLength + n;
                    unsigned char *a = paddedValues + (static_cast<uint64_t>(element) << elementShift);
                    const ByteCount toBoundary =
                        static_cast<ByteCount>((32 - reinterpret_cast<uintptr_t>(a) % 32) % 32);
                    const ByteCount head = toBoundary < tailBytes ? toBoundary : tailBytes;
                    if (lane == 0)
                        moveAlignedBytes<ByteCount>(nullptr, a, head);
                    const ByteCount blocks = (tailBytes - head) / 32;
                    for (ByteCount j = lane; j < blocks;) {
                        moveUnit(nullptr, a + head + static_cast<uint64_t>(j) * 32, 32);
                        if (blocks - j <= lanes)
                            break;
                        j += lanes;
                    }
                    if (lane == 0)
                        moveAlignedBytes<ByteCount>(nullptr, a + head + static_cast<uint64_t>(blocks) * 32,
                                                    static_cast<ByteCount>((tailBytes - head) % 32));
                }
                if (channels - chunk <= channelStride)
                    break;
                chunk += channelStride;
            }
        }
        if (rows - row <= gridDim.y)
            break;
        // Thread 0 rewrites the row's length only once every thread has read it.
        if (warpBlock)
            __syncwarp();
        else
            __syncthreads();
        row += gridDim.y;
    }
}

}  // namespace VexaImplementation::PaddedRaggedDetail
