// Adamax: the second moment is an exponentially decayed infinity norm "u".
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/AdamVariantOptimizer.h"

namespace VexaImplementation {

struct AdamaxTraits : AdamVariantTraitsBase {
    static std::vector<CustomOptimizerStateSpec> stateSpecs(const State &state);
    static BuiltInOptimizerFunctions functions(std::shared_ptr<State> state);
};

class Adamax : public AdamVariantOptimizer<Adamax, AdamaxTraits> {
   public:
    /// No value is validated here; only the setters check.
    Adamax(uint64_t id, float alpha, float beta1, float beta2, float epsilon);
    Adamax(uint64_t id, std::shared_ptr<RuntimeState> state);
};

}  // namespace VexaImplementation
