// Stamping a backward equation together with its forward equation (Note [Forward-backward pairs]).
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include "Utilities/Expression/Autodiff/AttentionBiasSource.h"
#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/FusedEquation/RootInputBinding.h"
#include "Utilities/Expression/StampedEquation/StampedAttention.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Note [Forward-backward pairs]
// A backward equation never recomputes a forward value: what it reads of the forward run (node
// values, GEMM epilogue auxiliaries, predicates of graph-level conditionals) comes from a forward
// plan stamped to retain exactly those values, and its RMS-norm and attention stages share the
// state their forward stages keep. The backward expression is derived again for the bound shapes
// (with the list of forward values it reads), the forward plan is stamped to retain them, the
// retained tensors become backward inputs, and the backward plan is stamped for immediate linking:
// RMS-norm links first, then attention, then the conditional graphs of both plans are rebuilt
// (they were recorded before the links changed the operations they launch). The two plans share
// tensors and must run in order on the one stream they were stamped for: each backward run reads
// what the forward run before it retained. A bias broadcast over a sequence axis reaches the
// backward's attention stage as its dense expansion (Note [Expanded attention bias]); such a stage is
// told which tensor it expanded, so that it links to the forward attention that read that tensor.

namespace {

using RequirementKind = ForwardValueRequirement::Kind;

[[noreturn]] void throwUnknownRequirementKind() {
    throw std::runtime_error("stampForwardBackwardPair received an unknown retained-forward requirement kind.");
}

Tensor retainedTensorFor(const StampedExecutionPlan &forward, const ForwardValueRequirement &requirement) {
    switch (requirement.kind) {
        case RequirementKind::NODE_OUTPUT:
            return forward.retainedForwardValue(requirement.branchPath, requirement.forwardNode);
        case RequirementKind::MATMUL_EPILOGUE_AUX:
            return forward.retainedForwardEpilogueAux(requirement.branchPath, requirement.forwardNode);
        case RequirementKind::CONDITIONAL_PREDICATE:
            return forward.retainedConditionalPredicate(requirement.branchPath);
    }
    throwUnknownRequirementKind();
}

/// A dense bias of an attention-backward node expanded from the tensor bound to one of its inputs.
struct ExpandedAttentionBias {
    Tensor source;
    std::vector<uint64_t> denseDims;
};

void collectExpandedAttentionBiases(const PhysicalOutputs &backward, const FusedEquation::TensorMap &backwardInputs,
                                    std::vector<ExpandedAttentionBias> &found) {
    if (backward.expression != nullptr) {
        const PhysicalExpression &expression = *backward.expression;
        for (const ExprNode &node : expression.nodes) {
            const auto op = static_cast<uint16_t>(node.op);
            if (op < static_cast<uint16_t>(ExprOp::ATTN_BW_Q) || op > static_cast<uint16_t>(ExprOp::ATTN_BW_BIAS) ||
                !node.attention_use_bias || node.beta_node >= expression.nodes.size())
                continue;
            const ExprNode &expansion = expression.nodes[node.beta_node];
            if (expansion.op != ExprOp::BROADCAST_TO)
                continue;
            uint32_t source = expansion.lhs;
            if (source < expression.nodes.size() && expression.nodes[source].op == ExprOp::CAST)
                source = expression.nodes[source].lhs;
            if (source >= expression.nodes.size() || expression.nodes[source].op != ExprOp::IN ||
                expression.nodes[source].input_slot >= expression.inputs.size())
                continue;
            const std::string &name = expression.inputs[expression.nodes[source].input_slot].name;
            const auto bound = backwardInputs.find(name);
            if (bound == backwardInputs.end() ||
                !attentionBiasMatchesForwardBias(expression, node.beta_node, name, bound->second.getDimensions()))
                continue;
            found.push_back({bound->second, expansion.broadcast_dims});
        }
    }
    if (backward.conditional != nullptr) {
        collectExpandedAttentionBiases(backward.conditional->then_branch, backwardInputs, found);
        collectExpandedAttentionBiases(backward.conditional->else_branch, backwardInputs, found);
    }
}

/// Tells every attention-backward stage whose dense bias has the shape of an expansion which
/// tensors it may have been expanded from.
void acceptExpandedAttentionBiases(const StampedExecutionPlan &plan, const std::vector<ExpandedAttentionBias> &biases) {
    for (const StampedExecutionStage &stage : plan.getStages()) {
        if (stage.kind == StampedExecutionStageKind::Conditional && stage.conditional != nullptr) {
            acceptExpandedAttentionBiases(*stage.conditional->getThenPlan(), biases);
            acceptExpandedAttentionBiases(*stage.conditional->getElsePlan(), biases);
            continue;
        }
        if (stage.kind != StampedExecutionStageKind::AttentionBackward || stage.attention_backward == nullptr)
            continue;
        const std::optional<Tensor> &bias = stage.attention_backward->getBiasTensor();
        if (!bias.has_value())
            continue;
        for (const ExpandedAttentionBias &expanded : biases)
            if (expanded.denseDims == bias->getDimensions())
                stage.attention_backward->acceptBiasExpandedFrom(expanded.source);
    }
}

}  // namespace

