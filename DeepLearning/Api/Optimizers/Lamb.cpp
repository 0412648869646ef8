// See Lamb.h.
#include "DeepLearning/Api/Optimizers/Lamb.h"

namespace Vexa {

namespace {
// Registers Lamb's deserializer under "lamb" during static initialization and describes its
// settings and two moments in a table.
const bool lambRegistered = (Optimizer::registerLayer("lamb", &Lamb::deserialize), true);
}  // namespace

const OptimizerRow<LambTraits::Implementation::RuntimeState> &LambTraits::row() {
    using State = Implementation::RuntimeState;
    // The two extra rows follow the family's floats in the order of Lamb::FloatIndex: WEIGHT_DECAY
    // is FIRST_OWN_FLOAT and TRUST_RATIO_EPSILON the next index.
    static const OptimizerRow<State> table{
        "lamb",
        "Lamb",
        "Optimizer type mismatch in ",
        adamFamilyFloats<State>({{"weightDecay", "weight_decay", 0.01f, {Bounds::nonNegative}, &State::weightDecay},
                                 {"trustRatioEpsilon", "trust_ratio_epsilon", 1e-6f, {Bounds::positive},
                                  &State::trustRatioEpsilon, /*optionalInJson=*/true}}),
        {},
        {{"m"}, {"v"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

}  // namespace Vexa
