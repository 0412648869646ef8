// Argument validators and count guards of the device primitives; see CubDevicePrimitiveSupport.h.
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveDTypes.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Largest 32-bit signed int: a count of 2147483647 passes and 2147483648 is refused.
constexpr uint64_t cubIntItemLimit = 2147483647ull;
// Largest signed 64-bit value; a greater uint64 count would not fit a signed 64-bit parameter.
constexpr uint64_t int64Limit = 9223372036854775807ull;
// Bounds both the segment size and k of a segmented top-k.
constexpr uint64_t segmentedTopKFixedSizeLimit = 8192;
const char *const intItemCountMessage = "CUB device primitive num_items exceeds CUB's int item-count limit.";

// The product is taken in floating point and cut to int last, so a 2-byte type gives 16 and a
// fractional size would not be lost before the multiplication.
int elementBits(DataType dataType) {
    return static_cast<int>(TensorDescriptor::getElementSizeInBytes(dataType) * 8.0);
}

/// The element count of a tensor the dense check already accepted (so it is initialized).
void requireStorage(const Tensor &tensor, const std::string &name, uint64_t count) {
    CubDevicePrimitiveSupport::requireStorageForNumItems(tensor, name, count);
}

/// One tensor argument of a primitive: its name in messages and, when given, the items it must hold.
struct GpuOperand {
    // Held by reference, so an operand must not outlive the tensor it names; the validators build
    // the list inside the call that uses it.
    const Tensor &tensor;
    const char *name;
    // Left empty when the required count must itself be checked first, as in segmented top-k; the
    // size pass then skips the operand.
    std::optional<uint64_t> items = std::nullopt;
};

/// Every operand dense and contiguous on a GPU, then on the first operand's GPU, then holding its
/// items: the checks of each primitive in the order its messages are documented.
void requireGpuOperands(std::initializer_list<GpuOperand> operands) {
    // Three separate passes fix which error wins when several arguments are bad. If keys_in is too
    // short and keys_out is on the CPU, the caller hears about the CPU tensor. Merging the loops
    // would change that, and would read placements before every operand is known to be
    // initialized.
    for (const GpuOperand &operand : operands)
        CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(operand.tensor, operand.name);
    // The list must not be empty: its first element is the reference for all placement
    // comparisons.
    const GpuOperand &first = *operands.begin();
    for (const GpuOperand &operand : operands)
        if (&operand != &first)
            CubDevicePrimitiveSupport::requireSameGpuPlacement(first.tensor, operand.tensor, first.name, operand.name);
    // Each operand is held to its own count, since an output may need fewer items than the input,
    // or just one.
    for (const GpuOperand &operand : operands)
        if (operand.items.has_value())
            CubDevicePrimitiveSupport::requireStorageForNumItems(operand.tensor, operand.name, *operand.items);
}

// Reads the type behind an initialization guard. The validators call it after the dense check, so
// there the guard is a second line of defence.
DataType typeOf(const Tensor &tensor) {
    if (tensor.uninitialized())
        VexaError::throwFailedCheck("!uninitialized()", __FILE__, __LINE__, __func__);
    return tensor.getDataType();
}

void requireCubIntItems(uint64_t count) {
    if (count > cubIntItemLimit)
        throw std::invalid_argument(intItemCountMessage);
}

}  // namespace

std::string CubDevicePrimitiveSupport::dtypeName(DataType dataType) {
    return TensorDescriptor::getElementTypeName(dataType);
}

// Hands the count back unchanged, so the check can wrap an argument at the place where it is
// narrowed to int. Zero passes.
uint64_t CubDevicePrimitiveSupport::checkedCubNumItems(uint64_t count) {
    requireCubIntItems(count);
    return count;
}

// `role` opens the message, so k above the limit reads "k exceeds CUB's int64 count limit.".
uint64_t CubDevicePrimitiveSupport::checkedCubInt64Count(uint64_t count, const std::string &role) {
    if (count > int64Limit)
        throw std::invalid_argument(role + " exceeds CUB's int64 count limit.");
    return count;
}

