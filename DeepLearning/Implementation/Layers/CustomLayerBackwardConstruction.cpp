// Deriving, binding and stamping the backward plans of a custom layer's applications.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "DeepLearning/Implementation/Layers/CustomLayerPlanInputs.h"
#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Walks the inputs the expression declares rather than the available map. Surplus entries are
// therefore dropped, while a declared input of the requested kind that is not available throws
// with its name. Inputs of other kinds are skipped without a check, so tensors and runtime scalars
// each need their own call.
template <typename Value>
std::unordered_map<std::string, Value> filterInputsOfKind(const std::unordered_map<std::string, Value> &available,
                                                          const PhysicalOutputs &outputs, NamedInput::Kind kind,
                                                          const std::string &missingMessage) {
    std::unordered_map<std::string, Value> filtered;
    // Without an expression nothing is required, so the result is empty and nothing throws.
    if (outputs.expression == nullptr)
        return filtered;
    for (const NamedInput &input : outputs.expression->inputs) {
        if (input.kind != kind)
            continue;
        const auto found = available.find(input.name);
        if (found == available.end())
            throw std::runtime_error(missingMessage + input.name);
        filtered.emplace(input.name, found->second);
    }
    return filtered;
}

// Every input's gradient is written into a clone of that input (its error output), so it must come
// out in the input's own element type even when the expression reads the input as another type.
void applyCustomLayerInputGradientStorageContractInPlace(PhysicalOutputs &outputs) {
    // Checked at every level of the recursion, so a conditional and each of its three children
    // must all carry an expression.
    if (outputs.expression == nullptr)
        throw std::runtime_error("CustomLayer backward dtype specialization requires non-null PhysicalOutputs.expr.");
    if (outputs.conditional != nullptr) {
        // The children belong to this training preview's own clone of the tree.
        auto &children = const_cast<PhysicalConditionalOutputs &>(*outputs.conditional);
        // For a conditional, the three children are rewritten and the function returns, leaving
        // the nodes of the conditional's own expression untouched. Nested conditionals are reached
        // through the recursion.
        applyCustomLayerInputGradientStorageContractInPlace(children.predicate);
        applyCustomLayerInputGradientStorageContractInPlace(children.then_branch);
        applyCustomLayerInputGradientStorageContractInPlace(children.else_branch);
        return;
    }
    // Only input nodes with a recorded tensor type are changed. An input stored in half precision
    // but read as 32-bit float thus gets a half-precision gradient, matching the tensor it is
    // written into.
    for (ExprNode &node : outputs.expression->nodes)
        if (node.op == ExprOp::IN && node.input_tensor_dtype.has_value())
            node.backward_output_dtype = node.input_tensor_dtype;
}

}  // namespace

// stampBackwardForApplication gathers more tensors than one plan may read; this cuts them down to
// the ones the compiled outputs declare.
std::unordered_map<std::string, Tensor> filterTensorInputsForPhysicalOutputs(
    const std::unordered_map<std::string, Tensor> &available, const PhysicalOutputs &outputs) {
    return filterInputsOfKind(available, outputs, NamedInput::Kind::TENSOR,
                              "CustomLayer backward plan missing required tensor input: ");
}

std::unordered_map<std::string, TensorScalarBinding> filterTensorScalarInputsForPhysicalOutputs(
    const std::unordered_map<std::string, TensorScalarBinding> &available, const PhysicalOutputs &outputs) {
    return filterInputsOfKind(available, outputs, NamedInput::Kind::TENSOR_RUNTIME_SCALAR,
                              "CustomLayer backward plan missing required tensor runtime scalar input: ");
}

