// See TripletLoss.h.
#include "DeepLearning/Api/Layers/Loss/TripletLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the deserializer and builds the triplet hinge from two smoothed distances, anchor to
// positive and anchor to negative. The loss clamps the hinge argument at zero, and the gradient
// tests the same argument to decide whether an example contributes.
const bool tripletLossRegistered = (Loss::register_layer("triplet_loss", TripletLoss::deserialize), true);
}  // namespace

void TripletLossTrait::check(const CompoundLossView &view) {
    view.require(view.dims(0).size() == 1, "anchorTensor.getDimensions().size() == 1");
    view.require(view.dims(0) == view.dims(1), "anchorTensor.getDimensions() == positiveTensor.getDimensions()");
    view.require(view.dims(0) == view.dims(2), "anchorTensor.getDimensions() == negativeTensor.getDimensions()");
    view.require(view.parameter(0) > 0.0f, "margin > 0.0f");
    view.require(view.parameter(1) > 0.0f, "eps > 0.0f");
}

namespace {
/// sqrt(|u - v|^2 + eps), one value per example ([batch, 1]).
Expression distance(const Expression &difference, double eps) {
    // eps keeps the root above zero: identical vectors with eps = 1e-6 give 0.001, so gradients
    // divides 0 by 0.001 rather than by 0.
    return (difference.reduce_sum_squares({1}, {}, VexaImplementation::DataType::FP32) + eps).sqrt();
}

Expression hingeArgument(const CompoundLossView &view) {
    const double eps = view.parameter(1);
    // Distances 2 and 1.5 with margin 1 give 1.5; distances 1 and 3 give -1, which the loss clamps
    // to 0.
    return (distance(view.input(0) - view.input(1), eps) - distance(view.input(0) - view.input(2), eps)) +
           static_cast<double>(view.parameter(0));
}
}  // namespace

Expression TripletLossTrait::loss(const CompoundLossView &view) { return hingeArgument(view).max(0.0); }

std::vector<Expression> TripletLossTrait::gradients(const CompoundLossView &view) {
    const double eps = view.parameter(1);
    const Expression dp = view.input(0) - view.input(1), dn = view.input(0) - view.input(2);
    // The strict comparison gives an example exactly at the hinge a zero gradient.
    const Expression active = Expression::where(hingeArgument(view) > 0.0, 1.0, 0.0);
    const Expression towardsPositive = dp / distance(dp, eps), towardsNegative = dn / distance(dn, eps);
    // Order follows the inputs: anchor, positive, negative. The three sum to zero, since shifting
    // all vectors together leaves both distances unchanged.
    return {active * (towardsPositive - towardsNegative), active * -towardsPositive, active * towardsNegative};
}

template class CompoundLoss<TripletLossTrait>;

}  // namespace Vexa
