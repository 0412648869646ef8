// The hand-over between a forward plan and its backward plan: linking attention-backward and
// RMS-norm backward stages to the forward stages whose state they read, and rebuilding conditional graphs once the
// plans are linked.
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNormBackward.h"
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

void StampedExecutionPlan::linkRmsNormBackwardStatesFrom(const StampedExecutionPlan &forward) {
    for (const StampedExecutionStage &stage : stages) {
        if (stage.kind == StampedExecutionStageKind::RmsNormBackward && stage.rms_norm_backward != nullptr) {
            std::shared_ptr<StampedRmsNorm> provider;
            for (const StampedExecutionStage &candidate : forward.stages)
                if (candidate.kind == StampedExecutionStageKind::RmsNorm && candidate.rms_norm != nullptr &&
                    stage.rms_norm_backward->canLinkTo(*candidate.rms_norm)) {
                    provider = candidate.rms_norm;
                    break;
                }
            if (provider == nullptr)
                throw std::runtime_error(
                    "RMSNorm backward stage could not find a matching forward RMSNorm state provider in the linked "
                    "forward plan.");
            stage.rms_norm_backward->linkForwardStateFrom(*provider);
        } else if (stage.kind == StampedExecutionStageKind::Conditional && stage.conditional != nullptr) {
            if (forward.stages.size() != 1 || forward.stages[0].kind != StampedExecutionStageKind::Conditional ||
                forward.stages[0].conditional == nullptr)
                throw std::runtime_error(
                    "Branch-qualified retained-forward lookup requires a graph-level conditional execution plan.");
            const StampedConditional &forwardConditional = *forward.stages[0].conditional;
            stage.conditional->getThenPlan()->linkRmsNormBackwardStatesFrom(*forwardConditional.getThenPlan());
            stage.conditional->getElsePlan()->linkRmsNormBackwardStatesFrom(*forwardConditional.getElsePlan());
        }
    }
}

}  // namespace VexaImplementation
