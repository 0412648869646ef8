// Ragged descriptor validation; see RaggedTensorDescriptor.h.
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

RaggedTensorDescriptor::RaggedTensorDescriptor(TensorDescriptor valuesDescriptor, RowPartitionDescriptor rowPartition,
                                               int32_t raggedRank)
    : valuesDescriptor(std::move(valuesDescriptor)), rowPartition(rowPartition), raggedRank(raggedRank) {
    construct();
}

void RaggedTensorDescriptor::construct() const {
    VEXA_CHECK(raggedRank == 1);
    VEXA_CHECK(valuesDescriptor.getNumDimensions() >= 1);
    VEXA_CHECK(valuesDescriptor.getDimensions()[0] == rowPartition.getMaxTotalValues());
    // The partition checked these when it was made; they are what every ragged consumer relies on.
    VEXA_CHECK(rowPartition.getMaxTotalValues() > 0);
    VEXA_CHECK(RowPartitionDescriptor::isValidOffsetsDataType(rowPartition.getOffsetsDataType()));
}

std::vector<uint64_t> RaggedTensorDescriptor::getTrailingDimensions() const {
    const std::vector<uint64_t> dimensions = valuesDescriptor.getDimensions();
    return std::vector<uint64_t>(dimensions.begin() + 1, dimensions.end());
}

}  // namespace VexaImplementation
