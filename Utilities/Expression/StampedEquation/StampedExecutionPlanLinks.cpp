// The hand-over between a forward plan and its backward plan: rebuilding conditional graphs once
// the plans are linked.
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Utilities/Expression/StampedEquation/StampedConditional.h"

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

}  // namespace VexaImplementation
