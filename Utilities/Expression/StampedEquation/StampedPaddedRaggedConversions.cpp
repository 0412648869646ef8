// The pack and unpack stages of padded ragged values; see StampedPaddedRaggedConversions.h.
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedConversions.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedWidthSelection.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

// Only the fields fixed by the layout are compared. Width capacity, active count and the derived
// sizes are left out because they change with each batch, so a sequence still matches after it has
// been reconfigured.
bool sequenceMatches(const PaddedRaggedSequencePlan &plan, const CompiledPaddedRaggedSequenceLayout &layout) {
    return static_cast<uint32_t>(plan.valueDataType) == layout.valueDType &&
           static_cast<uint32_t>(plan.offsetsDataType) == layout.offsetsDType && plan.batchSize == layout.batchSize &&
           plan.maxTotalValues == layout.maxTotalValues && plan.maxValuesPerRow == layout.maxValuesPerRow &&
           plan.channels == layout.channelsPerValue;
}

/// The messages of one direction; the pack and unpack stages check the same things.
struct ConversionTexts {
    const char *missingSequence;
    // Not a whole message like the others: it becomes the `what` of validatePaddedLayoutMatches,
    // giving for instance "T8A padded ragged pack destination does not match its compiled
    // representation."
    const char *sequenceRole;
    const char *packedMismatch;
    const char *incompleteFamily;
    const char *invalidMember;
    const char *duplicateMember;
};

// Positional initialization: the strings must stay in the order in which ConversionTexts declares
// its fields, since all of them have the same type and a swap would still compile.
constexpr ConversionTexts kPackTexts{
    "StampedPaddedRaggedPack requires a padded destination.",
    "pack destination",
    "StampedPaddedRaggedPack packed source must be a dense tensor matching its compiled representation.",
    "StampedPaddedRaggedPack requires a complete placement-time width family.",
    "StampedPaddedRaggedPack width family contains an invalid capacity.",
    "StampedPaddedRaggedPack width family contains duplicate capacities.",
};

constexpr ConversionTexts kUnpackTexts{
    "StampedPaddedRaggedUnpack requires a padded source.",
    "unpack source",
    "StampedPaddedRaggedUnpack packed destination must be a dense tensor matching its compiled representation.",
    "StampedPaddedRaggedUnpack requires a complete placement-time width family.",
    "StampedPaddedRaggedUnpack width family contains an invalid capacity.",
    "StampedPaddedRaggedUnpack width family contains duplicate capacities.",
};

/// Validates a conversion's operands and prepares its launch plan per family member.
std::unordered_map<uint64_t, PaddedRaggedPackLaunchPlan> prepareConversion(
    const CompiledPaddedRaggedSequenceLayout &layout, const std::vector<uint64_t> &widthFamily, const Tensor &packed,
    const std::shared_ptr<PaddedRaggedSequence> &padded, const ConversionTexts &texts,
    PaddedRaggedPackLaunchPlan (*prepare)(uint64_t, uint64_t, uint64_t, uint64_t, DataType, DataType)) {
    // Must come first, because the layout check and the placement comparison below both
    // dereference the pointer.
    if (padded == nullptr)
        throw std::runtime_error(texts.missingSequence);
    validatePaddedLayoutMatches(*padded, layout, texts.sequenceRole);
    const DataType valueType = static_cast<DataType>(layout.valueDType);
    // The shape must match exactly, not merely be large enough: with maxTotalValues 100 and 8
    // channels only [100, 8] passes. The packed tensor must also share the placement of the padded
    // storage.
    if (packed.getDataType() != valueType ||
        packed.getDimensions() != std::vector<uint64_t>{layout.maxTotalValues, layout.channelsPerValue} ||
        packed.getPlacement() != padded->getValueStorage().getPlacement() || !packed.isDenseContiguous())
        throw std::runtime_error(texts.packedMismatch);
    // The last member has to cover the longest row the layout allows. Together with the upper
    // bound in the loop this forces it to equal maxValuesPerRow: for a maximum of 48, {16, 32, 48}
    // passes, {16, 32} fails here and {16, 64} fails in the loop.
    if (widthFamily.empty() || widthFamily.back() < layout.maxValuesPerRow)
        throw std::runtime_error(texts.incompleteFamily);
    std::unordered_map<uint64_t, PaddedRaggedPackLaunchPlan> plans;
    plans.reserve(widthFamily.size());
    for (const uint64_t width : widthFamily) {
        // Width 0 is never a member; it is the value a sequence holds for an all-empty batch, and
        // both runOn methods return before looking up a plan for it.
        if (width == 0 || width > layout.maxValuesPerRow)
            throw std::runtime_error(texts.invalidMember);
        // `prepare` is the pack or the unpack plan builder, which share one signature. Its
        // arguments come from the layout and the width alone, so the plans can be built before any
        // batch is known.
        const PaddedRaggedPackLaunchPlan plan =
            prepare(layout.batchSize, layout.maxTotalValues, layout.channelsPerValue, width, valueType,
                    static_cast<DataType>(layout.offsetsDType));
        // emplace reports false when the key is already present, which turns a repeated width into
        // an error instead of a silently dropped plan.
        if (!plans.emplace(width, plan).second)
            throw std::runtime_error(texts.duplicateMember);
    }
    return plans;
}

