// AdamW: Adam without amsgrad plus weight decay applied to the weights directly.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/BuiltInOptimizer.h"

namespace VexaImplementation {

// Hyper-parameters and step counter in one record. The optimizer holds it through a shared pointer
// that is also handed to the builder functions, so a setter call needs no copying to become
// visible to them.
struct AdamWRuntimeState {
    float alpha = 0.0f;
    float beta1 = 0.0f;
    float beta2 = 0.0f;
    float epsilon = 0.0f;
    float weightDecay = 0.0f;
    float t = 0.0f;
};

struct AdamWTraits {
    using State = AdamWRuntimeState;
    // BuiltInOptimizer passes this on as CustomOptimizer's sparseRowGradientsSupported argument.
    static constexpr bool sparseRowGradients = true;
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
    // Copies t along with the hyper-parameters, so a clone continues from the same step count
    // while later changes to either record stay separate.
    static std::shared_ptr<State> cloneState(const State &state) { return std::make_shared<State>(state); }
};

class AdamW : public BuiltInOptimizer<AdamW, AdamWTraits> {
   public:
    /// Fails the check "state->beta1 < 1.0f" (see Adam).
    AdamW(uint64_t id, float alpha, float beta1, float beta2, float epsilon, float weightDecay);
    // Shares the given record instead of copying it, so a caller that keeps the pointer can still
    // change the settings. A null state fails the check in BuiltInOptimizer::assemble.
    AdamW(uint64_t id, std::shared_ptr<RuntimeState> state);

    float getT() const { return runtimeState->t; }
    float getAlpha() const { return runtimeState->alpha; }
    float getBeta1() const { return runtimeState->beta1; }
    float getBeta2() const { return runtimeState->beta2; }
    float getEpsilon() const { return runtimeState->epsilon; }
    float getWeightDecay() const { return runtimeState->weightDecay; }

    void setT(float t) { runtimeState->t = t; }
    void setAlpha(float alpha) { runtimeState->alpha = alpha; }
    /// Fails the check "beta1 < 1.0f" and keeps the old value.
    void setBeta1(float beta1);
    // Stored without a range check, unlike beta1.
    void setBeta2(float beta2) { runtimeState->beta2 = beta2; }
    void setEpsilon(float epsilon) { runtimeState->epsilon = epsilon; }
    void setWeightDecay(float weightDecay) { runtimeState->weightDecay = weightDecay; }
};

}  // namespace VexaImplementation
