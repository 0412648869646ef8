// The launchers' argument checks; see LaunchArgumentChecks.h.
#include "Utilities/TensorOperations/Misc/LaunchArgumentChecks.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation::LaunchArgumentChecks {

namespace {

// Messages are built here, off the success path.
[[noreturn]] [[gnu::cold]] void throwRuntime(std::string_view prefix, std::string_view label, std::string_view suffix) {
    std::string message;
    // One reservation of the summed length lets the three appends run without reallocating. Each
    // piece carries its own length, so a label needs no terminator.
    message.reserve(prefix.size() + label.size() + suffix.size());
    message.append(prefix).append(label).append(suffix);
    throw std::runtime_error(message);
}

// std::invalid_argument derives from std::logic_error, not std::runtime_error, so a handler for
// one kind does not catch the other. Moving a check between the two throwers changes which
// handlers see it.
[[noreturn]] [[gnu::cold]] void throwInvalid(std::string_view prefix, std::string_view label, std::string_view suffix) {
    std::string message;
    message.reserve(prefix.size() + label.size() + suffix.size());
    message.append(prefix).append(label).append(suffix);
    throw std::invalid_argument(message);
}

// Shared by validateForcedLanesPerToken and laneShiftForSelection, so a bad forced value reads the
// same from either.
constexpr const char *forcedLanesMessage =
    "RaggedGather benchmark forced lanes-per-token must be 0 or a power of two in [1,32].";
// Shared by the three row bounds below; each throws it when its divisor would be 0.
constexpr const char *bucketRowEstimateMessage =
    "Embedding sparse-gradient bucket max-row estimate requires min_tokens_per_run > 0.";

// Clearing the lowest set bit leaves nothing only for a single-bit value: 8 & 7 is 0, 12 & 11 is
// 8. Zero needs its own test because it would pass the mask.
bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The argument must be a non-zero power of two: the builtin's result is undefined for 0. The count
// of trailing zeros is then the exponent, 3 for 8.
uint32_t log2OfPowerOfTwo(uint64_t value) { return static_cast<uint32_t>(__builtin_ctzll(value)); }

// The divisor must not be 0; callers check that first. 100 tokens at 30 or more per row fill at
// most 3 rows, and a rowCap of 2 lowers that to 2. 10 tokens give 0, raised to 1, as a rowCap of 0
// also is.
uint64_t boundedRows(uint64_t rowCap, uint64_t tokenTotal, uint64_t divisor) {
    return std::max<uint64_t>(1, std::min(rowCap, tokenTotal / divisor));
}

}  // namespace

uint32_t checkedQueueDepth(uint64_t value, std::string_view label) {
    // Compared in 64 bits before the cast; otherwise 2^32 + 5 would narrow silently to 5.
    if (value == 0 || value > UINT32_MAX)
        throwRuntime("", label, " queue depth is outside uint32_t range.");
    return static_cast<uint32_t>(value);
}

uint32_t checkedUint32Value(uint64_t value, std::string_view label) {
    if (value == 0 || value > UINT32_MAX)
        throwRuntime("Convolution kernel validation requires 32-bit GPU geometry for ", label, ".");
    return static_cast<uint32_t>(value);
}

// Zero passes here, unlike in checkedQueueDepth and checkedUint32Value.
uint32_t checkedU32(uint64_t value, std::string_view label) {
    if (value > UINT32_MAX)
        throwRuntime("In-place RoPE ", label, " exceeds uint32_t range.");
    return static_cast<uint32_t>(value);
}

int32_t checkedI32(int64_t value, std::string_view label) {
    // value + 2^31 below 2^32, in unsigned arithmetic: one comparison covers both ends.
    if (static_cast<uint64_t>(value) + (uint64_t{1} << 31) >= (uint64_t{1} << 32))
        throwRuntime("In-place RoPE ", label, " exceeds int32_t range.");
    // INT32_MIN shifts to 0 and INT32_MAX to 2^32 - 1, so both pass; INT32_MIN - 1 wraps to 2^64 -
    // 1 and is refused.
    return static_cast<int32_t>(value);
}