uint32_t deviceOf(const Tensor &tensor) { return static_cast<uint32_t>(tensor.getPlacement().getDeviceNum()); }

}  // namespace

void validatePaddedLayoutMatches(const PaddedRaggedSequence &sequence, const CompiledPaddedRaggedSequenceLayout &layout,
                                 const std::string &what) {
    if (!sequenceMatches(sequence.getPlan(), layout))
        throw std::runtime_error("T8A padded ragged " + what + " does not match its compiled representation.");
}

PaddedRaggedSequencePlan makeStructuralPaddedPlan(const CompiledPaddedRaggedSequenceLayout &layout, uint64_t width) {
    PaddedRaggedSequencePlan plan;
    plan.valueDataType = static_cast<DataType>(layout.valueDType);
    plan.offsetsDataType = static_cast<DataType>(layout.offsetsDType);
    plan.batchSize = layout.batchSize;
    plan.maxTotalValues = layout.maxTotalValues;
    plan.maxValuesPerRow = layout.maxValuesPerRow;
    plan.channels = layout.channelsPerValue;
    // No row partition is consulted here, so there is no population to record.
    plan.activeValueCount = 0;
    plan.widthCapacity = width;
    // For a batch of 4, 8 channels and width 16 this gives 4 * 8 * 16 = 512 elements, and 2048
    // value bytes for a 4-byte type. Multiplying in two steps lets an overflow name the product
    // that failed.
    plan.paddedElementCount = raggedCheckedMul(raggedCheckedMul(layout.batchSize, layout.channelsPerValue,
                                                                "padded ragged B*C"),
                                               width, "padded ragged B*C*W");
    plan.valueBytes = raggedCheckedMul(plan.paddedElementCount, wholeByteElementSize(plan.valueDataType),
                                       "padded ragged value bytes");
    return plan;
}

void preparePaddedForCurrentPartition(PaddedRaggedSequence &sequence, const CompiledPaddedRaggedSequenceLayout &layout,
                                      const std::vector<uint64_t> &widthFamily) {
    if (widthFamily.empty())
        throw std::runtime_error("Padded ragged value has an empty placement-time width-capacity family.");
    const RowPartitionDescriptor descriptor(layout.batchSize, layout.maxTotalValues, layout.maxValuesPerRow,
                                            static_cast<DataType>(layout.offsetsDType));
    // Built anew on each call from the sequence's row offsets, so the width follows the current
    // batch and not an earlier one.
    const RowPartitionRuntime partition(sequence.getRowOffsets(), descriptor);
    // With the family {16, 32, 48} and a longest row of 20 values the choice is 32; a batch whose
    // rows are all empty gets 0.
    const uint64_t width = chooseRaggedConv1dWidthCapacity(partition.requireHostMaxActiveRowLength(), widthFamily);
    // The caller's sequence is changed in place. Stages holding the same shared sequence see the
    // new width from here on, so this has to happen before they are enqueued.
    sequence.reconfigure(preparePaddedRaggedSequencePlan(partition, layout.channelsPerValue,
                                                         static_cast<DataType>(layout.valueDType), width));
}

