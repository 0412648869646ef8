// See SmoothL1Loss.h.
#include "DeepLearning/Api/Layers/Loss/SmoothL1Loss.h"

#include "DeepLearning/Api/Layers/Loss/RegressionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the deserializer during static initialization and builds the smooth L1 expressions
// from predictions, targets and beta. The loss and gradient split at the same threshold on |d|, so
// a change to one needs the other.
const bool smoothL1LossRegistered = (Loss::register_layer("smooth_l1_loss", SmoothL1Loss::deserialize), true);
}  // namespace

Expression SmoothL1LossTrait::loss(const Expression &p, const Expression &y, const std::array<float, 1> &parameters) {
    const double beta = parameters[0];
    const Expression d = p - y;
    const Expression a = d.abs();
    // With beta = 1, d = 0.5 gives 0.125 and d = 2 gives 1.5.
    return Expression::where(a < beta, d * 0.5 * d / beta, a - beta * 0.5);
}

Expression SmoothL1LossTrait::gradient(const Expression &p, const Expression &y, const std::array<float, 1> &parameters) {
    const double beta = parameters[0];
    const Expression d = p - y;
    return Expression::where(d.abs() < beta, d / beta, signOf(d)) * 1.0;
}

template class RegressionLoss<SmoothL1LossTrait>;

}  // namespace Vexa
