// Steps scaled by a running root mean square of the gradient.
// The interface of the implementation RMSprop: settings, JSON and state tensors in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/OptimizerFamilies.h"
#include "DeepLearning/Implementation/Layers/Optimizers/RMSprop.h"

namespace Vexa {

struct RMSpropTraits {
    using Implementation = VexaImplementation::RMSprop;
    static constexpr OptimizerProgress progress = OptimizerProgress::NONE;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 0.01, rho 0.99, epsilon 1e-8. Setters and the builder check their values, and a setter given a
/// placed network is refused before storing.
class RMSprop : public RunningSquareOptimizer<RMSprop, RMSpropTraits> {
   public:

    class Builder : public RunningSquareBuilder<RMSprop, Builder> {};

    RMSprop() = default;
    explicit RMSprop(uint64_t originalId) : RunningSquareOptimizer(originalId) {}
};

}  // namespace Vexa
