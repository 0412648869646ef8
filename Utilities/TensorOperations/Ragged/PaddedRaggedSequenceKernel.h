// Conversion of ragged sequences between their packed and padded forms on the GPU, and zeroing of the
// padded tails.
//
// Packed values are [maxTotalValues][channels], position-major; padded values are a one-dimensional
// buffer holding [rows][channels][maxLength], so each (row, channel) pair owns one contiguous stripe of
// maxLength positions. Row offsets are rows + 1 UINT32 or UINT64 entries; row r owns packed positions
// offsets[r] up to offsets[r + 1].
//
// Every launch decision is made on the host once, in a plain launch plan, and the plan is launched on
// a stream as often as needed. Host checks read only tensor metadata and throw std::invalid_argument
// before anything is enqueued. Offsets are judged only on the device: a row whose offsets decrease,
// end beyond maxTotalValues or span more than maxLength positions is invalid. Invalid rows never make a
// kernel touch memory outside its tensors; pack and tail zeroing zero the whole padded stripe of an
// invalid row (so no stale data of an earlier batch survives in it), unpack leaves its packed
// positions alone, and all three raise bits of the optional device error word.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/TensorOperations/Ragged/RowPartitionValidationError.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;

// The kernels OR these RowPartitionValidationError bits into the device error word for invalid rows:
// OffsetsDecrease (end < begin), OffsetExceedsMaxTotalValues (end beyond the packed capacity; pack and
// unpack only, the tail zeroing knows no capacity) and RowLengthExceedsMaxValuesPerRow (end - begin >
// maxLength).

/// Launch plan of pack and unpack. Fields the chosen path does not use hold zero or false.
struct PaddedRaggedPackLaunchPlan {
    DataType valueDataType{};
    DataType offsetsDataType{};
    uint64_t rows = 0;
    uint64_t maxTotalValues = 0;
    uint64_t channels = 0;
    uint64_t maxLength = 0;
    uint64_t paddedElementCount = 0;
    uint64_t packedElementCount = 0;
    uint64_t paddedBytes = 0;
    uint64_t packedBytes = 0;
    // 32 x 32 tiled path (channels > 1): grid (channel tiles, position tiles, rows), each capped at 65535.
    uint32_t channelTileCount = 0;
    uint32_t lengthTileCount = 0;
    uint32_t rowGridDimension = 0;
    bool extentsFitUint32 = false;
    bool elementCountsFitUint32 = false;
    // Direct row copy (channels == 1).
    bool useChannelOneDirectCopy = false;
    uint32_t elementBytes = 0;
    uint32_t elementShift = 0;
    uint64_t rowBytes = 0;
    uint32_t rowsPerBlock = 0;
    uint32_t directCopyBlockCount = 0;
    bool rowCountFitsUint32 = false;
    bool rowBytesFitUint32 = false;

    bool operator==(const PaddedRaggedPackLaunchPlan &) const = default;
};

/// Launch plan of the tail zeroing.
struct PaddedRaggedTailZeroLaunchPlan {
    DataType valueDataType{};
    DataType offsetsDataType{};
    uint64_t rows = 0;
    uint64_t channels = 0;
    uint64_t maxLength = 0;
    uint64_t paddedElementCount = 0;
    uint64_t paddedBytes = 0;
    uint64_t stripeBytes = 0;
    uint32_t elementBytes = 0;
    uint32_t elementShift = 0;
    uint32_t lanesPerChannel = 0;
    uint32_t laneShift = 0;
    uint32_t channelsPerBlock = 0;
    uint32_t channelBlockCount = 0;
    uint32_t rowGridDimension = 0;
    uint32_t threadsPerBlock = 0;
    bool extentsFitUint32 = false;
    bool elementCountsFitUint32 = false;
    bool stripeBytesFitUint32 = false;

    bool operator==(const PaddedRaggedTailZeroLaunchPlan &) const = default;
};

/// Plans pack and unpack. rows in 1 .. 2^64 - 2, channels >= 1; maxLength 0 means nothing to do.
PaddedRaggedPackLaunchPlan preparePaddedRaggedPackLaunchPlan(uint64_t rows, uint64_t maxTotalValues, uint64_t channels,
                                                             uint64_t maxLength, DataType valueDataType,
                                                             DataType offsetsDataType);
/// The same plan as preparePaddedRaggedPackLaunchPlan.
PaddedRaggedPackLaunchPlan preparePaddedRaggedUnpackLaunchPlan(uint64_t rows, uint64_t maxTotalValues,
                                                               uint64_t channels, uint64_t maxLength,
                                                               DataType valueDataType, DataType offsetsDataType);
PaddedRaggedTailZeroLaunchPlan preparePaddedRaggedTailZeroLaunchPlan(uint64_t rows, uint64_t channels,
                                                                     uint64_t maxLength, DataType valueDataType,
                                                                     DataType offsetsDataType);

// The launches enqueue on `stream` without waiting and then read (and clear) the CUDA runtime's last
// error. `errorWord`, when given, is a dense UINT32 GPU tensor of one element on the stream's GPU: the
// call zeroes it on the stream before its kernel, which then ORs the bits above into it, so after the
// stream has run it tells whether this call met invalid rows.

/// Pack: padded (r, c, s) = packed (offsets[r] + s, c) for every valid row and s below its length.
/// Positions at or beyond a valid row's length keep their contents (the tail zeroing clears them).
void launchPackedToPaddedRaggedSequence(const Tensor &packedValues, const Tensor &rowOffsets, Tensor &paddedValues,
                                        const PaddedRaggedPackLaunchPlan &plan, Stream &stream,
                                        Tensor *errorWord = nullptr);
/// Pack with a plan made on the spot from the packed tensor's shape and the tensors' data types.
void launchPackedToPaddedRaggedSequence(const Tensor &packedValues, const Tensor &rowOffsets, Tensor &paddedValues,
                                        uint64_t rows, uint64_t channels, uint64_t maxLength, Stream &stream,
                                        Tensor *errorWord = nullptr);
/// Unpack: the same element pairs copied the other way; packed positions outside valid rows keep
/// their contents.
void launchPaddedToPackedRaggedSequence(const Tensor &paddedValues, const Tensor &rowOffsets, Tensor &packedValues,
                                        const PaddedRaggedPackLaunchPlan &plan, Stream &stream,
                                        Tensor *errorWord = nullptr);
void launchPaddedToPackedRaggedSequence(const Tensor &paddedValues, const Tensor &rowOffsets, Tensor &packedValues,
                                        uint64_t rows, uint64_t channels, uint64_t maxLength, Stream &stream,
                                        Tensor *errorWord = nullptr);

/// Zeroes, in the first rows x channels x maxLength elements of `paddedValues`, every position at or
/// beyond its row's length. A row whose offsets decrease or whose length exceeds maxLength has its
/// whole stripes zeroed.
void launchZeroPaddedRaggedSequenceTail(Tensor &paddedValues, const Tensor &rowOffsets,
                                        const PaddedRaggedTailZeroLaunchPlan &plan, Stream &stream,
                                        Tensor *errorWord = nullptr);

}  // namespace VexaImplementation
