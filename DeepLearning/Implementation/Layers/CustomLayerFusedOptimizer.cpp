// Optimizer updates fused into a single-application custom layer's clear backward plan.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "DeepLearning/Implementation/Layers/CustomLayerPlanInputs.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// The one output name that gets special treatment in constrainedUpdateOutputs: constraints apply
// to the new weights, while the update's other outputs pass through unchanged.
constexpr const char *kWeightsOutput = "weights";

// Gives a parameter its own name space inside the shared plan, so "kernel" becomes
// "__optimizer_fused_kernel__". The same string is stored in the FusedOptimizerEntry, so the
// per-step scalars are requested under the prefix the expression was built with.
std::string fusedPrefix(const std::string &parameterName) { return "__optimizer_fused_" + parameterName + "__"; }

// The size test demands at least one character before the suffix, so the stem cut off by the
// caller is not empty: "w_grad" passes with stem "w", while "_grad" alone is refused.
bool endsWithGrad(const std::string &name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, "_grad") == 0;
}

/// The update's outputs in order, the weights wrapped in the parameter's fusable constraints.
std::vector<std::pair<std::string, Expression>> constrainedUpdateOutputs(const PhysicalParameter &parameter,
                                                                         const DenseOptimizerExpression &update,
                                                                         const std::string &prefix) {
    const Outputs outputs = Outputs::fromPhysicalOutputs(update.outputs);
    std::vector<std::pair<std::string, Expression>> collected;
    for (const std::string &name : outputs.outputNames()) {
        Expression expression = outputs.outputExpression(name);
        // A constraint that the parameter cannot fuse as a dense expression is left out here.
        // finishTrainingStep applies it once the plan has been issued, so both places must keep
        // testing the same support flag.
        if (name == kWeightsOutput && parameter.hasConstraints() && parameter.supportsDenseExpressionConstraintFusion())
            expression = parameter.applyDenseExpressionConstraints(expression, prefix + "constraints__");
        collected.emplace_back(name, expression);
    }
    return collected;
}

// Compares before adding, because an unsigned sum wraps silently. With a at the maximum minus 1, b
// = 1 returns the maximum and b = 2 throws.
uint64_t checkedAdd(uint64_t a, uint64_t b, const char *message) {
    if (a > std::numeric_limits<uint64_t>::max() - b)
        throw std::runtime_error(message);
    return a + b;
}

/// The logical work of one fused update, measured on a throw-away plan that reads the weights as
/// its gradient.
std::pair<uint64_t, uint64_t> logicalWorkForFusedDenseOptimizer(const std::shared_ptr<PhysicalParameter> &parameter,
                                                                const std::shared_ptr<Optimizer> &optimizer,
                                                                const Tensor &weights, const std::string &prefix,
                                                                Stream &stream) {
    if (parameter == nullptr || optimizer == nullptr)
        throw std::runtime_error("CustomLayer logical optimizer accounting requires a parameter and optimizer.");
    const std::string gradientName = prefix + "logical_accounting_gradient";
    // The gradient is a plain named input here, so the count covers the update and its constraints
    // but not the backward work that produces the gradient.
    const DenseOptimizerExpression update =
        optimizer->toDenseUpdateExpression(weights, Expression::input(gradientName, DataType::FP32), prefix);
    const std::vector<std::pair<std::string, Expression>> collected = constrainedUpdateOutputs(*parameter, update, prefix);
    if (collected.empty())
        return {0, 0};
    std::unordered_map<std::string, Tensor> inputs = update.inputTensors;
    // emplace refuses a name the optimizer already uses. Overwriting it would bind the weights to
    // one of the optimizer's own inputs.
    if (!inputs.emplace(gradientName, weights).second)
        throw std::runtime_error("CustomLayer logical optimizer FLOP accounting gradient input name collision.");
    const PhysicalOutputs physical = Expression::outputs(collected).physicalOutputs();
    const FusedEquation equation = FusedEquation::compileWithOptions(physical, weights.getPlacement().getDeviceNum(), false);
    // Scratch destinations: the accounting plan is never run, and must not alias the real state.
    std::unordered_map<std::string, Tensor> destinations;
    for (const auto &[name, tensor] : update.preallocatedOutputTensors)
        destinations.emplace(name, tensor.clone());
    const StampedExecutionPlan plan = equation.stampImpl(filterTensorInputsForPhysicalOutputs(inputs, physical), stream,
                                                         {}, destinations, {}, false);
    return {plan.logicalFlopCount(0), plan.logicalByteCount(0)};
}

}  // namespace

