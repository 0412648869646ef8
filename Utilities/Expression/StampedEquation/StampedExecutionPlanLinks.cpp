// The hand-over between a forward plan and its backward plan: linking attention-backward stages to
// the forward attention stages whose state they read, and rebuilding conditional graphs once the
// plans are linked.
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Utilities/Expression/StampedEquation/StampedAttention.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"

#include <stdexcept>

namespace VexaImplementation {

void StampedExecutionPlan::rebuildConditionalGraphsAfterCrossPlanLinking() {
    for (const StampedExecutionStage &stage : stages) {
        if (stage.kind != StampedExecutionStageKind::Conditional || stage.conditional == nullptr)
            continue;
        stage.conditional->getThenPlan()->rebuildConditionalGraphsAfterCrossPlanLinking();
        stage.conditional->getElsePlan()->rebuildConditionalGraphsAfterCrossPlanLinking();
        stage.conditional->rebuildGraph();
    }
}

void StampedExecutionPlan::linkAttentionBackwardStatesFrom(const StampedExecutionPlan &forwardPlan) {
    for (const StampedExecutionStage &stage : stages) {
        if (stage.kind != StampedExecutionStageKind::AttentionBackward || stage.attention_backward == nullptr)
            continue;
        bool linked = false;
        for (const StampedExecutionStage &forward : forwardPlan.stages) {
            if (forward.kind != StampedExecutionStageKind::Attention || forward.attention == nullptr)
                continue;
            if (stage.attention_backward->tryLinkForwardStateFrom(forward.attention)) {
                linked = true;
                break;
            }
        }
        if (!linked)
            throw std::runtime_error("Attention backward stage could not find the matching retained real-forward state provider.");
    }
}

}  // namespace VexaImplementation
