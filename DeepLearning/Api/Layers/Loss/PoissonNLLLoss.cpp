// See PoissonNLLLoss.h.
#include "DeepLearning/Api/Layers/Loss/PoissonNLLLoss.h"

#include "DeepLearning/Api/Layers/Loss/DistributionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
const bool poissonNLLLossRegistered = (Loss::register_layer("poisson_nll_loss", PoissonNLLLoss::deserialize), true);
constexpr double kTwoPi = 6.283185307179586;

/// y ln y - y + 0.5 ln(2 pi y) above 1, else 0; it does not depend on the predictions.
Expression poissonStirlingTerm(const Expression &y) {
    // Clamping keeps both logarithms finite for labels at or below 1, even in the branch that is
    // not selected. For y = 2 the term is about 0.652, against ln 2! = 0.693.
    const Expression m = y.max(Expression(1.0));
    return Expression::where(y > 1.0, y * m.ln() - y + Expression(0.5) * (Expression(kTwoPi) * m).ln(), 0.0);
}
}  // namespace

Expression PoissonNLLLossTrait::loss(const std::vector<Expression> &in, const DistributionValues &v) {
    const Expression &p = in[0], &y = in[1];
    // Eps keeps the logarithm finite at a rate of 0; the log form needs no such guard.
    Expression loss = v.flags[0] ? p.exp() - y * p : p - y * (p + static_cast<double>(v.scalars[0])).ln();
    if (v.flags[1])
        loss = loss + poissonStirlingTerm(y);
    return loss;
}

std::vector<Expression> PoissonNLLLossTrait::gradients(const std::vector<Expression> &in, const DistributionValues &v) {
    const Expression &p = in[0], &y = in[1];
    // The derivative with respect to p as given, log rate or rate; `full` adds nothing to it.
    // Ignoring eps, a rate of 2 with y = 4 gives 1 - 4/2 = -1. Labels get 0.
    return {v.flags[0] ? p.exp() - y : Expression(1.0) - y / (p + static_cast<double>(v.scalars[0])), Expression(0.0)};
}

template class DistributionLoss<PoissonNLLLossTrait>;

}  // namespace Vexa