uint32_t checkedMulU32(uint32_t a, uint32_t b, std::string_view label) {
    // Widening one operand first makes the multiplication 64-bit, where no two 32-bit factors can
    // overflow. In 32 bits, 65536 * 65536 would wrap to 0 and pass the test.
    const uint64_t product = static_cast<uint64_t>(a) * b;
    if (product > UINT32_MAX)
        throwRuntime("In-place RoPE ", label, " exceeds uint32_t range.");
    return static_cast<uint32_t>(product);
}

int32_t checkedCubItems(uint64_t value, const std::string &label) {
    if (value > static_cast<uint64_t>(INT32_MAX))
        throwInvalid("Embedding sparse-gradient ", label, " exceeds CUB's int item-count limit in this backend slice.");
    return static_cast<int32_t>(value);
}

uint64_t checkedOffsetsElements(uint64_t batchSize) {
    // Tested before adding, since UINT64_MAX + 1 would wrap to an element count of 0. Three rows
    // need four offsets.
    if (batchSize == UINT64_MAX)
        throw std::invalid_argument("row partition batch_size overflows offsets element count.");
    return batchSize + 1;
}

int64_t checkedAffineStart(int64_t a, int64_t b, int64_t c, uint64_t i, const std::string &fieldName) {
    // |b * i| < 2^127 fits 128 bits. A product beyond 2^65 cannot be brought back into range by a
    // and c (each at most 2^63 in magnitude), and refusing it first keeps the sum from overflowing.
    const __int128 product = static_cast<__int128>(b) * static_cast<__int128>(i);
    // a + c lies within 2^64 of zero, so a product past 2^65 still leaves the sum outside int64.
    constexpr __int128 margin = static_cast<__int128>(1) << 65;
    if (product < -margin || product > margin)
        throwRuntime("DatasetWriter affine window reference '", fieldName, "' overflows int64.");
    // Only the full sum has to fit. With a = INT64_MAX, b = -1, i = 10 and c = 5 the result is
    // INT64_MAX - 5, although a + c alone would overflow 64 bits.
    const __int128 value = static_cast<__int128>(a) + product + static_cast<__int128>(c);
    if (value < static_cast<__int128>(INT64_MIN) || value > static_cast<__int128>(INT64_MAX))
        throwRuntime("DatasetWriter affine window reference '", fieldName, "' overflows int64.");
    return static_cast<int64_t>(value);
}

uint32_t ultraHighPartialReduceGridDimXForEmbeddingSparseGradient(uint64_t partialCount) {
    if (partialCount > UINT32_MAX)
        throw std::invalid_argument("Embedding sparse-gradient ultra-high partial count exceeds CUDA gridDim.x range.");
    // CUDA does not accept a grid dimension of 0, so no partials still gives one block. The result
    // therefore cannot tell 0 partials from 1.
    return partialCount == 0 ? 1 : static_cast<uint32_t>(partialCount);
}

void validateVectorizedJitEmbeddingSparseGradientDim(uint64_t embeddingDim) {
    // The error text is built from this constant, so the limit and its message change together.
    constexpr uint64_t cap = 1048576;
    if (embeddingDim < 1 || embeddingDim > cap)
        throw std::invalid_argument("Embedding sparse-gradient reducer requires 1 <= embedding_dim <= " +
                                    std::to_string(cap) +
                                    "; above that cap the implementation intentionally refuses to fall back to the "
                                    "old scalar tiled reducer.");
}

void requireInitialized(const Tensor &tensor, std::string_view name) {
    if (!tensor.isInitialized())
        throwInvalid("cuDNN RMSNorm+RHT+Amax tensor '", name, "' is not initialized.");
}

void requireGpu(const Tensor &tensor, std::string_view label) {
    if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throwInvalid("RaggedGather ", label, " must use GPU placement.");
}

void requireSamePlacement(const Tensor &a, const Tensor &b, std::string_view label) {
    if (!(a.getPlacement() == b.getPlacement()))
        throwInvalid("RaggedGather ", label, " must share one placement.");
}

