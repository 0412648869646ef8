// See Adadelta.h.
#include "DeepLearning/Api/Optimizers/Adadelta.h"

namespace Vexa {

namespace {
// Registers Adadelta's deserializer under "adadelta" during static initialization and describes
// its settings and its two saved averages in one table.
const bool adadeltaRegistered = (Optimizer::registerLayer("adadelta", &Adadelta::deserialize), true);
}  // namespace

const OptimizerRow<AdadeltaTraits::Implementation::RuntimeState> &AdadeltaTraits::row() {
    using State = Implementation::RuntimeState;
    // The three numbers are the defaults of alpha, rho and epsilon, in that order.
    static const OptimizerRow<State> table{
        "adadelta",
        "Adadelta",
        "Optimizer type mismatch in ",
        runningSquareFloats<State>(1.0f, 0.9f, 1e-6f),
        {},
        {{"gradient_square_average"}, {"update_square_average"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
