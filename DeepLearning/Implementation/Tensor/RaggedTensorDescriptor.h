// The descriptor of a ragged tensor: packed values plus the row partition that splits them.
#pragma once

#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// A plain value, validated once when it is made (failed checks): one ragged level, and a values
/// descriptor whose first dimension is the partition's value capacity. Further dimensions are the
/// shape of each value.
class RaggedTensorDescriptor {
   public:
    RaggedTensorDescriptor(TensorDescriptor valuesDescriptor, RowPartitionDescriptor rowPartition,
                           int32_t raggedRank = 1);

    const TensorDescriptor &getValuesDescriptor() const { return valuesDescriptor; }
    const RowPartitionDescriptor &getRowPartition() const { return rowPartition; }
    int32_t getRaggedRank() const { return raggedRank; }
    /// The values' dimensions after the first.
    std::vector<uint64_t> getTrailingDimensions() const;

    /// "RaggedTensorDescriptor(ragged_rank=1, batch_size=4, max_total_values=100,
    /// max_values_per_row=unspecified, values_data_type=fp16, offsets_data_type=uint32,
    /// values_dimensions=[100 64])"; used in batch mismatch messages.
    std::string toString() const;

    bool operator==(const RaggedTensorDescriptor &other) const = default;

   private:
    void construct() const;

    TensorDescriptor valuesDescriptor;
    RowPartitionDescriptor rowPartition;
    int32_t raggedRank;
};

}  // namespace VexaImplementation
