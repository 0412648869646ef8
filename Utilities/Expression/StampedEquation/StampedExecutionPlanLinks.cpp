// The hand-over between a forward plan and its backward plan: linking attention-backward and
// RMS-norm-backward stages to the forward stages whose state they read, and rebuilding conditional
// graphs once the plans are linked.
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNormBackward.h"
#include "Utilities/Expression/StampedEquation/StampedAttention.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedPointwise.h"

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

namespace {

using Kind = StampedExecutionStageKind;
using LinkMethod = void (StampedExecutionPlan::*)(const StampedExecutionPlan &);

/// Links the then and else plans of a backward conditional from those of the forward conditional.
void linkConditionalBranches(const StampedConditional &backward, const StampedExecutionPlan &forward, LinkMethod link) {
    const StampedConditional &forwardConditional = requireGraphLevelConditional(forward);
    (backward.getThenPlan().get()->*link)(*forwardConditional.getThenPlan());
    (backward.getElsePlan().get()->*link)(*forwardConditional.getElsePlan());
}

/// Offers `backward` the operations of `providerKind` among `forwardStages`, in plan order, until
/// one links; whether one did.
template <typename Backward, typename Provider>
bool linkToFirstProvider(Backward &backward, const std::vector<StampedExecutionStage> &forwardStages, Kind providerKind,
                         std::shared_ptr<Provider> StampedExecutionStage::*provider) {
    for (const StampedExecutionStage &candidate : forwardStages)
        if (candidate.kind == providerKind && candidate.*provider != nullptr &&
            backward.tryLinkForwardStateFrom(candidate.*provider))
            return true;
    return false;
}

}  // namespace

void StampedExecutionPlan::linkAttentionBackwardStatesFrom(const StampedExecutionPlan &forwardPlan) {
    for (const StampedExecutionStage &stage : stages) {
        if (stage.kind == Kind::Conditional && stage.conditional != nullptr)
            linkConditionalBranches(*stage.conditional, forwardPlan, &StampedExecutionPlan::linkAttentionBackwardStatesFrom);
        else if (stage.kind == Kind::AttentionBackward && stage.attention_backward != nullptr &&
                 !linkToFirstProvider(*stage.attention_backward, forwardPlan.stages, Kind::Attention,
                                      &StampedExecutionStage::attention))
            throw std::runtime_error(
                "Attention backward stage could not find the matching retained real-forward state provider.");
    }
}

void StampedExecutionPlan::linkRmsNormBackwardStatesFrom(const StampedExecutionPlan &forwardPlan) {
    for (const StampedExecutionStage &stage : stages) {
        if (stage.kind == Kind::Conditional && stage.conditional != nullptr)
            linkConditionalBranches(*stage.conditional, forwardPlan, &StampedExecutionPlan::linkRmsNormBackwardStatesFrom);
        else if (stage.kind == Kind::RmsNormBackward && stage.rms_norm_backward != nullptr &&
                 !linkToFirstProvider(*stage.rms_norm_backward, forwardPlan.stages, Kind::RmsNorm,
                                      &StampedExecutionStage::rms_norm))
            throw std::runtime_error(
                "RMSNorm backward stage could not find a matching forward RMSNorm state provider in the linked forward "
                "plan.");
    }
}

std::vector<RetainedAttentionForwardValues> StampedExecutionPlan::retainAttentionForwardValuesForBackward() {
    std::vector<RetainedAttentionForwardValues> retained;
    for (const StampedExecutionStage &stage : stages) {
        if (stage.kind != Kind::Attention)
            continue;
        if (stage.attention == nullptr)
            throw std::runtime_error("Attention execution stage is missing its stamped Attention forward operation.");
        StampedAttention &attention = *stage.attention;
        attention.retainForwardStateForBackward();
        RetainedAttentionForwardValues values{attention.getQueryTensor(), attention.getKeyTensor(),
                                              attention.getValueTensor(), attention.getOutputTensor(),
                                              attention.forwardState()};
        if (values.q.uninitialized() || values.k.uninitialized() || values.v.uninitialized() ||
            values.output.uninitialized() || values.forward_state == nullptr ||
            values.forward_state->stats.uninitialized())
            throw std::runtime_error("Attention forward retention did not produce complete Q/K/V/O/stats state.");
        if (values.forward_state->output != values.output)
            throw std::runtime_error(
                "Attention forward retention did not preserve the physical SDPA output tensor identity.");
        retained.push_back(std::move(values));
    }
    return retained;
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
