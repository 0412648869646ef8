// Averaged stochastic gradient descent: SGD with a decaying rate and a running average of the weights.
// The interface of the implementation ASGD: settings, JSON and state tensors in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/StandardOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Asgd.h"

namespace Vexa {

struct ASGDTraits {
    using Implementation = VexaImplementation::ASGD;
    static constexpr OptimizerProgress progress = OptimizerProgress::STEP_COUNT;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.01, lambd 0.0001, power 0.75, t0 1e6, no weight decay. Setters and the builder check their
/// values, and a setter given a placed network is refused before storing.
class ASGD : public StandardOptimizer<ASGD, ASGDTraits> {
   public:
    enum FloatIndex : size_t { ALPHA, LAMBD, POWER, T0, WEIGHT_DECAY };

    class Builder : public StandardOptimizerBuilder<ASGD, Builder> {
       public:
        Builder &alpha(float value) { return setFloat(ALPHA, value); }
        Builder &lambd(float value) { return setFloat(LAMBD, value); }
        Builder &power(float value) { return setFloat(POWER, value); }
        Builder &t0(float value) { return setFloat(T0, value); }
        Builder &weightDecay(float value) { return setFloat(WEIGHT_DECAY, value); }
    };

    ASGD() = default;
    explicit ASGD(uint64_t originalId) : StandardOptimizer(originalId) {}

    virtual void setAlpha(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(ALPHA, value, placedNetwork);
    }
    virtual float getAlpha() const { return getFloat(ALPHA); }
    virtual void setLambd(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(LAMBD, value, placedNetwork);
    }
    virtual float getLambd() const { return getFloat(LAMBD); }
    virtual void setPower(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(POWER, value, placedNetwork);
    }
    virtual float getPower() const { return getFloat(POWER); }
    virtual void setT0(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(T0, value, placedNetwork);
    }
    virtual float getT0() const { return getFloat(T0); }
    virtual void setWeightDecay(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(WEIGHT_DECAY, value, placedNetwork);
    }
    virtual float getWeightDecay() const { return getFloat(WEIGHT_DECAY); }
    /// The step count the next stamp starts from.
    float getT() const { return t; }
};

}  // namespace Vexa
