// The descriptor of a ragged tensor: packed values plus the row partition that splits them.
#pragma once

#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cstdint>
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

    bool operator==(const RaggedTensorDescriptor &other) const = default;

   private:
    void construct() const;

    TensorDescriptor valuesDescriptor;
    RowPartitionDescriptor rowPartition;
    int32_t raggedRank;
};

}  // namespace VexaImplementation
