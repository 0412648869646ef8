// Stochastic gradient descent with a per-epoch decaying learning rate and optional (Nesterov) momentum.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/BuiltInOptimizer.h"

namespace VexaImplementation {

struct SgdRuntimeState {
    float initialLearningRate = 0.0f;
    /// Per-epoch decay factor in [0, 1].
    float decay = 0.0f;
    /// 0: plain SGD, without a velocity state.
    float momentum = 0.0f;
    bool useNesterovMomentum = false;
    uint64_t epoch = 0;
    uint64_t currentBatch = 0;
    /// initialLearningRate * (1 - decay)^epoch.
    float currentLearningRate = 0.0f;
};

struct SgdTraits {
    using State = SgdRuntimeState;
    static constexpr bool sparseRowGradients = true;
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
    /// Same hyper-parameters and epoch; the batch restarts and the learning rate follows the formula.
    static std::shared_ptr<State> cloneState(const State &state);
};

class Sgd : public BuiltInOptimizer<Sgd, SgdTraits> {
   public:
    /// No value is validated here.
    Sgd(uint64_t id, float initialLearningRate, float decay, float momentum, bool useNesterovMomentum,
        uint64_t currentEpoch);
    Sgd(uint64_t id, std::shared_ptr<RuntimeState> state);

    /// initialLearningRate * (1 - decay)^epoch, computed in double.
    static float learningRateForEpoch(float initialLearningRate, float decay, uint64_t epoch);

    float getInitialLearningRate() const { return runtimeState->initialLearningRate; }
    float getDecay() const { return runtimeState->decay; }
    float getMomentum() const { return runtimeState->momentum; }
    bool getUseNesterovMomentum() const { return runtimeState->useNesterovMomentum; }
    uint64_t getEpoch() const { return runtimeState->epoch; }
    float getCurrentLearningRate() const { return runtimeState->currentLearningRate; }

    void setInitialLearningRate(float initialLearningRate);
    void setDecay(float decay);
    void setMomentum(float momentum);
    void setUseNesterovMomentum(bool useNesterovMomentum) { runtimeState->useNesterovMomentum = useNesterovMomentum; }
};

}  // namespace VexaImplementation