std::pair<StampedExecutionPlan, StampedExecutionPlan> FusedEquation::stampForwardBackwardPair(
    const TensorMap &inputs, const Stream &stream, const TensorScalarMap &tensorScalars,
    const TensorMap &preallocatedOutputs, const ShapeMap &requestedOutputShapes) const {
    if (!backwardConfig.has_value())
        throw std::runtime_error("stampForwardBackwardPair is only valid on an equation returned by compileBackward().");
    const BackwardEquationConfig &config = *backwardConfig;
    if (config.forwardOutputs.expression == nullptr)
        throw std::runtime_error("stampForwardBackwardPair requires non-null forward expression metadata.");
    if (config.accumulates && preallocatedOutputs.empty())
        throw std::runtime_error(
            "stampForwardBackwardPair with accumulate_grad_outputs=true requires caller-provided gradient output "
            "tensors.");

    const FusedEquation forwardEquation = compileWithOptions(config.forwardOutputs, deviceNum, compileOption);
    const TensorMap forwardInputs = filterTensorInputsForOutputs(config.forwardOutputs, inputs);
    const TensorScalarMap forwardTensorScalars = filterTensorScalarInputsForOutputs(config.forwardOutputs, tensorScalars);
    // The preview keeps the forward's input slots; checking them first names the missing input here
    // rather than in the binding the preview does.
    InputDimsMap forwardInputDims;
    for (const NamedInput &input : config.forwardOutputs.expression->inputs) {
        if (input.kind != NamedInput::Kind::TENSOR)
            continue;
        const auto found = forwardInputs.find(input.name);
        if (found == forwardInputs.end())
            throw std::runtime_error("stampForwardBackwardPair is missing required real-forward tensor input: " +
                                     input.name);
        forwardInputDims[input.name] = found->second.getDimensions();
    }
    const PhysicalOutputs preview = forwardEquation.physicalOutputsForTrainingBackward(forwardInputs, forwardTensorScalars);
    if (preview.expression == nullptr)
        throw std::runtime_error("stampForwardBackwardPair training preview produced a null forward expression.");

    BackwardBuildResult derived;
    if (config.upstreamGradientNames.has_value()) {
        UpstreamInputNameMap names;
        UpstreamInputDTypeMap dtypes;
        for (const auto &[output, gradientInput] : *config.upstreamGradientNames) {
            const auto found = inputs.find(gradientInput);
            if (found == inputs.end())
                throw std::runtime_error("stampForwardBackwardPair is missing upstream gradient input: " + gradientInput);
            names[output] = gradientInput;
            dtypes[output] = found->second.getDataType();
        }
        derived = buildBackwardOutputsWithForwardValueRequirements(preview, config.wrtNames, names, dtypes,
                                                                   forwardInputDims, config.accumulates, {});
    } else {
        derived = buildBackwardOutputsWithForwardValueRequirements(preview, config.wrtNames, std::nullopt,
                                                                   forwardInputDims, config.accumulates, {});
    }
    const std::vector<ForwardValueRequirement> &requirements = derived.forwardValueRequirements;

    NodeListsByKey retainedValues, retainedAuxiliaries;
    for (const ForwardValueRequirement &requirement : requirements) {
        if (requirement.forwardNode == kNoExprNode || requirement.backwardInputName.empty())
            throw std::runtime_error("stampForwardBackwardPair received an incomplete retained-forward requirement.");
        switch (requirement.kind) {
            case RequirementKind::NODE_OUTPUT:
                retainedValues[requirement.branchPath].push_back(requirement.forwardNode);
                break;
            case RequirementKind::MATMUL_EPILOGUE_AUX:
                retainedAuxiliaries[requirement.branchPath].push_back(requirement.forwardNode);
                break;
            case RequirementKind::CONDITIONAL_PREDICATE:
                break;
            default:
                throwUnknownRequirementKind();
        }
    }
    retainedValues = normalizeConditionalForwardRetentionMap(std::move(retainedValues));
    retainedAuxiliaries = normalizeConditionalForwardRetentionMap(std::move(retainedAuxiliaries));

    StampedExecutionPlan forwardPlan = forwardEquation.stampRetainingForwardValuesImpl(
        retainedValues, retainedAuxiliaries, forwardInputs, stream, forwardTensorScalars, {}, {}, false);

    TensorMap backwardInputs = inputs;
    if (config.accumulates) {
        for (const std::string &target : config.wrtNames) {
            const std::string name = target + "_grad";
            const auto found = preallocatedOutputs.find(name);
            if (found == preallocatedOutputs.end())
                throw std::runtime_error("stampForwardBackwardPair is missing caller-provided accumulation tensor: " +
                                         name);
            backwardInputs.insert_or_assign(name, found->second);
        }
    }
    for (const ForwardValueRequirement &requirement : requirements)
        backwardInputs.insert_or_assign(requirement.backwardInputName, retainedTensorFor(forwardPlan, requirement));

    const FusedEquation backwardEquation = compileWithOptions(derived.outputs, deviceNum, compileOption);
    StampedExecutionPlan backwardPlan = backwardEquation.stampImpl(
        filterTensorInputsForOutputs(derived.outputs, backwardInputs), stream,
        filterTensorScalarInputsForOutputs(derived.outputs, tensorScalars), preallocatedOutputs, requestedOutputShapes,
        true);

    std::vector<ExpandedAttentionBias> expandedBiases;
    collectExpandedAttentionBiases(derived.outputs, backwardInputs, expandedBiases);
    acceptExpandedAttentionBiases(backwardPlan, expandedBiases);

    backwardPlan.linkRmsNormBackwardStatesFrom(forwardPlan);
    backwardPlan.linkAttentionBackwardStatesFrom(forwardPlan);
    forwardPlan.rebuildConditionalGraphsAfterCrossPlanLinking();
    backwardPlan.rebuildConditionalGraphsAfterCrossPlanLinking();
    return {std::move(forwardPlan), std::move(backwardPlan)};
}

}  // namespace VexaImplementation
