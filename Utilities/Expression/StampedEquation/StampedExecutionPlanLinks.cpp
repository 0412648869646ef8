// The hand-over between a forward plan and its backward plan: linking backward stages to the state
// their forward stages keep, and rebuilding conditional graphs once the plans are linked.
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Utilities/Expression/StampedEquation/StampedConditional.h"
#include "Utilities/Expression/StampedEquation/StandInStageOperations.h"

#include <stdexcept>

namespace VexaImplementation {

// Note [Cross-plan links]
// Some backward stages reuse state their forward stage wrote on the GPU instead of recomputing it.
// After both plans are stamped, the backward plan walks its stages in order and offers each such
// stage the forward plan's providers of its kind, in plan order; the first that matches is linked
// (its operation is switched to keep the state, which the two operations then share). A Conditional
// stage links its then plan from the forward conditional's then plan and its else plan from the
// forward's else plan, so the forward must be a graph-level conditional plan there; predicate plans
// hold nothing to link. The links change the operations the plans share, not the plans, and are
// made before either plan runs; conditional graphs recorded before the links are rebuilt afterwards
// (Note [Graph-level conditionals]).

void StampedExecutionPlan::linkRmsNormBackwardStatesFrom(const StampedExecutionPlan &forward) {
    for (const StampedExecutionStage &stage : stages) {
        if (stage.kind == StampedExecutionStageKind::Conditional && stage.conditional != nullptr) {
            const StampedConditional &forwardConditional = requireGraphLevelConditional(forward);
            stage.conditional->getThenPlan()->linkRmsNormBackwardStatesFrom(*forwardConditional.getThenPlan());
            stage.conditional->getElsePlan()->linkRmsNormBackwardStatesFrom(*forwardConditional.getElsePlan());
            continue;
        }
        if (stage.kind != StampedExecutionStageKind::RmsNormBackward || stage.rms_norm_backward == nullptr)
            continue;
        bool linked = false;
        for (const StampedExecutionStage &provider : forward.stages) {
            if (provider.kind == StampedExecutionStageKind::RmsNorm && provider.rms_norm != nullptr &&
                stage.rms_norm_backward->tryLinkForwardStateFrom(provider.rms_norm)) {
                linked = true;
                break;
            }
        }
        if (!linked)
            throw std::runtime_error(
                "RMSNorm backward stage could not find a matching forward RMSNorm state provider in the linked forward "
                "plan.");
    }
}

void StampedExecutionPlan::rebuildConditionalGraphsAfterCrossPlanLinking() {
    for (const StampedExecutionStage &stage : stages) {
        if (stage.kind != StampedExecutionStageKind::Conditional || stage.conditional == nullptr)
            continue;
        stage.conditional->getThenPlan()->rebuildConditionalGraphsAfterCrossPlanLinking();
        stage.conditional->getElsePlan()->rebuildConditionalGraphsAfterCrossPlanLinking();
        stage.conditional->rebuildGraph();
    }
}

}  // namespace VexaImplementation
