// Steps from running averages of the squared gradient and of the squared update.
// The interface of the implementation Adadelta: settings, JSON and state tensors in network archives.
#pragma once

#include "DeepLearning/Api/Optimizers/OptimizerFamilies.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adadelta.h"

namespace Vexa {

struct AdadeltaTraits {
    using Implementation = VexaImplementation::Adadelta;
    static constexpr OptimizerProgress progress = OptimizerProgress::NONE;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
};

/// Defaults: alpha 1.0, rho 0.9, epsilon 1e-6. Setters and the builder check their values, and a setter given a
/// placed network is refused before storing.
class Adadelta : public RunningSquareOptimizer<Adadelta, AdadeltaTraits> {
   public:

    class Builder : public RunningSquareBuilder<Adadelta, Builder> {};

    Adadelta() = default;
    explicit Adadelta(uint64_t originalId) : RunningSquareOptimizer(originalId) {}
};

}  // namespace Vexa
