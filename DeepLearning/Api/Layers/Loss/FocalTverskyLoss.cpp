// See FocalTverskyLoss.h.
#include "DeepLearning/Api/Layers/Loss/FocalTverskyLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"
#include "DeepLearning/Api/Layers/Loss/OverlapLossTerms.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Turns the ratio of Tversky terms into a focal loss and its gradient for the predictions. Both go
// through focalBase, so the value and the derivative raise a base with the same floor. Static
// initialization registers the deserializer under the same string as kLayerType.
const bool focalTverskyLossRegistered =
    (Loss::register_layer("focal_tversky_loss", FocalTverskyLoss::deserialize), true);
}  // namespace

void FocalTverskyLossTrait::check(const CompoundLossView &view) { checkTverskyParameters(view, true); }

namespace {
// The floor keeps a negative exponent finite: at gamma 0.75 the gradient uses the power -0.25, and
// 1e-7 gives about 56.
Expression focalBase(const TverskyTerms &terms) { return (Expression(1.0) - terms.numerator / terms.denominator).max(1e-7); }
}  // namespace

Expression FocalTverskyLossTrait::loss(const CompoundLossView &view) {
    return focalBase(tverskyTerms(view, true, true)).pow(static_cast<double>(view.parameter(2)));
}

// The clamps are not differentiated; gamma - 1 is taken in single precision.
std::vector<Expression> FocalTverskyLossTrait::gradients(const CompoundLossView &view) {
    const TverskyTerms t = tverskyTerms(view, true, false);
    const double gamma = view.parameter(2);
    const Expression focal = Expression(gamma) * focalBase(t).pow(static_cast<double>(view.parameter(2) - 1.0f));
    // Quotient rule on 1 - N / D, with the labels as the derivative of N.
    return {focal * ((t.numerator * t.denominatorDerivative - view.input(1) * t.denominator) / (t.denominator * t.denominator))};
}

template class CompoundLoss<FocalTverskyLossTrait>;

}  // namespace Vexa
