// Launch plans of the padded ragged pack, unpack and tail zeroing; see PaddedRaggedSequenceKernel.h.
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceChecks.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

using namespace PaddedRaggedDetail;

namespace {

// Turns tensor extents and element types into launch plans: buffer sizes, flags saying which
// quantities fit 32 bits, and block and thread counts. The prepare functions refuse bad input
// first, then compute sizes with checked products, and stop there when maxLength is zero because
// no padded elements exist. Otherwise pack chooses between whole-row copies for a single channel
// and 32 by 32 tiles for more, while tail zeroing divides a block's threads between channels and
// lanes. Grid dimensions are capped at kMaxGridDimension, so a plan can hold fewer blocks than
// units of work.
constexpr const char *kPackOverflow = "Padded ragged pack geometry overflows uint64_t.";
constexpr const char *kTailZeroOverflow = "Padded ragged tail-zero geometry overflows uint64_t.";

uint64_t checkedMul(uint64_t a, uint64_t b, const char *message) {
    uint64_t product;
    // The builtin returns true when the product wrapped, so a wrapped size never reaches a plan.
    if (__builtin_mul_overflow(a, b, &product))
        throw std::invalid_argument(message);
    return product;
}

// Rounds up without forming n + 31, which could wrap for a huge n: 33 gives 1 + 1 = 2 tiles.
uint64_t paddedPackTileCount(uint64_t n) { return n / 32 + (n % 32 != 0 ? 1 : 0); }
// The clamp comes before the narrowing cast; the other way round, a count such as 2^32 would be
// cut to 0.
uint32_t cappedGridDimension(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, kMaxGridDimension)); }

/// The smaller of two caps: at most 8 KiB of row payload per block (unless one row is larger), and at
/// least 64 blocks whenever there are 128 rows or more.
uint32_t paddedDirectCopyRowsPerBlock(uint64_t rowBytes, uint64_t rowCount) {
    uint32_t bySize = 1;
    // Doubles while twice as many rows still fit in 8192 bytes: 1000-byte rows stop at 8, since 16
    // would need rows of at most 512 bytes.
    while (bySize < 256 && rowBytes <= 8192 / (2ull * bySize))
        bySize *= 2;
    uint32_t byCount = 1;
    // Doubling needs 64 blocks' worth of rows at the new size: 1000 rows stop at 8, because 16 per
    // block would need 1024.
    while (byCount < 256 && rowCount >= 64ull * 2 * byCount)
        byCount *= 2;
    return std::min(bySize, byCount);
}

uint32_t paddedDirectCopyBlocksForRows(uint64_t rowCount, uint32_t rowsPerBlock) {
    // Rounds up so that a partly filled last block is counted; the next line raises zero rows to
    // one block.
    const uint64_t blocks = rowCount / rowsPerBlock + (rowCount % rowsPerBlock != 0 ? 1 : 0);
    return cappedGridDimension(std::max<uint64_t>(blocks, 1));
}

uint32_t paddedTailZeroLanesPerChannel(uint64_t stripeBytes) {
    if (stripeBytes == 0)
        return 0;
    if (stripeBytes <= 32)
        return 1;
    // One lane per 32-byte piece, rounded up to a power of two and held at 256: 100 bytes make 4
    // pieces and 4 lanes, 10000 bytes make 313 pieces and 256 lanes.
    const uint64_t blocks = stripeBytes / 32 + (stripeBytes % 32 != 0 ? 1 : 0);
    uint32_t lanes = 2;
    while (lanes < 256 && lanes < blocks)
        lanes *= 2;
    return lanes;
}

// Base-two logarithm of a power-of-two lane count, so 8 lanes give 3; both 0 and 1 lanes give 0.
uint32_t paddedTailZeroLaneShift(uint32_t lanes) {
    uint32_t shift = 0;
    while (lanes > 1 && (1u << shift) < lanes)
        ++shift;
    return shift;
}

uint32_t roundTailZeroThreadsToWarp(uint32_t threads) {
    if (threads == 0 || threads > 256)
        throw std::invalid_argument("Padded ragged tail-zero active thread geometry is invalid.");
    // Rounds up to a multiple of 32, the CUDA warp size: 40 active threads become 64, and 256
    // stays 256.
    return (threads + 31) / 32 * 32;
}