void validateTensor(const Tensor &tensor, TensorPlacement requiredPlacement, std::string_view label) {
    // Initialization is tested first, so the placement of an uninitialized tensor is not read. The
    // last test looks at requiredPlacement, which by then equals the tensor's own.
    if (!tensor.isInitialized() || !(tensor.getPlacement() == requiredPlacement) ||
        requiredPlacement.getMemDevice() != TensorPlacement::MemDevices::GPU)
        throwRuntime("Invalid compact resident ", label, " tensor.");
}

uint32_t dataTypeBytes(DataType dataType) {
    switch (dataType) {
        case DataType::INT8:
        case DataType::UINT8:
        case DataType::BOOLEAN:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2: return 1;
        case DataType::FP16:
        case DataType::BF16:
        case DataType::INT16:
        case DataType::UINT16: return 2;
        case DataType::FP32:
        case DataType::INT32:
        case DataType::UINT32: return 4;
        case DataType::FP64:
        case DataType::INT64:
        case DataType::UINT64: return 8;
        // A data type added to the enum throws here until it is given a width above.
        default: throw std::runtime_error("Unsupported compact resident window data type.");
    }
}

cudaDataType_t cudaValueTypeFor(DataType dataType) {
    if (dataType != DataType::FP32)
        throw std::runtime_error("Flat scatter-add currently supports only FP32 update/output tensors.");
    return CUDA_R_32F;
}

// The same FP32 limit as cudaValueTypeFor, applied to the reduced values; supporting another type
// means changing both.
void requireFp32ReducedValues(DataType reducedValueType) {
    if (reducedValueType != DataType::FP32)
        throw std::runtime_error("Flat scatter-add currently supports only FP32 reduced values.");
}

void requireRowPartitionOffsetDType(DataType dataType, std::string_view label) {
    if (dataType != DataType::UINT32 && dataType != DataType::UINT64)
        throwInvalid("", label, " dtype must be UINT32 or UINT64.");
}

void validateOffsetSize(uint64_t offsetBytes) {
    // Only the width is known here, so an 8-byte type other than UINT64 passes too.
    if (offsetBytes != 4 && offsetBytes != 8)
        throw std::invalid_argument("RaggedSequenceConcatenate offsets must use UINT32 or UINT64 storage.");
}

uint32_t paddedElementShift(uint64_t elementBytes) {
    // The power-of-two test refuses 0 and 3, the bound refuses 16. A width of 4 gives shift 2, so
    // index << 2 is a byte offset.
    if (!isPowerOfTwo(elementBytes) || elementBytes > 8)
        throw std::invalid_argument("Padded ragged element byte width must be a power of two <= 8.");
    return log2OfPowerOfTwo(elementBytes);
}

uint32_t roundTailZeroThreadsToWarp(uint32_t activeThreads) {
    if (activeThreads < 1 || activeThreads > 256)
        throw std::invalid_argument("Padded ragged tail-zero active thread geometry is invalid.");
    // Rounds up by integer division: 1 gives 32, 33 gives 64. As 256 is itself a multiple of 32,
    // the result stays within 256.
    return (activeThreads + 31) / 32 * 32;
}

uint32_t validateCategoricalLanesPerToken(uint32_t lanesPerToken) {
    // 1 is a power of two, so the lower bound has to refuse it separately.
    if (lanesPerToken < 2 || lanesPerToken > 32 || !isPowerOfTwo(lanesPerToken))
        throw std::invalid_argument("Ragged CategoricalAccuracy benchmark lanes-per-token must be 2, 4, 8, 16, or 32.");
    return lanesPerToken;
}

uint32_t raggedCategoricalAccuracyLanesPerTokenForBenchmark(uint64_t numClasses) {
    if (numClasses < 2)
        throw std::invalid_argument("Ragged CategoricalAccuracy requires at least two classes.");
    // Tries 2, 4, 8 and 16 and takes the first that holds all classes: 5 classes give 8. From 17
    // up the result is 32, so one lane may have to serve several classes.
    for (uint32_t lanes = 2; lanes < 32; lanes *= 2)
        if (numClasses <= lanes)
            return lanes;
    return 32;
}

