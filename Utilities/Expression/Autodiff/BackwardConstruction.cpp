// The entry points and the dispatcher of backward construction (Note [Backward entry points]).
#include "Utilities/Expression/Autodiff/BackwardConstruction.h"

#include "Utilities/Expression/Autodiff/ConditionalBackwardPass.h"
#include "Utilities/Expression/Autodiff/FlatBackwardPass.h"

#include <map>
#include <stdexcept>

namespace VexaImplementation {

// Builds the graph that computes gradients for the requested inputs of a forward graph, which is
// either one flat expression or a tree of conditional branches. Each public overload first maps
// its upstream seeds onto the forward outputs and turns its accumulation argument into a policy,
// and then control reaches this dispatcher, which validates the request and picks the flat or the
// conditional builder. Forward values that backward must be given from the real run travel as
// requirements in a caller-supplied vector. One family of entries returns them sorted, while the
// other refuses to return a graph that still has unbound ones.
PhysicalOutputs buildBackwardOutputsImpl(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                         const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                                         const std::optional<UpstreamInputDTypeMap> &upstreamInputDTypes,
                                         const std::optional<UpstreamNodeMap> &upstreamNodes,
                                         const std::optional<InputDimsMap> &inputDims,
                                         const GradientAccumulationPolicy &policy, bool allowUnresolvedForwardInfo,
                                         const RetainedValueNameMap *retainedValueNames,
                                         std::vector<ForwardValueRequirement> *forwardValueRequirements) {
    // Must come first, since the name normalisation below dereferences the expression. It holds
    // for conditional outputs too: a root that has a conditional but no expression is rejected.
    if (forwardOutputs.expression == nullptr)
        throw std::runtime_error("buildBackwardOutputs requires non-null forward_outputs.expr.");
    // From here on only the normalised list is used, so the accumulation check and both builders
    // see the same names.
    const std::vector<std::string> wrt = normalizeWrtNames(*forwardOutputs.expression, wrtNames);
    // The name set counts only when accumulateAll is false. With wrt {a, b}, accumulating {b}
    // passes, {c} throws, and an empty set passes because nothing is left to check; that is how
    // "accumulate nothing" is expressed.
    if (!policy.accumulateAll) {
        for (const std::string &name : policy.accumulatedInputNames) {
            bool requested = false;
            for (const std::string &candidate : wrt)
                requested = requested || candidate == name;
            if (!requested)
                throw std::runtime_error("Selective gradient accumulation target is not among the requested wrt inputs: " +
                                         name);
        }
    }
    // The conditional builder takes neither node seeds nor retained value names, so both are
    // refused here instead of being dropped silently. An empty map counts as not given and passes.
    if (forwardOutputs.conditional != nullptr) {
        if (upstreamNodes.has_value() && !upstreamNodes->empty())
            throw std::runtime_error(
                "Graph-level conditional autodiff does not support upstream seeds by physical node index; use named "
                "upstream inputs.");
        if (retainedValueNames != nullptr && !retainedValueNames->empty())
            throw std::runtime_error("Saved forward value bindings are not yet supported for conditional backward trees.");
        // The gradient dtype of each wrt name is settled once from the root of the tree and handed
        // down, so it is fixed before the builder works on any single branch.
        ConditionalGradientDTypes gradientDTypes;
        for (const std::string &name : wrt)
            gradientDTypes[name] = findConditionalInputGradDType(forwardOutputs, name);
        return buildConditionalTreeBackwardOutputsImpl(forwardOutputs, wrt, upstreamInputNames, upstreamInputDTypes,
                                                       inputDims, policy, allowUnresolvedForwardInfo, gradientDTypes, {},
                                                       forwardValueRequirements);
    }
    // Only this path receives the node seeds and the retained value names. A null requirements
    // pointer is passed on as it is, so the caller decides whether requirements are collected.
    return buildFlatBackwardOutputsImpl(forwardOutputs, wrt, upstreamInputNames, upstreamInputDTypes, upstreamNodes,
                                        inputDims, policy, allowUnresolvedForwardInfo, retainedValueNames,
                                        forwardValueRequirements, "");
}

// Searches depth first: the inputs of this level, then the predicate, the then branch and the else
// branch. The search stops at the first hit, so `name` receives the first match in that order; it
// stays untouched when the result is false, and may be null if only the answer matters.
bool hasSyntheticSavedForwardInput(const PhysicalOutputs &outputs, std::string *name) {
    // A null expression is tolerated here, unlike in the dispatcher, and the search simply moves
    // on to the conditional part.
    if (outputs.expression != nullptr) {
        for (const NamedInput &input : outputs.expression->inputs) {
            if (isSavedForwardBackwardInputName(input.name)) {
                if (name != nullptr)
                    *name = input.name;
                return true;
            }
        }
    }
    // Ends the recursion: a level without a conditional has no further levels to look into.
    if (outputs.conditional == nullptr)
        return false;
    return hasSyntheticSavedForwardInput(outputs.conditional->predicate, name) ||
           hasSyntheticSavedForwardInput(outputs.conditional->then_branch, name) ||
           hasSyntheticSavedForwardInput(outputs.conditional->else_branch, name);
}

// Detects retained forward state by looking at input names in the finished tree, because
// buildLegacy collects no requirement list for conditional outputs. A tree without such inputs is
// returned unchanged.
PhysicalOutputs finishLegacyConditionalBackwardBuild(PhysicalOutputs outputs) {
    std::string name;
    if (hasSyntheticSavedForwardInput(outputs, &name))
        throw std::runtime_error(
            "buildBackwardOutputs discovered retained real-forward state in a conditional backward tree (backward input '" +
            name +
            "'), but the PhysicalOutputs-only API cannot expose branch-local forward-value requirements. Use "
            "buildBackwardOutputsWithForwardValueRequirements() and bind every returned branch-qualified requirement from "
            "the real forward execution; backward will not recompute the missing forward value.");
    return outputs;
}

namespace {

// Both results carry an empty name set, so the flag alone decides: true accumulates into every
// requested input, false into none.
GradientAccumulationPolicy allOrNone(bool accumulate) { return GradientAccumulationPolicy{accumulate, {}}; }
// An empty set gives the same policy as allOrNone(false). Each name must also be among the wrt
// inputs, or the dispatcher throws.
GradientAccumulationPolicy selective(const std::set<std::string> &names) { return GradientAccumulationPolicy{false, names}; }

// Gives "no bindings" a single form, null, so that later code can test the pointer alone. The
// result points into the caller's map, which must outlive the build; the entry points pass their
// own parameters, which do.
const RetainedValueNameMap *boundOrNone(const RetainedValueNameMap &bound) { return bound.empty() ? nullptr : &bound; }

/// The legacy completion: requirements the PhysicalOutputs-only entries cannot hand out are refused;
/// `bound` (entry (3)) accepts plain node outputs bound under exactly the requirement's name.
PhysicalOutputs buildLegacy(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                            const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                            const std::optional<UpstreamInputDTypeMap> &upstreamInputDTypes,
                            const std::optional<UpstreamNodeMap> &upstreamNodes,
                            const std::optional<InputDimsMap> &inputDims, bool accumulate,
                            const RetainedValueNameMap *bound) {
    // No requirement vector is passed for a conditional tree, so the finished graph is scanned
    // instead. A non-empty `bound` never gets that far, because the dispatcher rejects it for
    // conditional outputs.
    if (forwardOutputs.conditional != nullptr)
        return finishLegacyConditionalBackwardBuild(buildBackwardOutputsImpl(
            forwardOutputs, wrtNames, upstreamInputNames, upstreamInputDTypes, upstreamNodes, inputDims, allOrNone(accumulate),
            false, bound, nullptr));
    std::vector<ForwardValueRequirement> requirements;
    PhysicalOutputs outputs = buildBackwardOutputsImpl(forwardOutputs, wrtNames, upstreamInputNames, upstreamInputDTypes,
                                                       upstreamNodes, inputDims, allOrNone(accumulate), false, bound,
                                                       &requirements);
    // Sorting before the loop makes the error name the first unbound requirement in sorted order
    // and not the first one discovered.
    sortForwardValueRequirements(requirements);
    for (const ForwardValueRequirement &requirement : requirements) {
        // Only a plain node output outside any branch can be satisfied by a binding. Other kinds,
        // branch-qualified requirements and calls without bindings fall through to the throw.
        if (bound != nullptr && requirement.kind == ForwardValueRequirement::Kind::NODE_OUTPUT &&
            requirement.branchPath.empty()) {
            const auto entry = bound->find(requirement.forwardNode);
            // Node and name must both agree. If node 7 is bound as "x", a requirement for node 7
            // with backward input "x" is accepted, but one with backward input "y" throws, since
            // the graph would read an input the caller has not bound under that name.
            if (entry != bound->end() && entry->second == requirement.backwardInputName)
                continue;
        }
        throw std::runtime_error("buildBackwardOutputs discovered a retained real-forward " +
                                 forwardValueRequirementKindText(requirement.kind) + " requirement for forward node " +
                                 std::to_string(requirement.forwardNode) + " (backward input '" +
                                 requirement.backwardInputName +
                                 "'), but the PhysicalOutputs-only API cannot expose newly discovered forward-value "
                                 "requirements. Use buildBackwardOutputsWithForwardValueRequirements() and bind every "
                                 "returned requirement from the real forward execution.");
    }
    // Reached only when there were no requirements or every one matched a binding, so callers can
    // run the graph without learning of further forward values.
    return outputs;
}

// Reports requirements instead of refusing them, and does so for flat and conditional outputs
// alike. Bindings still work only for flat outputs: a non-empty map with a conditional forward
// throws in the dispatcher. Node seeds are not offered on this route.
BackwardBuildResult buildWithRequirements(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                          const std::optional<UpstreamInputNameMap> &upstreamInputNames,
                                          const std::optional<UpstreamInputDTypeMap> &upstreamInputDTypes,
                                          const std::optional<InputDimsMap> &inputDims,
                                          const GradientAccumulationPolicy &policy,
                                          const RetainedValueNameMap &boundForwardValues) {
    BackwardBuildResult result;
    result.outputs = buildBackwardOutputsImpl(forwardOutputs, wrtNames, upstreamInputNames, upstreamInputDTypes,
                                              std::nullopt, inputDims, policy, false, boundOrNone(boundForwardValues),
                                              &result.forwardValueRequirements);
    // Gives callers an order that does not depend on how the builder came across the requirements.
    sortForwardValueRequirements(result.forwardValueRequirements);
    return result;
}

}  // namespace

// Takes one optional seed name, which the normaliser resolves against the forward outputs. With no
// bindings to pass, any retained forward value makes this call throw.
PhysicalOutputs buildBackwardOutputs(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                     const std::optional<std::string> &upstreamInputName,
                                     const std::optional<InputDimsMap> &inputDims, bool accumulate) {
    return buildLegacy(forwardOutputs, wrtNames, normalizeUpstreamInputNamesByOutput(forwardOutputs, upstreamInputName),
                       std::nullopt, std::nullopt, inputDims, accumulate, nullptr);
}

PhysicalOutputs buildBackwardOutputs(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                     const UpstreamInputNameMap &upstreamInputNames,
                                     const std::optional<InputDimsMap> &inputDims, bool accumulate) {
    return buildLegacy(forwardOutputs, wrtNames, normalizeUpstreamInputNamesByOutput(forwardOutputs, upstreamInputNames),
                       std::nullopt, std::nullopt, inputDims, accumulate, nullptr);
}

// The only overload of this name that accepts bindings, so the only one that can return a flat
// graph which depends on retained forward values.
PhysicalOutputs buildBackwardOutputs(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                     const UpstreamInputNameMap &upstreamInputNames,
                                     const UpstreamInputDTypeMap &upstreamInputDTypes,
                                     const std::optional<InputDimsMap> &inputDims, bool accumulate,
                                     const RetainedValueNameMap &boundForwardValues) {
    const RetainedValueNameMap *bound = boundOrNone(boundForwardValues);
    // Wrapping the map makes the optional engaged even when the map is empty, whereas the
    // overloads without dtypes pass nullopt.
    const std::optional<UpstreamInputDTypeMap> dtypes = upstreamInputDTypes;
    return buildLegacy(forwardOutputs, wrtNames, normalizeUpstreamInputNamesByOutput(forwardOutputs, upstreamInputNames),
                       dtypes, std::nullopt, inputDims, accumulate, bound);
}

// Seeds can also be given as physical node indices here. This suits flat outputs only, as the
// dispatcher throws on a non-empty node map when the forward is conditional.
PhysicalOutputs buildBackwardOutputs(const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
                                     const UpstreamInputNameMap &upstreamInputNames, const UpstreamNodeMap &upstreamNodes,
                                     const std::optional<InputDimsMap> &inputDims, bool accumulate) {
    const std::optional<UpstreamNodeMap> nodes = normalizeUpstreamNodeIndicesByOutput(forwardOutputs, upstreamNodes);
    return buildLegacy(forwardOutputs, wrtNames, normalizeUpstreamInputNamesByOutput(forwardOutputs, upstreamInputNames),
                       std::nullopt, nodes, inputDims, accumulate, nullptr);
}

BackwardBuildResult buildBackwardOutputsWithForwardValueRequirements(
    const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
    const std::optional<std::string> &upstreamInputName, const std::optional<InputDimsMap> &inputDims, bool accumulate,
    const RetainedValueNameMap &boundForwardValues) {
    return buildWithRequirements(forwardOutputs, wrtNames, normalizeUpstreamInputNamesByOutput(forwardOutputs, upstreamInputName),
                                 std::nullopt, inputDims, allOrNone(accumulate), boundForwardValues);
}

// Accumulates only into the named inputs. A name missing from the normalised wrt list throws
// before any graph is built.
BackwardBuildResult buildBackwardOutputsWithForwardValueRequirements(
    const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
    const std::optional<std::string> &upstreamInputName, const std::optional<InputDimsMap> &inputDims,
    const std::set<std::string> &accumulatedInputNames, const RetainedValueNameMap &boundForwardValues) {
    return buildWithRequirements(forwardOutputs, wrtNames, normalizeUpstreamInputNamesByOutput(forwardOutputs, upstreamInputName),
                                 std::nullopt, inputDims, selective(accumulatedInputNames), boundForwardValues);
}

BackwardBuildResult buildBackwardOutputsWithForwardValueRequirements(
    const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
    const UpstreamInputNameMap &upstreamInputNames, const UpstreamInputDTypeMap &upstreamInputDTypes,
    const std::optional<InputDimsMap> &inputDims, bool accumulate, const RetainedValueNameMap &boundForwardValues) {
    const std::optional<UpstreamInputDTypeMap> dtypes = upstreamInputDTypes;
    return buildWithRequirements(forwardOutputs, wrtNames, normalizeUpstreamInputNamesByOutput(forwardOutputs, upstreamInputNames),
                                 dtypes, inputDims, allOrNone(accumulate), boundForwardValues);
}

// Combines per-output seed names and dtypes with selective accumulation; the accumulated names
// follow the same membership rule as in the single-seed overload.
BackwardBuildResult buildBackwardOutputsWithForwardValueRequirements(
    const PhysicalOutputs &forwardOutputs, const std::vector<std::string> &wrtNames,
    const UpstreamInputNameMap &upstreamInputNames, const UpstreamInputDTypeMap &upstreamInputDTypes,
    const std::optional<InputDimsMap> &inputDims, const std::set<std::string> &accumulatedInputNames,
    const RetainedValueNameMap &boundForwardValues) {
    const std::optional<UpstreamInputDTypeMap> dtypes = upstreamInputDTypes;
    return buildWithRequirements(forwardOutputs, wrtNames, normalizeUpstreamInputNamesByOutput(forwardOutputs, upstreamInputNames),
                                 dtypes, inputDims, selective(accumulatedInputNames), boundForwardValues);
}

// Builds without input dims and allows unresolved forward information, which the other entries
// forbid. It calls the dispatcher directly with no requirement vector, so neither the sorting nor
// the refusal in buildLegacy applies to the result.
PhysicalOutputs buildDeferredShapeBackwardOutputsTemplate(const PhysicalOutputs &forwardOutputs,
                                                          const std::vector<std::string> &wrtNames,
                                                          const std::optional<std::string> &upstreamInputName,
                                                          bool accumulate) {
    return buildBackwardOutputsImpl(forwardOutputs, wrtNames,
                                    normalizeUpstreamInputNamesByOutput(forwardOutputs, upstreamInputName), std::nullopt,
                                    std::nullopt, std::nullopt, allOrNone(accumulate), true, nullptr, nullptr);
}

// Differs from the overload above only in how seeds are named: per output instead of by one
// optional name.
PhysicalOutputs buildDeferredShapeBackwardOutputsTemplate(const PhysicalOutputs &forwardOutputs,
                                                          const std::vector<std::string> &wrtNames,
                                                          const UpstreamInputNameMap &upstreamInputNames,
                                                          bool accumulate) {
    return buildBackwardOutputsImpl(forwardOutputs, wrtNames,
                                    normalizeUpstreamInputNamesByOutput(forwardOutputs, upstreamInputNames), std::nullopt,
                                    std::nullopt, std::nullopt, allOrNone(accumulate), true, nullptr, nullptr);
}

}  // namespace VexaImplementation
