// See Adam.h.
#include "DeepLearning/Api/Optimizers/Adam.h"

namespace Vexa {

namespace {
const bool registered = (Optimizer::registerLayer("adam", &Adam::deserialize), true);
}  // namespace

const OptimizerRow<AdamTraits::Implementation::RuntimeState> &AdamTraits::row() {
    using State = Implementation::RuntimeState;
    static const OptimizerRow<State> table{
        "adam",
        "Adam",
        "Layer type mismatch in ",
        {{"alpha", "alpha", 0.001f, {Bounds::positive}, &State::alpha},
         {"beta1", "beta1", 0.9f, {Bounds::decayRate}, &State::beta1},
         {"beta2", "beta2", 0.999f, {Bounds::decayRate}, &State::beta2},
         {"epsilon", "epsilon", 1e-7f, {Bounds::positive}, &State::epsilon}},
        {{"amsgrad", "amsgrad", false, false, &State::amsgrad}},
        {{"m"}, {"v"}, {"vhat", Adam::AMSGRAD}},
        /*settersValidate=*/false,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
