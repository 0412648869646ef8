// See AsymmetricPowerLoss.h.
#include "DeepLearning/Api/Layers/Loss/AsymmetricPowerLoss.h"

#include "DeepLearning/Api/Layers/Loss/RegressionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Builds the loss and gradient expressions for a side-weighted power of the absolute error,
// registers the loss for loading, and holds the one explicit instantiation that the extern
// template declaration relies on.
const bool asymmetricPowerLossRegistered =
    (Loss::register_layer("asymmetric_power_loss", AsymmetricPowerLoss::deserialize), true);

/// 2·level where x > 0, 2·(1 − level) elsewhere (x = 0 included), in single precision.
Expression asymmetricWeight(const Expression &x, float level) {
    return Expression::where(x > 0.0, static_cast<double>(level + level),
                             static_cast<double>((1.0f - level) + (1.0f - level)));
}
}  // namespace

Expression AsymmetricPowerLossTrait::loss(const Expression &p, const Expression &y, const std::array<float, 2> &parameters) {
    const float level = parameters[0], exponent = parameters[1];
    const Expression d = y - p;
    // Exponents 1 and 2 get direct forms that need no pow.
    const Expression m = exponent == 1.0f ? d.abs() : exponent == 2.0f ? d * d : d.abs().pow(static_cast<double>(exponent));
    return asymmetricWeight(d, level) * m;
}

Expression AsymmetricPowerLossTrait::gradient(const Expression &p, const Expression &y, const std::array<float, 2> &parameters) {
    const float level = parameters[0], exponent = parameters[1];
    const Expression d = p - y;
    const double c = exponent;
    const Expression g = exponent == 1.0f   ? signOf(d) * c
                         : exponent == 2.0f ? d * c
                                            : signOf(d) * d.abs().pow(static_cast<double>(exponent - 1.0f)) * c;
    // The sign of d is flipped against loss, so the weight takes y - p to pick the same side. With
    // level 0.9, exponent 2, y = 3 and p = 1, the loss is 1.8 * 4 = 7.2 and the gradient 1.8 * -4
    // = -7.2.
    return asymmetricWeight(y - p, level) * g;
}

template class RegressionLoss<AsymmetricPowerLossTrait>;

}  // namespace Vexa