StampedPaddedRaggedPack::StampedPaddedRaggedPack(CompiledPaddedRaggedSequenceLayout layout,
                                                 std::vector<uint64_t> widthFamily, const Tensor &packedSource,
                                                 std::shared_ptr<PaddedRaggedSequence> padded, const Stream &stream)
    : layout(layout),
      widthFamily(std::move(widthFamily)),
      packedSource(packedSource),
      padded(std::move(padded)),
      stream(stream) {
    // The `this->` matters: the parameters widthFamily and padded have the same names as the
    // members and were moved from above, so the bare names would pass emptied values.
    packLaunchPlans = prepareConversion(this->layout, this->widthFamily, this->packedSource, this->padded, kPackTexts,
                                        preparePaddedRaggedPackLaunchPlan);
}

void StampedPaddedRaggedPack::runOn(Stream &runStream) const {
    // Checked before the sequence is touched, so a stream of the wrong GPU leaves the previous
    // width and population in place.
    if (runStream.getGpuNum() != static_cast<int>(deviceOf(packedSource)))
        throw std::runtime_error("Padded ragged pack stream GPU does not match tensor placement.");
    preparePaddedForCurrentPartition(*padded, layout, widthFamily);
    // Read only after the call above, which is what sets the width for this batch.
    const uint64_t width = padded->getPlan().widthCapacity;
    if (width == 0)
        return;
    // The width was picked from the same family the plans were built for, so `at` finds an entry.
    padded->packFrom(packedSource, packLaunchPlans.at(width), runStream);
}

void StampedPaddedRaggedPack::run() const {
    // runOn takes a non-const stream, while the member is const inside this method, so a local
    // copy is passed.
    Stream own = stream;
    runOn(own);
}

uint32_t StampedPaddedRaggedPack::gpuNum() const { return deviceOf(packedSource); }

StampedPaddedRaggedUnpack::StampedPaddedRaggedUnpack(CompiledPaddedRaggedSequenceLayout layout,
                                                     std::vector<uint64_t> widthFamily,
                                                     std::shared_ptr<PaddedRaggedSequence> padded,
                                                     Tensor packedDestination, const Stream &stream)
    : layout(layout),
      widthFamily(std::move(widthFamily)),
      padded(std::move(padded)),
      packedDestination(std::move(packedDestination)),
      stream(stream) {
    // Same checks as for packing, with the unpack messages and plan builder; the members are again
    // named through `this->` because the parameters were moved from.
    unpackLaunchPlans = prepareConversion(this->layout, this->widthFamily, this->packedDestination, this->padded,
                                          kUnpackTexts, preparePaddedRaggedUnpackLaunchPlan);
}

void StampedPaddedRaggedUnpack::runOn(Stream &runStream) const {
    if (runStream.getGpuNum() != static_cast<int>(deviceOf(packedDestination)))
        throw std::runtime_error("Padded ragged unpack stream GPU does not match tensor placement.");
    // Unpacking does not choose a width. It uses what the sequence holds now, so the stage that
    // sets the width for this batch must be enqueued first, or the width of an earlier batch would
    // be used.
    const uint64_t width = padded->getPlan().widthCapacity;
    if (width == 0)
        return;
    // The width was set by another stage, possibly from another family, so a missing plan is
    // reported with its own message.
    const auto plan = unpackLaunchPlans.find(width);
    if (plan == unpackLaunchPlans.end())
        throw std::runtime_error(
            "StampedPaddedRaggedUnpack selected a width whose CUDA launch plan was not prebuilt.");
    // packedDestination is const inside this const method, so the call is given a non-const
    // Tensor.
    Tensor destination = packedDestination;
    padded->unpackTo(destination, plan->second, runStream);
}

void StampedPaddedRaggedUnpack::run() const {
    Stream own = stream;
    runOn(own);
}

uint32_t StampedPaddedRaggedUnpack::gpuNum() const { return deviceOf(packedDestination); }

}  // namespace VexaImplementation
