// Row-partition validation; see RowPartitionDescriptor.h.
#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

// Checks the limits of a row partition once and then serves them as a plain value. The constructor
// stores its arguments and passes control to a single validation step, which uses the two type
// predicates to reject offsets of the wrong type or too narrow for the capacity. Later calls
// compute from the stored fields without checking again, so the offsets shape can add one to the
// batch size and rely on the sum not wrapping.
bool canonicalRowPartitionOffsetCanRepresent(DataType offsetsDataType, uint64_t maxTotalValues) {
    return !(offsetsDataType == DataType::UINT32 && maxTotalValues > 0xFFFFFFFFull);
}

RowPartitionDescriptor::RowPartitionDescriptor(uint64_t batchSize, uint64_t maxTotalValues, uint64_t maxValuesPerRow,
                                               DataType offsetsDataType)
    : batchSize(batchSize), maxTotalValues(maxTotalValues), maxValuesPerRow(maxValuesPerRow),
      offsetsDataType(offsetsDataType) {
    construct();
}

void RowPartitionDescriptor::construct() const {
    VEXA_CHECK(isValidOffsetsDataType(offsetsDataType));
    VEXA_CHECK(maxTotalValues > 0);
    // A per-row bound of 0 passes, because 0 stands for an unspecified bound and is below any
    // accepted capacity.
    VEXA_CHECK(maxValuesPerRow <= maxTotalValues);
    VEXA_CHECK(canonicalRowPartitionOffsetCanRepresent(offsetsDataType, maxTotalValues));
    // Unsigned addition wraps to 0 at the largest uint64_t, the one batch size for which this
    // comparison fails.
    VEXA_CHECK(batchSize + 1 > batchSize);
}

TensorDescriptor RowPartitionDescriptor::getOffsetsDescriptor() const {
    return TensorDescriptor(offsetsDataType, {batchSize + 1});
}

std::string rowPartitionBoundText(uint64_t maxValuesPerRow) {
    return ", max_values_per_row=" + (maxValuesPerRow == 0 ? std::string("unspecified") : std::to_string(maxValuesPerRow));
}

std::string RowPartitionDescriptor::toString() const {
    return "RowPartitionDescriptor(batch_size=" + std::to_string(batchSize) +
           ", max_total_values=" + std::to_string(maxTotalValues) + rowPartitionBoundText(maxValuesPerRow) +
           ", offsets_data_type=" + TensorDescriptor::getElementTypeName(offsetsDataType) + ")";
}

bool RowPartitionDescriptor::isValidOffsetsDataType(DataType dataType) {
    return dataType == DataType::UINT32 || dataType == DataType::UINT64;
}

}  // namespace VexaImplementation