bool isPlanOffsetType(DataType type) { return type == DataType::UINT32 || type == DataType::UINT64; }

}  // namespace

namespace PaddedRaggedDetail {

uint32_t valueElementBytes(DataType valueDataType, const char *message) {
    const double size = TensorDescriptor::getElementSizeInBytes(valueDataType);
    const auto bytes = static_cast<uint32_t>(size);
    // The size arrives as a double, so the round trip through an integer exposes fractional sizes:
    // 0.5 truncates to 0, which differs from 0.5 and is refused.
    if (static_cast<double>(bytes) != size || (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8))
        throw std::invalid_argument(message);
    return bytes;
}

uint32_t paddedElementShift(uint32_t bytes) {
    switch (bytes) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        default: throw std::invalid_argument("Padded ragged element byte width must be a power of two <= 8.");
    }
}

}  // namespace PaddedRaggedDetail

PaddedRaggedPackLaunchPlan preparePaddedRaggedPackLaunchPlan(uint64_t rows, uint64_t maxTotalValues, uint64_t channels,
                                                             uint64_t maxLength, DataType valueDataType,
                                                             DataType offsetsDataType) {
    // Refusing UINT64_MAX as well means rows + 1 cannot wrap for an accepted plan.
    if (rows == 0 || rows == UINT64_MAX || channels == 0)
        throw std::invalid_argument("Padded ragged pack planning requires nonzero batch and channel extents.");
    if (!isPlanOffsetType(offsetsDataType))
        throw std::invalid_argument("Padded ragged pack offsets must use UINT32 or UINT64.");
    // An offset can be as large as the total value count, so 32-bit offsets need that total to fit
    // too.
    if (offsetsDataType == DataType::UINT32 && maxTotalValues > kLargest32)
        throw std::invalid_argument("Padded ragged pack offset dtype cannot represent max_total_values.");
    const uint32_t elementBytes = valueElementBytes(
        valueDataType, "Padded ragged pack supports whole-byte value element sizes of 1, 2, 4, or 8 bytes.");

    PaddedRaggedPackLaunchPlan plan;
    plan.valueDataType = valueDataType;
    plan.offsetsDataType = offsetsDataType;
    plan.rows = rows;
    plan.maxTotalValues = maxTotalValues;
    plan.channels = channels;
    plan.maxLength = maxLength;
    const uint64_t rowChannels = checkedMul(rows, channels, kPackOverflow);
    plan.paddedElementCount = checkedMul(rowChannels, maxLength, kPackOverflow);
    plan.packedElementCount = checkedMul(maxTotalValues, channels, kPackOverflow);
    plan.paddedBytes = checkedMul(plan.paddedElementCount, elementBytes, kPackOverflow);
    plan.packedBytes = checkedMul(plan.packedElementCount, elementBytes, kPackOverflow);
    // The sizes above are already filled in, and packedBytes can be nonzero here; the layout
    // fields keep their initial values.
    if (maxLength == 0)
        return plan;

    plan.extentsFitUint32 =
        rows <= kLargest32 && maxTotalValues <= kLargest32 && channels <= kLargest32 && maxLength <= kLargest32;
    // Extents that fit do not imply products that fit: 70000 rows of 1000 channels and length 100
    // make 7,000,000,000 padded elements, too many for 32 bits.
    plan.elementCountsFitUint32 =
        plan.extentsFitUint32 && plan.packedElementCount <= kLargest32 && plan.paddedElementCount <= kLargest32;
    // With one channel the values of a row lie side by side, so a row can be treated as one run of
    // bytes. The element size and shift are set in this branch alone.
    if (channels == 1) {
        plan.useChannelOneDirectCopy = true;
        plan.elementBytes = elementBytes;
        plan.elementShift = paddedElementShift(elementBytes);
        plan.rowBytes = checkedMul(maxLength, elementBytes, kPackOverflow);
        plan.rowsPerBlock = paddedDirectCopyRowsPerBlock(plan.rowBytes, rowChannels);
        plan.directCopyBlockCount = paddedDirectCopyBlocksForRows(rowChannels, plan.rowsPerBlock);
        plan.rowCountFitsUint32 = rowChannels <= kLargest32;
        plan.rowBytesFitUint32 = plan.rowBytes <= kLargest32;
    } else {
        // Both axes are cut into tiles of 32, so 100 channels by length 33 give 4 by 2 tiles for a
        // row.
        plan.channelTileCount = cappedGridDimension(paddedPackTileCount(channels));
        plan.lengthTileCount = cappedGridDimension(paddedPackTileCount(maxLength));
        plan.rowGridDimension = cappedGridDimension(rows);
    }
    return plan;
}

