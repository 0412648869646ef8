/*
 * Runs one compiled element-wise equation on padded ragged values at whatever width the current
 * batch has. Construction binds the equation once per width of the family and keeps the results in
 * a map keyed by width. A run takes the first padded input as reference, checks the other inputs
 * against it, copies its width and active count to the outputs and launches the equation found
 * under that width. The width comes from host-side plans, so the stage that sets the inputs must
 * be enqueued before this one. An all-empty batch launches nothing, yet still updates the outputs
 * and checks the scalar names.
 */
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedPointwise.h"

#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedWidthSelection.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Compares identity, not contents: two tensors holding equal offsets do not match, and an
// uninitialized tensor matches nothing, not even itself.
bool sameOffsetsTensor(const Tensor &a, const Tensor &b) {
    return a.isInitialized() && b.isInitialized() && a.getTensorId() == b.getTensorId();
}

}  // namespace

StampedPaddedRaggedPointwise::StampedPaddedRaggedPointwise(
    std::shared_ptr<CompiledEquation> compiledEquation, std::vector<std::string> names,
    const std::vector<PaddedRaggedPointwiseInputAccess> &inputAccess, std::vector<RuntimeInput> bindings,
    std::vector<std::shared_ptr<PaddedRaggedSequence>> inputs, std::vector<std::shared_ptr<PaddedRaggedSequence>> outputs,
    std::vector<uint64_t> widthFamily, const Stream &runStream)
    : compiled(std::move(compiledEquation)),
      inputNames(std::move(names)),
      inputBindings(std::move(bindings)),
      paddedInputs(std::move(inputs)),
      paddedOutputs(std::move(outputs)),
      stream(runStream) {
    // One slot number indexes all the per-input lists, so their lengths must agree before the
    // loops below use them.
    if (compiled == nullptr || paddedOutputs.empty() || compiled->inputKinds.size() != inputNames.size() ||
        inputNames.size() != inputAccess.size() || inputAccess.size() != inputBindings.size() ||
        inputBindings.size() != paddedInputs.size())
        throw std::invalid_argument("StampedPaddedRaggedPointwise received inconsistent compiled/input metadata.");
    // Without a padded input there is no plan to read the batch size, channels and width from.
    // Testing here also reports the problem as invalid_argument, where referenceInput would throw
    // runtime_error.
    if (std::none_of(paddedInputs.begin(), paddedInputs.end(), [](const auto &input) { return input != nullptr; }))
        throw std::invalid_argument("StampedPaddedRaggedPointwise requires at least one padded value input.");
    if (widthFamily.empty())
        throw std::invalid_argument("StampedPaddedRaggedPointwise requires a non-empty placement-time width family.");
    // unique drops only neighbouring repeats, so the sort has to come first: {32, 16, 32} becomes
    // {16, 32}. The sort also puts the smallest width in front, which lets one comparison find a
    // zero.
    std::sort(widthFamily.begin(), widthFamily.end());
    widthFamily.erase(std::unique(widthFamily.begin(), widthFamily.end()), widthFamily.end());
    if (widthFamily.front() == 0)
        throw std::invalid_argument("StampedPaddedRaggedPointwise width family must contain only positive capacities.");

    const PaddedRaggedSequencePlan &reference = referenceInput().getPlan();
    for (const uint64_t width : widthFamily) {
        const uint64_t elements = raggedCheckedMul(
            raggedCheckedMul(reference.batchSize, reference.channels, "T8B padded pointwise B*C"), width,
            "T8B padded pointwise B*C*W");
        // The widths are positive by now, so a zero product means an empty batch or channel
        // dimension. The upper limit is exceeded, for example, by 1024 * 1024 * 4096 = 4294967296,
        // one more than uint32_t can hold.
        if (elements == 0 || elements > std::numeric_limits<uint32_t>::max())
            throw std::invalid_argument(
                "StampedPaddedRaggedPointwise placement-time physical element count must fit uint32_t.");
        // Each width starts from a fresh copy of the bindings. Slots without a padded input keep
        // theirs; padded slots are overwritten with the view for this width.
        std::vector<RuntimeInput> arguments = inputBindings;
        for (size_t slot = 0; slot < paddedInputs.size(); ++slot)
            if (paddedInputs[slot] != nullptr)
                arguments[slot] = paddedInputs[slot]->paddedTensorForWidth(width);
        std::vector<Tensor> views;
        for (const auto &output : paddedOutputs) {
            if (output == nullptr)
                throw std::invalid_argument("StampedPaddedRaggedPointwise received a null padded output.");
            views.push_back(output->paddedTensorForWidth(width));
        }
        // Duplicates were removed above, so each emplace adds a new entry. All entries share the
        // one compiled equation and differ in their views.
        stampedByWidth.emplace(width,
                               std::make_shared<StampedEquation>(compiled, inputNames, std::move(arguments),
                                                                 std::move(views), stream));
    }
}

