// See BinaryFocalLoss.h.
#include "DeepLearning/Api/Layers/Loss/BinaryFocalLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"
#include "DeepLearning/Implementation/Layers/Loss/ElementwiseExpressionLosses.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the loss's deserializer during static initialization and supplies the formulas of its
// trait. loss() and gradients() both start from focalTerms(), which checks the parameters and
// builds the shared expressions, so the two stay consistent; a change to one formula needs the
// matching change in the other.
const bool binaryFocalLossRegistered = (Loss::register_layer("binary_focal_loss", BinaryFocalLoss::deserialize), true);

struct FocalTerms {
    Expression crossEntropy, pT, alphaT;
};

/// The frame checks the dense shapes only, so the parameters are checked where both roads pass.
FocalTerms focalTerms(const CompoundLossView &view) {
    view.require(view.parameter(0) >= 0.0f, "gamma >= 0.0f");
    view.require(view.parameter(1) >= 0.0f && view.parameter(1) <= 1.0f, "alpha >= 0.0f && alpha <= 1.0f");
    const Expression x = view.input(0), y = view.input(1);
    const double alpha = view.parameter(1);
    FocalTerms t;
    t.crossEntropy = VexaImplementation::BinaryCrossEntropy::withLogits(x, y);
    t.pT = (Expression(0.0) - t.crossEntropy).exp();
    // Linear in y, so soft labels blend the two weights: with alpha 0.25, y = 1 gives 0.25, y = 0
    // gives 0.75 and y = 0.5 gives 0.5.
    t.alphaT = y * alpha + (Expression(1.0) - y) * (1.0 - alpha);
    return t;
}
}  // namespace

void BinaryFocalLossTrait::check(const CompoundLossView &) {}

Expression BinaryFocalLossTrait::loss(const CompoundLossView &view) {
    const float gamma = view.parameter(0);
    const FocalTerms t = focalTerms(view);
    // With gamma 0 the focusing factor is 1, so the power is left out.
    if (gamma == 0.0f)
        return t.alphaT * t.crossEntropy;
    return t.alphaT * t.crossEntropy * (Expression(1.0) - t.pT).pow(Expression(static_cast<double>(gamma)));
}

// The clamp of 1 - p_t to 1e-7 keeps m^(gamma - 1) finite at p_t = 1; it is the gradient's only.
std::vector<Expression> BinaryFocalLossTrait::gradients(const CompoundLossView &view) {
    const float gamma = view.parameter(0);
    const FocalTerms t = focalTerms(view);
    const Expression d = view.input(0).sigmoid() - view.input(1);
    if (gamma == 0.0f)
        return {t.alphaT * d * 1.0};
    const Expression m = (Expression(1.0) - t.pT).max(Expression(1e-7));
    // Product rule over B: since p_t = exp(-B), the derivative of (1 - p_t)^gamma is gamma * (1 -
    // p_t)^(gamma - 1) * p_t. The factor d is the derivative of B by the logit.
    const Expression focus = m.pow(Expression(static_cast<double>(gamma))) +
                             Expression(static_cast<double>(gamma)) * t.crossEntropy * t.pT *
                                 m.pow(Expression(static_cast<double>(gamma - 1.0f)));
    return {t.alphaT * d * focus};
}

template class CompoundLoss<BinaryFocalLossTrait>;

}  // namespace Vexa