PaddedRaggedPackLaunchPlan preparePaddedRaggedUnpackLaunchPlan(uint64_t rows, uint64_t maxTotalValues,
                                                               uint64_t channels, uint64_t maxLength,
                                                               DataType valueDataType, DataType offsetsDataType) {
    // Unpack moves the same elements in the opposite direction, so it shares the geometry, the
    // checks and their pack-worded messages.
    return preparePaddedRaggedPackLaunchPlan(rows, maxTotalValues, channels, maxLength, valueDataType,
                                             offsetsDataType);
}

PaddedRaggedTailZeroLaunchPlan preparePaddedRaggedTailZeroLaunchPlan(uint64_t rows, uint64_t channels,
                                                                     uint64_t maxLength, DataType valueDataType,
                                                                     DataType offsetsDataType) {
    if (rows == 0 || rows == UINT64_MAX || channels == 0)
        throw std::invalid_argument("Padded ragged tail-zero planning requires nonzero batch and channel extents.");
    if (!isPlanOffsetType(offsetsDataType))
        throw std::invalid_argument("Padded ragged tail-zero offsets must use UINT32 or UINT64.");
    const uint32_t elementBytes = valueElementBytes(
        valueDataType, "Padded ragged tail zeroing supports whole-byte value element sizes of 1, 2, 4, or 8 bytes.");

    PaddedRaggedTailZeroLaunchPlan plan;
    plan.valueDataType = valueDataType;
    plan.offsetsDataType = offsetsDataType;
    plan.rows = rows;
    plan.channels = channels;
    plan.maxLength = maxLength;
    const uint64_t rowChannels = checkedMul(rows, channels, kTailZeroOverflow);
    plan.paddedElementCount = checkedMul(rowChannels, maxLength, kTailZeroOverflow);
    plan.paddedBytes = checkedMul(plan.paddedElementCount, elementBytes, kTailZeroOverflow);
    // Set before the early return, so the element size and shift are valid even in a plan with
    // zero length.
    plan.elementBytes = elementBytes;
    plan.elementShift = paddedElementShift(elementBytes);
    if (maxLength == 0)
        return plan;

    // A stripe is one channel of one row, maxLength elements long.
    plan.stripeBytes = checkedMul(elementBytes, maxLength, kTailZeroOverflow);
    plan.extentsFitUint32 = rows <= kLargest32 && channels <= kLargest32 && maxLength <= kLargest32;
    plan.elementCountsFitUint32 = plan.extentsFitUint32 && plan.paddedElementCount <= kLargest32;
    plan.stripeBytesFitUint32 = plan.stripeBytes <= kLargest32;
    plan.lanesPerChannel = paddedTailZeroLanesPerChannel(plan.stripeBytes);
    plan.laneShift = paddedTailZeroLaneShift(plan.lanesPerChannel);
    // Lanes never exceed 256 here, so the quotient is at least 1. With 4 lanes a block has room
    // for 64 channels; if there are just 10, it takes 10, giving 40 active threads and 64
    // launched.
    plan.channelsPerBlock = static_cast<uint32_t>(std::min<uint64_t>(256 / plan.lanesPerChannel, channels));
    const uint32_t activeThreads = plan.lanesPerChannel * plan.channelsPerBlock;
    plan.threadsPerBlock = roundTailZeroThreadsToWarp(activeThreads);
    // Rounded up so that leftover channels get a block: 100 channels at 64 per block need 2.
    plan.channelBlockCount =
        cappedGridDimension(channels / plan.channelsPerBlock + (channels % plan.channelsPerBlock != 0 ? 1 : 0));
    plan.rowGridDimension = cappedGridDimension(rows);
    return plan;
}

}  // namespace VexaImplementation
