// See ExpectileLoss.h.
#include "DeepLearning/Api/Layers/Loss/ExpectileLoss.h"

#include "DeepLearning/Api/Layers/Loss/RegressionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the deserializer under "expectile_loss" during static initialization, the comma
// expression giving the constant its value, and builds the loss and its derivative as expressions.
const bool expectileLossRegistered = (Loss::register_layer("expectile_loss", ExpectileLoss::deserialize), true);
}  // namespace

Expression ExpectileLossTrait::loss(const Expression &p, const Expression &y, const std::array<float, 1> &parameters) {
    const float tau = parameters[0];
    const Expression d = y - p;
    // With tau 0.9, y 3 and p 1, d is 2 and the weight 1.8, giving 7.2; swapping y and p gives 0.2
    // * 4 = 0.8.
    const Expression w = Expression::where(d > 0.0, static_cast<double>(tau + tau), static_cast<double>((1.0f - tau) + (1.0f - tau)));
    return w * (d * d);
}

Expression ExpectileLossTrait::gradient(const Expression &p, const Expression &y, const std::array<float, 1> &parameters) {
    const float tau = parameters[0];
    const Expression d = y - p;
    // Differentiating the loss by p doubles its weights, so both must change together: the first
    // example gives 3.6 * (1 - 3) = -7.2.
    const Expression w = Expression::where(d > 0.0, static_cast<double>(4.0f * tau), static_cast<double>((1.0f - tau) * 4.0f));
    return w * (p - y) * 1.0;
}

template class RegressionLoss<ExpectileLossTrait>;

}  // namespace Vexa