// Adds to inputs the tensors the forward plan kept for the backward expression, each under the
// name that expression reads it by. The plan must be the forward plan the requirements were
// derived for, because values are looked up by branch path and, except for predicates, by forward
// node.
void bindRetainedForwardValues(const BackwardBuildResult &build, const StampedExecutionPlan &forwardPlan,
                               std::unordered_map<std::string, Tensor> &inputs) {
    using Kind = ForwardValueRequirement::Kind;
    for (const ForwardValueRequirement &requirement : build.forwardValueRequirements) {
        // The check covers every kind, so even a conditional predicate, which is fetched by branch
        // path alone, must come with a forward node set.
        if (requirement.forwardNode == kNoExprNode || requirement.backwardInputName.empty())
            throw std::runtime_error("CustomLayer backward contains an incomplete saved-forward requirement.");
        Tensor value;
        switch (requirement.kind) {
            case Kind::NODE_OUTPUT:
                value = forwardPlan.retainedForwardValue(requirement.branchPath, requirement.forwardNode);
                break;
            case Kind::MATMUL_EPILOGUE_AUX:
                value = forwardPlan.retainedForwardEpilogueAux(requirement.branchPath, requirement.forwardNode);
                break;
            case Kind::CONDITIONAL_PREDICATE:
                value = forwardPlan.retainedConditionalPredicate(requirement.branchPath);
                break;
            // Throwing here keeps a newly added requirement kind from binding a
            // default-constructed tensor.
            default:
                throw std::runtime_error("CustomLayer backward contains an unknown saved-forward requirement kind.");
        }
        // emplace does not overwrite an existing entry. A name that is already bound is accepted
        // if it holds an equal tensor, for example when two requirements share one value, and
        // throws if it holds a different one.
        const auto [bound, inserted] = inputs.emplace(requirement.backwardInputName, value);
        if (!inserted && !(bound->second == value))
            throw std::runtime_error("CustomLayer saved-forward input name collides with a different tensor: " +
                                     requirement.backwardInputName);
    }
}

// One connected error input among the application's outputs is enough. An index past the last
// application gives false instead of throwing.
bool CustomLayer::applicationHasAnyDownstreamBackprop(uint32_t application) const {
    if (application >= applications.size())
        return false;
    for (uint32_t q = 0; q < outputNames.size(); ++q) {
        const uint32_t flat = outputFlatIndex(application, q);
        if (flat < errorInputs.size() && errorInputs[flat].has_value())
            return true;
    }
    return false;
}

bool CustomLayer::applicationHasConditionalBackwardVariant(uint32_t application) const {
    if (application >= applications.size() || applications[application].prepared == nullptr)
        return false;
    const PreparedDynamicExpression &prepared = *applications[application].prepared;
    for (uint32_t id : prepared.executionVariantIds()) {
        // The primary variant counts as having a backward without its flag being consulted; the
        // other variants must declare supportsBackward. A conditional in a variant without a
        // backward therefore does not make the result true.
        const bool backward = id == kPrimaryDynamicExpressionVariant || prepared.executionVariant(id).supportsBackward;
        if (backward && prepared.variantEquation(id).getPhysicalOutputs().conditional != nullptr)
            return true;
    }
    return false;
}

// Collects the tensors the backward expression reads beyond the stamp inputs, under one of two
// naming schemes. With a compiled backward pattern the names come from the pattern and a missing
// gradient is an error; otherwise they come from errorInputNameForOutput and unconnected outputs
// are left out.
std::unordered_map<std::string, Tensor> CustomLayer::buildBackwardAdditionalInputs(uint32_t application) const {
    std::unordered_map<std::string, Tensor> inputs;
    if (application >= applications.size())
        return inputs;
    const ApplicationState &state = applications[application];
    if (state.usesCompiledBackwardPattern) {
        for (const auto &[output, inputName] : state.incomingGradientInputNames) {
            const auto port = outputIndexByName.find(output);
            if (port == outputIndexByName.end())
                throw std::runtime_error("CustomLayer compiled backward pattern contains unknown output name: " + output);
            const uint32_t flat = outputFlatIndex(application, port->second);
            // The pattern's expression reads this gradient by name, so a connection removed since
            // the pattern was matched has to stop here rather than leave an input unbound.
            if (flat >= errorInputs.size() || !errorInputs[flat].has_value())
                throw std::runtime_error("CustomLayer compiled backward pattern expected an incoming gradient for output port '" +
                                         output + "', but that error input is no longer connected.");
            inputs[inputName] = errorInputs[flat].value();
        }
        // A fused loss output brings its labels and batch validity mask as inputs in place of an
        // incoming gradient tensor.
        for (const auto &[output, fused] : state.fusedLossGradients) {
            inputs[fused.fusedLabelsInputName] = fused.labels;
            inputs[fused.fusedBatchValidityMaskInputName] = fused.batchValidityMask;
        }
        return inputs;
    }
    for (uint32_t q = 0; q < outputNames.size(); ++q) {
        const uint32_t flat = outputFlatIndex(application, q);
        // An output nobody backpropagates into adds no entry, so the map may be empty.
        if (flat < errorInputs.size() && errorInputs[flat].has_value())
            inputs[errorInputNameForOutput(q)] = errorInputs[flat].value();
    }
    return inputs;
}