// Total input items, limited to the int range even though the arguments are 64-bit. With 1048576
// segments, a size of 2047 gives 2146435072 and passes, while 2048 gives 2147483648 and is
// refused.
uint64_t CubDevicePrimitiveSupport::checkedSegmentedTopKTotalItems(uint64_t numSegments, uint64_t segmentSize) {
    if (segmentSize == 0)
        return 0;
    uint64_t total = 0;
    // Overflow has to be caught before the limit test: 2^60 segments of 16 items would wrap to 0
    // and pass it.
    if (__builtin_mul_overflow(numSegments, segmentSize, &total))
        throw std::invalid_argument("CUB segmented top-k num_segments * segment_size overflows uint64_t.");
    if (total > cubIntItemLimit)
        throw std::invalid_argument(
            "CUB segmented top-k total item count exceeds the current CUB fixed-size implementation limit.");
    return total;
}

// A segment cannot yield more items than it holds, hence the minimum: 100 segments of 8 give 300
// outputs for k = 3 and 800 for k = 20. This total is held to the int64 limit, not to the int
// limit of the input total.
uint64_t CubDevicePrimitiveSupport::checkedSegmentedTopKOutputItems(uint64_t numSegments, uint64_t segmentSize,
                                                                    uint64_t k) {
    uint64_t total = 0;
    if (__builtin_mul_overflow(numSegments, std::min(segmentSize, k), &total))
        throw std::invalid_argument("CUB segmented top-k num_segments * k overflows uint64_t.");
    return checkedCubInt64Count(total, "num_segments * k");
}

// An end bit of 0 stands for the full key width: for fp16, 0 becomes 16 and 10 stays 10.
// `validateBitRange` does not apply this default and refuses an end of 0, so resolve the value
// here before validating.
int CubDevicePrimitiveSupport::fullEndBitFor(DataType keyType, int endBit) {
    return endBit != 0 ? endBit : elementBits(keyType);
}

// Initialization is tested first because the later tests read the placement and layout. Which GPU
// holds the tensor is not examined here; `requireSameGpuPlacement` compares that.
void CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(const Tensor &tensor, const std::string &name) {
    if (!tensor.isInitialized())
        throw std::invalid_argument(name + " must be initialized.");
    if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument(name + " must be a GPU tensor.");
    // A view keeps its explicit strides even when they are the dense ones: primitives take only
    // plain tensors, so a view is refused whatever its layout.
    if (tensor.hasCustomStrides() || !tensor.isDenseContiguous())
        throw std::invalid_argument(name + " must be dense contiguous.");
}

// Compares the memory kind and the device number only. Two CPU tensors with equal numbers would
// pass, so the GPU requirement must already have been established by
// `requireDenseContiguousGpuTensor`.
void CubDevicePrimitiveSupport::requireSameGpuPlacement(const Tensor &first, const Tensor &second,
                                                        const std::string &firstName, const std::string &secondName) {
    const TensorPlacement a = first.getPlacement(), b = second.getPlacement();
    if (a.getMemDevice() != b.getMemDevice() || a.getDeviceNum() != b.getDeviceNum())
        throw std::invalid_argument(firstName + " and " + secondName + " must live on the same GPU placement.");
}

// A lower bound, counted in elements and not bytes: larger tensors are fine, and a count of 0
// passes for any initialized tensor.
void CubDevicePrimitiveSupport::requireStorageForNumItems(const Tensor &tensor, const std::string &name,
                                                          uint64_t numItems) {
    if (tensor.uninitialized())
        VexaError::throwFailedCheck("!uninitialized()", __FILE__, __LINE__, __func__);
    if (tensor.getTotalNumElements() < numItems)
        throw std::invalid_argument(name + " has fewer elements than num_items.");
}

