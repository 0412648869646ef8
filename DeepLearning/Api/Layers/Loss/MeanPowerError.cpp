// See MeanPowerError.h.
#include "DeepLearning/Api/Layers/Loss/MeanPowerError.h"

#include "DeepLearning/Api/Layers/Loss/RegressionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Builds |p - y|^k and its derivative from the single configured exponent, with simpler
// expressions for exponents that need no power.
const bool meanPowerErrorRegistered = (Loss::register_layer("mean_power_error", MeanPowerError::deserialize), true);
}  // namespace

Expression MeanPowerErrorTrait::loss(const Expression &p, const Expression &y, const std::array<float, 1> &parameters) {
    const float k = parameters[0];
    const Expression d = p - y;
    // Exponents 1 and 2 avoid pow; both give the value the general form would.
    if (k == 1.0f)
        return d.abs();
    if (k == 2.0f)
        return d * d;
    return d.abs().pow(static_cast<double>(k));
}

Expression MeanPowerErrorTrait::gradient(const Expression &p, const Expression &y, const std::array<float, 1> &parameters) {
    const float k = parameters[0];
    const Expression d = p - y;
    if (k == 1.0f)
        return signOf(d) * static_cast<double>(k);
    // For k = 1.5 and d = -4 this is -1 * 4^0.5 * 1.5 = -3, where the loss is 8.
    return signOf(d) * d.abs().pow(static_cast<double>(k - 1.0f)) * static_cast<double>(k);
}

template class RegressionLoss<MeanPowerErrorTrait>;

}  // namespace Vexa
