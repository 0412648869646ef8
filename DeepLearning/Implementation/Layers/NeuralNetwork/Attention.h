// The implementation attention layer: an expression-defined layer running the attention expression,
// with the training-dropout switch between its primary and dropout-free variants and the ownership of
// its stamped forward plans and the attention state they keep for the backward.
#pragma once

#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/TrainingDropoutControllable.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Attention forward state for the backward]
// The backward of an attention stage needs the forward's output and softmax statistics. Every
// forward plan of a training application is switched to keep them when it is stamped, and the
// layer holds the kept tensors with the plan. A training layer runs the custom layer's native
// shared backward (Note [Native shared backward]): one plan per forward that writes the input and
// parameter gradients. It must hold exactly one attention-backward stage and no forward attention
// of its own, linked to exactly that kept state: a backward that recomputed or read another
// forward's state would differentiate a different forward.
class Attention : public CustomLayer, public TrainingDropoutControllable {
   public:
    /// The stamped plans of one execution variant and the forward state its backward reads.
    struct AttentionNativeExecutionVariantPlans {
        std::shared_ptr<StampedExecutionPlan> forwardPlan;
        std::shared_ptr<StampedExecutionPlan> nativeSharedBackwardPlan;
        std::optional<RetainedAttentionForwardValues> retained;
    };
    /// The plans of one application, by execution variant.
    struct AttentionNativeApplicationExecutionPlans {
        std::map<uint32_t, AttentionNativeExecutionVariantPlans> variants;
    };

    /// `evaluationVariant` is the dropout-free variant when the layer has any dropout.
    Attention(DynamicExpression expression, std::vector<std::string> inputNames, std::vector<std::string> outputNames,
              const TensorPlacement &placement, const std::vector<std::shared_ptr<PhysicalParameter>> &parameters,
              bool inferenceOnly, int64_t id, std::vector<DeclaredOutputDescriptor> declaredOutputs,
              std::vector<bool> batchIncludedInputs, std::optional<uint32_t> fixedBatchCapacity,
              std::optional<uint32_t> evaluationVariant, bool trainingDropoutEnabled);
    ~Attention() override { nativePlans.clear(); }

    std::string getType() override { return "Attention"; }
    void cleanup() override;
    /// Selects variant 0 (enabled, or no dropout at all) or the evaluation variant; a refused change
    /// (during a pass) throws and keeps the flag.
    void setTrainingDropoutEnabled(bool enabled) override;
    bool isTrainingDropoutEnabled() const override { return trainingDropoutEnabled; }

    /// The plans of (application, variant); std::out_of_range when there are none.
    const AttentionNativeExecutionVariantPlans &plans(uint32_t application, uint32_t variant) const;

    /// Public for the checks' own tests; the custom layer calls them after stamping.
    void onForwardExecutionVariantStamped(uint32_t application, uint32_t variant,
                                          const std::shared_ptr<StampedExecutionPlan> &plan,
                                          bool retainForBackward) override;
    void onNativeSharedBackwardExecutionVariantStamped(uint32_t application, uint32_t variant,
                                                       const std::shared_ptr<StampedExecutionPlan> &plan) override;

   protected:
    bool wantsNativeSharedBackwardPlan() const override { return !isInferenceOnly(); }
    bool executesNativeSharedBackwardPlan() const override { return !isInferenceOnly(); }

   private:
    std::optional<uint32_t> evaluationVariant;
    bool trainingDropoutEnabled;
    std::map<uint32_t, AttentionNativeApplicationExecutionPlans> nativePlans;
};

}  // namespace VexaImplementation
