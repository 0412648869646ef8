// See AdamW.h.
#include "DeepLearning/Api/Optimizers/AdamW.h"

namespace Vexa {

namespace {
// Registers AdamW's deserializer under "adamw" during static initialization and describes its
// settings and two moments in a table.
const bool adamWRegistered = (Optimizer::registerLayer("adamw", &AdamW::deserialize), true);
}  // namespace

const OptimizerRow<AdamWTraits::Implementation::RuntimeState> &AdamWTraits::row() {
    using State = Implementation::RuntimeState;
    // Weight decay is passed as an extra row after the family's floats, matching FIRST_OWN_FLOAT.
    static const OptimizerRow<State> table{
        "adamw",
        "AdamW",
        "Optimizer type mismatch in ",
        adamFamilyFloats<State>({{"weightDecay", "weight_decay", 0.01f, {Bounds::nonNegative}, &State::weightDecay}}),
        {},
        {{"m"}, {"v"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
