// See MeanSquaredError.h.
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"

#include "DeepLearning/Api/Layers/Loss/RegressionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the "mse" deserializer during static initialization and gives RegressionLoss its
// squared-error expressions. For p = 3 and y = 1 the loss is 4 and the gradient 4.
const bool meanSquaredErrorRegistered = (Loss::register_layer("mse", MSE::deserialize), true);
}  // namespace

Expression MeanSquaredErrorTrait::loss(const Expression &p, const Expression &y, const std::array<float, 0> &) {
    const Expression d = p - y;
    return d * d;
}

Expression MeanSquaredErrorTrait::gradient(const Expression &p, const Expression &y, const std::array<float, 0> &) {
    return (p - y) * 2.0;
}

// The single explicit instantiation behind the header's extern declaration.
template class RegressionLoss<MeanSquaredErrorTrait>;

}  // namespace Vexa
