// Averaged stochastic gradient descent: plain gradient steps with a decaying step size, a
// multiplicative weight shrink and L2 weight decay, and a running average of the weights from step
// t0 on. Dense updates only: the average is a full-tensor state.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/BuiltInOptimizer.h"

namespace VexaImplementation {

struct AsgdRuntimeState {
    float alpha = 0.0f;
    /// Decay rate of the step size and weight-shrink factor.
    float lambd = 0.0f;
    /// Exponent of the step-size decay.
    float power = 0.0f;
    /// The step from which the weights are averaged.
    float t0 = 0.0f;
    float weightDecay = 0.0f;
    float t = 0.0f;
};

struct AsgdTraits {
    using State = AsgdRuntimeState;
    static constexpr bool sparseRowGradients = false;
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
    /// Validates the copy.
    static std::shared_ptr<State> cloneState(const State &state);
};

class ASGD : public BuiltInOptimizer<ASGD, AsgdTraits> {
   public:
    /// Validates the new record (failed checks "state.alpha > 0.0f" ... "state.t >= 0.0f").
    ASGD(uint64_t id, float alpha, float lambd, float power, float t0, float weightDecay);
    /// No validation.
    ASGD(uint64_t id, std::shared_ptr<RuntimeState> state);

    static void validateRuntimeState(const RuntimeState &state);
    /// The weight of this step's weights in the running average: 1 / k for the k-th step with t >= t0
    /// (so the weights of every averaged step count equally), 0 before.
    static float averagingScale(float t, float t0);

    float getAlpha() const { return runtimeState->alpha; }
    float getLambd() const { return runtimeState->lambd; }
    float getPower() const { return runtimeState->power; }
    float getT0() const { return runtimeState->t0; }
    float getWeightDecay() const { return runtimeState->weightDecay; }
    float getT() const { return runtimeState->t; }

    void setAlpha(float alpha);
    void setLambd(float lambd);
    void setPower(float power);
    void setT0(float t0);
    void setWeightDecay(float weightDecay);
    void setT(float t);
};

}  // namespace VexaImplementation
