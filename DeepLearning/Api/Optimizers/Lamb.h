// Layer-wise adaptive moments: Adam steps scaled by a per-layer trust ratio.
// The interface of the implementation Lamb: settings, JSON and state tensors in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/OptimizerFamilies.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Lamb.h"

namespace Vexa {

struct LambTraits {
    using Implementation = VexaImplementation::Lamb;
    static constexpr OptimizerProgress progress = OptimizerProgress::STEP_COUNT;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.001, beta1 0.9, beta2 0.999, epsilon 1e-7, weight decay 0.01, trust-ratio epsilon 1e-6 (also
/// for files saved without it). Setters and the builder check their values, and a setter given a placed network is
/// refused before storing.
class Lamb : public AdamFamilyOptimizer<Lamb, LambTraits> {
   public:
    enum FloatIndex : size_t { WEIGHT_DECAY = FIRST_OWN_FLOAT, TRUST_RATIO_EPSILON };

    class Builder : public AdamFamilyBuilder<Lamb, Builder> {
       public:
        Builder &weightDecay(float value) { return setFloat(WEIGHT_DECAY, value); }
        Builder &trustRatioEpsilon(float value) { return setFloat(TRUST_RATIO_EPSILON, value); }
    };

    Lamb() = default;
    explicit Lamb(uint64_t originalId) : AdamFamilyOptimizer(originalId) {}

    virtual void setWeightDecay(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(WEIGHT_DECAY, value, placedNetwork);
    }
    virtual float getWeightDecay() const { return getFloat(WEIGHT_DECAY); }
    virtual void setTrustRatioEpsilon(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(TRUST_RATIO_EPSILON, value, placedNetwork);
    }
    virtual float getTrustRatioEpsilon() const { return getFloat(TRUST_RATIO_EPSILON); }
};

}  // namespace Vexa
