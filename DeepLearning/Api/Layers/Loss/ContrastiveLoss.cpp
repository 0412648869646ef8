// See ContrastiveLoss.h.
#include "DeepLearning/Api/Layers/Loss/ContrastiveLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the contrastive loss's deserialiser during static initialisation, defines its trait
// functions and instantiates its template. The functions read the distance as input 0, the label
// as input 1 and the margin as parameter 0, and loss and gradients share hinge so that they agree.
const bool contrastiveLossRegistered = (Loss::register_layer("contrastive_loss", ContrastiveLoss::deserialize), true);
}  // namespace

void ContrastiveLossTrait::check(const CompoundLossView &view) { view.require(view.parameter(0) > 0.0f, "margin > 0.0f"); }

namespace {
Expression hinge(const CompoundLossView &view) { return (Expression(static_cast<double>(view.parameter(0))) - view.input(0)).max(0.0); }
}  // namespace

Expression ContrastiveLossTrait::loss(const CompoundLossView &view) {
    const Expression d = view.input(0), h = hinge(view);
    return Expression::where(view.input(1) > 0.5, d * d, h * h);
}

// Only the distance gets a gradient. With margin 1, a dissimilar pair at 0.25 has h = 0.75, loss
// 0.5625 and gradient -1.5; at 1.5 both are 0.
std::vector<Expression> ContrastiveLossTrait::gradients(const CompoundLossView &view) {
    const Expression d = view.input(0), h = hinge(view);
    return {Expression::where(view.input(1) > 0.5, d * 2.0, Expression::where(h > 0.0, h * -2.0, 0.0))};
}

template class CompoundLoss<ContrastiveLossTrait>;

}  // namespace Vexa
