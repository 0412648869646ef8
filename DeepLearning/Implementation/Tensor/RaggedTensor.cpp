// Building a ragged tensor from its values and offsets; see RaggedTensor.h.
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"

namespace VexaImplementation {

namespace {

RowPartitionRuntime partitionOfOffsets(const Tensor &values, const Tensor &offsets) {
    VEXA_CHECK(values.isInitialized());
    VEXA_CHECK(offsets.isInitialized());
    VEXA_CHECK(values.getPlacement() == offsets.getPlacement());
    const std::vector<uint64_t> valueDimensions = values.getDimensions();
    const std::vector<uint64_t> offsetDimensions = offsets.getDimensions();
    VEXA_CHECK(!valueDimensions.empty());
    VEXA_CHECK(offsetDimensions.size() == 1 && offsetDimensions[0] >= 1);
    VEXA_CHECK(RowPartitionDescriptor::isValidOffsetsDataType(offsets.getDataType()));
    return RowPartitionRuntime(
        offsets, RowPartitionDescriptor(offsetDimensions[0] - 1, valueDimensions[0], 0, offsets.getDataType()));
}

}  // namespace

RaggedTensor::RaggedTensor(Tensor values, Tensor offsets)
    : values(values), rowPartition(partitionOfOffsets(values, offsets)) {}

}  // namespace VexaImplementation
