// See Lars.h.
#include "DeepLearning/Api/Optimizers/Lars.h"

namespace Vexa {

namespace {
// Registers Lars's deserializer under "lars" during static initialization and describes its
// settings and velocity tensor in a table.
const bool larsRegistered = (Optimizer::registerLayer("lars", &Lars::deserialize), true);
}  // namespace

// The table is built on the first call, and later calls return the same object. Float rows follow
// Lars::FloatIndex: EPSILON is 4, the fifth row. The JSON key "use_nesterov" is shorter than the
// setting's name.
const OptimizerRow<LarsTraits::Implementation::RuntimeState> &LarsTraits::row() {
    using State = Implementation::RuntimeState;
    static const OptimizerRow<State> table{
        "lars",
        "Lars",
        "Optimizer type mismatch in ",
        {{"alpha", "alpha", 0.01f, {Bounds::positive}, &State::alpha},
         {"momentum", "momentum", 0.9f, {Bounds::nonNegative}, &State::momentum},
         {"weightDecay", "weight_decay", 0.0001f, {Bounds::nonNegative}, &State::weightDecay},
         {"trustCoefficient", "trust_coefficient", 0.001f, {Bounds::positive}, &State::trustCoefficient},
         {"epsilon", "epsilon", 1e-8f, {Bounds::positive}, &State::epsilon}},
        {{"useNesterovMomentum", "use_nesterov", false, true, &State::useNesterovMomentum}},
        {{"velocity"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