// Maps each connected error output to its gradient name, checking it against the logical input of
// the same port when the prepared expression has one. Ports without an error output are skipped,
// and ports without a logical input are passed on unchecked.
std::unordered_map<std::string, Tensor> CustomLayer::buildBackwardInputGradOutputs(uint32_t application) const {
    std::unordered_map<std::string, Tensor> outputs;
    if (application >= applications.size())
        return outputs;
    const ApplicationState &state = applications[application];
    for (uint32_t p = 0; p < inputNames.size(); ++p) {
        const uint32_t flat = inputFlatIndex(application, p);
        if (flat >= errorOutputs.size() || !errorOutputs[flat].has_value())
            continue;
        Tensor gradient = errorOutputs[flat].value();
        const std::string &name = inputNames[p];
        if (state.prepared != nullptr) {
            const auto logical = state.prepared->stampInputs.find(name);
            if (logical != state.prepared->stampInputs.end()) {
                const Tensor &input = logical->second;
                if (!(gradient.getPlacement() == input.getPlacement()))
                    throw std::runtime_error(
                        "CustomLayer backward gradient output placement does not match logical input placement for port '" +
                        name + "'.");
                if (gradient.getDataType() != input.getDataType())
                    throw std::runtime_error(
                        "CustomLayer backward gradient output dtype does not match logical input dtype for port '" + name +
                        "'.");
                // Must come before the reshape, which can change the shape but not the number of
                // elements. A gradient of [128, 8] for an input of [32, 4, 8] passes, since both
                // hold 1024 elements, and is then given the input's shape.
                if (gradient.getTotalNumElements() != input.getTotalNumElements())
                    throw std::runtime_error(
                        "CustomLayer backward gradient output element count does not match logical input element count "
                        "for port '" + name + "'.");
                if (gradient.getDimensions() != input.getDimensions())
                    gradient.reshape(input.getDimensions());
            }
        }
        outputs[errorOutputNameForInput(p)] = gradient;
    }
    return outputs;
}

// Gathers the dimensions, names and types the backward derivation needs, then hands the variant's
// forward outputs to one of two builders. The application must exist, or at() throws, and must
// already be prepared, because that pointer is dereferenced unchecked.
BackwardBuildResult CustomLayer::buildBackwardOutputsForApplication(uint32_t application, uint32_t variant,
                                                                    const std::vector<std::string> &gradientNames,
                                                                    const std::set<std::string> &accumulatedGradientNames) {
    const ApplicationState &state = applications.at(application);
    const PreparedDynamicExpression &prepared = *state.prepared;
    InputDimsMap inputDimensions;
    for (const auto &[name, tensor] : prepared.stampInputs)
        inputDimensions[name] = tensor.getDimensions();
    UpstreamInputNameMap upstreamNames(state.incomingGradientInputNames.begin(), state.incomingGradientInputNames.end());
    UpstreamInputDTypeMap upstreamTypes;
    for (const auto &[output, inputName] : state.incomingGradientInputNames) {
        const auto port = outputIndexByName.find(output);
        if (port == outputIndexByName.end())
            throw std::runtime_error("CustomLayer backward dtype discovery found unknown output name: " + output);
        const uint32_t flat = outputFlatIndex(application, port->second);
        // The type is read from the connected tensor itself, so every output with an incoming
        // gradient name needs its error input in place before derivation.
        if (flat >= errorInputs.size() || !errorInputs[flat].has_value())
            throw std::runtime_error("CustomLayer backward dtype discovery expected a connected incoming gradient for output: " +
                                     output);
        upstreamTypes[output] = errorInputs[flat]->getDataType();
    }
    // For a fused loss output the type is taken from the predictions, not from an error input. It
    // replaces a type recorded by the loop above for the same output.
    for (const auto &[output, fused] : state.fusedLossGradients)
        upstreamTypes[output] = fused.predictions.getDataType();
    PhysicalOutputs forward = prepared.variantEquation(variant).physicalOutputsForTrainingBackward(
        prepared.variantStampInputs(variant), prepared.variantTensorScalarInputs(variant));
    // Has to run before either builder, since both derive the gradients from these forward outputs
    // and would otherwise not see the required storage types.
    applyCustomLayerInputGradientStorageContractInPlace(forward);
    if (!state.fusedLossGradients.empty())
        return buildBackwardOutputsWithFusedLossGradients(application, forward, gradientNames, upstreamNames, upstreamTypes,
                                                          inputDimensions, accumulatedGradientNames);
    return buildBackwardOutputsWithForwardValueRequirements(forward, gradientNames, upstreamNames, upstreamTypes,
                                                            inputDimensions, accumulatedGradientNames, {});
}

