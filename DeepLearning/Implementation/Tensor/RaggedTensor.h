// A ragged tensor: packed values plus the row partition that gives each batch row its values.
#pragma once

#include "DeepLearning/Implementation/Tensor/RaggedRuntimeExtent.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <optional>

namespace VexaImplementation {

/// A value type: copies share the values memory, the device offsets and the host state. Destroying
/// it drops its handles; memory is freed only with the last handle on it. Construction failures are
/// failed checks (the tensors handed over do not form a ragged tensor); every accessor of an
/// uninitialized ragged tensor fails the check "initialized".
class RaggedTensor {
   public:
    /// The uninitialized ragged tensor.
    RaggedTensor() = default;
    /// Values on the row partition's placement whose dimension 0 is its value capacity.
    RaggedTensor(Tensor values, RowPartitionRuntime rowPartition);
    /// Values and the device offsets that split them: batch size = offsets elements - 1, capacity =
    /// values dimension 0, no per-row bound, the offsets' type (UINT32 or UINT64).
    RaggedTensor(Tensor values, Tensor offsets);
    /// The same with a per-row bound, which must be in 1 .. capacity.
    RaggedTensor(Tensor values, Tensor offsets, uint64_t maxValuesPerRow);

    bool isInitialized() const { return initialized; }
    const Tensor &getValues() const;
    const RowPartitionRuntime &getRowPartitionRuntime() const;
    const RaggedTensorDescriptor &getDescriptor() const;

    /// The active value count published for this batch, if any.
    std::optional<uint64_t> getHostActiveValueCountIfAvailable() const;
    /// The row partition's extent with `elementsPerValue` elements per value.
    RaggedRuntimeExtent getRuntimeExtent(uint64_t elementsPerValue) const;
    /// The same with the product of the trailing dimensions; std::overflow_error when it does not fit.
    RaggedRuntimeExtent getRuntimeExtent() const;

   private:
    void construct();
    void requireInitialized() const;

    Tensor values;
    RowPartitionRuntime rowPartition;
    std::optional<RaggedTensorDescriptor> descriptor;
    bool initialized = false;
};

}  // namespace VexaImplementation
