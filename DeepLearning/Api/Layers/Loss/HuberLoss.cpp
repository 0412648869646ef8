// See HuberLoss.h.
#include "DeepLearning/Api/Layers/Loss/HuberLoss.h"

#include "DeepLearning/Api/Layers/Loss/RegressionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Builds the Huber loss and its derivative by the prediction, switching branches at the same
// inclusive threshold in both.
const bool huberLossRegistered = (Loss::register_layer("huber_loss", HuberLoss::deserialize), true);
}  // namespace

Expression HuberLossTrait::loss(const Expression &p, const Expression &y, const std::array<float, 1> &parameters) {
    const double delta = parameters[0];
    const Expression d = p - y;
    const Expression a = d.abs();
    // The branches meet at the threshold: with delta 1 and an error of 1, both give 0.5.
    return Expression::where(a <= delta, d * 0.5 * d, (a - delta * 0.5) * delta);
}

Expression HuberLossTrait::gradient(const Expression &p, const Expression &y, const std::array<float, 1> &parameters) {
    const double delta = parameters[0];
    const Expression d = p - y;
    // This is the error limited to ±delta: with delta 1, an error of -3 gives -1.
    return Expression::where(d.abs() <= delta, d, signOf(d) * delta) * 1.0;
}

template class RegressionLoss<HuberLossTrait>;

}  // namespace Vexa
