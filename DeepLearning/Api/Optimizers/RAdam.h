// Adam with the variance of its adaptive rate rectified.
// The interface of the implementation RAdam: settings, JSON and state tensors in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/OptimizerFamilies.h"
#include "DeepLearning/Implementation/Layers/Optimizers/RAdam.h"

namespace Vexa {

struct RAdamTraits {
    using Implementation = VexaImplementation::RAdam;
    static constexpr OptimizerProgress progress = OptimizerProgress::STEP_COUNT;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.001, beta1 0.9, beta2 0.999, epsilon 1e-7. Setters and the builder check their values, and a
/// setter given a placed network is refused before storing.
class RAdam : public AdamFamilyOptimizer<RAdam, RAdamTraits> {
   public:

    class Builder : public AdamFamilyBuilder<RAdam, Builder> {};

    RAdam() = default;
    explicit RAdam(uint64_t originalId) : AdamFamilyOptimizer(originalId) {}
};

}  // namespace Vexa
