// Binding a row partition to its offsets and keeping metadata on their memory; see RowPartitionRuntime.h.
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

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

}  // namespace VexaImplementation
