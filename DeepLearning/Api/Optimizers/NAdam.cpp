// See NAdam.h.
#include "DeepLearning/Api/Optimizers/NAdam.h"

namespace Vexa {

namespace {
// Registers the loader of NAdam under "nadam" and supplies its settings table: the Adam family's
// four shared floats, no floats of its own, no flags, and the state tensors m and v.
const bool nadamRegistered = (Optimizer::registerLayer("nadam", &NAdam::deserialize), true);
}  // namespace

const OptimizerRow<NAdamTraits::Implementation::RuntimeState> &NAdamTraits::row() {
    using State = Implementation::RuntimeState;
    static const OptimizerRow<State> table{
        "nadam",
        "NAdam",
        "Optimizer type mismatch in ",
        adamFamilyFloats<State>(),
        {},
        {{"m"}, {"v"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
