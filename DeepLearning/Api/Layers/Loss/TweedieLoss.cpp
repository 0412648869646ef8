// See TweedieLoss.h.
#include "DeepLearning/Api/Layers/Loss/TweedieLoss.h"

#include "DeepLearning/Api/Layers/Loss/DistributionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
const bool tweedieLossRegistered = (Loss::register_layer("tweedie_loss", TweedieLoss::deserialize), true);
/// The powers within this (single-precision) distance of 0, 1 or 2 take that power's own form.
constexpr float kPowerTolerance = 1e-6f;
}  // namespace

// Negative labels count as 0 (y0); y+ = max(y0, eps) keeps every logarithm and power of the labels
// finite.
Expression TweedieLossTrait::loss(const std::vector<Expression> &in, const DistributionValues &v) {
    const float power = v.scalars[0], eps = v.scalars[1];
    const Expression mu = safeScale(in[0], eps);
    const Expression y0 = in[1].max(Expression(0.0));
    const Expression yPositive = safeScale(y0, eps);
    if (std::fabs(power) <= kPowerTolerance)
        return (y0 - mu) * (y0 - mu);
    if (std::fabs(power - 1.0f) <= kPowerTolerance)
        return Expression(2.0) * (y0 * (yPositive / mu).ln() - y0 + mu);
    if (std::fabs(power - 2.0f) <= kPowerTolerance)
        return Expression(2.0) * ((mu / yPositive).ln() + y0 / mu - 1.0);
    const Expression a = Expression(2.0) - static_cast<double>(power);
    const Expression b = Expression(1.0) - static_cast<double>(power);
    return Expression(2.0) * (yPositive.pow(a) / (b * a) - y0 * mu.pow(b) / b + mu.pow(a) / a);
}

// One form for every power: the derivative of the deviance with respect to mu, passed on unchanged
// below eps (the clamp is not differentiated).
std::vector<Expression> TweedieLossTrait::gradients(const std::vector<Expression> &in, const DistributionValues &v) {
    const float power = v.scalars[0], eps = v.scalars[1];
    const Expression mu = safeScale(in[0], eps);
    const Expression y0 = in[1].max(Expression(0.0));
    const Expression p = static_cast<double>(power);
    return {Expression(2.0) * (mu.pow(Expression(1.0) - p) - y0 * mu.pow(Expression(0.0) - p)), Expression(0.0)};
}

template class DistributionLoss<TweedieLossTrait>;

}  // namespace Vexa
