// Adam with weight decay decoupled from the gradient average.
// The interface of the implementation AdamW: settings, JSON and state tensors in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/OptimizerFamilies.h"
#include "DeepLearning/Implementation/Layers/Optimizers/AdamW.h"

namespace Vexa {

struct AdamWTraits {
    using Implementation = VexaImplementation::AdamW;
    static constexpr OptimizerProgress progress = OptimizerProgress::STEP_COUNT;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.001, beta1 0.9, beta2 0.999, epsilon 1e-7, weight decay 0.01. Setters and the builder check
/// their values, and a setter given a placed network is refused before storing.
class AdamW : public AdamFamilyOptimizer<AdamW, AdamWTraits> {
   public:
    enum FloatIndex : size_t { WEIGHT_DECAY = FIRST_OWN_FLOAT };

    class Builder : public AdamFamilyBuilder<AdamW, Builder> {
       public:
        Builder &weightDecay(float value) { return setFloat(WEIGHT_DECAY, value); }
    };

    AdamW() = default;
    explicit AdamW(uint64_t originalId) : AdamFamilyOptimizer(originalId) {}

    virtual void setWeightDecay(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(WEIGHT_DECAY, value, placedNetwork);
    }
    virtual float getWeightDecay() const { return getFloat(WEIGHT_DECAY); }
};

}  // namespace Vexa
