// NAdam: Adam with Nesterov momentum, the first moment bias-corrected one step ahead.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/AdamVariantOptimizer.h"

namespace VexaImplementation {

struct NAdamTraits : AdamVariantTraitsBase {
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
};

class NAdam : public AdamVariantOptimizer<NAdam, NAdamTraits> {
   public:
    /// No value is validated here; only the setters check.
    NAdam(uint64_t id, float alpha, float beta1, float beta2, float epsilon);
    NAdam(uint64_t id, std::shared_ptr<RuntimeState> state);
};

}  // namespace VexaImplementation
