// See RMSprop.h.
#include "DeepLearning/Api/Optimizers/RMSprop.h"

namespace Vexa {

namespace {
// Registers the RMSprop loader during static initialization and supplies its row, whose single
// state tensor is saved without any progress counter.
const bool rmspropRegistered = (Optimizer::registerLayer("rmsprop", &RMSprop::deserialize), true);
}  // namespace

const OptimizerRow<RMSpropTraits::Implementation::RuntimeState> &RMSpropTraits::row() {
    using State = Implementation::RuntimeState;
    // Built once, on the first call; the state's document key becomes "square_average_tensor".
    static const OptimizerRow<State> table{
        "rmsprop",
        "RMSprop",
        "Layer type mismatch in ",
        runningSquareFloats<State>(0.01f, 0.99f, 1e-8f),
        {},
        {{"square_average"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
