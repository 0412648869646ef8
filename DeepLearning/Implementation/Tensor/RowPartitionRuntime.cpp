// Binding a row partition to its offsets and keeping metadata on their memory; see RowPartitionRuntime.h.
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <memory>
#include <stdexcept>
#include <string>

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

void RowPartitionRuntime::publishHostState(const Tensor &offsets, const RowPartitionDescriptor &descriptor,
                                           uint64_t partitionId, std::vector<uint64_t> hostOffsets) {
    VEXA_CHECK(offsets.isInitialized());
    if (hostOffsets.size() != descriptor.getBatchSize() + 1)
        throw std::runtime_error("Row partition host offsets must hold batch size + 1 = " +
                                 std::to_string(descriptor.getBatchSize() + 1) + " entries, but " +
                                 std::to_string(hostOffsets.size()) + " were published.");
    if (hostOffsets.front() != 0)
        throw std::runtime_error("Row partition host offsets must start at 0.");
    for (size_t row = 1; row < hostOffsets.size(); ++row)
        if (hostOffsets[row] < hostOffsets[row - 1])
            throw std::runtime_error("Row partition host offsets must not decrease (row " + std::to_string(row) + ").");
    if (hostOffsets.back() > descriptor.getMaxTotalValues())
        throw std::runtime_error("Row partition host offsets end at " + std::to_string(hostOffsets.back()) +
                                 " values, beyond the partition's capacity of " +
                                 std::to_string(descriptor.getMaxTotalValues()) + ".");
    auto state = std::make_shared<Tensor::RowPartitionHostState>();
    state->rowPartitionId = partitionId;
    state->offsets = std::move(hostOffsets);
    offsets.backingMemory->sharedAttachment = std::move(state);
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
