// A ragged tensor: packed values plus the row partition that gives each batch row its values.
#pragma once

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <optional>

namespace VexaImplementation {

/// Owns its handles by value; destroying it drops the row partition's handles (in reverse order of
/// declaration) and then the values handle. Memory is freed only with the last handle on it.
class RaggedTensor {
   public:
    /// The uninitialized ragged tensor; its accessors fail the check "initialized".
    RaggedTensor() = default;
    RaggedTensor(Tensor values, RowPartitionRuntime rowPartition)
        : values(std::move(values)), rowPartition(std::move(rowPartition)) {}
    /// Values and the offsets that split them: batch size = offsets elements - 1, capacity = values
    /// dimension 0, no per-row limit, the offsets' type. Fails internal checks for uninitialized
    /// tensors, different placements, dimensionless values, offsets that are not rank 1 with at
    /// least one element, and offsets neither UINT32 nor UINT64.
    RaggedTensor(Tensor values, Tensor offsets);

    bool isInitialized() const { return rowPartition.has_value(); }
    const Tensor &getValues() const {
        requireInitialized();
        return values;
    }
    const RowPartitionRuntime &getRowPartition() const {
        requireInitialized();
        return *rowPartition;
    }

   private:
    void requireInitialized() const {
        const bool initialized = isInitialized();
        VEXA_CHECK(initialized);
    }

    Tensor values;
    std::optional<RowPartitionRuntime> rowPartition;
};

}  // namespace VexaImplementation
