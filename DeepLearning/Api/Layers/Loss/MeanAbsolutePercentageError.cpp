// See MeanAbsolutePercentageError.h.
#include "DeepLearning/Api/Layers/Loss/MeanAbsolutePercentageError.h"

#include "DeepLearning/Api/Layers/Loss/RegressionLossImpl.h"
#include "DeepLearning/Implementation/Layers/Loss/MeanAbsolutePercentageError.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Builds the percentage error and its gradient as expressions, and also creates a dedicated raw
// layer with the same limits. Both expressions divide by stabilized labels but test for equality
// against the unmodified ones.
const bool meanAbsolutePercentageErrorRegistered = (Loss::register_layer("mape", MAPE::deserialize), true);

/// Labels of magnitude at most 0.0001 moved out to ±0.0001 (0 to +0.0001), so that they divide.
Expression stabilizedLabels(const Expression &y) {
    // The float literal is widened, so this is the same value that makeRawLayer passes as 0.0001f.
    const double epsilon = 0.0001f;
    const Expression positive = Expression::where(y > epsilon, y, epsilon);
    const Expression negative = Expression::where(y > -epsilon, -epsilon, y);
    return Expression::where(y < 0.0, negative, positive);
}
}  // namespace

Expression MeanAbsolutePercentageErrorTrait::loss(const Expression &p, const Expression &y, const std::array<float, 0> &) {
    const Expression s = stabilizedLabels(y);
    const Expression m = ((p - s) / s).abs() * 100.0;
    // Without the equality case, p = y = 0 would report 100, because the label is moved to 0.0001.
    return Expression::where((p - y) == 0.0, 0.0, m.min(1000.0));
}

Expression MeanAbsolutePercentageErrorTrait::gradient(const Expression &p, const Expression &y, const std::array<float, 0> &) {
    const Expression s = stabilizedLabels(y);
    // For p = 3 and y = 2 this is 100 / 2 = 50. A label of 0.05 would give 2000 and is clamped to
    // 1000.
    const Expression g = (signOf(p - s) * 100.0 / s.abs()).clamp(-1000.0, 1000.0);
    return Expression::where((p - y) == 0.0, 0.0, g) * 1.0;
}

std::shared_ptr<VexaImplementation::Layer> MeanAbsolutePercentageErrorTrait::makeRawLayer(VexaImplementation::DataType lossDataType) {
    return std::make_shared<VexaImplementation::MeanAbsolutePercentageError>(lossDataType, 0.0001f, 1000.0f);
}

template class RegressionLoss<MeanAbsolutePercentageErrorTrait>;

}  // namespace Vexa
