// Stochastic gradient descent with momentum, optional Nesterov momentum and a learning rate decayed
// per epoch: the interface of the implementation Sgd. It has no state tensors to save.
#pragma once

#include "DeepLearning/Api/Optimizers/StandardOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"

namespace Vexa {

struct SgdTraits {
    using Implementation = VexaImplementation::Sgd;
    static constexpr OptimizerProgress progress = OptimizerProgress::EPOCH;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    /// The learning rate of the starting epoch.
    static void completeState(Implementation::RuntimeState &state) {
        state.currentLearningRate = Implementation::learningRateForEpoch(state.initialLearningRate, state.decay, state.epoch);
    }
};

/// Defaults: learning rate 0.01, no decay, no momentum. A setter given a placed network stores the
/// value for the next placement and save only; the running stamps keep theirs.
class Sgd : public StandardOptimizer<Sgd, SgdTraits> {
   public:
    enum FloatIndex : size_t { INITIAL_LEARNING_RATE, DECAY, MOMENTUM };
    enum FlagIndex : size_t { USE_NESTEROV_MOMENTUM };

    class Builder : public StandardOptimizerBuilder<Sgd, Builder> {
       public:
        Builder &initialLearningRate(float value) { return setFloat(INITIAL_LEARNING_RATE, value); }
        Builder &decay(float value) { return setFloat(DECAY, value); }
        Builder &momentum(float value) { return setFloat(MOMENTUM, value); }
        Builder &useNesterovMomentum(bool value) { return setFlag(USE_NESTEROV_MOMENTUM, value); }
    };

    Sgd() = default;
    explicit Sgd(uint64_t originalId) : StandardOptimizer(originalId) {}

    /// No decay, then `rate` as the initial learning rate.
    virtual void setConstantLearningRate(float rate, PlacedNetwork *placedNetwork = nullptr) {
        setDecay(0.0f, placedNetwork);
        setInitialLearningRate(rate, placedNetwork);
    }
    virtual void setInitialLearningRate(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(INITIAL_LEARNING_RATE, value, placedNetwork);
    }
    virtual float getInitialLearningRate() const { return getFloat(INITIAL_LEARNING_RATE); }
    virtual void setDecay(float value, PlacedNetwork *placedNetwork = nullptr) { setFloat(DECAY, value, placedNetwork); }
    virtual float getDecay() const { return getFloat(DECAY); }
    virtual void setMomentum(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(MOMENTUM, value, placedNetwork);
    }
    virtual float getMomentum() const { return getFloat(MOMENTUM); }
    virtual void setUseNesterovMomentum(bool value, PlacedNetwork *placedNetwork = nullptr) {
        setFlag(USE_NESTEROV_MOMENTUM, value, placedNetwork);
    }
    virtual bool getUseNesterovMomentum() const { return getFlag(USE_NESTEROV_MOMENTUM); }
    /// The epoch the next stamp starts from.
    virtual uint64_t getEpoch() const { return epoch; }
};

}  // namespace Vexa
