// A ragged tensor: packed values plus the row partition that gives each batch row its values.
#pragma once

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace VexaImplementation {

/// Owns its handles by value; destroying it drops the row partition's handles (in reverse order of
/// declaration) and then the values handle. Memory is freed only with the last handle on it.
class RaggedTensor {
   public:
    RaggedTensor(Tensor values, RowPartitionRuntime rowPartition)
        : values(std::move(values)), rowPartition(std::move(rowPartition)) {}

    const Tensor &getValues() const { return values; }
    const RowPartitionRuntime &getRowPartition() const { return rowPartition; }

   private:
    Tensor values;
    RowPartitionRuntime rowPartition;
};

}  // namespace VexaImplementation
