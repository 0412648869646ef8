// Fused custom-loss gradients: a custom loss reading one of this layer's outputs hands over its
// gradient expression, and the layer computes d(loss)/d(predictions) inside its own backward plan.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "DeepLearning/Implementation/Layers/ExpressionGraphRewriting.h"
#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

// Note [Fused custom-loss gradients]
// A custom loss whose predictions come straight from this layer registers its (weighted, masked)
// gradient expression when it is connected. Compilation copies the registration of every output
// whose gradient the application's backward consumes into the application's record; the backward
// derivation then seeds that output with a placeholder, clones the loss's gradient graph in its
// place (reading the retained forward value of the output as the predictions, and the loss's labels
// and mask under names of their own), and the loss stamps no gradient plan. The labels and the mask
// must outlive the backward that reads them, so once the step's backward work is enqueued the loss
// is handed an event to make its own streams wait on. A registration the application cannot consume
// is dropped, and the loss told, before the loss compiles.

namespace {

// Moves the gradient of a custom loss into the backward plan of the layer that made its
// predictions. Registrations are kept by flat output index; at compilation
// takeFusedLossGradientsForApplication copies the usable ones into the application's state by
// output name and drops the others. buildBackwardOutputsWithFusedLossGradients then merges the
// loss graphs and the layer's own backward graph into one expression and reports the forward
// values it needs. After the backward work is enqueued, notifyFusedLossGradientConsumers gives
// each loss involved an event to wait for.
constexpr const char *kFusedSeedPrefix = "__custom_loss_fused_seed_";
constexpr const char *kFusedLabelsPrefix = "__custom_loss_fused_labels_";
constexpr const char *kFusedMaskPrefix = "__custom_loss_fused_batch_validity_mask_";

/// The one output flat index whose feature output is `predictions`, none when zero or several match.
std::optional<uint32_t> uniqueOutputIndexOf(const std::vector<std::optional<Tensor>> &featureOutputs,
                                            const Tensor &predictions) {
    std::optional<uint32_t> found;
    for (uint32_t k = 0; k < featureOutputs.size(); ++k) {
        if (!featureOutputs[k].has_value() || !(featureOutputs[k].value() == predictions))
            continue;
        // With two equal matches the producing port is ambiguous, so none is reported instead of
        // the first.
        if (found.has_value())
            return std::nullopt;
        found = k;
    }
    return found;
}

// An explicit output type wins over the input tensor type. Both may be absent, so callers need a
// fallback of their own.
std::optional<DataType> resolvedOutputType(const ExprNode &node) {
    return node.output_dtype.has_value() ? node.output_dtype : node.input_tensor_dtype;
}

}  // namespace

// Returning false means the layer did not take the gradient over: it is inference-only, the
// predictions do not match exactly one output, or that output already has a registration. A mask
// that does not fit the predictions is a failed check instead.
bool CustomLayer::registerFusedCustomLossGradient(const Tensor &predictions, const Tensor &labels,
                                                  DynamicExpression gradientExpression, std::string predictionsInputName,
                                                  std::string labelsInputName, std::string gradientOutputName,
                                                  const Tensor &batchValidityMask, std::string batchValidityMaskInputName,
                                                  FusedCustomLossGradientConsumer *loss) {
    if (isInferenceOnly())
        return false;
    ensureApplicationStorageAllocated(0);
    const std::optional<uint32_t> k = uniqueOutputIndexOf(featureOutputs, predictions);
    if (!k.has_value() || fusedCustomLossGradients.count(*k) != 0)
        return false;
    VEXA_CHECK(batchValidityMask.isInitialized());
    VEXA_CHECK(batchValidityMask.getDataType() == DataType::FP32);
    VEXA_CHECK(batchValidityMask.getPlacement() == predictions.getPlacement());
    const std::vector<uint64_t> maskDimensions = batchValidityMask.getDimensions();
    const std::vector<uint64_t> predictionDimensions = predictions.getDimensions();
    // The mask must have the rank and batch size of the predictions, and each other axis must be 1
    // or equal. For predictions of [32, 10], masks of [32, 1] and [32, 10] pass, while [32] and
    // [32, 5] fail.
    VEXA_CHECK(maskDimensions.size() == predictionDimensions.size());
    VEXA_CHECK(!predictionDimensions.empty());
    VEXA_CHECK(maskDimensions.front() == predictionDimensions.front());
    for (size_t axis = 1; axis < maskDimensions.size(); ++axis)
        VEXA_CHECK(maskDimensions[axis] == 1 || maskDimensions[axis] == predictionDimensions[axis]);

    // The labels and mask get names ending in the flat output index, so several fused losses in
    // one plan keep their inputs apart even if their own expressions use the same names.
    FusedCustomLossGradient record{predictions,
                                   labels,
                                   std::move(gradientExpression),
                                   std::move(predictionsInputName),
                                   std::move(labelsInputName),
                                   std::move(gradientOutputName),
                                   batchValidityMask,
                                   std::move(batchValidityMaskInputName),
                                   kFusedLabelsPrefix + std::to_string(*k),
                                   kFusedMaskPrefix + std::to_string(*k),
                                   loss};
    fusedCustomLossGradients.emplace(*k, std::move(record));
    return true;
}

