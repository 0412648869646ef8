// Steps scaled by the accumulated squared gradient.
// The interface of the implementation Adagrad: settings, JSON and state tensors in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/StandardOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adagrad.h"

namespace Vexa {

struct AdagradTraits {
    using Implementation = VexaImplementation::Adagrad;
    static constexpr OptimizerProgress progress = OptimizerProgress::NONE;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.01, epsilon 1e-10. Setters and the builder check their values, and a setter given a placed
/// network is refused before storing.
class Adagrad : public StandardOptimizer<Adagrad, AdagradTraits> {
   public:
    enum FloatIndex : size_t { ALPHA, EPSILON };

    class Builder : public StandardOptimizerBuilder<Adagrad, Builder> {
       public:
        Builder &alpha(float value) { return setFloat(ALPHA, value); }
        Builder &epsilon(float value) { return setFloat(EPSILON, value); }
    };

    Adagrad() = default;
    explicit Adagrad(uint64_t originalId) : StandardOptimizer(originalId) {}

    virtual void setAlpha(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(ALPHA, value, placedNetwork);
    }
    virtual float getAlpha() const { return getFloat(ALPHA); }
    virtual void setEpsilon(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(EPSILON, value, placedNetwork);
    }
    virtual float getEpsilon() const { return getFloat(EPSILON); }
};

}  // namespace Vexa
