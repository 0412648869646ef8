// Stamping equations whose outputs form a graph-level conditional, and backward equations that are
// re-specialised to the bound shapes first.
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include "Utilities/Expression/FusedEquation/OutputQueries.h"
#include "Utilities/Expression/FusedEquation/RootInputBinding.h"
#include "Utilities/Expression/FusedEquation/StampingContext.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

// Note [Stamping conditional equations]
// A forward conditional is stamped as three plans: the predicate, the then branch and the else
// branch, each a plain equation of its own, joined by one Conditional stage. The else branch writes
// its results into the then branch's output tensors, so the conditional's outputs have one address
// whichever branch runs. For that to be safe every public output of the then branch must have
// storage of its own: a then branch that passes an input through would otherwise hand the caller's
// input to the else branch as a destination, and two outputs computed by one node (then (x + 1,
// x + 1), else (x, 2x)) would make the else branch write both into one tensor. Such outputs are
// stamped again with distinct storage required, which gives each a fresh tensor and a copy at the
// end of the then plan. Float runtime scalars need no filtering: every plan binds them by name at
// run time.

namespace {

const FusedEquation::ScalarMap &noScalars() {
    static const FusedEquation::ScalarMap none;
    return none;
}

bool sharesStorage(const Tensor &a, const Tensor &b) {
    return a.isInitialized() && b.isInitialized() && a.getPlacement() == b.getPlacement() &&
           a.getBaseMemPtr() == b.getBaseMemPtr();
}

/// The public outputs of a stamped then plan that share storage with a caller input or with another
/// public output. Outputs written into the caller's own tensors are the caller's choice.
std::unordered_set<std::string> outputsNeedingOwnStorage(const StampedExecutionPlan &plan,
                                                         const std::vector<NamedOutput> &publicOutputs,
                                                         const FusedEquation::TensorMap &inputs,
                                                         const FusedEquation::TensorScalarMap &tensorScalars,
                                                         const FusedEquation::TensorMap &preallocatedOutputs) {
    std::unordered_set<std::string> shared;
    for (const NamedOutput &output : publicOutputs) {
        const auto found = plan.getOutputs().find(output.name);
        if (found == plan.getOutputs().end() || preallocatedOutputs.count(output.name) != 0)
            continue;
        const Tensor &tensor = found->second;
        bool aliased = std::any_of(inputs.begin(), inputs.end(),
                                   [&](const auto &input) { return sharesStorage(tensor, input.second); }) ||
                       std::any_of(tensorScalars.begin(), tensorScalars.end(),
                                   [&](const auto &scalar) { return sharesStorage(tensor, scalar.second.tensor); });
        for (const NamedOutput &other : publicOutputs) {
            const auto otherTensor = plan.getOutputs().find(other.name);
            if (other.name != output.name && otherTensor != plan.getOutputs().end() &&
                sharesStorage(tensor, otherTensor->second))
                aliased = true;
        }
        if (aliased)
            shared.insert(output.name);
    }
    return shared;
}

/// One branch stamped with its retention maps, or without retention when both are empty.
StampedExecutionPlan stampBranch(const FusedEquation &branch, const FusedEquation::NodeListsByKey &retained,
                                 const FusedEquation::NodeListsByKey &auxiliary, const FusedEquation::TensorMap &inputs,
                                 const Stream &stream, const FusedEquation::TensorScalarMap &tensorScalars,
                                 const FusedEquation::TensorMap &preallocatedOutputs,
                                 const FusedEquation::ShapeMap &requestedOutputShapes, bool crossPlanLinking) {
    if (retained.empty() && auxiliary.empty())
        return branch.stampImpl(inputs, stream, tensorScalars, preallocatedOutputs, requestedOutputShapes,
                                crossPlanLinking);
    return branch.stampRetainingForwardValuesImpl(retained, auxiliary, inputs, stream, tensorScalars,
                                                  preallocatedOutputs, requestedOutputShapes, crossPlanLinking);
}

}  // namespace

