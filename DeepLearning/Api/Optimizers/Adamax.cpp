// See Adamax.h.
#include "DeepLearning/Api/Optimizers/Adamax.h"

namespace Vexa {

namespace {
// Registers Adamax's deserializer under "adamax" during static initialization and describes its
// settings and state in a table.
const bool adamaxRegistered = (Optimizer::registerLayer("adamax", &Adamax::deserialize), true);
}  // namespace

const OptimizerRow<AdamaxTraits::Implementation::RuntimeState> &AdamaxTraits::row() {
    using State = Implementation::RuntimeState;
    // Only the family floats are listed, since Adamax declares no settings of its own.
    static const OptimizerRow<State> table{
        "adamax",
        "Adamax",
        "Optimizer type mismatch in ",
        adamFamilyFloats<State>(),
        {},
        {{"m"}, {"u"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
