// See Adafactor.h.
#include "DeepLearning/Api/Optimizers/Adafactor.h"

namespace Vexa {

namespace {
// Registers Adafactor for loading, describes its settings and state in a table, and reports which
// kind of state a stamp selected. The table tags each state tensor with a kind, and selectedKind
// returns one of those same tags.
const bool adafactorRegistered = (Optimizer::registerLayer("adafactor", &Adafactor::deserialize), true);
}  // namespace

const OptimizerRow<AdafactorTraits::Implementation::RuntimeState> &AdafactorTraits::row() {
    using State = Implementation::RuntimeState;
    // The state rows carry -1 where Adam's vhat row names a flag; here the kind decides instead.
    static const OptimizerRow<State> table{
        "adafactor",
        "Adafactor",
        "Optimizer type mismatch in ",
        {{"alpha", "alpha", 0.001f, {Bounds::positive}, &State::alpha},
         {"beta2", "beta2", 0.999f, {Bounds::decayRate}, &State::beta2},
         {"epsilon", "epsilon", 1e-8f, {Bounds::positive}, &State::epsilon},
         {"weightDecay", "weight_decay", 0.0f, {Bounds::nonNegative}, &State::weightDecay, /*optionalInJson=*/true}},
        {{"factorSecondMoment", "factor_second_moment", true, false, &State::factorSecondMoment}},
        {{"row_second_moment", -1, "factored"}, {"column_second_moment", -1, "factored"}, {"second_moment", -1, "unfactored"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

// The returned words must stay spelled as in the table's state rows.
const char *AdafactorTraits::selectedKind(const Implementation &physical) {
    if (physical.getSelectedOptimizer() == nullptr)
        OptimizerScheme::failCheck("selected != nullptr");
    // Asked only after the check above that a selection exists.
    return physical.isFactoredPathSelected() ? "factored" : "unfactored";
}

}  // namespace Vexa
