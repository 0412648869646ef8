// See Adam.h.
#include "DeepLearning/Api/Optimizers/Adam.h"

namespace Vexa {

namespace {
// Registers Adam's deserializer under "adam" during static initialization and describes its
// settings and moment tensors in a table.
const bool adamRegistered = (Optimizer::registerLayer("adam", &Adam::deserialize), true);
}  // namespace

const OptimizerRow<AdamTraits::Implementation::RuntimeState> &AdamTraits::row() {
    using State = Implementation::RuntimeState;
    // The vhat row names the AMSGRAD flag, which ties that tensor to the setting.
    static const OptimizerRow<State> table{
        "adam",
        "Adam",
        "Layer type mismatch in ",
        adamFamilyFloats<State>(),
        {{"amsgrad", "amsgrad", false, false, &State::amsgrad}},
        {{"m"}, {"v"}, {"vhat", Adam::AMSGRAD}},
        /*settersValidate=*/false,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
