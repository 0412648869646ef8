// See Attention.h.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Attention.h"

#include "Utilities/Expression/StampedEquation/StampedAttention.h"

#include <stdexcept>

namespace VexaImplementation {

// Hands the expression and its bindings to CustomLayer and picks the starting execution variant.
// Variant 0 is used when dropout is on or no evaluation variant exists; with dropout off and an
// evaluation variant of 1, variant 1 becomes active.
Attention::Attention(DynamicExpression expression, std::vector<std::string> inputNames,
                     std::vector<std::string> outputNames, const TensorPlacement &placement,
                     const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, bool inferenceOnly, int64_t id,
                     std::vector<DeclaredOutputDescriptor> declaredOutputs, std::vector<bool> batchIncludedInputs,
                     std::optional<uint32_t> fixedBatchCapacity, std::optional<uint32_t> evaluationVariant,
                     bool trainingDropoutEnabled)
    : CustomLayer(std::move(expression), std::move(inputNames), std::move(outputNames), placement, parameters,
                  inferenceOnly, id, std::move(declaredOutputs), false, false, std::move(batchIncludedInputs),
                  fixedBatchCapacity),
      evaluationVariant(evaluationVariant),
      trainingDropoutEnabled(trainingDropoutEnabled) {
    // The `||` binds tighter than `?:`, so the optional is dereferenced only when it holds a
    // value.
    setActiveTrainingExecutionVariant(trainingDropoutEnabled || !evaluationVariant.has_value() ? 0 : *evaluationVariant);
}

// Drops the plans and retained forward values held here before the base class tears down its own
// state.
void Attention::cleanup() {
    nativePlans.clear();
    CustomLayer::cleanup();
}

// Applies the constructor's selection rule again. The flag is stored after the switch, so it keeps
// its old value if the switch throws.
void Attention::setTrainingDropoutEnabled(bool enabled) {
    setActiveTrainingExecutionVariant(enabled || !evaluationVariant.has_value() ? 0 : *evaluationVariant);
    trainingDropoutEnabled = enabled;
}

// Lookup with at() throws for an unknown application or variant instead of creating an empty
// entry.
const Attention::AttentionNativeExecutionVariantPlans &Attention::plans(uint32_t application,
                                                                        uint32_t variant) const {
    return nativePlans.at(application).variants.at(variant);
}

// Records a newly stamped forward plan and, for training, the values its backward will need. It
// must run before the backward counterpart below, which looks up the entry created here.
void Attention::onForwardExecutionVariantStamped(uint32_t application, uint32_t variant,
                                                 const std::shared_ptr<StampedExecutionPlan> &plan,
                                                 bool retainForBackward) {
    if (plan == nullptr)
        throw std::runtime_error("Attention native execution ownership received a null forward plan.");
    AttentionNativeExecutionVariantPlans &entry = nativePlans[application].variants[variant];
    entry.forwardPlan = plan;
    // A backward plan is tied to the retained state of one particular forward, so restamping the
    // forward invalidates both.
    entry.nativeSharedBackwardPlan.reset();
    entry.retained.reset();
    if (isInferenceOnly() || !retainForBackward)
        return;
    // The plan returns one record per attention stage, and exactly one is accepted because the
    // entry has room for a single retained state.
    std::vector<RetainedAttentionForwardValues> retained = plan->retainAttentionForwardValuesForBackward();
    if (retained.size() != 1)
        throw std::runtime_error("Physical Attention forward must contain exactly one Attention stage; found " +
                                 std::to_string(retained.size()) + ".");
    entry.retained = std::move(retained.front());
}

// Accepts a backward plan only if it reuses the state kept by the matching forward. The checks run
// from the entry, through its retained tensors, to the stages of the plan, and each failure
// throws.
void Attention::onNativeSharedBackwardExecutionVariantStamped(uint32_t application, uint32_t variant,
                                                              const std::shared_ptr<StampedExecutionPlan> &plan) {
    if (plan == nullptr)
        throw std::runtime_error("Attention native shared backward ownership received a null plan.");
    // Uses find() rather than operator[], so a failed lookup does not leave an empty entry behind.
    const auto app = nativePlans.find(application);
    if (app == nativePlans.end())
        throw std::out_of_range("Attention native execution plans have no such application.");
    const auto found = app->second.variants.find(variant);
    if (found == app->second.variants.end())
        throw std::out_of_range("Attention native execution plans have no such execution variant.");
    AttentionNativeExecutionVariantPlans &entry = found->second;
    const auto allocated = [](const Tensor &tensor) { return tensor.isInitialized(); };
    if (entry.forwardPlan == nullptr || !entry.retained.has_value() || !allocated(entry.retained->q) ||
        !allocated(entry.retained->k) || !allocated(entry.retained->v) || !allocated(entry.retained->output) ||
        entry.retained->forward_state == nullptr)
        throw std::runtime_error(
            "Attention native shared backward requires the exact retained state owned by its stamped real forward.");
    // Each comparison adds 0 or 1. A forward stage in this plan would recompute attention instead
    // of using the retained values, so even one is refused.
    uint32_t forwards = 0, backwards = 0;
    for (const StampedExecutionStage &stage : plan->getStages()) {
        forwards += stage.kind == StampedExecutionStageKind::Attention;
        backwards += stage.kind == StampedExecutionStageKind::AttentionBackward;
    }
    if (forwards != 0 || backwards != 1)
        throw std::runtime_error(
            "Attention native shared backward must contain zero Attention forward stages and exactly one "
            "AttentionBackward stage.");
    for (const StampedExecutionStage &stage : plan->getStages()) {
        if (stage.kind != StampedExecutionStageKind::AttentionBackward)
            continue;
        if (stage.attention_backward == nullptr)
            throw std::runtime_error("Attention backward stage is missing its stamped operation.");
        // Having the right kind of stage is not enough: its forward state must compare equal to
        // the retained one, which rules out a backward linked to some other forward.
        if (stage.attention_backward->forwardState() != entry.retained->forward_state)
            throw std::runtime_error(
                "Attention native shared backward must be linked to the exact retained state owned by its real "
                "forward, with no fallback-forward executable or workspace.");
    }
    // Stored last, so a plan that fails a check is never recorded.
    entry.nativeSharedBackwardPlan = plan;
}

}  // namespace VexaImplementation
