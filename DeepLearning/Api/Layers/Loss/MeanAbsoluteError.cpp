// See MeanAbsoluteError.h.
#include "DeepLearning/Api/Layers/Loss/MeanAbsoluteError.h"

#include "DeepLearning/Api/Layers/Loss/RegressionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the "mae" deserializer during static initialization and gives RegressionLoss its
// absolute-error expressions. For p = 1.5 and y = 2 the loss is 0.5 and the gradient -1.
const bool meanAbsoluteErrorRegistered = (Loss::register_layer("mae", MAE::deserialize), true);
}  // namespace

Expression MeanAbsoluteErrorTrait::loss(const Expression &p, const Expression &y, const std::array<float, 0> &) {
    return (p - y).abs();
}

Expression MeanAbsoluteErrorTrait::gradient(const Expression &p, const Expression &y, const std::array<float, 0> &) {
    return signOf(p - y) * 1.0;
}

// The single explicit instantiation behind the header's extern declaration.
template class RegressionLoss<MeanAbsoluteErrorTrait>;

}  // namespace Vexa
