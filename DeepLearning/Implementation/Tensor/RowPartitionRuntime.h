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

    /// Asks the partition on `carrier`'s memory to publish its non-empty row count with each batch,
    /// creating the memory's logical-work record on first registration. Not synchronized: register
    /// from the thread that builds the plan.
    static void registerLogicalWorkNonEmptyRowCount(const Tensor &carrier);
    /// The logical-work record of `carrier`'s memory, or null before the first registration.
    static const Tensor::BackingMemory::RowPartitionLogicalWorkState *findLogicalWorkState(const Tensor &carrier);

    /// Publishes the current batch's host offsets on `offsets`' memory under `partitionId`, so that
    /// later stages size their work without reading the GPU. Installs a new record; records already
    /// read stay valid. Throws std::runtime_error unless there are batch size + 1 offsets, starting at
    /// 0, non-decreasing and at most the descriptor's maximum total values. Not synchronized: publish
    /// and read from the thread that runs the plans.
    static void publishHostState(const Tensor &offsets, const RowPartitionDescriptor &descriptor, uint64_t partitionId,
                                 std::vector<uint64_t> hostOffsets);
    /// The packed values of the current batch (the last published offset); absent before a
    /// publication. Fails a check for an uninitialized carrier or a state published under id 0.
    static std::optional<uint64_t> getPublishedHostActiveValueCountIfAvailable(const Tensor &carrier);
    /// The published offset of `row` (the values held by the rows before it); absent before a
    /// publication and for a row past the last offset. The same checks.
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