// True only if a registration was actually removed. Once the layer is compiled the request is
// refused, as the applications hold their own copies by then.
bool CustomLayer::unregisterFusedCustomLossGradient(const Tensor &predictions) {
    if (isInferenceOnly() || compiled)
        return false;
    ensureApplicationStorageAllocated(0);
    const std::optional<uint32_t> k = uniqueOutputIndexOf(featureOutputs, predictions);
    if (!k.has_value())
        return false;
    return fusedCustomLossGradients.erase(*k) == 1;
}

// Looks at the copies taken at compilation, not at the registrations, so it is false until
// takeFusedLossGradientsForApplication has run.
bool CustomLayer::applicationHasFusedCustomLossGradient(uint32_t application) const {
    return application < applications.size() && !applications[application].fusedLossGradients.empty();
}

void CustomLayer::takeFusedLossGradientsForApplication(uint32_t a, bool backwardRuns) {
    ApplicationState &state = applications[a];
    // Clearing first lets a repeated compilation start again from the registrations, which stay in
    // place when they are copied.
    state.fusedLossGradients.clear();
    const auto outputPorts = static_cast<uint32_t>(outputNames.size());
    for (uint32_t o = 0; o < outputPorts; ++o) {
        const uint32_t flat = outputFlatIndex(a, o);
        const auto registered = fusedCustomLossGradients.find(flat);
        if (registered == fusedCustomLossGradients.end())
            continue;
        // The output must receive a gradient in this application and the backward must run at all;
        // if either fails, the registration is dropped below.
        if (backwardRuns && state.outputsWithIncomingGradient.count(outputNames[o]) != 0) {
            state.fusedLossGradients.emplace(outputNames[o], registered->second);
            continue;
        }
        // The loss and predictions are copied out first because erasing invalidates the iterator.
        // The loss is told only after the erase, so it finds the registration already gone.
        FusedCustomLossGradientConsumer *loss = registered->second.loss;
        const Tensor predictions = registered->second.predictions;
        fusedCustomLossGradients.erase(registered);
        if (loss != nullptr)
            loss->notifyFusedGradientUnregisteredFromDrivingLayer(predictions);
    }
}

