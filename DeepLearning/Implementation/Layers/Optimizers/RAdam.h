// RAdam: an un-adapted momentum step while the variance estimate is unreliable (rhoT < 5),
// then an Adam step scaled by the rectification factor.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/AdamVariantOptimizer.h"

namespace VexaImplementation {

struct RAdamTraits : AdamVariantTraitsBase {
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
};

class RAdam : public AdamVariantOptimizer<RAdam, RAdamTraits> {
   public:
    /// No value is validated here; only the setters check.
    RAdam(uint64_t id, float alpha, float beta1, float beta2, float epsilon);
    RAdam(uint64_t id, std::shared_ptr<RuntimeState> state);
};

}  // namespace VexaImplementation
