// See QuantileLoss.h.
#include "DeepLearning/Api/Layers/Loss/QuantileLoss.h"

#include "DeepLearning/Api/Layers/Loss/RegressionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
const bool quantileLossRegistered = (Loss::register_layer("quantile_loss", QuantileLoss::deserialize), true);
}  // namespace

Expression QuantileLossTrait::loss(const Expression &p, const Expression &y, const std::array<float, 1> &parameters) {
    const float q = parameters[0];
    const Expression d = y - p;
    // Both branches are non-negative, since q - 1 and d are both at most 0 in the second. With q =
    // 0.9, predicting 2 too low costs 1.8 and 2 too high costs 0.2.
    return Expression::where(d > 0.0, d * static_cast<double>(q), d * static_cast<double>(q - 1.0f));
}

Expression QuantileLossTrait::gradient(const Expression &p, const Expression &y, const std::array<float, 1> &parameters) {
    const float q = parameters[0];
    const Expression d = y - p;
    // The derivative with respect to p, so its signs are opposite to those in d. With q = 0.9 it
    // is -0.9 below the label and 0.1 above; an exact match, where the loss has a kink, gets 0.
    return Expression::where(d > 0.0, static_cast<double>(-q), Expression::where(d < 0.0, static_cast<double>(1.0f - q), 0.0)) *
           1.0;
}

template class RegressionLoss<QuantileLossTrait>;

}  // namespace Vexa