// Compiles the derived outputs, assembles their inputs and stamps them into a plan, linked to the
// variant's forward plan if one exists. The new plan is only returned, not stored in the variant
// record. A null result means there was nothing to compute, so callers must test for it.
std::shared_ptr<StampedExecutionPlan> CustomLayer::stampBackwardForApplication(
    uint32_t application, uint32_t variant, const BackwardBuildResult &build, bool bindOutputsAsInputs,
    const std::unordered_map<std::string, Tensor> &preallocatedOutputs, Stream &stream) {
    if (build.outputs.expression == nullptr || build.outputs.outputs.empty())
        return nullptr;
    const FusedEquation backward = FusedEquation::compileWithOptions(build.outputs, placement.getDeviceNum(), false);
    const ApplicationState &state = applications.at(application);
    // Works on a copy, so the prepared inputs stay unchanged. The layers added below follow an
    // order: additional inputs replace stamp inputs of the same name, retained forward values
    // throw if they clash with a different tensor, and preallocated outputs replace whatever is
    // there.
    std::unordered_map<std::string, Tensor> inputs = state.prepared->stampInputs;
    for (const auto &[name, tensor] : state.backwardAdditionalInputs)
        inputs[name] = tensor;
    StampedExecutionVariant &record = stampedVariant(application, variant);
    if (!build.forwardValueRequirements.empty()) {
        // Retained values exist only in a stamped forward plan, so the forward must be stamped
        // first whenever the build lists requirements. A build without any can be stamped with no
        // forward plan.
        if (record.forwardPlan == nullptr)
            throw std::runtime_error("CustomLayer saved-forward backward requires the real forward execution plan.");
        bindRetainedForwardValues(build, *record.forwardPlan, inputs);
    }
    // Binds the output tensors under their own names as inputs too, so that an expression reading
    // them sees their present contents, as adding onto an existing gradient requires.
    if (bindOutputsAsInputs)
        for (const auto &[name, tensor] : preallocatedOutputs)
            inputs[name] = tensor;
    const auto &tensorScalars = state.prepared->variantTensorScalarInputs(variant);
    // Both input maps are filtered first, because they may hold names this plan does not read. The
    // filters also report a missing required input by name before stamping begins.
    auto plan = std::make_shared<StampedExecutionPlan>(backward.stampImpl(
        filterTensorInputsForPhysicalOutputs(inputs, build.outputs), stream,
        filterTensorScalarInputsForPhysicalOutputs(tensorScalars, build.outputs), preallocatedOutputs, {}, true));
    // Linking comes first and changes state that conditional graphs depend on, so both plans
    // rebuild theirs afterwards, the existing forward plan included. Moving a rebuild ahead of a
    // link would leave its graphs built from the unlinked state.
    if (record.forwardPlan != nullptr) {
        plan->linkRmsNormBackwardStatesFrom(*record.forwardPlan);
        plan->linkAttentionBackwardStatesFrom(*record.forwardPlan);
        record.forwardPlan->rebuildConditionalGraphsAfterCrossPlanLinking();
        plan->rebuildConditionalGraphsAfterCrossPlanLinking();
    }
    return plan;
}

}  // namespace VexaImplementation
