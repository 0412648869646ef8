// Construction of a padded ragged sequence; see PaddedRaggedSequence.h.
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

PaddedRaggedSequence::PaddedRaggedSequence(PaddedRaggedSequencePlan plan, Tensor rowOffsets, TensorPlacement placement,
                                           uint64_t reservedWidth)
    : plan(plan), rowOffsets(std::move(rowOffsets)), reservedWidth(reservedWidth) {
    if (this->rowOffsets.uninitialized())
        throw std::invalid_argument("PaddedRaggedSequence requires initialized row offsets.");
    const TensorPlacement offsetsPlacement = this->rowOffsets.getPlacement();
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU ||
        offsetsPlacement.getMemDevice() != TensorPlacement::MemDevices::GPU ||
        placement.getDeviceNum() != offsetsPlacement.getDeviceNum())
        throw std::invalid_argument("PaddedRaggedSequence requires offsets and storage on one GPU.");
    // batchSize + 1 wraps for 2^64 - 1 rows; such offsets could not exist anyway.
    if (this->rowOffsets.getDataType() != plan.offsetsDataType || plan.batchSize == UINT64_MAX ||
        this->rowOffsets.getDimensions() != std::vector<uint64_t>{plan.batchSize + 1})
        throw std::invalid_argument("PaddedRaggedSequence row offsets do not match the prepared plan.");
    if (reservedWidth < plan.widthCapacity)
        throw std::invalid_argument("PaddedRaggedSequence reserved width is smaller than the prepared plan.");
    const uint64_t rowsTimesChannels = raggedCheckedMul(plan.batchSize, plan.channels, "padded ragged reserved B*C");
    const uint64_t reservedElements = raggedCheckedMul(rowsTimesChannels, reservedWidth, "padded ragged reserved B*C*W");
    if (reservedElements != 0)
        valueStorage = Tensor(placement, TensorDescriptor(plan.valueDataType, {reservedElements}));
}

}  // namespace VexaImplementation
