// Adam, optionally with the running maximum of the second moment (amsgrad). The interface of the
// implementation Adam: settings, JSON, and its m, v (and vhat) in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/OptimizerFamilies.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"

namespace Vexa {

struct AdamTraits {
    using Implementation = VexaImplementation::Adam;
    static constexpr OptimizerProgress progress = OptimizerProgress::STEP_COUNT;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.001, beta1 0.9, beta2 0.999, epsilon 1e-7, no amsgrad. Porting from PyTorch,
/// whose epsilon is 1e-8: each step is alpha * sqrt(1 - beta2^t) / (1 - beta1^t) * m / (sqrt(v) +
/// epsilon), epsilon added to the square root of the uncorrected second moment, where PyTorch adds
/// it after correcting v; the two agree once epsilon is small against sqrt(v). The setters store
/// without checking; the builder and every stamp check the values. A setter given a placed network
/// is refused before storing (the stamps could not take the value).
class Adam : public AdamFamilyOptimizer<Adam, AdamTraits> {
   public:
    enum FlagIndex : size_t { AMSGRAD };

    class Builder : public AdamFamilyBuilder<Adam, Builder> {
       public:
        Builder &amsgrad(bool value) { return setFlag(AMSGRAD, value); }
    };

    Adam() = default;
    explicit Adam(uint64_t originalId) : AdamFamilyOptimizer(originalId) {}

    virtual bool getAmsgrad() const { return getFlag(AMSGRAD); }
};

}  // namespace Vexa
