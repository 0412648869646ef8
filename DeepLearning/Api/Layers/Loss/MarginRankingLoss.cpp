// See MarginRankingLoss.h.
#include "DeepLearning/Api/Layers/Loss/MarginRankingLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Supplies the input checks and the expressions of a margin ranking loss, and registers its
// deserializer during static initialization. Loss and gradients share the shortfall expression, so
// the hinge opens at the same point in both.
const bool marginRankingLossRegistered =
    (Loss::register_layer("margin_ranking_loss", MarginRankingLoss::deserialize), true);
}  // namespace

void MarginRankingLossTrait::check(const CompoundLossView &view) {
    view.require(!view.dims(0).empty(), "!input1Tensor.getDimensions().empty()");
    view.require(view.dims(0) == view.dims(1), "input1Tensor.getDimensions() == input2Tensor.getDimensions()");
    view.require(view.dims(0) == view.dims(2), "input1Tensor.getDimensions() == targetTensor.getDimensions()");
    view.require(view.parameter(0) >= 0.0f, "margin >= 0.0f");
}

namespace {
Expression shortfall(const CompoundLossView &view) {
    return Expression(static_cast<double>(view.parameter(0))) - view.input(2) * (view.input(0) - view.input(1));
}
}  // namespace

Expression MarginRankingLossTrait::loss(const CompoundLossView &view) { return shortfall(view).max(0.0); }

std::vector<Expression> MarginRankingLossTrait::gradients(const CompoundLossView &view) {
    // The comparison is strict, so a shortfall of exactly 0 gives no gradient. With margin 0.5,
    // target 1 and scores 2.0 and 1.75, the shortfall is 0.25 and the gradients are -1 and +1.
    const Expression active = Expression::where(shortfall(view) > 0.0, 1.0, 0.0);
    return {-view.input(2) * active, view.input(2) * active};
}

template class CompoundLoss<MarginRankingLossTrait>;

}  // namespace Vexa
