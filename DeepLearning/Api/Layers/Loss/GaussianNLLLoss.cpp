// See GaussianNLLLoss.h.
#include "DeepLearning/Api/Layers/Loss/GaussianNLLLoss.h"

#include "DeepLearning/Api/Layers/Loss/DistributionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Computes the Gaussian likelihood and its gradients for the mean and the variance input. Flag 0
// switches both functions between a log-variance, which needs no clamp, and a direct variance
// floored at eps. The target's gradient slot is filled with zero to keep the order of the inputs.
const bool gaussianNLLLossRegistered = (Loss::register_layer("gaussian_nll_loss", GaussianNLLLoss::deserialize), true);
constexpr double kHalfLogTwoPi = 0.9189385332046727;
}  // namespace

Expression GaussianNLLLossTrait::loss(const std::vector<Expression> &in, const DistributionValues &v) {
    const bool logVariance = v.flags[0];
    const Expression d = in[0] - in[1];
    Expression loss = logVariance ? Expression(0.5) * (in[2] + d * d * (Expression(0.0) - in[2]).exp())
                                  : Expression(0.5) * (safeScale(in[2], v.scalars[0]).ln() + d * d / safeScale(in[2], v.scalars[0]));
    // This term is constant, so gradients has no need to read flag 1.
    if (v.flags[1])
        loss = loss + Expression(kHalfLogTwoPi);
    return loss;
}

std::vector<Expression> GaussianNLLLossTrait::gradients(const std::vector<Expression> &in, const DistributionValues &v) {
    const Expression d = in[0] - in[1];
    if (v.flags[0]) {
        const Expression precision = (Expression(0.0) - in[2]).exp();
        return {d * precision, Expression(0.0), Expression(0.5) * (Expression(1.0) - d * d * precision)};
    }
    // The clamp is not differentiated: below eps the gradient is that of v = eps.
    const Expression variance = safeScale(in[2], v.scalars[0]);
    // The variance gradient vanishes where v equals the squared error: d = 2 and v = 4 give 0.5 *
    // (1/4 - 4/16) = 0.
    return {d / variance, Expression(0.0), Expression(0.5) * (Expression(1.0) / variance - d * d / (variance * variance))};
}

template class DistributionLoss<GaussianNLLLossTrait>;

}  // namespace Vexa