StampedExecutionPlan FusedEquation::stampConditional(const TensorMap &inputs, const Stream &stream,
                                                     const TensorScalarMap &tensorScalars,
                                                     const TensorMap &preallocatedOutputs,
                                                     const ShapeMap &requestedOutputShapes,
                                                     bool crossPlanLinking) const {
    const PhysicalConditionalOutputs &parts = *physicalOutputs.conditional;
    const FusedEquation predicateEquation = compileWithOptions(parts.predicate, deviceNum, compileOption);
    const FusedEquation thenEquation = compileWithOptions(parts.then_branch, deviceNum, compileOption);
    const FusedEquation elseEquation = compileWithOptions(parts.else_branch, deviceNum, compileOption);
    const NodeListsByKey retainedThen = conditionalRetentionChild(nodeListsByKeyA, 0);
    const NodeListsByKey retainedElse = conditionalRetentionChild(nodeListsByKeyA, 1);
    const NodeListsByKey auxiliaryThen = conditionalRetentionChild(nodeListsByKeyB, 0);
    const NodeListsByKey auxiliaryElse = conditionalRetentionChild(nodeListsByKeyB, 1);

    // The predicate never receives the caller's outputs or requested shapes.
    auto predicatePlan = std::make_shared<StampedExecutionPlan>(predicateEquation.stampImpl(
        filterTensorInputsForOutputs(parts.predicate, inputs), stream,
        filterTensorScalarInputsForOutputs(parts.predicate, tensorScalars), {}, {}, crossPlanLinking));

    const TensorMap thenInputs = filterTensorInputsForOutputs(parts.then_branch, inputs);
    const TensorScalarMap thenTensorScalars = filterTensorScalarInputsForOutputs(parts.then_branch, tensorScalars);
    auto thenPlan = std::make_shared<StampedExecutionPlan>(
        stampBranch(thenEquation, retainedThen, auxiliaryThen, thenInputs, stream, thenTensorScalars,
                    preallocatedOutputs, requestedOutputShapes, crossPlanLinking));
    const std::unordered_set<std::string> shared = outputsNeedingOwnStorage(
        *thenPlan, physicalOutputs.outputs, inputs, tensorScalars, preallocatedOutputs);
    if (!shared.empty()) {
        PhysicalOutputs distinct = parts.then_branch;
        for (NamedOutput &output : distinct.outputs)
            if (shared.count(output.name) != 0)
                output.materialization.require_distinct_storage = true;
        const FusedEquation distinctThen = compileWithOptions(distinct, deviceNum, compileOption);
        thenPlan = std::make_shared<StampedExecutionPlan>(
            stampBranch(distinctThen, retainedThen, auxiliaryThen, thenInputs, stream, thenTensorScalars,
                        preallocatedOutputs, requestedOutputShapes, crossPlanLinking));
    }

    TensorMap elseDestinations;
    std::vector<std::string> publicNames;
    for (const NamedOutput &output : physicalOutputs.outputs) {
        const auto produced = thenPlan->getOutputs().find(output.name);
        if (produced == thenPlan->getOutputs().end())
            throw std::runtime_error("Conditional then branch did not materialize public output: " + output.name);
        elseDestinations.emplace(output.name, produced->second);
        publicNames.push_back(output.name);
    }
    for (const auto &[name, tensor] : preallocatedOutputs)
        if (elseDestinations.count(name) == 0)
            throw std::runtime_error("Preallocated conditional output tensor was not consumed by the then branch: " +
                                     name);

    auto elsePlan = std::make_shared<StampedExecutionPlan>(
        stampBranch(elseEquation, retainedElse, auxiliaryElse, filterTensorInputsForOutputs(parts.else_branch, inputs),
                    stream, filterTensorScalarInputsForOutputs(parts.else_branch, tensorScalars), elseDestinations,
                    requestedOutputShapes, crossPlanLinking));

    auto conditional = std::make_shared<StampedConditional>(std::move(predicatePlan), std::move(thenPlan),
                                                            std::move(elsePlan), std::move(publicNames), stream,
                                                            crossPlanLinking);
    return StampedExecutionPlan({StampedExecutionStage(std::move(conditional))}, std::move(elseDestinations), stream);
}

StampedExecutionPlan FusedEquation::stampRespecializedBackward(const TensorMap &inputs, const Stream &stream,
                                                               const TensorScalarMap &tensorScalars,
                                                               const TensorMap &preallocatedOutputs,
                                                               const ShapeMap &requestedOutputShapes,
                                                               bool crossPlanLinking) const {
    const bool accumulates = backwardConfig->accumulates;
    const DimsByName merged =
        mergeRequestedOutputShapesWithProvidedOutputs(preallocatedOutputs, requestedOutputShapes, backwardConfig);
    const RootValues rootValues = accumulates
                                      ? bindRootInputs(inputs, noScalars(), tensorScalars, &preallocatedOutputs)
                                      : bindRootInputsForCompilation(inputs, noScalars(), tensorScalars, merged);
    const DimsByName outputShapes = defaultBackwardRequestedOutputShapes(backwardConfig, rootInputs, rootValues, merged);
    if (accumulates)
        validateBackwardAccumulationOutputs(backwardConfig, inputs, preallocatedOutputs, outputShapes);

    const PhysicalOutputs specialized = buildShapeSpecializedOutputs(rootValues);
    const FusedEquation equation = compileWithOptions(specialized, deviceNum, compileOption);
    TensorMap specializedInputs = filterTensorInputsForOutputs(specialized, inputs);
    if (accumulates) {
        // The accumulators are read from the caller's gradient outputs, which the equation adds to.
        const TensorMap asInputs = filterTensorInputsForOutputs(specialized, preallocatedOutputs);
        for (const auto &[name, tensor] : asInputs)
            specializedInputs.insert_or_assign(name, tensor);
    }
    return equation.stampImpl(specializedInputs, stream, filterTensorScalarInputsForOutputs(specialized, tensorScalars),
                              preallocatedOutputs, outputShapes, crossPlanLinking);
}

}  // namespace VexaImplementation
