// The runtime side of one row partition: its offsets tensor and the metadata it keeps on the
// offsets' backing memory.
#pragma once

#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionState.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// A row partition bound to its offsets tensor. Its identity is the offsets tensor's instance id.
/// Metadata that must follow the memory rather than one handle lives on the backing memory of the
/// host-state carrier (a second handle on the offsets), which owns it and destroys it after the
/// memory. Members are released in reverse order of declaration.
class RowPartitionRuntime {
   public:
    /// Fails a check unless `offsets` is initialized, is described by `descriptor`'s offsets
    /// descriptor, and is a dense, unstrided tensor at element offset 0.
    RowPartitionRuntime(Tensor offsets, RowPartitionDescriptor descriptor);

    const Tensor &getOffsets() const { return offsets; }
    const Tensor &getHostStateCarrier() const { return hostStateCarrier; }
    const RowPartitionDescriptor &getDescriptor() const { return descriptor; }
    uint64_t getRowPartitionId() const { return rowPartitionId; }
    uint64_t getBatchSize() const { return descriptor.getBatchSize(); }
    uint64_t getMaxTotalValues() const { return descriptor.getMaxTotalValues(); }
    DataType getOffsetsDataType() const { return descriptor.getOffsetsDataType(); }
    TensorPlacement getPlacement() const { return hostStateCarrier.getPlacement(); }

    /// Binds `hostOffsets` to this partition for the current batch: a new record on the offsets'
    /// memory, seen by every partition made from the same offsets tensor (they share its identity).
    void bindHostOffsets(std::vector<uint64_t> hostOffsets) const;
    /// A copy of the host offsets bound for this batch, after internal checks: batch size + 1
    /// entries, the first 0, never decreasing, no row beyond the per-row limit (when it is not 0) and
    /// the last within the capacity. Throws std::runtime_error when none is bound.
    std::vector<uint64_t> requireHostOffsets() const;

    /// Asks the partition on `carrier`'s memory to publish its non-empty row count with each batch,
    /// creating the memory's logical-work record on first registration. Not synchronized: register
    /// from the thread that builds the plan.
    static void registerLogicalWorkNonEmptyRowCount(const Tensor &carrier);
    /// The logical-work record of `carrier`'s memory, or null before the first registration.
    static const Tensor::BackingMemory::RowPartitionLogicalWorkState *findLogicalWorkState(const Tensor &carrier);

    /// The packed values of the current batch (the last host offset bound on `carrier`'s memory);
    /// absent when none is bound. Fails a check for an uninitialized carrier or a record bound under
    /// partition id 0.
    static std::optional<uint64_t> getPublishedHostActiveValueCountIfAvailable(const Tensor &carrier);
    /// The bound host offset of `row` (the values held by the rows before it); absent when none is
    /// bound or the row lies past the last offset. The same checks.
    static std::optional<uint64_t> getPublishedHostOffsetIfAvailable(const Tensor &carrier, uint64_t row);

   private:
    static Tensor::BackingMemory::RowPartitionLogicalWorkState &logicalWorkState(const Tensor &carrier);
    static const Tensor::RowPartitionHostState *publishedHostState(const Tensor &carrier);

    Tensor offsets;
    Tensor hostStateCarrier;
    RowPartitionDescriptor descriptor;
    uint64_t rowPartitionId = 0;
};

}  // namespace VexaImplementation
