// Lars: a momentum-SGD step with weight decay and optional Nesterov momentum, scaled per tensor by
// a trust ratio from the norms of the weights and of the gradient. Dense updates only.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/BuiltInOptimizer.h"

namespace VexaImplementation {

struct LarsRuntimeState {
    float alpha = 0.0f;
    float momentum = 0.0f;
    float weightDecay = 0.0f;
    float trustCoefficient = 0.0f;
    /// Added to the denominator of the trust ratio.
    float epsilon = 0.0f;
    bool useNesterovMomentum = false;
};

struct LarsTraits {
    using State = LarsRuntimeState;
    static constexpr bool sparseRowGradients = false;
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
    static std::shared_ptr<State> cloneState(const State &state);
};

class Lars : public BuiltInOptimizer<Lars, LarsTraits> {
   public:
    /// Validates the new record.
    Lars(uint64_t id, float alpha, float momentum, float weightDecay, float trustCoefficient, float epsilon,
         bool useNesterovMomentum);
    /// No validation.
    Lars(uint64_t id, std::shared_ptr<RuntimeState> state);

    static void validateRuntimeState(const RuntimeState &state);

    float getAlpha() const { return runtimeState->alpha; }
    float getMomentum() const { return runtimeState->momentum; }
    float getWeightDecay() const { return runtimeState->weightDecay; }
    float getTrustCoefficient() const { return runtimeState->trustCoefficient; }
    float getEpsilon() const { return runtimeState->epsilon; }
    bool getUseNesterovMomentum() const { return runtimeState->useNesterovMomentum; }

    void setAlpha(float alpha);
    void setMomentum(float momentum);
    void setWeightDecay(float weightDecay);
    void setTrustCoefficient(float trustCoefficient);
    void setEpsilon(float epsilon);
    void setUseNesterovMomentum(bool useNesterovMomentum) { runtimeState->useNesterovMomentum = useNesterovMomentum; }
};

}  // namespace VexaImplementation
