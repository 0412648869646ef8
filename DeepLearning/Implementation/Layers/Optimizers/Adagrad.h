// Adagrad: each weight's step is the learning rate over the root of all its squared gradients.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/BuiltInOptimizer.h"

namespace VexaImplementation {

struct AdagradRuntimeState {
    float alpha = 0.0f;
    float epsilon = 0.0f;
};

struct AdagradTraits {
    using State = AdagradRuntimeState;
    static constexpr bool sparseRowGradients = true;
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
    static std::shared_ptr<State> cloneState(const State &state) { return std::make_shared<State>(state); }
};

class Adagrad : public BuiltInOptimizer<Adagrad, AdagradTraits> {
   public:
    /// No value is validated here.
    Adagrad(uint64_t id, float alpha, float epsilon);
    Adagrad(uint64_t id, std::shared_ptr<RuntimeState> state);

    float getAlpha() const { return runtimeState->alpha; }
    float getEpsilon() const { return runtimeState->epsilon; }
    void setAlpha(float alpha);
    void setEpsilon(float epsilon);
};

}  // namespace VexaImplementation
