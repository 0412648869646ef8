// Running a fused equation at once on caller tensors through its cached run plan.
#include "Utilities/Expression/FusedEquation/ConvenienceRunPlan.h"
#include "Utilities/Expression/FusedEquation/BroadcastLaunchPlanning.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/FusedEquation/OutputQueries.h"
#include "Utilities/Expression/FusedEquation/RootInputBinding.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ReusableEventPool.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/EquationRunner.h"
#include "Utilities/Expression/HelperStreamPool.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace VexaImplementation {

// Note [Convenience runs]
// FusedEquation::run serves equations whose every stage is a fused kernel reading only root inputs.
// The plan for the inputs' types, dims and strides is prepared once and cached (128 plans). Stage 0
// runs on the caller's stream, later stages on helper streams that first wait for the caller's
// stream; at the end the caller's stream waits for every helper stream used. Stages never read each
// other's outputs, but a caller output may be the same tensor as an input: the writer then races
// with every other stage reading it on another stream, and even on one stream a later reader would
// see the new contents. Such an output is refused, unless the only stage reading it is the flat,
// non-transposing stage writing it (each element is read before it is written).

namespace {

// Launches a fused equation directly on the caller's tensors. Each overload narrows down to the
// one taking maps of inputs, scalars and outputs: a lone tensor is first turned into a one-entry
// map under the equation's own input or output name. That overload binds the inputs to slots,
// fetches the prepared plan, checks names, devices and aliasing, and then walks the plan's stages,
// resolving each stage's value ids to arguments and its output names to tensors. The plan is
// shared and read-only here, while slot values, events and the list of helper streams belong to
// the single call.
const FusedEquation::ScalarMap &emptyScalarInputs() {
    static const FusedEquation::ScalarMap empty_scalar_inputs;
    return empty_scalar_inputs;
}

// Keeps the first occurrence of each name in stage order, so a name written by several parts of
// one stage is listed once. Outputs without a name are skipped and are therefore not asked of the
// caller.
std::vector<std::string> planOutputNames(const CompiledOutputs &compiled) {
    std::vector<std::string> names;
    for (const CompiledExecutionStage &stage : compiled.stages)
        for (const CompiledStageOutput &output : stage.outputs)
            if (!output.name.empty() && std::find(names.begin(), names.end(), output.name) == names.end())
                names.push_back(output.name);
    return names;
}

// A plain tensor and a tensor bound as a scalar both tie the run to a device. Other kinds of value
// give nullopt, which callers read as "no constraint" and not as a mismatch.
std::optional<int32_t> deviceOfValue(const RuntimeInput &value) {
    if (const Tensor *tensor = std::get_if<Tensor>(&value))
        return tensor->getPlacement().getDeviceNum();
    if (const TensorScalarBinding *binding = std::get_if<TensorScalarBinding>(&value))
        return binding->tensor.getPlacement().getDeviceNum();
    return std::nullopt;
}

}  // namespace

