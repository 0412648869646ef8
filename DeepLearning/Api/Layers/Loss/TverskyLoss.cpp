// See TverskyLoss.h.
#include "DeepLearning/Api/Layers/Loss/TverskyLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"
#include "DeepLearning/Api/Layers/Loss/OverlapLossTerms.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the deserializer and builds one minus the ratio of the numerator and denominator that
// tverskyTerms returns. The gradient takes its terms from the same helper.
const bool tverskyLossRegistered = (Loss::register_layer("tversky_loss", TverskyLoss::deserialize), true);
}  // namespace

void TverskyLossTrait::check(const CompoundLossView &view) { checkTverskyParameters(view, false); }

Expression TverskyLossTrait::loss(const CompoundLossView &view) {
    const TverskyTerms terms = tverskyTerms(view, false, true);
    return Expression(1.0) - terms.numerator / terms.denominator;
}

// The clamp of the denominator is not differentiated.
std::vector<Expression> TverskyLossTrait::gradients(const CompoundLossView &view) {
    const TverskyTerms t = tverskyTerms(view, false, false);
    // Quotient rule for 1 - N/D, with the labels as the numerator's derivative. N = 2, D = 4, a
    // denominator derivative of 0.5 and label 1 give (1 - 4) / 16 = -0.1875.
    return {(t.numerator * t.denominatorDerivative - view.input(1) * t.denominator) / (t.denominator * t.denominator)};
}

template class CompoundLoss<TverskyLossTrait>;

}  // namespace Vexa
