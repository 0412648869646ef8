// See Adagrad.h.
#include "DeepLearning/Api/Optimizers/Adagrad.h"

namespace Vexa {

namespace {
// Registers Adagrad's deserializer under "adagrad" during static initialization and describes its
// two settings and single accumulator in a table.
const bool adagradRegistered = (Optimizer::registerLayer("adagrad", &Adagrad::deserialize), true);
}  // namespace

const OptimizerRow<AdagradTraits::Implementation::RuntimeState> &AdagradTraits::row() {
    using State = Implementation::RuntimeState;
    // The mismatch text says "Layer", as Adam's does, where the other tables here say "Optimizer".
    static const OptimizerRow<State> table{
        "adagrad",
        "Adagrad",
        "Layer type mismatch in ",
        {{"alpha", "alpha", 0.01f, {Bounds::positive}, &State::alpha},
         {"epsilon", "epsilon", 1e-10f, {Bounds::positive}, &State::epsilon}},
        {},
        {{"accumulator"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
