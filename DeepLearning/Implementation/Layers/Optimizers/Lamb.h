// Lamb: an Adam-style step with bias correction and weight decay, scaled per tensor by the trust
// ratio ||w|| / ||step||. Dense updates only.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/BuiltInOptimizer.h"

namespace VexaImplementation {

struct LambRuntimeState {
    float alpha = 0.0f;
    float beta1 = 0.0f;
    float beta2 = 0.0f;
    float epsilon = 0.0f;
    float weightDecay = 0.0f;
    /// Added to the step norm in the trust ratio.
    float trustRatioEpsilon = 0.0f;
    float t = 0.0f;
};

struct LambTraits {
    using State = LambRuntimeState;
    static constexpr bool sparseRowGradients = false;
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
    static std::shared_ptr<State> cloneState(const State &state);
};

class Lamb : public BuiltInOptimizer<Lamb, LambTraits> {
   public:
    /// Validates the new record.
    Lamb(uint64_t id, float alpha, float beta1, float beta2, float epsilon, float weightDecay, float trustRatioEpsilon);
    /// No validation.
    Lamb(uint64_t id, std::shared_ptr<RuntimeState> state);

    static void validateRuntimeState(const RuntimeState &state);

    float getT() const { return runtimeState->t; }
    float getAlpha() const { return runtimeState->alpha; }
    float getBeta1() const { return runtimeState->beta1; }
    float getBeta2() const { return runtimeState->beta2; }
    float getEpsilon() const { return runtimeState->epsilon; }
    float getWeightDecay() const { return runtimeState->weightDecay; }
    float getTrustRatioEpsilon() const { return runtimeState->trustRatioEpsilon; }

    void setT(float t);
    void setAlpha(float alpha);
    void setBeta1(float beta1);
    void setBeta2(float beta2);
    void setEpsilon(float epsilon);
    void setWeightDecay(float weightDecay);
    void setTrustRatioEpsilon(float trustRatioEpsilon);
};

}  // namespace VexaImplementation
