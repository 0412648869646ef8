// Building and reading a ragged tensor; see RaggedTensor.h.
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Joins packed values with a row partition into one checked object. The constructors take a ready
// partition or derive one from an offsets tensor, then share one construct step that matches
// placement and capacity, builds the descriptor and finally sets the initialized flag. The
// accessors defined here check that flag first, and runtime extents are delegated to the
// partition.
RowPartitionRuntime partitionOfOffsets(const Tensor &values, const Tensor &offsets, uint64_t maxValuesPerRow) {
    VEXA_CHECK(values.isInitialized());
    VEXA_CHECK(offsets.isInitialized());
    VEXA_CHECK(values.getPlacement() == offsets.getPlacement());
    const std::vector<uint64_t> valueDimensions = values.getDimensions();
    const std::vector<uint64_t> offsetDimensions = offsets.getDimensions();
    VEXA_CHECK(!valueDimensions.empty());
    VEXA_CHECK(offsetDimensions.size() == 1);
    VEXA_CHECK(offsetDimensions[0] >= 1);
    VEXA_CHECK(RowPartitionDescriptor::isValidOffsetsDataType(offsets.getDataType()));
    // Offsets have one entry more than there are rows: four entries mean batch size 3, one entry
    // an empty batch. The size check above keeps this from wrapping.
    const uint64_t batchSize = offsetDimensions[0] - 1;
    const uint64_t maxTotalValues = valueDimensions[0];
    // 0 means no per-row bound and skips the comparison with the capacity.
    VEXA_CHECK(maxValuesPerRow == 0 || maxValuesPerRow <= maxTotalValues);
    return RowPartitionRuntime(
        offsets, RowPartitionDescriptor(batchSize, maxTotalValues, maxValuesPerRow, offsets.getDataType()));
}

// Refuses an explicit bound of 0, which partitionOfOffsets would otherwise take as "no bound".
uint64_t boundOf(uint64_t maxValuesPerRow) {
    VEXA_CHECK(maxValuesPerRow > 0);
    return maxValuesPerRow;
}

}  // namespace

RaggedTensor::RaggedTensor(Tensor values, RowPartitionRuntime rowPartition)
    : values(std::move(values)), rowPartition(std::move(rowPartition)) {
    construct();
}

// The parameter is copied, not moved, because the next initializer still reads it to build the
// partition.
RaggedTensor::RaggedTensor(Tensor values, Tensor offsets)
    : values(values), rowPartition(partitionOfOffsets(values, offsets, 0)) {
    construct();
}

RaggedTensor::RaggedTensor(Tensor values, Tensor offsets, uint64_t maxValuesPerRow)
    : values(values), rowPartition(partitionOfOffsets(values, offsets, boundOf(maxValuesPerRow))) {
    construct();
}

void RaggedTensor::construct() {
    VEXA_CHECK(values.isInitialized());
    VEXA_CHECK(rowPartition.isInitialized());
    VEXA_CHECK(values.getPlacement() == rowPartition.getPlacement());
    const std::vector<uint64_t> valueDimensions = values.getDimensions();
    VEXA_CHECK(!valueDimensions.empty());
    VEXA_CHECK(valueDimensions[0] == rowPartition.getMaxTotalValues());
    descriptor.emplace(values.getDescriptor(), rowPartition.getDescriptor(), 1);
    // Set last, once the descriptor exists; getDescriptor dereferences the optional on the
    // strength of this flag.
    initialized = true;
}

void RaggedTensor::requireInitialized() const { VEXA_CHECK(initialized); }

const Tensor &RaggedTensor::getValues() const {
    requireInitialized();
    return values;
}

const RowPartitionRuntime &RaggedTensor::getRowPartitionRuntime() const {
    requireInitialized();
    return rowPartition;
}

const RaggedTensorDescriptor &RaggedTensor::getDescriptor() const {
    requireInitialized();
    return *descriptor;
}

std::optional<uint64_t> RaggedTensor::getHostActiveValueCountIfAvailable() const {
    requireInitialized();
    return rowPartition.getHostActiveValueCountIfAvailable();
}

RaggedRuntimeExtent RaggedTensor::getRuntimeExtent(uint64_t elementsPerValue) const {
    requireInitialized();
    return rowPartition.getRuntimeExtent(elementsPerValue);
}

RaggedRuntimeExtent RaggedTensor::getRuntimeExtent() const {
    requireInitialized();
    // Starting at 1 gives rank-1 values one element each; values of shape [100, 8, 4] give 8 * 4 =
    // 32. A trailing dimension of 0 makes the product 0, which the partition refuses.
    uint64_t elementsPerValue = 1;
    for (const uint64_t dimension : descriptor->getTrailingDimensions())
        if (__builtin_mul_overflow(elementsPerValue, dimension, &elementsPerValue))
            throw std::overflow_error("RaggedTensor trailing dimensions overflow uint64_t elementsPerValue.");
    return rowPartition.getRuntimeExtent(elementsPerValue);
}

}  // namespace VexaImplementation