// Eligible means a single prepared application at index 0, no conditional backward variant, and
// exactly one input that reaches the equation. With x in stampInputs and mask in
// preForwardOnlyInputs the count is 1 and fusion is allowed; with two stamped inputs it is 2 and
// refused. An input found in neither set also refuses, since its role is not known.
bool CustomLayer::canFuseOptimizerUpdatesForApplication(uint32_t application) const {
    if (application != 0 || applications.size() != 1 || applications[0].prepared == nullptr || inputNames.empty())
        return false;
    const PreparedDynamicExpression &prepared = *applications[0].prepared;
    uint32_t equationInputs = 0;
    for (const std::string &name : inputNames) {
        const bool preForwardOnly = prepared.preForwardOnlyInputs.count(name) != 0;
        const bool stamped = prepared.stampInputs.count(name) != 0;
        if (!preForwardOnly && !stamped)
            return false;
        // An input listed in both sets counts as pre-forward only, so it does not use up the
        // single equation slot.
        if (stamped && !preForwardOnly)
            ++equationInputs;
    }
    return equationInputs == 1 && !applicationHasConditionalBackwardVariant(0);
}

// Builds one plan that computes the retained backward outputs and applies the optimizer updates.
// It sorts the backward outputs into retained ones and local gradients, gathers the input tensors,
// appends each fused parameter's update expression fed by its local gradient, then compiles and
// stamps everything together. The variant record is changed on the way: its optimizer entries,
// runtime scalars and logical work totals are rebuilt, so a throw halfway leaves them partly
// filled.
std::shared_ptr<StampedExecutionPlan> CustomLayer::buildGenericSharedBackwardWithFusedOptimizerPlan(
    uint32_t application, uint32_t variant, const BackwardBuildResult &build,
    const std::vector<std::string> &fusedParameters,
    const std::unordered_map<std::string, Tensor> &retainedOutputDestinations,
    const std::unordered_map<std::string, Tensor> &parameterStorage, Stream &stream) {
    StampedExecutionVariant &record = stampedVariant(application, variant);
    record.fusedOptimizerLogicalFlops = 0;
    record.fusedOptimizerLogicalBytes = 0;
    if (build.outputs.expression == nullptr || build.outputs.conditional != nullptr)
        throw std::runtime_error("CustomLayer fused shared backward requires one flat backward expression.");

    // Parameters whose gradient may exist purely as an expression: trainable, with an optimizer
    // that holds no materialized gradient tensor. fusedSet below is the list the caller asked to
    // update in this plan.
    std::map<std::string, std::shared_ptr<PhysicalParameter>> expressionFused;
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
        if (parameter->isTrainingEnabled() && parameter->hasOptimizer() &&
            !parameter->getOptimizer()->getWeightsGradient().has_value())
            expressionFused.emplace(parameter->getName(), parameter);
    const std::set<std::string> fusedSet(fusedParameters.begin(), fusedParameters.end());

    const Outputs derived = Outputs::fromPhysicalOutputs(build.outputs);
    std::map<std::string, Expression> localGradients;
    std::vector<std::pair<std::string, Expression>> collected;
    std::map<std::string, OutputMaterializationContract> contracts;
    std::unordered_map<std::string, Tensor> destinations;
    for (size_t i = 0; i < build.outputs.outputs.size(); ++i) {
        const NamedOutput &output = build.outputs.outputs[i];
        // Example: "kernel_grad" has the stem "kernel". If kernel is in expressionFused, the
        // output gets no destination, and its expression is kept for the update when kernel is
        // also in fusedSet. Any other gradient falls through and is retained like an ordinary
        // output.
        if (endsWithGrad(output.name)) {
            const std::string stem = output.name.substr(0, output.name.size() - 5);
            if (expressionFused.count(stem) != 0) {
                if (fusedSet.count(stem) != 0)
                    localGradients.emplace(stem, derived.outputExpression(output.name));
                continue;
            }
        }
        const auto destination = retainedOutputDestinations.find(output.name);
        if (destination == retainedOutputDestinations.end())
            throw std::runtime_error("CustomLayer shared backward has no physical destination for retained output '" +
                                     output.name + "'.");
        collected.emplace_back(output.name, derived.outputExpression(output.name));
        // Remembered by name because the outputs are rebuilt from bare expressions further down,
        // where the contract has to be put back.
        contracts[output.name] = output.materialization;
        destinations[output.name] = destination->second;
    }

    const ApplicationState &state = applications.at(application);
    std::unordered_map<std::string, Tensor> inputs = state.prepared->stampInputs;
    // Assignment lets an additional backward input replace a stamped input of the same name. The
    // optimizer inputs added later use emplace and throw on a clash instead.
    for (const auto &[name, tensor] : state.backwardAdditionalInputs)
        inputs[name] = tensor;
    if (!build.forwardValueRequirements.empty()) {
        if (record.forwardPlan == nullptr)
            throw std::runtime_error("CustomLayer fused shared backward requires the real forward execution plan.");
        // Binds values computed by the forward pass as inputs of this plan, so the forward plan
        // must already be stamped for this variant.
        bindRetainedForwardValues(build, *record.forwardPlan, inputs);
    }

    // Emptied before the loop so that a rebuild does not keep entries or scalar names from an
    // earlier plan.
    record.fusedOptimizerEntries.clear();
    record.fusedOptimizerRuntimeScalars.clear();
    for (const std::string &name : fusedParameters) {
        // The lookup fails when the backward has no "_grad" output for this parameter, or when the
        // parameter did not qualify for expressionFused above.
        const auto gradient = localGradients.find(name);
        if (gradient == localGradients.end())
            throw std::runtime_error("CustomLayer could not find expression-local gradient for fused parameter '" + name +
                                     "'.");
        const auto storage = parameterStorage.find(name);
        if (storage == parameterStorage.end())
            throw std::runtime_error("CustomLayer could not find storage for fused parameter '" + name + "'.");
        std::shared_ptr<PhysicalParameter> parameter;
        for (const std::shared_ptr<PhysicalParameter> &candidate : parameters)
            if (candidate->getName() == name)
                parameter = candidate;
        if (parameter == nullptr || !parameter->hasOptimizer() || !parameter->getOptimizer()->supportsDenseUpdateFusion())
            throw std::runtime_error("CustomLayer optimizer fusion requested for unsupported parameter '" + name + "'.");
        const std::shared_ptr<Optimizer> optimizer = parameter->getOptimizer();
        if (optimizer->getWeightsGradient().has_value())
            throw std::runtime_error("CustomLayer expression-fused parameter unexpectedly owns a materialized dense gradient: '" +
                                     name + "'.");
        const std::string prefix = fusedPrefix(name);
        record.fusedOptimizerEntries.push_back(FusedOptimizerEntry{name, optimizer, prefix});
        // The gradient goes in as an expression, so the backward result feeds the update inside
        // the same equation without a gradient tensor of its own.
        const DenseOptimizerExpression update = optimizer->toDenseUpdateExpression(storage->second, gradient->second, prefix);
        const auto [flops, bytes] = logicalWorkForFusedDenseOptimizer(parameter, optimizer, storage->second, prefix, stream);
        record.fusedOptimizerLogicalFlops =
            checkedAdd(record.fusedOptimizerLogicalFlops, flops, "CustomLayer fused optimizer logical FLOP accounting overflow.");
        record.fusedOptimizerLogicalBytes =
            checkedAdd(record.fusedOptimizerLogicalBytes, bytes, "CustomLayer fused optimizer logical byte accounting overflow.");
        // A clash must stop the build: keeping the tensor already bound would make the update read
        // a backward input or another parameter's state.
        for (const auto &[inputName, tensor] : update.inputTensors)
            if (!inputs.emplace(inputName, tensor).second)
                throw std::runtime_error("CustomLayer fused optimizer input name collision: " + inputName);
        // Update results go to the tensors the optimizer preallocated. The prefix keeps parameters
        // apart, so the "weights" output of "kernel" is collected as
        // "__optimizer_fused_kernel__weights" and does not meet the "weights" output of another
        // parameter.
        for (const auto &[outputName, expression] : constrainedUpdateOutputs(*parameter, update, prefix)) {
            const auto destination = update.preallocatedOutputTensors.find(outputName);
            if (destination == update.preallocatedOutputTensors.end())
                throw std::runtime_error("CustomLayer fused optimizer missing preallocated output '" + outputName +
                                         "' for parameter '" + name + "'.");
            collected.emplace_back(prefix + outputName, expression);
            destinations[prefix + outputName] = destination->second;
        }
    }
    if (collected.empty())
        throw std::runtime_error("CustomLayer fused shared backward produced no executable outputs.");

    PhysicalOutputs physical = Expression::outputs(collected).physicalOutputs();
    // Retained outputs get their original contract back. Optimizer outputs have no entry in
    // contracts unless names coincide, and keep what the new expression gave them.
    for (NamedOutput &output : physical.outputs) {
        const auto contract = contracts.find(output.name);
        if (contract != contracts.end())
            output.materialization = contract->second;
    }
    const auto &tensorScalars = state.prepared->variantTensorScalarInputs(variant);
    const FusedEquation equation = FusedEquation::compileWithOptions(physical, placement.getDeviceNum(), false);
    auto plan = std::make_shared<StampedExecutionPlan>(equation.stampImpl(
        filterTensorInputsForPhysicalOutputs(inputs, physical), stream,
        filterTensorScalarInputsForPhysicalOutputs(tensorScalars, physical), destinations, {}, true));
    // Backward states are linked to the forward plan's first, and the conditional graphs of both
    // plans are rebuilt afterwards, so the rebuild sees the finished links. Keep this order when
    // adding another kind of link.
    if (record.forwardPlan != nullptr) {
        plan->linkRmsNormBackwardStatesFrom(*record.forwardPlan);
        plan->linkAttentionBackwardStatesFrom(*record.forwardPlan);
        record.forwardPlan->rebuildConditionalGraphsAfterCrossPlanLinking();
        plan->rebuildConditionalGraphsAfterCrossPlanLinking();
    }
    return plan;
}