// The checks on names, devices and in-place outputs all come before the first event or kernel is
// queued, so a call they refuse has launched nothing.
void FusedEquation::run(const TensorMap &inputs, const ScalarMap &scalars, const TensorMap &outputs,
                        Stream &stream) const {
    if (backwardConfig.has_value() && backwardConfig->needsLinkedForward)
        throwStandaloneBackwardRequiresForwardExecution();
    const RootValues rootValues = bindRootInputs(inputs, scalars, {}, &outputs);
    const std::shared_ptr<const PreparedConvenienceRunPlan> plan = prepareConvenienceRunPlan(rootValues);
    // A backward equation runs an expression rebuilt from its forward one, with input slots of its own.
    std::unordered_map<uint32_t, RuntimeInput> values;
    // The rebuilt expression numbers its slots differently, so the root values are matched to it
    // by name. Copying rootValues across as the other branch does would put values under the wrong
    // slots.
    if (backwardConfig.has_value())
        for (const auto &[slot, value] : runtimeInputValuesForOutputs(buildShapeSpecializedOutputs(rootValues),
                                                                      runtimeInputValuesByName(rootInputs, rootValues)))
            values.emplace(slot, value);
    else
        values.insert(rootValues.begin(), rootValues.end());
    // Has to precede the in-place check below, which looks values up by id and skips ids it does
    // not find: an input reached only through an alias would otherwise escape it.
    applyAvailableValueAliases(plan->compiled->valueAliases, values);
    if (plan->compiled->stages.empty())
        throw std::runtime_error("Expression has no execution stages.");

    const std::vector<std::string> names = planOutputNames(*plan->compiled);
    // The names must agree in both directions: this loop refuses an output the plan writes but the
    // caller left out, the next one a tensor the plan would not write. With names {a, b}, passing
    // {a} fails here and {a, b, c} fails below.
    for (const std::string &name : names)
        if (!outputs.contains(name))
            throw std::runtime_error("Missing output tensor '" + name + "' for fused equation run.");
    for (const auto &[name, tensor] : outputs)
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            std::string expected;
            for (const std::string &known : names)
                expected += (expected.empty() ? "'" : ", '") + known + "'";
            throw std::runtime_error("Unexpected output tensor '" + name +
                                     "' passed to fused equation run. Expected output names: [" + expected + "].");
        }

    std::optional<int32_t> gpu;
    // The assignment inside the condition is intended: the loop stops at the first value that has
    // a device. A negative device number, or no tensor among the inputs, falls through to the
    // placement of the first output.
    for (const auto &[slot, value] : rootValues)
        if ((gpu = deviceOfValue(value)).has_value())
            break;
    if (!gpu.has_value() || *gpu < 0) {
        if (outputs.empty())
            throw std::runtime_error("FusedEquation::run requires at least one tensor input or output.");
        gpu = outputs.begin()->second.getPlacement().getDeviceNum();
    }
    for (const auto &[slot, value] : rootValues)
        if (const std::optional<int32_t> device = deviceOfValue(value); device.has_value() && *device != *gpu)
            throw std::runtime_error("FusedEquation::run requires all root tensor inputs to be on the same GPU.");
    for (const auto &[name, tensor] : outputs) {
        if (tensor.getPlacement().getDeviceNum() != *gpu)
            throw std::runtime_error("FusedEquation::run requires all outputs to be on the same GPU.");
        // Each output is later reshaped to the plan's dims and handed to the kernel in that form,
        // which relies on its elements lying in one gapless block.
        if (!tensor.isDenseContiguous())
            throw std::runtime_error("FusedEquation::run convenience outputs must be dense contiguous tensors.");
    }

    // In-place outputs (Note [Convenience runs]): refused before anything is launched.
    for (size_t index = 0; index < plan->stages.size(); ++index) {
        // Compares each tensor a stage reads with each output that a stage writes. If stage 0
        // reads and writes t and stage 1 also reads t, the pair (reader 1, writer 0) is refused,
        // although stage 0 alone could have worked in place.
        const CompiledExecutionStage &stage = convenienceRunStageOf(*plan, plan->stages[index]);
        for (const uint32_t valueId : stage.inputValueIds) {
            const auto value = values.find(valueId);
            const Tensor *read = value == values.end() ? nullptr : std::get_if<Tensor>(&value->second);
            if (read == nullptr || read->uninitialized())
                continue;
            for (size_t writerIndex = 0; writerIndex < plan->stages.size(); ++writerIndex) {
                const CompiledExecutionStage &writer = convenienceRunStageOf(*plan, plan->stages[writerIndex]);
                for (const CompiledStageOutput &output : writer.outputs) {
                    const Tensor &written = outputs.at(output.name);
                    if (written.getTensorId() != read->getTensorId())
                        continue;
                    // All conditions are needed for element i to be read and written at the same
                    // address by the same launch: the same stage, no broadcast groups, no
                    // transposition, and equal start pointer and strides. Equal tensor ids alone
                    // do not show that.
                    const bool sameIndexInPlace = writerIndex == index && plan->stages[index].broadcastGroups.empty() &&
                                                  !fusedStageTransposes(stage) &&
                                                  read->getMemPtr<void>() == written.getMemPtr<void>() &&
                                                  read->getStridesElements() == written.getStridesElements();
                    if (!sameIndexInPlace)
                        throw std::runtime_error("FusedEquation::run output '" + output.name +
                                                 "' is also an input that another stage reads; use stamp(...).run(), "
                                                 "which orders in-place writes after every reader.");
                }
            }
        }
    }

    std::vector<Stream> usedHelpers;
    usedHelpers.reserve(plan->stages.size());
    // One event marks the caller's stream and one more marks the end of each distinct helper.
    // Stage 0 uses no helper, so 3 stages need at most 1 + 2 = 3 events, within the 4 asked for.
    ReusableEventLeases leases(plan->stages.size() + 1);
    std::optional<Event> callerStreamReady;
    // Recorded before stage 0 is launched, so helpers wait for the work already queued by the
    // caller but not for stage 0, and the stages can overlap. A single stage stays on the caller's
    // stream and needs no event.
    if (plan->stages.size() > 1) {
        callerStreamReady = leases.acquire(*gpu, false, false);
        stream.putEvent(*callerStreamReady, false, false);
    }
    for (size_t index = 0; index < plan->stages.size(); ++index) {
        const ConvenienceRunStage &prepared = plan->stages[index];
        const CompiledExecutionStage &stage = convenienceRunStageOf(*plan, prepared);
        applyAvailableValueAliases(plan->compiled->valueAliases, values);
        std::vector<RuntimeInput> arguments;
        // Arguments follow the order of inputValueIds and outputs the order of stage.outputs,
        // since the kernel receives both by position.
        for (const uint32_t valueId : stage.inputValueIds) {
            const auto value = values.find(valueId);
            if (value == values.end())
                throw std::runtime_error("Missing input value for fused equation run.");
            arguments.push_back(value->second);
        }
        std::vector<Tensor> stageOutputs;
        for (const CompiledStageOutput &output : stage.outputs) {
            const auto found = outputs.find(output.name);
            if (found == outputs.end())
                throw std::runtime_error("Missing output tensor '" + output.name + "' for fused equation run.");
            stageOutputs.push_back(found->second);
        }
        Stream *target = &stream;
        if (index > 0) {
            target = &HelperStreamPool::getNextHelperStream(static_cast<uint32_t>(*gpu));
            // The pool may hand out the same stream again. Work on one stream runs in order, so
            // its first wait also covers later stages placed there, and listing it once gives it
            // one completion event.
            if (std::find(usedHelpers.begin(), usedHelpers.end(), *target) == usedHelpers.end()) {
                if (!callerStreamReady.has_value())
                    VexaError::throwFailedCheck("callerStreamReady.has_value()", __FILE__, __LINE__, __func__);
                target->waitEvent(*callerStreamReady);
                usedHelpers.push_back(*target);
            }
        }
        // Guards the indexing of outputDims in the two loops below, which pair dims with outputs
        // by position.
        if (stageOutputs.size() != prepared.outputDims.size())
            throw std::runtime_error("Prepared convenience run stage output count mismatch.");
        for (size_t output = 0; output < stageOutputs.size(); ++output)
            if (!outputDimensionsMatchIgnoringSingletons(stageOutputs[output].getDimensions(), prepared.outputDims[output]))
                throw std::runtime_error("Output tensor dimensions are incompatible with the fused equation result.");
        // A prepared stage carries either a flat kernel or a broadcast one, and the flat one is
        // taken when set.
        const std::shared_ptr<CompiledEquation> &kernel =
            prepared.flatKernel != nullptr ? prepared.flatKernel : prepared.broadcastKernel;
        // The runner checks element counts exactly; a result of extents 1 removed is the same count.
        std::vector<Tensor> flatOutputs;
        // The caller's tensor may differ from the plan in extents of 1. For planned dims [4, 8] a
        // tensor of [4, 1, 8] is accepted and viewed as [4, 8], with 32 elements either way.
        for (size_t output = 0; output < stageOutputs.size(); ++output) {
            Tensor view = stageOutputs[output];
            view.reshape(prepared.outputDims[output]);
            flatOutputs.push_back(view);
        }
        EquationRunner::run(kernel, arguments, flatOutputs, *target);
    }
    // Runs after the last launch, so each event covers everything this call put on that helper.
    // Work the caller queues on its stream afterwards then finds the outputs complete.
    for (Stream &helper : usedHelpers) {
        Event done = leases.acquire(helper.getGpuNum(), false, false);
        helper.putEvent(done, false, false);
        stream.waitEvent(done);
    }
}

