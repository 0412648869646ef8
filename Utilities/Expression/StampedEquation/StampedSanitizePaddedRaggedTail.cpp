// The padded-tail zeroing stage; see StampedSanitizePaddedRaggedTail.h.
#include "Utilities/Expression/StampedEquation/StampedSanitizePaddedRaggedTail.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

// Binds a padded ragged value to a family of widths fixed at construction and, on each run, zeroes
// the row tails at the width the value has selected at that moment. The constructor checks the
// tensors and the family, then prepares one launch plan per width, so a run only looks its plan up
// and launches it. The value is held through a shared pointer and its width is read anew on each
// run, so a change of width between runs takes effect without building another stage.
bool onGpu(const Tensor &tensor) { return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU; }

int32_t deviceOfSanitizedTail(const Tensor &tensor) { return tensor.getPlacement().getDeviceNum(); }

}  // namespace

StampedSanitizePaddedRaggedTail::StampedSanitizePaddedRaggedTail(std::shared_ptr<PaddedRaggedSequence> padded,
                                                                 std::vector<uint64_t> widthFamily,
                                                                 const Stream &stream)
    : padded(std::move(padded)), widthFamily(std::move(widthFamily)), stream(stream) {
    if (this->padded == nullptr)
        throw std::invalid_argument("StampedSanitizePaddedRaggedTail requires a padded value.");
    const PaddedRaggedSequencePlan &plan = this->padded->getPlan();
    if (plan.batchSize == 0 || plan.channels == 0 || plan.maxValuesPerRow == 0)
        throw std::invalid_argument("StampedSanitizePaddedRaggedTail received invalid static padded geometry.");
    const Tensor &storage = this->padded->getValueStorage();
    const Tensor &offsets = this->padded->getRowOffsets();
    // The order counts: || stops at the first true operand, so placements and devices are compared
    // only once both tensors are known to be initialized.
    if (storage.uninitialized() || offsets.uninitialized() || !onGpu(storage) || !onGpu(offsets) ||
        deviceOfSanitizedTail(storage) != deviceOfSanitizedTail(offsets) || !this->stream.isInitialized() ||
        this->stream.getGpuNum() != deviceOfSanitizedTail(storage))
        throw std::invalid_argument(
            "StampedSanitizePaddedRaggedTail requires initialized padded storage, offsets, and stream on one GPU.");
    // The offsets have one entry more than there are rows: a batch of 3 rows needs 4 offsets.
    if (storage.getDataType() != plan.valueDataType || offsets.getDataType() != plan.offsetsDataType ||
        offsets.getDimensions() != std::vector<uint64_t>{plan.batchSize + 1} || !storage.isDenseContiguous() ||
        !offsets.isDenseContiguous())
        throw std::invalid_argument("StampedSanitizePaddedRaggedTail padded storage does not match its static plan.");
    // Refers to the member; the parameter of the same name was already moved from in the
    // initializer list.
    std::vector<uint64_t> &family = this->widthFamily;
    // std::unique drops only neighbouring repeats, so the sort must come first; front and back are
    // then the smallest and largest width. {8, 4, 8} becomes {4, 8}, which passes for
    // maxValuesPerRow 8 and throws for 9.
    std::sort(family.begin(), family.end());
    family.erase(std::unique(family.begin(), family.end()), family.end());
    if (family.empty() || family.front() == 0 || family.back() < plan.maxValuesPerRow)
        throw std::invalid_argument(
            "StampedSanitizePaddedRaggedTail requires a complete positive placement-time width family.");
    // A current width of 0 is accepted, since runOn then returns without launching.
    if (plan.widthCapacity != 0 && !std::binary_search(family.begin(), family.end(), plan.widthCapacity))
        throw std::invalid_argument(
            "StampedSanitizePaddedRaggedTail current selected width is outside its placement-time family.");
    tailZeroLaunchPlans.reserve(family.size());
    for (const uint64_t width : family) {
        (void)this->padded->paddedTensorForWidth(width);  // proves the storage holds this width
        tailZeroLaunchPlans.emplace(width, preparePaddedRaggedTailZeroLaunchPlan(plan.batchSize, plan.channels, width,
                                                                                 plan.valueDataType,
                                                                                 plan.offsetsDataType));
    }
}

void StampedSanitizePaddedRaggedTail::runOn(Stream &runStream) const {
    Tensor storage = padded->getValueStorage();
    if (runStream.getGpuNum() != deviceOfSanitizedTail(storage))
        throw std::runtime_error("Padded ragged tail sanitation stream GPU does not match tensor placement.");
    const uint64_t width = padded->getPlan().widthCapacity;
    if (width == 0)
        return;
    // The match is exact: a width between two members has no plan and throws instead of being
    // rounded up.
    const auto plan = tailZeroLaunchPlans.find(width);
    if (plan == tailZeroLaunchPlans.end())
        throw std::runtime_error("StampedSanitizePaddedRaggedTail runtime selected W outside its placement-time family.");
    launchZeroPaddedRaggedSequenceTail(storage, padded->getRowOffsets(), plan->second, runStream);
}

void StampedSanitizePaddedRaggedTail::run() const {
    Stream own = stream;
    runOn(own);
}

uint32_t StampedSanitizePaddedRaggedTail::gpuNum() const {
    return static_cast<uint32_t>(deviceOfSanitizedTail(padded->getValueStorage()));
}

}  // namespace VexaImplementation
