// The run-time handle of one row partition: its device offsets, the host state of the current batch
// published on a carrier tensor's backing memory, and the logical-work summaries derived from it.
#pragma once

#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionState.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VexaImplementation {

struct RaggedRuntimeExtent;

// Note [Row partition host state]
// The host copy of a batch's offsets lives on the carrier tensor's backing memory, not on a runtime:
// every handle on that memory (copies and alias views) and every runtime whose carrier is one of
// them sees the same state, so a new batch only needs a new publication, never re-wiring. States
// are immutable records behind shared pointers; a reader takes its own reference first, so a state
// replaced meanwhile stays valid for it. Nothing here locks: publication, propagation, registration
// and reads on one backing memory happen on the thread that stamps the network and submits batches.
// Consumers that need per-row summaries register at stamping time; every later publication computes
// them in the same row pass that validates the offsets, and lookups answer only for the generations
// the summaries were computed from.

/// A value type: copies share the device offsets and the host state. Every operation of an
/// initialized-only runtime fails the check "initialized" on a default-constructed one.
class RowPartitionRuntime {
   public:
    /// The uninitialized runtime.
    RowPartitionRuntime() = default;
    /// A runtime over device offsets, which must be initialized, described by `descriptor`'s offsets
    /// descriptor, dense, unstrided and at element offset 0 (failed checks). Its carrier is a second
    /// handle on `offsets`; its identity the offsets' instance id. Publishes nothing.
    RowPartitionRuntime(Tensor offsets, RowPartitionDescriptor descriptor);

    /// A runtime without device offsets whose identity is that of the state published on `carrier`;
    /// throws std::runtime_error when nothing is published there, and fails a check when the state
    /// does not fit `descriptor`.
    static RowPartitionRuntime fromHostStateCarrier(Tensor carrier, RowPartitionDescriptor descriptor);
    /// As above with the descriptor (batchSize, maxTotalValues, unspecified per-row bound, UINT64).
    static RowPartitionRuntime fromHostStateCarrier(Tensor carrier, uint64_t batchSize, uint64_t maxTotalValues);
    /// As above with the batch size taken from the published offsets.
    static RowPartitionRuntime fromHostStateCarrier(Tensor carrier, uint64_t maxTotalValues);
    /// A runtime over device offsets that takes `rowPartitionId` (non-zero) as its identity and
    /// publishes `hostOffsets` on its carrier.
    static RowPartitionRuntime fromOffsetsAndHostState(Tensor offsets, RowPartitionDescriptor descriptor,
                                                       uint64_t rowPartitionId, std::vector<uint64_t> hostOffsets);

    // Publication. Each validates the offsets against the descriptor in one row pass (failed checks),
    // derives the counts and the registered summaries in it, and installs a new state with the next
    // generation; a refused publication leaves the previous state installed.

    /// Publishes `hostOffsets` as the state of partition `rowPartitionId` on `carrier`.
    static void publishValidatedHostState(const Tensor &carrier, const RowPartitionDescriptor &descriptor,
                                          uint64_t rowPartitionId, std::vector<uint64_t> hostOffsets);
    /// Forwards to publishValidatedHostState.
    static void publishHostState(const Tensor &carrier, const RowPartitionDescriptor &descriptor,
                                 uint64_t rowPartitionId, std::vector<uint64_t> hostOffsets);
    /// Publishes on this runtime's carrier with its descriptor and identity.
    void setHostOffsets(std::vector<uint64_t> hostOffsets) const;
    /// Publishes this runtime's current host offsets, with its descriptor and identity, on `carrier`;
    /// throws std::runtime_error when nothing is published.
    void publishHostStateTo(const Tensor &carrier) const;
    /// Copies the state of `sourceCarrier` (if any) to `destinationCarrier` as a new state of the
    /// destination's next generation. Rows are not re-validated and the destination's registered
    /// summaries stay stale until its next real publication.
    static void propagateHostState(const Tensor &sourceCarrier, const Tensor &destinationCarrier);

    // Host-side reads through the runtime. The copies re-validate against this runtime's descriptor;
    // the require forms throw std::runtime_error when nothing is published.

    bool hasHostOffsets() const;
    std::optional<std::vector<uint64_t>> getHostOffsetsIfAvailable() const;
    std::vector<uint64_t> requireHostOffsets() const;
    /// offsets[row]; std::out_of_range for a row above the batch size, tested first.
    uint64_t requireHostOffset(uint64_t row) const;
    std::optional<uint64_t> getHostActiveValueCountIfAvailable() const;
    uint64_t requireHostActiveValueCount() const;
    std::optional<uint64_t> getHostMaxActiveRowLengthIfAvailable() const;
    uint64_t requireHostMaxActiveRowLength() const;
    /// Failed check unless `hostOffsets` fits this runtime's descriptor.
    void validateHostOffsets(const std::vector<uint64_t> &hostOffsets) const;
    /// Failed check unless `hostOffsets` fits `descriptor`.
    static void validateHostOffsets(const RowPartitionDescriptor &descriptor, const std::vector<uint64_t> &hostOffsets);

