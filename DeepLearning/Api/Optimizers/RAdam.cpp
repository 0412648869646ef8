// See RAdam.h.
#include "DeepLearning/Api/Optimizers/RAdam.h"

namespace Vexa {

namespace {
// Registers the RAdam loader during static initialization and supplies the row that drives the
// shared scheme; the registered word must equal the row's type word, which deserialize compares
// with the document.
const bool radamRegistered = (Optimizer::registerLayer("radam", &RAdam::deserialize), true);
}  // namespace

const OptimizerRow<RAdamTraits::Implementation::RuntimeState> &RAdamTraits::row() {
    using State = Implementation::RuntimeState;
    static const OptimizerRow<State> table{
        "radam",
        "RAdam",
        "Optimizer type mismatch in ",
        adamFamilyFloats<State>(),
        {},
        {{"m"}, {"v"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