// Checks a caller-supplied workspace against the placement of the operation and the byte count it
// needs. A larger workspace is accepted.
void CubDevicePrimitiveSupport::requireTempStorage(const Tensor &tempStorage, TensorPlacement operationPlacement,
                                                   uint64_t bytes) {
    requireDenseContiguousGpuTensor(tempStorage, "temp_storage");
    if (!(tempStorage.getPlacement() == operationPlacement))
        throw std::invalid_argument("temp_storage must live on the same GPU placement as the operation tensors.");
    if (tempStorage.getDataType() != DataType::UINT8)
        throw std::invalid_argument("temp_storage must have dtype uint8.");
    // Elements can be compared with bytes only because the type was just confirmed as uint8, so
    // this test must stay after the type test.
    if (tempStorage.getTotalNumElements() < bytes)
        throw std::invalid_argument("temp_storage has fewer bytes than temp_storage_bytes.");
}

// Workspaces are passed as const tensors, yet the primitive writes scratch data to them, hence the
// cast. Nothing is validated here; that is the job of `requireTempStorage`.
void *CubDevicePrimitiveSupport::mutableCubTempStoragePtr(const Tensor &tempStorage) {
    return const_cast<void *>(tempStorage.getMemPtr<void>());
}

// The range is half-open and must not be empty. For a 16-bit key, 0 to 16 covers the whole key, 4
// to 4 is refused as empty and 8 to 17 as too wide.
void CubDevicePrimitiveSupport::validateBitRange(DataType keyType, int beginBit, int endBit) {
    const int bits = elementBits(keyType);
    if (!(endBit <= bits && beginBit >= 0 && beginBit < endBit))
        throw std::invalid_argument("Invalid CUB radix-sort bit range for dtype " + dtypeName(keyType) + ".");
}

// Base check of all four sort validators. The bit range comes last because its upper bound is the
// width of the key type, which must be known to be supported first.
void CubDevicePrimitiveSupport::validateSortKeys(const Tensor &keysIn, const Tensor &keysOut, uint64_t numItems,
                                                 int beginBit, int endBit) {
    requireGpuOperands({{keysIn, "keys_in", numItems}, {keysOut, "keys_out", numItems}});
    const DataType keyType = typeOf(keysIn);
    // Once the two types are equal, testing one of them against the supported set covers both.
    if (keyType != typeOf(keysOut))
        throw std::invalid_argument("CUB radix-sort key input/output dtypes must match.");
    if (!isCubRadixSortKeyDTypeSupported(keyType))
        throw std::invalid_argument("Unsupported CUB radix-sort key dtype " + dtypeName(keyType) + ".");
    validateBitRange(keyType, beginBit, endBit);
}

// Runs the complete key check first, so a wrong key type or bit range is reported before any
// problem with the values.
void CubDevicePrimitiveSupport::validateSortPairs(const Tensor &keysIn, const Tensor &keysOut, const Tensor &valuesIn,
                                                  const Tensor &valuesOut, uint64_t numItems, int beginBit,
                                                  int endBit) {
    validateSortKeys(keysIn, keysOut, numItems, beginBit, endBit);
    requireDenseContiguousGpuTensor(valuesIn, "values_in");
    requireDenseContiguousGpuTensor(valuesOut, "values_out");
    // keys_in and keys_out are already known to share a GPU, so comparing each value tensor with
    // keys_in places all four together.
    requireSameGpuPlacement(keysIn, valuesIn, "keys_in", "values_in");
    requireSameGpuPlacement(keysIn, valuesOut, "keys_in", "values_out");
    requireStorage(valuesIn, "values_in", numItems);
    requireStorage(valuesOut, "values_out", numItems);
    const DataType valueType = typeOf(valuesIn);
    if (valueType != typeOf(valuesOut))
        throw std::invalid_argument("CUB radix-sort value input/output dtypes must match.");
    if (!isCubRadixSortValueDTypeSupported(valueType))
        throw std::invalid_argument("Unsupported CUB radix-sort index value dtype " + dtypeName(valueType) + ".");
}

