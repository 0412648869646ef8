// Argument validators and count guards shared by the device-primitive operations (reductions,
// scans, sorts, top-k, selections, searches, run-length encodings). Every validator only reads its
// arguments: it returns normally or throws, and touches neither GPU memory nor a stream.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <cstdint>
#include <optional>
#include <string>

namespace VexaImplementation {

class Tensor;

/// Unless noted, every function throws std::invalid_argument with a full sentence on a rule it
/// refuses; an uninitialized tensor reaching a type or size query is a failed internal check.
/// Multi-tensor validators check, in this order: density and placement of each tensor, equal
/// placements against the first tensor, element counts, element types, then count limits.
class CubDevicePrimitiveSupport {
   public:
    CubDevicePrimitiveSupport() = delete;

    /// The element type's name ("fp16", "uint32", ...).
    static std::string dtypeName(DataType dataType);

    // Count guards.

    /// The count, when it fits CUB's int item count (at most 2^31 - 1).
    static uint64_t checkedCubNumItems(uint64_t count);
    /// The count, when it fits int64; otherwise the message begins with `role`.
    static uint64_t checkedCubInt64Count(uint64_t count, const std::string &role);
    /// numSegments * segmentSize (0 for a segment size of 0), refusing a 64-bit overflow and totals
    /// beyond the fixed-size top-k limit of 2^31 - 1 items.
    static uint64_t checkedSegmentedTopKTotalItems(uint64_t numSegments, uint64_t segmentSize);
    /// numSegments * min(segmentSize, k), refusing a 64-bit overflow and an int64 overflow.
    static uint64_t checkedSegmentedTopKOutputItems(uint64_t numSegments, uint64_t segmentSize, uint64_t k);
    /// endBit, or every bit of the element type (8 * its size) when endBit is 0.
    static int fullEndBitFor(DataType keyType, int endBit);

    // Checks on tensors.

    /// Refuses, naming `name`: a tensor without memory (" must be initialized."), one not on a GPU
    /// (" must be a GPU tensor."), or a strided view, even one whose strides happen to be dense
    /// (" must be dense contiguous.").
    static void requireDenseContiguousGpuTensor(const Tensor &tensor, const std::string &name);
    /// Refuses two tensors whose placements differ (memory device or device number).
    static void requireSameGpuPlacement(const Tensor &first, const Tensor &second, const std::string &firstName,
                                        const std::string &secondName);
    /// Refuses a tensor with fewer than numItems elements.
    static void requireStorageForNumItems(const Tensor &tensor, const std::string &name, uint64_t numItems);
    /// Refuses temporary storage that is not a dense uint8 GPU tensor on `operationPlacement` with at
    /// least `bytes` elements.
    static void requireTempStorage(const Tensor &tempStorage, TensorPlacement operationPlacement, uint64_t bytes);
    /// The device address of the temporary storage, as CUB takes it.
    static void *mutableCubTempStoragePtr(const Tensor &tempStorage);
    /// Refuses a radix-sort bit range outside [0, 8 * element size) or an empty one.
    static void validateBitRange(DataType keyType, int beginBit, int endBit);

    // Primitive validators.

    static void validateSortKeys(const Tensor &keysIn, const Tensor &keysOut, uint64_t numItems, int beginBit,
                                 int endBit);
    static void validateSortPairs(const Tensor &keysIn, const Tensor &keysOut, const Tensor &valuesIn,
                                  const Tensor &valuesOut, uint64_t numItems, int beginBit, int endBit);
    static void validateSegmentedSortKeys(const Tensor &keysIn, const Tensor &keysOut, const Tensor &segmentOffsets,
                                          uint64_t numItems, uint64_t numSegments, int beginBit, int endBit);
    static void validateSegmentedSortPairs(const Tensor &keysIn, const Tensor &keysOut, const Tensor &valuesIn,
                                           const Tensor &valuesOut, const Tensor &segmentOffsets, uint64_t numItems,
                                           uint64_t numSegments, int beginBit, int endBit);
    /// keys_out needs only min(k, numItems) elements.
    static void validateTopKKeys(const Tensor &keysIn, const Tensor &keysOut, uint64_t numItems, uint64_t k);
    static void validateTopKPairs(const Tensor &keysIn, const Tensor &keysOut, const Tensor &valuesIn,
                                  const Tensor &valuesOut, uint64_t numItems, uint64_t k);
    /// Fixed-size segments of at most 8192 items, k below the segment size; numSegments or k of 0
    /// passes whatever the segment size.
    static void validateSegmentedTopKKeys(const Tensor &keysIn, const Tensor &keysOut, uint64_t numSegments,
                                          uint64_t segmentSize, uint64_t k);
    static void validateSegmentedTopKPairs(const Tensor &keysIn, const Tensor &keysOut, const Tensor &valuesIn,
                                           const Tensor &valuesOut, uint64_t numSegments, uint64_t segmentSize,
                                           uint64_t k);
    static void validateSelectFlagged(const Tensor &input, const Tensor &flags, const Tensor &output,
                                      const Tensor &numSelectedOut, uint64_t numItems);
    /// `operationName` names the search in the messages ("lower_bound", ...).
    static void validateFindBounds(const Tensor &range, const Tensor &values, const Tensor &output,
                                   uint64_t numRangeItems, uint64_t numValues, const std::string &operationName);
    static void validateFindIfFlagged(const Tensor &flags, const Tensor &indexOut, uint64_t numItems);
    static void validateRle(const Tensor &input, const Tensor &uniqueOut, const Tensor &countsOut,
                            const Tensor &numRunsOut, uint64_t numItems);
    static void validateExclusiveSum(const Tensor &input, const Tensor &output, uint64_t numItems);
    static void validateSegmentedExclusiveSum(const Tensor &input, const Tensor &output, const Tensor &segmentOffsets,
                                              uint64_t numItems, uint64_t numSegments);
    /// The offsets tensor only (numSegments + 1 uint32 or uint64 entries on the data's GPU); the data
    /// tensor itself is not examined. `dataRole` defaults to "keys_in".
    static void validateSegmentOffsets(const Tensor &data, const Tensor &segmentOffsets, uint64_t numItems,
                                       uint64_t numSegments, const std::optional<std::string> &dataRole = std::nullopt);
};

}  // namespace VexaImplementation
