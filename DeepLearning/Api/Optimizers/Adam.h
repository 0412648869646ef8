// Adam, optionally with the running maximum of the second moment (amsgrad). The interface of the
// implementation Adam: settings, JSON, and its m, v (and vhat) in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/StandardOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"

namespace Vexa {

struct AdamTraits {
    using Implementation = VexaImplementation::Adam;
    static constexpr OptimizerProgress progress = OptimizerProgress::STEP_COUNT;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.001, beta1 0.9, beta2 0.999, epsilon 1e-7, no amsgrad. The setters store
/// without checking; the builder and every stamp check the values.
class Adam : public StandardOptimizer<Adam, AdamTraits> {
   public:
    enum FloatIndex : size_t { ALPHA, BETA1, BETA2, EPSILON };
    enum FlagIndex : size_t { AMSGRAD };

    class Builder : public StandardOptimizerBuilder<Adam, Builder> {
       public:
        Builder &alpha(float value) { return setFloat(ALPHA, value); }
        Builder &beta1(float value) { return setFloat(BETA1, value); }
        Builder &beta2(float value) { return setFloat(BETA2, value); }
        Builder &epsilon(float value) { return setFloat(EPSILON, value); }
        Builder &amsgrad(bool value) { return setFlag(AMSGRAD, value); }
    };

    Adam() = default;
    explicit Adam(uint64_t originalId) : StandardOptimizer(originalId) {}

    /// With a placed network: refused before storing (the stamps could not take the value).
    virtual void setAlpha(float value, PlacedNetwork *placedNetwork = nullptr) { setFloat(ALPHA, value, placedNetwork); }
    virtual float getAlpha() const { return getFloat(ALPHA); }
    virtual void setBeta1(float value, PlacedNetwork *placedNetwork = nullptr) { setFloat(BETA1, value, placedNetwork); }
    virtual float getBeta1() const { return getFloat(BETA1); }
    virtual void setBeta2(float value, PlacedNetwork *placedNetwork = nullptr) { setFloat(BETA2, value, placedNetwork); }
    virtual float getBeta2() const { return getFloat(BETA2); }
    virtual void setEpsilon(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(EPSILON, value, placedNetwork);
    }
    virtual float getEpsilon() const { return getFloat(EPSILON); }
    virtual bool getAmsgrad() const { return getFlag(AMSGRAD); }
    /// The step count the next stamp starts from.
    float getT() const { return t; }
};

}  // namespace Vexa