const PaddedRaggedSequence &StampedPaddedRaggedPointwise::referenceInput() const {
    // The first padded slot stands for all of them; runOn enforces that the others agree with it.
    // The throw is reached by a default-constructed object, which has no inputs.
    for (const auto &input : paddedInputs)
        if (input != nullptr)
            return *input;
    throw std::runtime_error("StampedPaddedRaggedPointwise requires at least one padded value input.");
}

void StampedPaddedRaggedPointwise::runOn(Stream &runStream, const RuntimeScalars &scalars) const {
    const PaddedRaggedSequence &reference = referenceInput();
    const PaddedRaggedSequencePlan &plan = reference.getPlan();
    const uint64_t width = plan.widthCapacity;
    const uint64_t active = plan.activeValueCount;
    if (width > 0) {
        // Capacity is counted in value positions, without channels: 4 rows at width 16 hold at
        // most 64 active values, so a count of 65 is refused.
        if (raggedCheckedMul(plan.batchSize, width, "T8B padded pointwise B*W active capacity") < active)
            throw std::runtime_error("Padded-ragged pointwise active_value_count exceeds B * selected_width_capacity.");
    } else if (active != 0) {
        throw std::runtime_error("Padded-ragged pointwise width-0 input cannot contain active values.");
    }
    // The reference is compared with itself too, so even a single padded input must have
    // initialized row offsets. Value types are not compared, so the inputs may differ in them.
    for (const auto &input : paddedInputs) {
        if (input == nullptr)
            continue;
        const PaddedRaggedSequencePlan &other = input->getPlan();
        if (other.batchSize != plan.batchSize || other.maxTotalValues != plan.maxTotalValues ||
            other.maxValuesPerRow != plan.maxValuesPerRow || other.channels != plan.channels ||
            other.activeValueCount != active || other.widthCapacity != width ||
            !sameOffsetsTensor(input->getRowOffsets(), reference.getRowOffsets()))
            throw std::runtime_error("T8B padded-ragged pointwise inputs must share one row partition, channel width, "
                                     "active population, and selected W.");
    }
    for (const auto &output : paddedOutputs) {
        if (output == nullptr)
            throw std::runtime_error("T8B padded-ragged pointwise output is missing its physical value.");
        // Only the layout and the row offsets are compared. Width and active count may still be
        // those of an earlier batch, as they are replaced just below.
        const PaddedRaggedSequencePlan &current = output->getPlan();
        if (current.batchSize != plan.batchSize || current.maxTotalValues != plan.maxTotalValues ||
            current.maxValuesPerRow != plan.maxValuesPerRow || current.channels != plan.channels ||
            !sameOffsetsTensor(output->getRowOffsets(), reference.getRowOffsets()))
            throw std::runtime_error("T8B padded-ragged pointwise output does not preserve the input row "
                                     "partition/layout.");
        // Starting from the output's own plan keeps its value type, which may differ from the
        // inputs', so the byte size is worked out again: 4 * 8 * 32 = 1024 elements take 2048
        // bytes in a 2-byte type.
        PaddedRaggedSequencePlan next = current;
        next.activeValueCount = active;
        next.widthCapacity = width;
        next.paddedElementCount =
            raggedCheckedMul(raggedCheckedMul(current.batchSize, current.channels, "padded ragged B*C"), width,
                             "padded ragged B*C*W");
        next.valueBytes = raggedCheckedMul(next.paddedElementCount, wholeByteElementSize(current.valueDataType),
                                           "padded ragged value bytes");
        // Done for width 0 as well, so that later stages see an empty batch and not the width left
        // by the previous one.
        output->reconfigure(next);
    }

    if (width > 0) {
        // The width was chosen outside this stage, so it may be absent from the family given at
        // construction.
        const auto stamped = stampedByWidth.find(width);
        if (stamped == stampedByWidth.end())
            throw std::runtime_error("T8B padded-ragged pointwise selected a runtime W that was not pre-stamped at "
                                     "placement.");
        if (scalars.empty())
            stamped->second->runOn(runStream);
        else
            stamped->second->runOn(runStream, scalars);
        return;
    }
    // Every row is empty: nothing runs, but the scalars are still held to the names the kernel takes.
    const std::unordered_set<std::string> required = runtimeScalarNames();
    // Walks the names in slot order, not the unordered set, so the first missing scalar reported
    // is the same on every run.
    for (const std::string &name : inputNames)
        if (required.contains(name) && !scalars.contains(name))
            throw std::runtime_error("Missing value for runtime scalar in all-empty padded-ragged pointwise execution: " +
                                     name);
    // The reverse check: together the two loops accept exactly the required names, no fewer and no
    // more.
    for (const auto &[name, value] : scalars)
        if (!required.contains(name))
            throw std::runtime_error(
                "Unexpected runtime scalar override for all-empty padded-ragged pointwise execution: " + name);
}