// Adds the offsets to the plain sort check; the bit range and key type are therefore settled
// before the offsets are looked at.
void CubDevicePrimitiveSupport::validateSegmentedSortKeys(const Tensor &keysIn, const Tensor &keysOut,
                                                          const Tensor &segmentOffsets, uint64_t numItems,
                                                          uint64_t numSegments, int beginBit, int endBit) {
    validateSortKeys(keysIn, keysOut, numItems, beginBit, endBit);
    validateSegmentOffsets(keysIn, segmentOffsets, numItems, numSegments, std::string("keys_in"));
}

// Same layering for pairs: keys, then values, then offsets, each reporting before the next is
// inspected.
void CubDevicePrimitiveSupport::validateSegmentedSortPairs(const Tensor &keysIn, const Tensor &keysOut,
                                                           const Tensor &valuesIn, const Tensor &valuesOut,
                                                           const Tensor &segmentOffsets, uint64_t numItems,
                                                           uint64_t numSegments, int beginBit, int endBit) {
    validateSortPairs(keysIn, keysOut, valuesIn, valuesOut, numItems, beginBit, endBit);
    validateSegmentOffsets(keysIn, segmentOffsets, numItems, numSegments, std::string("keys_in"));
}

// keys_out needs only min(k, numItems) elements: 4 items with k = 10 need 4. Here k may exceed the
// item count, unlike in the segmented form, where k must be below the segment size.
void CubDevicePrimitiveSupport::validateTopKKeys(const Tensor &keysIn, const Tensor &keysOut, uint64_t numItems,
                                                 uint64_t k) {
    requireGpuOperands({{keysIn, "keys_in", numItems}, {keysOut, "keys_out", std::min(k, numItems)}});
    const DataType keyType = typeOf(keysIn);
    if (keyType != typeOf(keysOut))
        throw std::invalid_argument("CUB top-k key input/output dtypes must match.");
    if (!isCubTopKKeyDTypeSupported(keyType))
        throw std::invalid_argument("Unsupported CUB top-k key dtype " + dtypeName(keyType) + ".");
    // Top-k counts are held to the int64 limit, so more than 2147483647 items are allowed here.
    checkedCubInt64Count(numItems, "num_items");
    checkedCubInt64Count(k, "k");
}

// Keys are validated in full first. The values then follow the same sizes: numItems going in, the
// smaller of numItems and k coming out.
void CubDevicePrimitiveSupport::validateTopKPairs(const Tensor &keysIn, const Tensor &keysOut, const Tensor &valuesIn,
                                                  const Tensor &valuesOut, uint64_t numItems, uint64_t k) {
    validateTopKKeys(keysIn, keysOut, numItems, k);
    requireDenseContiguousGpuTensor(valuesIn, "values_in");
    requireDenseContiguousGpuTensor(valuesOut, "values_out");
    requireSameGpuPlacement(keysIn, valuesIn, "keys_in", "values_in");
    requireSameGpuPlacement(keysIn, valuesOut, "keys_in", "values_out");
    requireStorage(valuesIn, "values_in", numItems);
    requireStorage(valuesOut, "values_out", std::min(numItems, k));
    const DataType valueType = typeOf(valuesIn);
    if (valueType != typeOf(valuesOut))
        throw std::invalid_argument("CUB top-k value input/output dtypes must match.");
    if (!isCubTopKValueDTypeSupported(valueType))
        throw std::invalid_argument("Unsupported CUB top-k index value dtype " + dtypeName(valueType) + ".");
}

