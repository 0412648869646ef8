// See ASGD.h.
#include "DeepLearning/Api/Optimizers/ASGD.h"

namespace Vexa {

namespace {
// Makes averaged SGD loadable by the type name "asgd" and supplies the table that describes its
// settings and saved state. The registration runs as a side effect of initializing this constant.
const bool asgdRegistered = (Optimizer::registerLayer("asgd", &ASGD::deserialize), true);
}  // namespace

// The float rows follow the order of ASGD::FloatIndex, so T0, index 3, is the "t0" row; reorder
// both together.
const OptimizerRow<ASGDTraits::Implementation::RuntimeState> &ASGDTraits::row() {
    using State = Implementation::RuntimeState;
    static const OptimizerRow<State> table{
        "asgd",
        "ASGD",
        "Optimizer type mismatch in ",
        {{"alpha", "alpha", 0.01f, {Bounds::positive}, &State::alpha},
         {"lambd", "lambd", 0.0001f, {Bounds::nonNegative}, &State::lambd},
         {"power", "power", 0.75f, {Bounds::nonNegative}, &State::power},
         {"t0", "t0", 1000000.0f, {Bounds::atLeastOne}, &State::t0},
         {"weightDecay", "weight_decay", 0.0f, {Bounds::nonNegative}, &State::weightDecay}},
        {},
        {{"averaged_weights"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
