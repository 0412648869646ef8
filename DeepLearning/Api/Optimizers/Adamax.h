// Adam whose second moment is an exponentially decayed infinity norm.
// The interface of the implementation Adamax: settings, JSON and state tensors in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/OptimizerFamilies.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adamax.h"

namespace Vexa {

struct AdamaxTraits {
    using Implementation = VexaImplementation::Adamax;
    static constexpr OptimizerProgress progress = OptimizerProgress::STEP_COUNT;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.001, beta1 0.9, beta2 0.999, epsilon 1e-7. Setters and the builder check their values, and a
/// setter given a placed network is refused before storing.
class Adamax : public AdamFamilyOptimizer<Adamax, AdamaxTraits> {
   public:

    class Builder : public AdamFamilyBuilder<Adamax, Builder> {};

    Adamax() = default;
    explicit Adamax(uint64_t originalId) : AdamFamilyOptimizer(originalId) {}
};

}  // namespace Vexa
