// Binding a row partition to its offsets and keeping metadata on their memory; see RowPartitionRuntime.h.
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <memory>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {

RowPartitionRuntime::RowPartitionRuntime(Tensor offsets, RowPartitionDescriptor descriptor)
    : descriptor(descriptor) {
    VEXA_CHECK(offsets.isInitialized());
    VEXA_CHECK(offsets.getDescriptor() == descriptor.getOffsetsDescriptor());
    VEXA_CHECK(offsets.isDenseContiguous());
    VEXA_CHECK(offsets.getStorageElementOffset() == 0);
    VEXA_CHECK(!offsets.hasCustomStrides());
    this->offsets = offsets;
    hostStateCarrier = std::move(offsets);
    rowPartitionId = hostStateCarrier.getTensorId();
    VEXA_CHECK(rowPartitionId != 0);
}

void RowPartitionRuntime::bindHostOffsets(std::vector<uint64_t> hostOffsets) const {
    auto state = std::make_shared<Tensor::RowPartitionHostState>();
    state->rowPartitionId = rowPartitionId;
    state->offsets = std::move(hostOffsets);
    // A new record rather than an edit: readers holding the previous one keep a consistent copy.
    hostStateCarrier.backingMemory->sharedAttachment = std::move(state);
}

std::vector<uint64_t> RowPartitionRuntime::requireHostOffsets() const {
    VEXA_CHECK(hostStateCarrier.isInitialized());
    const std::shared_ptr<Tensor::RowPartitionHostState> state = hostStateCarrier.backingMemory->sharedAttachment;
    if (state == nullptr || state->rowPartitionId != rowPartitionId)
        throw std::runtime_error("RowPartitionRuntime has no authoritative host row partition bound for this batch.");
    const std::vector<uint64_t> &hostOffsets = state->offsets;
    VEXA_CHECK(hostOffsets.size() == getBatchSize() + 1);
    VEXA_CHECK(hostOffsets.front() == 0);
    const uint64_t maxValuesPerRow = descriptor.getMaxValuesPerRow();
    for (size_t row = 0; row + 1 < hostOffsets.size(); ++row) {
        VEXA_CHECK(hostOffsets[row] <= hostOffsets[row + 1]);
        VEXA_CHECK(maxValuesPerRow == 0 || hostOffsets[row + 1] - hostOffsets[row] <= maxValuesPerRow);
    }
    VEXA_CHECK(hostOffsets.back() <= getMaxTotalValues());
    return hostOffsets;
}

Tensor::BackingMemory::RowPartitionLogicalWorkState &RowPartitionRuntime::logicalWorkState(const Tensor &carrier) {
    VEXA_CHECK(carrier.isInitialized());
    Tensor::BackingMemory &memory = *carrier.backingMemory;
    if (memory.logicalWorkRecord == nullptr)
        memory.logicalWorkRecord = std::make_unique<Tensor::BackingMemory::RowPartitionLogicalWorkState>();
    return *memory.logicalWorkRecord;
}

void RowPartitionRuntime::registerLogicalWorkNonEmptyRowCount(const Tensor &carrier) {
    logicalWorkState(carrier).nonEmptyRowCountRegistered = true;
}

const Tensor::BackingMemory::RowPartitionLogicalWorkState *RowPartitionRuntime::findLogicalWorkState(
    const Tensor &carrier) {
    VEXA_CHECK(carrier.isInitialized());
    return carrier.backingMemory->logicalWorkRecord.get();
}

const Tensor::RowPartitionHostState *RowPartitionRuntime::publishedHostState(const Tensor &carrier) {
    VEXA_CHECK(carrier.isInitialized());
    const Tensor::RowPartitionHostState *state = carrier.backingMemory->sharedAttachment.get();
    if (state != nullptr)
        VEXA_CHECK(state->rowPartitionId != 0);
    return state;
}

std::optional<uint64_t> RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(const Tensor &carrier) {
    const Tensor::RowPartitionHostState *state = publishedHostState(carrier);
    if (state == nullptr || state->offsets.empty())
        return std::nullopt;
    return state->offsets.back();
}

std::optional<uint64_t> RowPartitionRuntime::getPublishedHostOffsetIfAvailable(const Tensor &carrier, uint64_t row) {
    const Tensor::RowPartitionHostState *state = publishedHostState(carrier);
    if (state == nullptr || row >= state->offsets.size())
        return std::nullopt;
    return state->offsets[row];
}

}  // namespace VexaImplementation