// Works in four steps: derive the backward with placeholder seeds, collect the real inputs in a
// new expression, clone each loss gradient into it, then clone the backward on top with the seeds
// replaced by those gradients.
BackwardBuildResult CustomLayer::buildBackwardOutputsWithFusedLossGradients(
    uint32_t a, const PhysicalOutputs &forward, const std::vector<std::string> &gradientNames,
    const UpstreamInputNameMap &upstreamNames, const UpstreamInputDTypeMap &upstreamTypes,
    const InputDimsMap &inputDimensions, const std::set<std::string> &accumulatedGradientNames) {
    const ApplicationState &state = applications.at(a);
    if (forward.expression == nullptr)
        throw std::runtime_error("CustomLayer fused CustomLoss backward requires non-null forward expression.");

    // Each fused output is seeded by a placeholder input, replaced below by the loss's gradient.
    UpstreamInputNameMap seeds = upstreamNames;
    std::map<std::string, std::string> seedOfOutput;
    for (const auto &[output, fused] : state.fusedLossGradients) {
        // emplace keeps a name the output already has in the map, so the seed is read back from
        // the entry and not assumed to be the new one.
        const auto [entry, added] = seeds.emplace(output, kFusedSeedPrefix + output);
        (void)added;
        seedOfOutput[output] = entry->second;
    }
    std::set<std::string> seedNames;
    for (const auto &[output, seed] : seedOfOutput)
        seedNames.insert(seed);
    BackwardBuildResult derived = buildBackwardOutputsWithForwardValueRequirements(
        forward, gradientNames, seeds, upstreamTypes, inputDimensions, accumulatedGradientNames, {});
    if (derived.outputs.expression == nullptr)
        throw std::runtime_error("CustomLayer fused CustomLoss backward produced a null backward expression.");
    const PhysicalExpression &backward = *derived.outputs.expression;

    auto spliced = std::make_shared<PhysicalExpression>();
    PhysicalExpression &target = *spliced;
    std::map<std::string, uint32_t> nodeOfName;
    // Seeds are skipped because a computed node takes their place; copying one would leave the
    // plan with an input nobody supplies. A name seen before is skipped so that it keeps one node.
    const auto copyInput = [&](const NamedInput &input) {
        if (seedNames.count(input.name) != 0 || nodeOfName.count(input.name) != 0)
            return;
        nodeOfName[input.name] = appendInputNode(target, input.name, input.kind);
    };
    for (const NamedInput &input : backward.inputs)
        copyInput(input);
    // The forward inputs are added even if the backward does not read them, since the separate
    // terminal gradients below need the node of their layer input.
    for (const NamedInput &input : forward.expression->inputs)
        copyInput(input);

    // Starts from what the derivation needs; each prediction value not already among these is
    // added below.
    std::vector<ForwardValueRequirement> requirements = derived.forwardValueRequirements;
    std::map<std::string, uint32_t> clonedSeed;
    for (const auto &[output, fused] : state.fusedLossGradients) {
        const auto seed = seedOfOutput.find(output);
        if (seed == seedOfOutput.end())
            throw std::runtime_error("CustomLayer fused CustomLoss gradient lost synthetic seed for output: " + output);
        const auto named = std::find_if(forward.outputs.begin(), forward.outputs.end(),
                                        [&](const NamedOutput &candidate) { return candidate.name == output; });
        if (named == forward.outputs.end())
            throw std::runtime_error("CustomLayer fused CustomLoss gradient references unknown output: " + output);
        const uint32_t forwardNode = named->node;

        Stream &stream = computeStream(a);
        // Built with the registered tensors and this application's compute stream, because the
        // gradient will run as part of this layer's plan and not on the loss's own streams.
        const DynamicExpressionBuild lossBuild = fused.gradientExpression.build(
            {{fused.predictionsInputName, fused.predictions},
             {fused.labelsInputName, fused.labels},
             {fused.batchValidityMaskInputName, fused.batchValidityMask}},
            {}, stream);
        // Only the graph of the loss is cloned, so an expression that also depends on scalars or
        // output buffers bound outside the graph cannot be carried over.
        if (!lossBuild.tensorScalarInputs.empty())
            throw std::runtime_error("CustomLayer fused CustomLoss gradients do not support tensor-scalar runtime inputs.");
        if (!lossBuild.preallocatedOutputs.empty())
            throw std::runtime_error("CustomLayer fused CustomLoss gradients must not require preallocated outputs.");
        const PhysicalOutputs &lossOutputs = lossBuild.equation->getPhysicalOutputs();
        if (lossOutputs.expression == nullptr)
            throw std::runtime_error("CustomLayer fused CustomLoss gradient expression produced a null physical expression.");
        const auto lossOutput = std::find_if(lossOutputs.outputs.begin(), lossOutputs.outputs.end(),
                                             [&](const NamedOutput &candidate) { return candidate.name == fused.gradientOutputName; });
        if (lossOutput == lossOutputs.outputs.end())
            throw std::runtime_error("CustomLayer fused CustomLoss gradient expression did not produce expected output: " +
                                     fused.gradientOutputName);

        // The predictions are the retained forward value of the output's node.
        std::string savedName;
        // Reuses a value the derivation already saves for this node, so that it enters the
        // backward once. Only a plain node output outside any branch qualifies.
        for (const ForwardValueRequirement &requirement : requirements)
            if (requirement.forwardNode == forwardNode && requirement.kind == ForwardValueRequirement::Kind::NODE_OUTPUT &&
                requirement.branchPath.empty()) {
                savedName = requirement.backwardInputName;
                break;
            }
        if (savedName.empty()) {
            const std::string base = kSavedForwardValuePrefix + std::to_string(forwardNode);
            savedName = base;
            const auto taken = [&](const std::string &name) {
                return std::any_of(target.inputs.begin(), target.inputs.end(),
                                   [&](const NamedInput &input) { return input.name == name; });
            };
            // For node 7 the name is the prefix followed by 7; if an input already has that name,
            // _1 is appended, then _2, until one is free.
            for (uint32_t suffix = 1; taken(savedName); ++suffix)
                savedName = base + "_" + std::to_string(suffix);
            ForwardValueRequirement requirement;
            requirement.forwardNode = forwardNode;
            requirement.backwardInputName = savedName;
            requirements.push_back(requirement);
        }
        if (nodeOfName.count(savedName) == 0)
            nodeOfName[savedName] = appendInputNode(target, savedName, NamedInput::Kind::TENSOR);
        const ExprNode &forwardValue = forward.expression->nodes.at(forwardNode);
        // Takes the type from the forward node and falls back to that of the predictions tensor.
        // It is set on the input node by hand, as the node is appended with just a name and a
        // kind.
        const std::optional<DataType> savedType =
            resolvedOutputType(forwardValue).value_or(fused.predictions.getDataType());
        target.nodes[nodeOfName[savedName]].input_tensor_dtype = savedType;
        target.nodes[nodeOfName[savedName]].output_dtype = savedType;
        const uint32_t labelsNode = appendInputNode(target, fused.fusedLabelsInputName, NamedInput::Kind::TENSOR);
        const uint32_t maskNode = appendInputNode(target, fused.fusedBatchValidityMaskInputName, NamedInput::Kind::TENSOR);
        nodeOfName[fused.fusedLabelsInputName] = labelsNode;
        nodeOfName[fused.fusedBatchValidityMaskInputName] = maskNode;

        // The offset is read before the insertion. If the target holds 2 kernels, the loss's
        // kernel 0 lands at index 2, and the cloned nodes must refer to it there.
        const auto kernelOffset = static_cast<uint32_t>(target.cuda_kernels.size());
        target.cuda_kernels.insert(target.cuda_kernels.end(), lossOutputs.expression->cuda_kernels.begin(),
                                   lossOutputs.expression->cuda_kernels.end());
        // A fresh map for each loss, because node indices of different loss graphs overlap and
        // must not be taken for one another.
        std::map<uint32_t, uint32_t> cloned;
        // The loss's three inputs are redirected to the saved forward value and to the renamed
        // labels and mask. The resulting node is stored under the seed name that it will replace.
        clonedSeed[seed->second] = cloneExpressionNodeWithInputReplacements(
            *lossOutputs.expression, lossOutput->node, target,
            {{fused.predictionsInputName, nodeOfName[savedName]},
             {fused.labelsInputName, labelsNode},
             {fused.batchValidityMaskInputName, maskNode}},
            inputBySlot(*lossOutputs.expression), kernelOffset, cloned);
    }

    // Taken after all losses are cloned, since their kernels now precede those of the backward.
    const auto backwardKernelOffset = static_cast<uint32_t>(target.cuda_kernels.size());
    target.cuda_kernels.insert(target.cuda_kernels.end(), backward.cuda_kernels.begin(), backward.cuda_kernels.end());
    std::map<std::string, uint32_t> replacements;
    // Each input of the derived backward needs a node in the merged graph: a seed maps to its
    // cloned loss gradient, any other input to the node copied above. An unmapped name would leave
    // a dangling reference, so it throws.
    for (const NamedInput &input : backward.inputs) {
        const auto seed = clonedSeed.find(input.name);
        const auto copied = nodeOfName.find(input.name);
        if (seed != clonedSeed.end())
            replacements[input.name] = seed->second;
        else if (copied != nodeOfName.end())
            replacements[input.name] = copied->second;
        else
            throw std::runtime_error("CustomLayer fused CustomLoss backward missing real input clone for: " + input.name);
    }

    // Terminal gradients that are one node in the derivation get a node each, so every destination
    // is written.
    std::map<std::string, std::string> inputOfGradient;
    for (const std::string &input : inputNames)
        inputOfGradient[input + "_grad"] = input;
    // With a single terminal gradient no two can share a node, so the extra nodes are added only
    // from two upwards.
    const auto terminalCount = std::count_if(derived.outputs.outputs.begin(), derived.outputs.outputs.end(),
                                             [&](const NamedOutput &output) { return inputOfGradient.count(output.name) != 0; });
    const std::unordered_map<uint32_t, NamedInput> backwardInputs = inputBySlot(backward);
    // One map serves all outputs, unlike the map per loss, because they all come from the same
    // backward graph and may share parts of it.
    std::map<uint32_t, uint32_t> cloned;
    PhysicalOutputs result;
    result.expression = spliced;
    for (const NamedOutput &output : derived.outputs.outputs) {
        uint32_t node = cloneExpressionNodeWithInputReplacements(backward, output.node, target, replacements, backwardInputs,
                                                                 backwardKernelOffset, cloned);
        const auto terminal = inputOfGradient.find(output.name);
        if (terminalCount > 1 && terminal != inputOfGradient.end()) {
            const auto inputNode = nodeOfName.find(terminal->second);
            if (inputNode == nodeOfName.end())
                throw std::runtime_error("CustomLayer fused CustomLoss backward missing input node for terminal gradient: " +
                                         terminal->second);
            // Stays empty when the prepared expression has no stamp input of that name; the added
            // node then carries no explicit type.
            std::optional<DataType> gradientType;
            const auto stampInput = state.prepared->stampInputs.find(terminal->second);
            if (stampInput != state.prepared->stampInputs.end())
                gradientType = stampInput->second.getDataType();
            ExprNode zero;
            zero.op = ExprOp::SUB;
            zero.lhs = inputNode->second;
            zero.rhs = inputNode->second;
            target.nodes.push_back(zero);
            ExprNode distinct;
            distinct.op = ExprOp::ADD;
            distinct.lhs = node;
            // Refers to the SUB node just pushed, so it must be computed before the ADD node is
            // appended. With 40 nodes before, SUB is 40, ADD is 41, and the output points to 41.
            distinct.rhs = static_cast<uint32_t>(target.nodes.size() - 1);
            distinct.output_dtype = gradientType;
            distinct.backward_output_dtype = gradientType;
            target.nodes.push_back(distinct);
            node = static_cast<uint32_t>(target.nodes.size() - 1);
        }
        // Names and materialization are carried over from the derivation; only the node index
        // changes to that of the merged graph.
        result.outputs.push_back({output.name, node, output.materialization});
    }
    // std::unique removes equal neighbours only, so duplicates have to be brought together by the
    // sort first.
    sortForwardValueRequirements(requirements);
    requirements.erase(std::unique(requirements.begin(), requirements.end()), requirements.end());
    return {result, requirements};
}

