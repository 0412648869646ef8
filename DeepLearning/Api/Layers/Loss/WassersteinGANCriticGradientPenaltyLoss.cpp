// See WassersteinGANCriticGradientPenaltyLoss.h.
#include "DeepLearning/Api/Layers/Loss/WassersteinGANCriticGradientPenaltyLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
const bool wassersteinGANCriticGradientPenaltyLossRegistered =
    (Loss::register_layer("wasserstein_gan_critic_gradient_penalty_loss",
                          WassersteinGANCriticGradientPenaltyLoss::deserialize),
     true);
}  // namespace

void WassersteinGANCriticGradientPenaltyLossTrait::check(const CompoundLossView &view) {
    view.require(view.dims(0).size() == 1, "realScoresTensor.getDimensions().size() == 1");
    view.require(view.dims(0)[0] == 1, "realScoresTensor.getDimensions()[0] == 1");
    view.require(view.dims(0) == view.dims(1), "realScoresTensor.getDimensions() == fakeScoresTensor.getDimensions()");
    view.require(!view.dims(2).empty(), "!sampleGradientsTensor.getDimensions().empty()");
    view.require(view.parameter(0) >= 0.0f, "gradientPenaltyWeight >= 0.0f");
    view.require(view.parameter(1) > 0.0f, "targetGradientNorm > 0.0f");
    view.require(view.parameter(2) > 0.0f, "eps > 0.0f");
}

namespace {
/// The squared norm of each example's gradient sample: over every feature axis, leaving [batch, 1]
/// when `squeezed` (to match the scores) and every axis as 1 otherwise (to broadcast back).
Expression squaredGradientNorm(const CompoundLossView &view, bool squeezed) {
    std::vector<uint64_t> axes, squeeze;
    for (uint64_t axis = 1; axis <= view.dims(2).size(); ++axis) {
        axes.push_back(axis);
        if (axis >= 2 && squeezed)
            squeeze.push_back(axis);
    }
    return view.input(2).reduce_sum_squares(axes, squeeze, VexaImplementation::DataType::FP32);
}
}  // namespace

Expression WassersteinGANCriticGradientPenaltyLossTrait::loss(const CompoundLossView &view) {
    const Expression norm = squaredGradientNorm(view, true).max(static_cast<double>(view.parameter(2))).sqrt();
    const Expression d = norm - static_cast<double>(view.parameter(1));
    return (view.input(1) - view.input(0)) + (Expression(static_cast<double>(view.parameter(0))) * d) * d;
}

// Where the squared norm is at or below eps the penalty counts with norm sqrt(eps) but, like the
// flat clamp, has no gradient.
std::vector<Expression> WassersteinGANCriticGradientPenaltyLossTrait::gradients(const CompoundLossView &view) {
    const double eps = view.parameter(2);
    const Expression squaredNorm = squaredGradientNorm(view, false);
    const Expression mask = Expression::where(squaredNorm > eps, 1.0, 0.0);
    const Expression norm = squaredNorm.max(eps).sqrt();
    const double twiceWeight = 2.0f * view.parameter(0);
    return {view.input(0) * 0.0 - 1.0, view.input(1) * 0.0 + 1.0,
            (mask * ((Expression(twiceWeight) * (norm - static_cast<double>(view.parameter(1)))) / norm)) * view.input(2)};
}

template class CompoundLoss<WassersteinGANCriticGradientPenaltyLossTrait>;

}  // namespace Vexa