namespace {

// Limits of the fixed-size segmented top-k. The int64 tests apply to every call; the remaining
// ones only when there is something to select.
void checkSegmentedTopKLimits(uint64_t numSegments, uint64_t segmentSize, uint64_t k) {
    CubDevicePrimitiveSupport::checkedCubInt64Count(numSegments, "num_segments");
    CubDevicePrimitiveSupport::checkedCubInt64Count(segmentSize, "segment_size");
    CubDevicePrimitiveSupport::checkedCubInt64Count(k, "k");
    // With no segments or k = 0 the result is empty, so the segment size is not restricted
    // further: even a size of 0 passes.
    if (numSegments == 0 || k == 0)
        return;
    if (segmentSize == 0)
        throw std::invalid_argument(
            "CUB segmented top-k segment_size must be nonzero when num_segments and k are nonzero.");
    if (segmentSize > segmentedTopKFixedSizeLimit)
        throw std::invalid_argument("CUB segmented top-k segment_size exceeds CUB's current fixed-size support limit.");
    // Any k this large would also fail the comparison with the segment size below; testing it here
    // gives the more specific message.
    if (k > segmentedTopKFixedSizeLimit)
        throw std::invalid_argument("CUB segmented top-k k exceeds CUB's current fixed-size support limit.");
    // Strictly smaller: for segments of 8 items, k = 7 passes and k = 8 is refused.
    if (k >= segmentSize)
        throw std::invalid_argument(
            "CUB segmented top-k currently requires k to be smaller than the fixed segment size.");
}

}  // namespace

// Order of errors: tensor state and placement, overflowing totals, storage, types, and finally the
// limits on segment size and k. A tensor that is too small is therefore reported ahead of a k that
// is too large.
void CubDevicePrimitiveSupport::validateSegmentedTopKKeys(const Tensor &keysIn, const Tensor &keysOut,
                                                          uint64_t numSegments, uint64_t segmentSize, uint64_t k) {
    // No item counts are given here, because the products that yield them must first pass the
    // overflow checks below.
    requireGpuOperands({{keysIn, "keys_in"}, {keysOut, "keys_out"}});
    const uint64_t totalItems = checkedSegmentedTopKTotalItems(numSegments, segmentSize);
    const uint64_t outputItems = checkedSegmentedTopKOutputItems(numSegments, segmentSize, k);
    requireStorage(keysIn, "keys_in", totalItems);
    requireStorage(keysOut, "keys_out", outputItems);
    const DataType keyType = typeOf(keysIn);
    if (keyType != typeOf(keysOut))
        throw std::invalid_argument("CUB segmented top-k key input/output dtypes must match.");
    if (!isCubTopKKeyDTypeSupported(keyType))
        throw std::invalid_argument("Unsupported CUB segmented top-k key dtype " + dtypeName(keyType) + ".");
    checkSegmentedTopKLimits(numSegments, segmentSize, k);
}

// Extends the key check to the index payload; the values must be on the GPU of keys_in and hold as
// many elements as the keys on each side.
void CubDevicePrimitiveSupport::validateSegmentedTopKPairs(const Tensor &keysIn, const Tensor &keysOut,
                                                           const Tensor &valuesIn, const Tensor &valuesOut,
                                                           uint64_t numSegments, uint64_t segmentSize, uint64_t k) {
    validateSegmentedTopKKeys(keysIn, keysOut, numSegments, segmentSize, k);
    requireDenseContiguousGpuTensor(valuesIn, "values_in");
    requireDenseContiguousGpuTensor(valuesOut, "values_out");
    requireSameGpuPlacement(keysIn, valuesIn, "keys_in", "values_in");
    requireSameGpuPlacement(keysIn, valuesOut, "keys_in", "values_out");
    // The key check accepted these same totals, so recomputing them here for the values cannot
    // fail.
    requireStorage(valuesIn, "values_in", checkedSegmentedTopKTotalItems(numSegments, segmentSize));
    requireStorage(valuesOut, "values_out", checkedSegmentedTopKOutputItems(numSegments, segmentSize, k));
    const DataType valueType = typeOf(valuesIn);
    if (valueType != typeOf(valuesOut))
        throw std::invalid_argument("CUB segmented top-k value input/output dtypes must match.");
    if (!isCubTopKValueDTypeSupported(valueType))
        throw std::invalid_argument("Unsupported CUB segmented top-k index value dtype " + dtypeName(valueType) +
                                    ".");
    checkSegmentedTopKLimits(numSegments, segmentSize, k);
}