    // Host-side reads on a carrier; an uninitialized carrier is the failed check
    // "carrier.isInitialized()".

    static bool hasPublishedHostState(const Tensor &carrier);
    /// Failed check for a row beyond the published offsets.
    static std::optional<uint64_t> getPublishedHostOffsetIfAvailable(const Tensor &carrier, uint64_t row);
    static std::optional<uint64_t> getPublishedHostActiveValueCountIfAvailable(const Tensor &carrier);
    static std::optional<uint64_t> getPublishedHostNonEmptyRowCountIfAvailable(const Tensor &carrier);
    static std::optional<uint64_t> getPublishedHostSumSquaredRowLengthsIfAvailable(const Tensor &carrier);

    // Logical-work registration and lookups (RowPartitionLogicalWork.cpp). Registration never throws;
    // lookups answer only for the states currently published and are empty otherwise.

    /// Asks every publication on `carrier` to count non-empty rows, per prefix.
    static void registerLogicalWorkNonEmptyRowCount(const Tensor &carrier) noexcept;
    /// Asks every publication on either carrier for the sum of products of row lengths (the sum of
    /// squared lengths for two handles on one memory), per prefix.
    static void registerLogicalWorkRowPartitionPair(const Tensor &carrierA, const Tensor &carrierB) noexcept;
    /// Non-empty rows among the first `rows` rows; failed check for an uninitialized carrier.
    static std::optional<uint64_t> getPublishedHostNonEmptyRowCountForPrefixIfAvailable(const Tensor &carrier,
                                                                                        uint64_t rows);
    static std::optional<uint64_t> getPublishedHostRowLengthProductSumIfAvailable(const Tensor &carrierA,
                                                                                  const Tensor &carrierB);
    static std::optional<uint64_t> getPublishedHostRowLengthProductSumForPrefixIfAvailable(const Tensor &carrierA,
                                                                                           const Tensor &carrierB,
                                                                                           uint64_t rows);

    /// The device active count, capacity and `elementsPerValue` of this partition for launches over
    /// its values. Requires a published batch and device offsets (std::runtime_error otherwise).
    RaggedRuntimeExtent getRuntimeExtent(uint64_t elementsPerValue) const;

    // Identity; both runtimes must be initialized.

    /// Same identity.
    bool sharesPartitionWith(const RowPartitionRuntime &rhs) const;
    /// Same identity and equal descriptors.
    bool describesSamePartition(const RowPartitionRuntime &rhs) const;
    /// Both carriers are handles on one backing memory, so both see the same published state.
    bool sharesRuntimeStateWith(const RowPartitionRuntime &rhs) const;

    bool isInitialized() const { return initialized; }
    /// The device offsets; std::runtime_error for a runtime made from a host-state carrier alone.
    const Tensor &getOffsets() const;
    const Tensor &getHostStateCarrier() const;
    uint64_t getRowPartitionId() const;
    const RowPartitionDescriptor &getDescriptor() const;
    uint64_t getBatchSize() const;
    uint64_t getMaxTotalValues() const;
    bool hasMaxValuesPerRow() const;
    uint64_t getMaxValuesPerRow() const;
    DataType getOffsetsDataType() const;
    TensorPlacement getPlacement() const;

   private:
    using HostState = Tensor::RowPartitionHostState;
    using LogicalWorkState = Tensor::BackingMemory::RowPartitionLogicalWorkState;

    void requireInitialized() const;
    /// The current state of this runtime's carrier, or null.
    std::shared_ptr<const HostState> currentHostState() const;
    std::shared_ptr<const HostState> requireCurrentHostState() const;

    static std::shared_ptr<const HostState> publishedHostState(const Tensor &carrier);
    static void installHostState(const Tensor &carrier, std::shared_ptr<HostState> state);
    static std::shared_ptr<Tensor::BackingMemory> backingMemoryOf(const Tensor &carrier) { return carrier.backingMemory; }

    // The publication's share of the logical-work summaries (RowPartitionLogicalWork.cpp).
    struct SummaryPass;
    static LogicalWorkState &logicalWorkStateOf(Tensor::BackingMemory &memory);
    static void dropPairSummariesOfReleasedPartners(LogicalWorkState &record);

    Tensor offsets;
    Tensor hostStateCarrier;
    uint64_t rowPartitionId = 0;
    RowPartitionDescriptor descriptor = RowPartitionDescriptor(0, 1, 0, DataType::UINT64);
    bool initialized = false;
};

}  // namespace VexaImplementation