// Must run after the backward work is enqueued, because the events it hands out are what the
// losses wait on before their labels and mask may change.
void CustomLayer::notifyFusedLossGradientConsumers() {
    std::vector<FusedCustomLossGradientConsumer *> losses;
    for (const ApplicationState &state : applications) {
        // Applications whose backward did not fire are passed over, so a loss fused only into
        // those gets no event for this step.
        if (!state.backwardFired)
            continue;
        // A loss fused into several outputs or applications is listed once.
        for (const auto &[output, fused] : state.fusedLossGradients)
            if (fused.loss != nullptr && std::find(losses.begin(), losses.end(), fused.loss) == losses.end())
                losses.push_back(fused.loss);
    }
    if (losses.empty())
        return;
    // Without a gradient update stream there is no single point that follows all backward work, so
    // every loss receives the completion event of each backward and may be notified several times.
    if (!gradientUpdateStream.has_value()) {
        for (const ProducerCompletion &completion : backwardCompletions)
            for (FusedCustomLossGradientConsumer *loss : losses)
                loss->notifyFusedGradientConsumptionComplete(completion.completionEvent);
        return;
    }
    // The event is put on the stream before it is handed out, so the losses wait for this step's
    // position and not for an earlier one. One event serves all of them.
    gradientUpdateStream->putEvent(fusedLossGradientEvent, false, false);
    for (FusedCustomLossGradientConsumer *loss : losses)
        loss->notifyFusedGradientConsumptionComplete(fusedLossGradientEvent);
}

}  // namespace VexaImplementation
