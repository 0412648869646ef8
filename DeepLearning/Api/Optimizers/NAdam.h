// Adam with Nesterov momentum.
// The interface of the implementation NAdam: settings, JSON and state tensors in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/OptimizerFamilies.h"
#include "DeepLearning/Implementation/Layers/Optimizers/NAdam.h"

namespace Vexa {

struct NAdamTraits {
    using Implementation = VexaImplementation::NAdam;
    static constexpr OptimizerProgress progress = OptimizerProgress::STEP_COUNT;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.001, beta1 0.9, beta2 0.999, epsilon 1e-7. Setters and the builder check their values, and a
/// setter given a placed network is refused before storing.
class NAdam : public AdamFamilyOptimizer<NAdam, NAdamTraits> {
   public:

    class Builder : public AdamFamilyBuilder<NAdam, Builder> {};

    NAdam() = default;
    explicit NAdam(uint64_t originalId) : AdamFamilyOptimizer(originalId) {}
};

}  // namespace Vexa
