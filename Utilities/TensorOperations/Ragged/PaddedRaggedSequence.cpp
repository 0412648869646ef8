// Construction of a padded ragged sequence; see PaddedRaggedSequence.h.
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace VexaImplementation {

// Keeps one flat value buffer, sized for the widest allowed width, and a plan saying how much of
// it the current batch uses. The constructor checks the offsets, placement and width before it
// allocates, and reconfigure later swaps in another batch's plan without reallocating. Both copy
// directions pass through checkCopy and then launch on the flat buffer, while paddedTensorForWidth
// lays a four-dimensional view over its front. The copies and paddedTensor read the same stored
// plan, so a batch's reconfigure has to come before its packFrom or unpackTo.
bool PaddedRaggedSequencePlan::sameStaticContract(const PaddedRaggedSequencePlan &other) const {
    return valueDataType == other.valueDataType && offsetsDataType == other.offsetsDataType &&
           batchSize == other.batchSize && maxTotalValues == other.maxTotalValues &&
           maxValuesPerRow == other.maxValuesPerRow && channels == other.channels;
}

uint64_t PaddedRaggedSequencePlan::logicalValueElements() const {
    return raggedCheckedMul(activeValueCount, channels, "padded ragged logical value elements");
}

uint64_t PaddedRaggedSequencePlan::denseCapacityValues() const {
    return raggedCheckedMul(batchSize, widthCapacity, "padded ragged dense capacity values");
}

uint64_t PaddedRaggedSequencePlan::paddingValueCapacity() const {
    const uint64_t capacity = denseCapacityValues();
    // The subtraction below is unsigned: 2 rows of width 8 hold 16 positions, and with 20 active
    // values it would wrap to 2^64 - 4 instead of going negative. With 4 rows the capacity is 32
    // and 12 positions are padding.
    if (capacity < activeValueCount)
        throw std::logic_error("PaddedRaggedSequencePlan capacity is smaller than its active population.");
    return capacity - activeValueCount;
}

namespace {

/// Whether a pack or unpack plan was made for the extents of `plan`.
bool launchPlanFits(const PaddedRaggedPackLaunchPlan &launch, const PaddedRaggedSequencePlan &plan) {
    // maxLength is matched against the batch's width, not the reserved width, so a launch plan
    // prepared before a reconfigure to another width is refused. The active value count is not
    // compared, so one launch plan serves batches that differ only in it.
    return launch.valueDataType == plan.valueDataType && launch.offsetsDataType == plan.offsetsDataType &&
           launch.rows == plan.batchSize && launch.maxTotalValues == plan.maxTotalValues &&
           launch.channels == plan.channels && launch.maxLength == plan.widthCapacity;
}

}  // namespace

PaddedRaggedSequence::PaddedRaggedSequence(PaddedRaggedSequencePlan plan, Tensor rowOffsets, TensorPlacement placement,
                                           uint64_t reservedWidth)
    : plan(plan), rowOffsets(std::move(rowOffsets)), reservedWidth(reservedWidth) {
    // The parameter of the same name has already been moved from, so these checks must go through
    // this-> to see the stored tensor.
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
    // A zero batch size, channel count or reserved width leaves valueStorage uninitialized. For 2
    // rows, 3 channels and reserved width 8 it gets 48 elements, of which a batch of width 5 uses
    // the first 30.
    if (reservedElements != 0)
        valueStorage = Tensor(placement, TensorDescriptor(plan.valueDataType, {reservedElements}));
}

void PaddedRaggedSequence::reconfigure(const PaddedRaggedSequencePlan &next) {
    if (!plan.sameStaticContract(next))
        throw std::invalid_argument("PaddedRaggedSequence::reconfigure cannot change the static representation contract.");
    if (next.widthCapacity > reservedWidth)
        throw std::invalid_argument("PaddedRaggedSequence::reconfigure width exceeds reserved storage.");
    // Elements already stored keep the layout of the old width. With 3 channels, going from width
    // 8 to 5 moves the start of row 1 from element 24 to 15, so the batch must be packed again
    // before it is read.
    plan = next;
}

Tensor PaddedRaggedSequence::paddedTensorForWidth(uint64_t width) const {
    if (width == 0)
        throw std::runtime_error("PaddedRaggedSequence has no dense tensor for an all-empty width-0 batch.");
    if (width > reservedWidth)
        throw std::invalid_argument("PaddedRaggedSequence requested view width exceeds reserved storage.");
    // The width is nonzero and within the reserve here, so a sequence built with zero rows or zero
    // channels is caught at this point.
    if (valueStorage.uninitialized())
        throw std::runtime_error("PaddedRaggedSequence value storage is not initialized.");
    // With 3 channels and width 5 the row stride is 15, and the last position of channel 2 in row
    // 1 is 15 + 10 + 4 = 29. The third dimension has extent 1, so its stride never moves the
    // address.
    const uint64_t rowStride = raggedCheckedMul(plan.channels, width, "padded ragged dense stride");
    return valueStorage.aliasView({plan.batchSize, plan.channels, 1, width}, {rowStride, width, width, 1}, 0);
}

void PaddedRaggedSequence::checkCopy(const Tensor &packed, const PaddedRaggedPackLaunchPlan &launchPlan,
                                     const Stream &stream, const char *operation) const {
    const std::string prefix = std::string("PaddedRaggedSequence::") + operation;
    if (!packed.isInitialized() || packed.getPlacement() != rowOffsets.getPlacement() ||
        packed.getDataType() != plan.valueDataType ||
        packed.getDimensions() != std::vector<uint64_t>{plan.maxTotalValues, plan.channels})
        throw std::invalid_argument(prefix + " packed values do not match the prepared plan.");
    // The constructor requires GPU offsets and the check above ties the packed tensor to their
    // placement, so comparing device numbers is enough.
    if (stream.getGpuNum() != packed.getPlacement().getDeviceNum())
        throw std::invalid_argument(prefix + " stream GPU does not match tensor placement.");
    if (!launchPlanFits(launchPlan, plan))
        throw std::invalid_argument(prefix + " launch plan does not match the selected padded plan.");
}

void PaddedRaggedSequence::packFrom(const Tensor &packed, const PaddedRaggedPackLaunchPlan &launchPlan,
                                    Stream &stream) {
    checkCopy(packed, launchPlan, stream, "packFrom");
    // Width 0 must stop here because validatePackedToPaddedTensors refuses a zero maxLength. The
    // checks have run by then, so a mismatched tensor is reported even for an all-empty batch.
    // Packing leaves positions past a valid row's length as they were; clearing them takes
    // launchZeroPaddedRaggedSequenceTail.
    if (plan.widthCapacity != 0)
        launchPackedToPaddedRaggedSequence(packed, rowOffsets, valueStorage, launchPlan, stream);
}

void PaddedRaggedSequence::packFrom(const Tensor &packed, Stream &stream) {
    // The launch plan is prepared before the other overload runs checkCopy, so an exception from
    // preparing it comes ahead of the tensor checks.
    packFrom(packed,
             preparePaddedRaggedPackLaunchPlan(plan.batchSize, plan.maxTotalValues, plan.channels, plan.widthCapacity,
                                               plan.valueDataType, plan.offsetsDataType),
             stream);
}

void PaddedRaggedSequence::unpackTo(Tensor &packed, const PaddedRaggedPackLaunchPlan &launchPlan,
                                    Stream &stream) const {
    // The destination must already have its full [maxTotalValues, channels] shape; it is neither
    // allocated nor resized here.
    checkCopy(packed, launchPlan, stream, "unpackTo");
    if (plan.widthCapacity != 0)
        launchPaddedToPackedRaggedSequence(valueStorage, rowOffsets, packed, launchPlan, stream);
}

void PaddedRaggedSequence::unpackTo(Tensor &packed, Stream &stream) const {
    unpackTo(packed,
             preparePaddedRaggedUnpackLaunchPlan(plan.batchSize, plan.maxTotalValues, plan.channels, plan.widthCapacity,
                                                 plan.valueDataType, plan.offsetsDataType),
             stream);
}

}  // namespace VexaImplementation
