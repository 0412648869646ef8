// Ragged descriptor validation; see RaggedTensorDescriptor.h.
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

// Describes the form of a ragged tensor without its data and checks its two halves against each
// other. The constructor stores the values and partition descriptors, then runs the checks on the
// stored members; trailing dimensions and the text form are derived anew on each call.
RaggedTensorDescriptor::RaggedTensorDescriptor(TensorDescriptor valuesDescriptor, RowPartitionDescriptor rowPartition,
                                               int32_t raggedRank)
    : valuesDescriptor(std::move(valuesDescriptor)), rowPartition(rowPartition), raggedRank(raggedRank) {
    construct();
}

void RaggedTensorDescriptor::construct() const {
    // Deeper nesting is not accepted: a rank other than 1 fails even though the constructor takes
    // it as a parameter.
    VEXA_CHECK(raggedRank == 1);
    // Must come before the next check, which reads dimension 0.
    VEXA_CHECK(valuesDescriptor.getNumDimensions() >= 1);
    VEXA_CHECK(valuesDescriptor.getDimensions()[0] == rowPartition.getMaxTotalValues());
    // The partition checked these when it was made; they are what every ragged consumer relies on.
    VEXA_CHECK(rowPartition.getMaxTotalValues() > 0);
    VEXA_CHECK(RowPartitionDescriptor::isValidOffsetsDataType(rowPartition.getOffsetsDataType()));
}

std::vector<uint64_t> RaggedTensorDescriptor::getTrailingDimensions() const {
    const std::vector<uint64_t> valuesDimensions = valuesDescriptor.getDimensions();
    VEXA_CHECK(!valuesDimensions.empty());
    const std::vector<uint64_t> &dimensions = valuesDimensions;
    // Dimensions [100, 8, 4] give [8, 4], and rank-1 values give an empty list. The check above
    // keeps begin() + 1 within range.
    return std::vector<uint64_t>(dimensions.begin() + 1, dimensions.end());
}

std::string RaggedTensorDescriptor::toString() const {
    std::string dimensions;
    for (const uint64_t dimension : valuesDescriptor.getDimensions())
        dimensions += (dimensions.empty() ? "" : " ") + std::to_string(dimension);
    // rowPartitionBoundText supplies the whole per-row bound entry, including its leading comma.
    return "RaggedTensorDescriptor(ragged_rank=" + std::to_string(raggedRank) +
           ", batch_size=" + std::to_string(rowPartition.getBatchSize()) +
           ", max_total_values=" + std::to_string(rowPartition.getMaxTotalValues()) +
           rowPartitionBoundText(rowPartition.getMaxValuesPerRow()) +
           ", values_data_type=" + TensorDescriptor::getElementTypeName(valuesDescriptor.getDataType()) +
           ", offsets_data_type=" + TensorDescriptor::getElementTypeName(rowPartition.getOffsetsDataType()) +
           ", values_dimensions=[" + dimensions + "])";
}

}  // namespace VexaImplementation
