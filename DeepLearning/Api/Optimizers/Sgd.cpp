// See Sgd.h.
#include "DeepLearning/Api/Optimizers/Sgd.h"

namespace Vexa {

namespace {
// Registers the Sgd loader during static initialization and supplies its row of three floats, one
// flag and no state tensors.
const bool sgdRegistered = (Optimizer::registerLayer("sgd", &Sgd::deserialize), true);
}  // namespace

const OptimizerRow<SgdTraits::Implementation::RuntimeState> &SgdTraits::row() {
    using State = Implementation::RuntimeState;
    // Entry order must match FloatIndex and FlagIndex, since setters and getters look values up by
    // position: DECAY is 1, the second float. Decay accepts both 0 and 1.
    static const OptimizerRow<State> table{
        "sgd",
        "Sgd",
        "Layer type mismatch in ",
        {{"initialLearningRate", "initial_learning_rate", 0.01f, {Bounds::nonNegative}, &State::initialLearningRate},
         {"decay", "decay", 0.0f, {Bounds::atMostOne, Bounds::nonNegative}, &State::decay},
         {"momentum", "momentum", 0.0f, {Bounds::nonNegative}, &State::momentum}},
        {{"useNesterovMomentum", "use_nesterov", false, true, &State::useNesterovMomentum}},
        {},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/false};
    return table;
}

}  // namespace Vexa