// output must hold numItems elements although fewer may be selected: every flag can be set, and
// the real count is only written to num_selected_out by the device.
void CubDevicePrimitiveSupport::validateSelectFlagged(const Tensor &input, const Tensor &flags, const Tensor &output,
                                                      const Tensor &numSelectedOut, uint64_t numItems) {
    requireGpuOperands({{input, "input", numItems}, {flags, "flags", numItems}, {output, "output", numItems}, {numSelectedOut, "num_selected_out", 1}});
    const DataType valueType = typeOf(input);
    if (valueType != typeOf(output))
        throw std::invalid_argument("CUB select input/output dtypes must match.");
    if (!isCubSelectValueDTypeSupported(valueType))
        throw std::invalid_argument("Unsupported CUB select value dtype " + dtypeName(valueType) + ".");
    if (!isCubSelectFlagDTypeSupported(typeOf(flags)))
        throw std::invalid_argument("Unsupported CUB select flag dtype " + dtypeName(typeOf(flags)) + ".");
    if (typeOf(numSelectedOut) != DataType::UINT32)
        throw std::invalid_argument("CUB select num_selected_out must have dtype uint32.");
    // Also keeps the number of selected items well inside the uint32 that receives it.
    requireCubIntItems(numItems);
}

// The output has one position per searched value, so its size follows numValues and not the range.
// `operationName` only goes into messages, letting several searches share this validator.
void CubDevicePrimitiveSupport::validateFindBounds(const Tensor &range, const Tensor &values, const Tensor &output,
                                                   uint64_t numRangeItems, uint64_t numValues,
                                                   const std::string &operationName) {
    requireGpuOperands({{range, "range", numRangeItems}, {values, "values", numValues}, {output, "output", numValues}});
    const DataType keyType = typeOf(range);
    if (keyType != typeOf(values))
        throw std::invalid_argument("CUB device " + operationName + " range/value dtypes must match.");
    if (!isCubFindKeyDTypeSupported(keyType))
        throw std::invalid_argument("Unsupported CUB find key dtype " + dtypeName(keyType) + ".");
    if (typeOf(output) != DataType::UINT32)
        throw std::invalid_argument("CUB device " + operationName + " output must have dtype uint32.");
    // The two counts are limited separately; their sum may exceed the int limit.
    requireCubIntItems(numRangeItems);
    requireCubIntItems(numValues);
}

// Only flags are read, so there is no value type to match; the result is a single uint32 index.
void CubDevicePrimitiveSupport::validateFindIfFlagged(const Tensor &flags, const Tensor &indexOut, uint64_t numItems) {
    requireGpuOperands({{flags, "flags", numItems}, {indexOut, "index_out", 1}});
    if (!isCubFindFlagDTypeSupported(typeOf(flags)))
        throw std::invalid_argument("Unsupported CUB find-if flag dtype " + dtypeName(typeOf(flags)) + ".");
    if (typeOf(indexOut) != DataType::UINT32)
        throw std::invalid_argument("CUB find-if index_out must have dtype uint32.");
    requireCubIntItems(numItems);
}

