// Adadelta: decayed averages of the squared gradient and of the squared update; each step is
// scaled by the ratio of their roots, times a learning rate.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/DecayedSquareOptimizer.h"

namespace VexaImplementation {

struct AdadeltaTraits : DecayedSquareTraitsBase {
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
};

class Adadelta : public DecayedSquareOptimizer<Adadelta, AdadeltaTraits> {
   public:
    /// No value is validated here; only the setters check.
    Adadelta(uint64_t id, float alpha, float rho, float epsilon);
    Adadelta(uint64_t id, std::shared_ptr<RuntimeState> state);
};

}  // namespace VexaImplementation
