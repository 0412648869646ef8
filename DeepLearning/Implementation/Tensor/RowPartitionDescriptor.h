// The shape limits of a row partition: the row offsets that split packed values into batch rows.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// Whether offsets of `offsetsDataType` can index `maxTotalValues` values: false only for UINT32
/// offsets above 4294967295 values.
bool canonicalRowPartitionOffsetCanRepresent(DataType offsetsDataType, uint64_t maxTotalValues);

/// ", max_values_per_row=<bound>", or "=unspecified" for 0: the bound as the descriptor texts write it.
std::string rowPartitionBoundText(uint64_t maxValuesPerRow);

/// A plain value, validated once when it is made (failed checks): UINT32 or UINT64 offsets, a
/// capacity of at least one value that the offset type can index, at most that many values per row,
/// and a batch size whose offsets count (batchSize + 1) does not wrap. A batch size of 0 is valid.
class RowPartitionDescriptor {
   public:
    RowPartitionDescriptor(uint64_t batchSize, uint64_t maxTotalValues, uint64_t maxValuesPerRow,
                           DataType offsetsDataType);

    uint64_t getBatchSize() const { return batchSize; }
    uint64_t getMaxTotalValues() const { return maxTotalValues; }
    uint64_t getMaxValuesPerRow() const { return maxValuesPerRow; }
    DataType getOffsetsDataType() const { return offsetsDataType; }

    /// The offsets vector: batchSize + 1 entries of the offsets type.
    TensorDescriptor getOffsetsDescriptor() const;

    /// "RowPartitionDescriptor(batch_size=4, max_total_values=100, max_values_per_row=25,
    /// offsets_data_type=uint64)", with "unspecified" for a bound of 0; used in batch mismatch messages.
    std::string toString() const;

    /// True for UINT32 and UINT64.
    static bool isValidOffsetsDataType(DataType dataType);

    bool operator==(const RowPartitionDescriptor &other) const = default;

   private:
    void construct() const;

    uint64_t batchSize;
    uint64_t maxTotalValues;
    uint64_t maxValuesPerRow;
    DataType offsetsDataType;
};

}  // namespace VexaImplementation