// An empty scalar map does not skip the name checks: in an all-empty batch, an equation that takes
// runtime scalars still throws here for the first missing one.
void StampedPaddedRaggedPointwise::runOn(Stream &runStream) const { runOn(runStream, RuntimeScalars{}); }

void StampedPaddedRaggedPointwise::run() const {
    Stream runStream = stream;
    // runOn is virtual, so a subclass that replaces it also changes what run does.
    runOn(runStream);
}

uint32_t StampedPaddedRaggedPointwise::gpuNum() const {
    // Placement is read only from initialized storage. If the first output has none, the inputs
    // are searched instead of the remaining outputs.
    if (!paddedOutputs.empty() && paddedOutputs.front() != nullptr &&
        paddedOutputs.front()->getValueStorage().isInitialized())
        return static_cast<uint32_t>(paddedOutputs.front()->getValueStorage().getPlacement().getDeviceNum());
    for (const auto &input : paddedInputs)
        if (input != nullptr && input->getValueStorage().isInitialized())
            return static_cast<uint32_t>(input->getValueStorage().getPlacement().getDeviceNum());
    throw std::runtime_error("StampedPaddedRaggedPointwise has no GPU storage.");
}

bool StampedPaddedRaggedPointwise::requiresRuntimeScalars() const {
    // The null test covers objects made by the protected default constructor, which have no
    // compiled equation and so report no scalars.
    return compiled != nullptr && std::any_of(compiled->inputKinds.begin(), compiled->inputKinds.end(), [](auto kind) {
               return kind == NamedInput::Kind::RUNTIME_SCALAR;
           });
}

std::unordered_set<std::string> StampedPaddedRaggedPointwise::runtimeScalarNames() const {
    std::unordered_set<std::string> names;
    if (compiled == nullptr)
        return names;
    // Kinds and names are parallel lists, joined by slot. Slots that share a name yield one entry
    // in the set.
    for (size_t slot = 0; slot < compiled->inputKinds.size() && slot < inputNames.size(); ++slot)
        if (compiled->inputKinds[slot] == NamedInput::Kind::RUNTIME_SCALAR)
            names.insert(inputNames[slot]);
    return names;
}

const StampedEquation &StampedPaddedRaggedPointwise::currentInvocationForCapture() const {
    // Reads the width the inputs hold now, so the result is for the current batch only once the
    // stage that sets their width has been enqueued.
    const uint64_t width = referenceInput().getPlan().widthCapacity;
    if (width == 0)
        throw std::runtime_error(
            "Conditional capture of a padded-ragged pointwise stage requires a non-empty selected width.");
    const auto stamped = stampedByWidth.find(width);
    if (stamped == stampedByWidth.end())
        throw std::runtime_error("Conditional capture selected a padded-ragged pointwise width that was not pre-stamped.");
    // The map owns the equation and is filled only at construction, so the reference stays valid
    // as long as this stage exists, even after the inputs move to another width.
    return *stamped->second;
}

}  // namespace VexaImplementation