uint32_t validateForcedLanesPerToken(uint32_t forcedLanesPerToken) {
    // 0 is let through before the power-of-two test, which would refuse it.
    if (forcedLanesPerToken != 0 && (forcedLanesPerToken > 32 || !isPowerOfTwo(forcedLanesPerToken)))
        throw std::invalid_argument(forcedLanesMessage);
    return forcedLanesPerToken;
}

uint32_t laneShiftForSelection(uint64_t rowWidth, uint32_t forcedLanesPerToken) {
    if (forcedLanesPerToken == 0) {
        uint32_t shift = 0;
        // A row width of 5 stops at shift 3, or 8 lanes. The bound of 5 ends the loop for widths
        // above 32.
        while (shift < 5 && (uint64_t{1} << shift) < rowWidth)
            ++shift;
        return shift;
    }
    // Repeats the test of validateForcedLanesPerToken, so callers need not have run it; 0 was
    // handled above.
    if (forcedLanesPerToken > 32 || !isPowerOfTwo(forcedLanesPerToken))
        throw std::invalid_argument(forcedLanesMessage);
    return log2OfPowerOfTwo(forcedLanesPerToken);
}

uint32_t gridForTinyEmbedding(uint64_t rows, uint32_t groupSize) {
    // The zero test comes first because the remainder would otherwise divide by 0.
    if (groupSize < 1 || groupSize > 32 || 32 % groupSize != 0)
        throw std::invalid_argument("Tiny EmbeddingLookup group size must divide the warp size.");
    constexpr uint64_t maxBlocks = 131072;
    // A group size of 8 makes 4 groups per warp and 32 rows per block.
    const uint64_t rowsPerBlock = (32 / groupSize) * 8;
    if (rows == 0)
        return 1;
    // Adding the remainder test rounds up without the overflow that rows + rowsPerBlock - 1 could
    // cause: 100 rows at 32 per block give 3 + 1 = 4. The cap is applied before the cast, so the
    // value fits 32 bits.
    return static_cast<uint32_t>(std::min(maxBlocks, rows / rowsPerBlock + (rows % rowsPerBlock != 0)));
}

uint64_t maxRowsWithAtLeastTokensPerRun(uint64_t rowCap, uint64_t tokenTotal, uint32_t minTokensPerRun) {
    if (minTokensPerRun == 0)
        throw std::invalid_argument(bucketRowEstimateMessage);
    return boundedRows(rowCap, tokenTotal, minTokensPerRun);
}

// A row above the low-run maximum has at least lowRunMax + 1 tokens. With a maximum of 7, 100
// tokens allow 100 / 8 = 12 such rows.
uint64_t maxHighRunRowsForEmbeddingSparseGradient(uint64_t rowCap, uint64_t tokenTotal, uint32_t lowRunMax) {
    const uint32_t divisor = lowRunMax + 1u;  // in 32 bits: UINT32_MAX wraps to 0
    if (divisor == 0)
        throw std::invalid_argument(bucketRowEstimateMessage);
    return boundedRows(rowCap, tokenTotal, divisor);
}

uint64_t maxUltraHighRunRowsForEmbeddingSparseGradient(uint64_t rowCap, uint64_t tokenTotal,
                                                       uint32_t ultraHighRunMin) {
    // This minimum is inclusive and divides as it stands, without the + 1 of the high-run bound:
    // 100 tokens at 25 allow 4 rows.
    if (ultraHighRunMin == 0)
        throw std::invalid_argument(bucketRowEstimateMessage);
    return boundedRows(rowCap, tokenTotal, ultraHighRunMin);
}

void throwInvalidRhtAmax(const std::string &detail) {
    throw std::invalid_argument("Invalid cuDNN RMSNorm+RHT+Amax descriptor: " + detail);
}

}  // namespace VexaImplementation::LaunchArgumentChecks
