// See LaplaceNLLLoss.h.
#include "DeepLearning/Api/Layers/Loss/LaplaceNLLLoss.h"

#include "DeepLearning/Api/Layers/Loss/DistributionLossImpl.h"
#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
const bool laplaceNLLLossRegistered = (Loss::register_layer("laplace_nll_loss", LaplaceNLLLoss::deserialize), true);
// ln 2 comes from the density's 1/(2b) factor; it shifts the loss but has no effect on gradients.
constexpr double kLogTwo = 0.6931471805599453;
}  // namespace

Expression LaplaceNLLLossTrait::loss(const std::vector<Expression> &in, const DistributionValues &v) {
    const Expression a = (in[0] - in[1]).abs();
    // Here in[2] is ln b, so a / b becomes a * exp(-in[2]) with no division or clamp. With a = 2
    // and in[2] = 0 the loss is 0 + 2 + 0.693 = 2.693.
    if (v.flags[0])
        return in[2] + a * (Expression(0.0) - in[2]).exp() + Expression(kLogTwo);
    const Expression b = safeScale(in[2], v.scalars[0]);
    return b.ln() + a / b + Expression(kLogTwo);
}

std::vector<Expression> LaplaceNLLLossTrait::gradients(const std::vector<Expression> &in, const DistributionValues &v) {
    const Expression sign = signOf(in[0] - in[1]);
    const Expression a = (in[0] - in[1]).abs();
    if (v.flags[0]) {
        const Expression inverseScale = (Expression(0.0) - in[2]).exp();
        // The order follows kRoles: location, target, scale. The target's slot is a constant 0.
        return {sign * inverseScale, Expression(0.0), Expression(1.0) - a * inverseScale};
    }
    const Expression b = safeScale(in[2], v.scalars[0]);
    // The last entry is the derivative of ln b + a / b: with a = 2 and b = 4 it is 0.25 - 0.125 =
    // 0.125.
    return {sign / b, Expression(0.0), Expression(1.0) / b - a / (b * b)};
}

template class DistributionLoss<LaplaceNLLLossTrait>;

}  // namespace Vexa
