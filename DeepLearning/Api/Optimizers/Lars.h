// Layer-wise adaptive rate scaling with momentum.
// The interface of the implementation Lars: settings, JSON and state tensors in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/StandardOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Lars.h"

namespace Vexa {

// Gives layer-wise scaled momentum SGD its typed settings interface. The traits tie the class to
// its implementation and its settings table, and the builder, setters and getters all go through
// the base's setFloat, getFloat, setFlag and getFlag with an index into that table.
struct LarsTraits {
    using Implementation = VexaImplementation::Lars;
    // Unlike Adam or ASGD, Lars declares no step count as progress.
    static constexpr OptimizerProgress progress = OptimizerProgress::NONE;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    // Empty because Lars has nothing to add to the runtime state at this point.
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.01, momentum 0.9, weight decay 0.0001, trust coefficient 0.001, epsilon 1e-8, no Nesterov
/// momentum. Setters and the builder check their values, and a setter given a placed network is refused before
/// storing.
class Lars : public StandardOptimizer<Lars, LarsTraits> {
   public:
    // Values are positions in the float rows of row(): TRUST_COEFFICIENT is 3, the fourth row.
    // Insert or move a name only together with its row.
    enum FloatIndex : size_t { ALPHA, MOMENTUM, WEIGHT_DECAY, TRUST_COEFFICIENT, EPSILON };
    // Flags are numbered apart from floats, so this is 0 just as ALPHA is; use it only with
    // setFlag and getFlag.
    enum FlagIndex : size_t { USE_NESTEROV_MOMENTUM };

    // Passing Builder to its own base lets the inherited setFloat and setFlag return Builder &, so
    // calls can be chained.
    class Builder : public StandardOptimizerBuilder<Lars, Builder> {
       public:
        Builder &alpha(float value) { return setFloat(ALPHA, value); }
        Builder &momentum(float value) { return setFloat(MOMENTUM, value); }
        Builder &weightDecay(float value) { return setFloat(WEIGHT_DECAY, value); }
        Builder &trustCoefficient(float value) { return setFloat(TRUST_COEFFICIENT, value); }
        Builder &epsilon(float value) { return setFloat(EPSILON, value); }
        Builder &useNesterovMomentum(bool value) { return setFlag(USE_NESTEROV_MOMENTUM, value); }
    };

    Lars() = default;
    explicit Lars(uint64_t originalId) : StandardOptimizer(originalId) {}

    // No range check appears here; alpha's bound is Bounds::positive in its table row.
    virtual void setAlpha(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(ALPHA, value, placedNetwork);
    }
    virtual float getAlpha() const { return getFloat(ALPHA); }
    // Momentum's bound is nonNegative, so 0 is allowed, unlike for alpha.
    virtual void setMomentum(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(MOMENTUM, value, placedNetwork);
    }
    virtual float getMomentum() const { return getFloat(MOMENTUM); }
    virtual void setWeightDecay(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(WEIGHT_DECAY, value, placedNetwork);
    }
    virtual float getWeightDecay() const { return getFloat(WEIGHT_DECAY); }
    virtual void setTrustCoefficient(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(TRUST_COEFFICIENT, value, placedNetwork);
    }
    virtual float getTrustCoefficient() const { return getFloat(TRUST_COEFFICIENT); }
    virtual void setEpsilon(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(EPSILON, value, placedNetwork);
    }
    virtual float getEpsilon() const { return getFloat(EPSILON); }
    // Goes through setFlag, since the value is a bool with its own table row.
    virtual void setUseNesterovMomentum(bool value, PlacedNetwork *placedNetwork = nullptr) {
        setFlag(USE_NESTEROV_MOMENTUM, value, placedNetwork);
    }
    virtual bool getUseNesterovMomentum() const { return getFlag(USE_NESTEROV_MOMENTUM); }
};

}  // namespace Vexa