void FusedEquation::run(const TensorMap &inputs, const TensorMap &outputs, Stream &stream) const {
    run(inputs, emptyScalarInputs(), outputs, stream);
}

// Needs exactly one output name, because a bare tensor does not say which output it stands for.
void FusedEquation::run(const TensorMap &inputs, const ScalarMap &scalars, const Tensor &output, Stream &stream) const {
    const std::vector<std::string> names = getOutputNames();
    if (names.size() != 1)
        throw std::runtime_error(
            "FusedEquation::run was only passed a single output, but this equation has multiple named outputs. Pass a "
            "dict of name -> PhysicalTensor of outputs to run it.");
    run(inputs, scalars, TensorMap{{names.front(), output}}, stream);
}

void FusedEquation::run(const TensorMap &inputs, const Tensor &output, Stream &stream) const {
    run(inputs, emptyScalarInputs(), output, stream);
}

namespace {

// The count also takes the backward configuration into account, so it can differ from the length
// of the root input list. The name returned is that of the first root input.
std::string singleExternalInputName(const FusedEquation &equation) {
    const size_t count = externalRootInputCount(equation.getRootInputs(), equation.getBackwardConfig());
    if (count != 1)
        throw std::runtime_error("FusedEquation::run was only passed a single input, but this equation requires " +
                                 std::to_string(count) +
                                 " inputs. Pass a dict of name -> PhysicalTensor of inputs to run it.");
    return equation.getRootInputs().front().name;
}

}  // namespace

// The backward check comes first so that such an equation reports the need for a forward execution
// and not a wrong input count. Only the first output name is filled in: an equation with outputs a
// and b is refused in the map overload for missing b.
void FusedEquation::run(const Tensor &input, const Tensor &output, Stream &stream) const {
    if (backwardConfig.has_value() && backwardConfig->needsLinkedForward)
        throwStandaloneBackwardRequiresForwardExecution();
    const std::string inputName = singleExternalInputName(*this);
    run(TensorMap{{inputName, input}}, TensorMap{{getOutputNames().front(), output}}, stream);
}

void FusedEquation::run(const Tensor &input, const TensorMap &outputs, Stream &stream) const {
    if (backwardConfig.has_value() && backwardConfig->needsLinkedForward)
        throwStandaloneBackwardRequiresForwardExecution();
    run(TensorMap{{singleExternalInputName(*this), input}}, outputs, stream);
}

}  // namespace VexaImplementation
