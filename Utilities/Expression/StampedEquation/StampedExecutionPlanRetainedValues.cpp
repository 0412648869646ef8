// The forward plan's side of the hand-over to its backward plan: the values it retained, looked up
// by logical node and by the branch path through nested graph-level conditionals, and the
// predicates of those conditionals (Note [Branch paths]).
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Utilities/Expression/StampedEquation/StampedConditional.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Note [Branch paths]
// A backward plan names a forward value by the logical node that computed it and, inside graph-level
// conditionals, by a branch path: one selector per nested conditional, outermost first, 0 for the
// then plan and 1 for the else plan. Each selector needs the plan it is applied to to be a
// graph-level conditional plan (a single Conditional stage); the path ends at the plan whose own
// retained maps are read. An empty path reads the plan's own maps, also on a conditional plan.

namespace {

const StampedConditional *graphLevelConditional(const StampedExecutionPlan &plan) {
    const std::vector<StampedExecutionStage> &stages = plan.getStages();
    if (stages.size() != 1 || stages.front().kind != StampedExecutionStageKind::Conditional)
        return nullptr;
    return stages.front().conditional.get();
}

}  // namespace

const StampedConditional &requireGraphLevelConditional(const StampedExecutionPlan &plan) {
    const StampedConditional *conditional = graphLevelConditional(plan);
    if (conditional == nullptr)
        throw std::runtime_error(
            "Branch-qualified retained-forward lookup requires a graph-level conditional execution plan.");
    return *conditional;
}

const std::shared_ptr<StampedExecutionPlan> &conditionalChildPlan(const StampedConditional &conditional,
                                                                  uint8_t selector) {
    if (selector == 0)
        return conditional.getThenPlan();
    if (selector == 1)
        return conditional.getElsePlan();
    throw std::runtime_error("Conditional retained-forward path contains an invalid child selector.");
}

namespace {

const StampedExecutionPlan &planAtBranchPath(const StampedExecutionPlan &plan, const std::vector<uint8_t> &branchPath) {
    const StampedExecutionPlan *current = &plan;
    for (const uint8_t selector : branchPath)
        current = conditionalChildPlan(requireGraphLevelConditional(*current), selector).get();
    return *current;
}

}  // namespace

Tensor StampedExecutionPlan::retainedForwardValue(const std::vector<uint8_t> &branchPath, uint32_t logicalNode) const {
    const StampedExecutionPlan &plan = planAtBranchPath(*this, branchPath);
    const auto found = plan.retained_forward_values.find(logicalNode);
    if (found == plan.retained_forward_values.end())
        throw std::runtime_error("StampedExecutionPlan has no retained forward value for logical node " +
                                 std::to_string(logicalNode) + ".");
    return found->second;
}

Tensor StampedExecutionPlan::retainedForwardEpilogueAux(const std::vector<uint8_t> &branchPath,
                                                        uint32_t logicalNode) const {
    const StampedExecutionPlan &plan = planAtBranchPath(*this, branchPath);
    const auto found = plan.retained_forward_epilogue_aux_values.find(logicalNode);
    if (found == plan.retained_forward_epilogue_aux_values.end())
        throw std::runtime_error(
            "StampedExecutionPlan has no retained forward matmul epilogue auxiliary value for logical node " +
            std::to_string(logicalNode) + ".");
    return found->second;
}

Tensor StampedExecutionPlan::retainedConditionalPredicate(const std::vector<uint8_t> &branchPath) const {
    const StampedExecutionPlan &plan = planAtBranchPath(*this, branchPath);
    return requireGraphLevelConditional(plan).getPredicatePlan()->output();
}

}  // namespace VexaImplementation
