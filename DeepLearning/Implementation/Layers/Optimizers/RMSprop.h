// RMSprop: the learning-rate-scaled gradient over the root of a decayed average of its square.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/DecayedSquareOptimizer.h"

namespace VexaImplementation {

struct RMSpropTraits : DecayedSquareTraitsBase {
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
};

class RMSprop : public DecayedSquareOptimizer<RMSprop, RMSpropTraits> {
   public:
    /// No value is validated here; only the setters check.
    RMSprop(uint64_t id, float alpha, float rho, float epsilon);
    RMSprop(uint64_t id, std::shared_ptr<RuntimeState> state);
};

}  // namespace VexaImplementation
