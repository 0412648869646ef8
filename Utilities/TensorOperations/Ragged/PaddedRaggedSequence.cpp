// Construction of a padded ragged sequence; see PaddedRaggedSequence.h.
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace VexaImplementation {

bool PaddedRaggedSequencePlan::sameStaticContract(const PaddedRaggedSequencePlan &other) const {
    return valueDataType == other.valueDataType && offsetsDataType == other.offsetsDataType &&
           batchSize == other.batchSize && maxTotalValues == other.maxTotalValues &&
           maxValuesPerRow == other.maxValuesPerRow && channels == other.channels;
}

namespace {

/// Whether a pack or unpack plan was made for the extents of `plan`.
bool launchPlanFits(const PaddedRaggedPackLaunchPlan &launch, const PaddedRaggedSequencePlan &plan) {
    return launch.valueDataType == plan.valueDataType && launch.offsetsDataType == plan.offsetsDataType &&
           launch.rows == plan.batchSize && launch.maxTotalValues == plan.maxTotalValues &&
           launch.channels == plan.channels && launch.maxLength == plan.widthCapacity;
}

}  // namespace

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

void PaddedRaggedSequence::reconfigure(const PaddedRaggedSequencePlan &next) {
    if (!plan.sameStaticContract(next))
        throw std::invalid_argument("PaddedRaggedSequence cannot change its static plan.");
    if (next.widthCapacity > reservedWidth)
        throw std::invalid_argument("PaddedRaggedSequence width exceeds its reserved width.");
    plan = next;
}

Tensor PaddedRaggedSequence::paddedTensorForWidth(uint64_t width) const {
    if (width == 0 || width > reservedWidth || valueStorage.uninitialized())
        throw std::invalid_argument("PaddedRaggedSequence cannot view width " + std::to_string(width) +
                                    ": it must be between 1 and the reserved width " + std::to_string(reservedWidth) +
                                    ".");
    const uint64_t laneStride = width;
    const uint64_t rowStride = plan.channels * width;  // below the reserved element count, so no overflow
    return valueStorage.aliasView({plan.batchSize, plan.channels, 1, width}, {rowStride, laneStride, width, 1}, 0);
}

void PaddedRaggedSequence::packFrom(const Tensor &packed, const PaddedRaggedPackLaunchPlan &launchPlan,
                                    Stream &stream) {
    if (!launchPlanFits(launchPlan, plan))
        throw std::invalid_argument("PaddedRaggedSequence launch plan does not match its current plan.");
    launchPackedToPaddedRaggedSequence(packed, rowOffsets, valueStorage, launchPlan, stream);
}

void PaddedRaggedSequence::unpackTo(Tensor &packed, const PaddedRaggedPackLaunchPlan &launchPlan,
                                    Stream &stream) const {
    if (!launchPlanFits(launchPlan, plan))
        throw std::invalid_argument("PaddedRaggedSequence launch plan does not match its current plan.");
    launchPaddedToPackedRaggedSequence(valueStorage, rowOffsets, packed, launchPlan, stream);
}

}  // namespace VexaImplementation