// unique_out and counts_out are sized for the worst case, in which no neighbours are equal: 5, 5,
// 7 makes two runs but 5, 6, 7 makes three. The actual number of runs goes to num_runs_out.
void CubDevicePrimitiveSupport::validateRle(const Tensor &input, const Tensor &uniqueOut, const Tensor &countsOut,
                                            const Tensor &numRunsOut, uint64_t numItems) {
    requireGpuOperands({{input, "input", numItems}, {uniqueOut, "unique_out", numItems}, {countsOut, "counts_out", numItems}, {numRunsOut, "num_runs_out", 1}});
    const DataType valueType = typeOf(input);
    if (valueType != typeOf(uniqueOut))
        throw std::invalid_argument("CUB RLE input and unique_out dtypes must match.");
    if (!isCubRunLengthEncodeDTypeSupported(valueType))
        throw std::invalid_argument("Unsupported CUB RLE dtype " + dtypeName(valueType) + ".");
    if (typeOf(countsOut) != DataType::UINT32 || typeOf(numRunsOut) != DataType::UINT32)
        throw std::invalid_argument("CUB RLE counts_out and num_runs_out must have dtype uint32.");
}

// One output per input item, of the same type: 3, 1, 2 becomes 0, 3, 4, and the overall total 6 is
// not part of the output.
void CubDevicePrimitiveSupport::validateExclusiveSum(const Tensor &input, const Tensor &output, uint64_t numItems) {
    requireGpuOperands({{input, "input", numItems}, {output, "output", numItems}});
    const DataType valueType = typeOf(input);
    if (valueType != typeOf(output))
        throw std::invalid_argument("CUB exclusive-sum input/output dtypes must match.");
    if (!isCubExclusiveSumDTypeSupported(valueType))
        throw std::invalid_argument("Unsupported CUB exclusive-sum dtype " + dtypeName(valueType) + ".");
}

// The data tensors are checked before the offsets, and "input" is passed as the role so that a
// placement error names the right tensor.
void CubDevicePrimitiveSupport::validateSegmentedExclusiveSum(const Tensor &input, const Tensor &output,
                                                              const Tensor &segmentOffsets, uint64_t numItems,
                                                              uint64_t numSegments) {
    requireGpuOperands({{input, "input", numItems}, {output, "output", numItems}});
    const DataType valueType = typeOf(input);
    if (valueType != typeOf(output))
        throw std::invalid_argument("CUB segmented exclusive-sum input/output dtypes must match.");
    if (!isCubSegmentedExclusiveSumDTypeSupported(valueType))
        throw std::invalid_argument("Unsupported CUB segmented exclusive-sum dtype " + dtypeName(valueType) + ".");
    validateSegmentOffsets(input, segmentOffsets, numItems, numSegments, std::string("input"));
}

// Shared by the segmented sorts and the segmented sum. `data` serves only as the placement
// reference and must already have passed the dense check. The offsets are checked by place, length
// and type; their contents are not read, so their order and range remain the caller's duty.
void CubDevicePrimitiveSupport::validateSegmentOffsets(const Tensor &data, const Tensor &segmentOffsets,
                                                       uint64_t numItems, uint64_t numSegments,
                                                       const std::optional<std::string> &dataRole) {
    const std::string role = dataRole.value_or("keys_in");
    requireDenseContiguousGpuTensor(segmentOffsets, "segment_offsets");
    requireSameGpuPlacement(data, segmentOffsets, role, "segment_offsets");
    // Without this test numSegments + 1 would wrap to 0, and a tensor of any length would satisfy
    // the storage check that follows.
    if (numSegments == std::numeric_limits<uint64_t>::max())
        throw std::invalid_argument("num_segments is too large for a contiguous segment-offset tensor.");
    // n segments need n + 1 boundaries: offsets 0, 4, 4, 9 describe three segments, the second one
    // empty.
    requireStorage(segmentOffsets, "segment_offsets", numSegments + 1);
    if (!isCubSegmentOffsetDTypeSupported(typeOf(segmentOffsets)))
        throw std::invalid_argument("Unsupported CUB segment-offset dtype " + dtypeName(typeOf(segmentOffsets)) +
                                    ".");
    // Counts come last, so a missing or mistyped offsets tensor is reported before an oversized
    // item or segment count.
    checkedCubInt64Count(numItems, "num_items");
    checkedCubInt64Count(numSegments, "num_segments");
}

}  // namespace VexaImplementation