// Refreshes the scalars that change from step to step without building the plan again. The result
// refers to the map inside the variant record, so the next call for that variant overwrites the
// values a caller still holds by reference.
const std::unordered_map<std::string, float> &CustomLayer::updateFusedOptimizerRuntimeScalars(uint32_t application,
                                                                                              uint32_t variant,
                                                                                              uint32_t batchSize) {
    if (batchSize == 0)
        throw std::runtime_error("CustomLayer fused optimizer update requires a non-zero batch size.");
    if (application >= applications.size())
        throw std::runtime_error("CustomLayer fused optimizer update requested for an invalid application index.");
    StampedExecutionVariant &record = stampedVariant(application, variant);
    for (const FusedOptimizerEntry &entry : record.fusedOptimizerEntries) {
        if (entry.optimizer == nullptr)
            throw std::runtime_error("CustomLayer fused optimizer update lost optimizer for parameter '" +
                                     entry.parameterName + "'.");
        // The stored prefix makes these names match the scalar inputs of the update expression
        // built earlier.
        for (const auto &[name, value] : entry.optimizer->denseUpdateRuntimeScalars(batchSize, entry.prefix))
            record.fusedOptimizerRuntimeScalars[name] = value;
    }
    return record.fusedOptimizerRuntimeScalars;
}

// Adds up the examples behind each materialized gradient; finishTrainingStep passes the sum to
// applyGradient. Two applications with 32 examples each give a shared parameter 64. Fused
// parameters are left out because their plan has already updated them, and a count here is what
// makes a parameter eligible for a separate update.
void CustomLayer::recordEffectiveParameterBatchSizeForApplication(uint32_t application, uint32_t exampleCount) {
    if (application >= applications.size())
        return;
    const StampedExecutionVariant &record = backwardVariantForApplication(application);
    for (const std::string &name : record.parameterGradientNames)
        if (record.fusedParameterNames.count(name) == 0)
            effectiveParameterBatchSizes[name] += exampleCount;
}

}  // namespace VexaImplementation
