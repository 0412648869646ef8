// The squared error (p - y)^2 per element, with gradient 2 (p - y).
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

#include <cmath>

namespace Vexa {

// Configures the RegressionLoss template for the squared error through compile-time constants and
// two static expression builders, with no state of its own. The gradient is taken with respect to
// the prediction, the first argument, so swapping the arguments would leave the loss unchanged but
// flip the gradient.
struct MeanSquaredErrorTrait {
    static constexpr const char *kClassWord = "MSE";
    static constexpr const char *kLayerType = "mse";
    static constexpr bool kExampleWeights = true;
    static constexpr RegressionDTypeRule kDTypeRule = RegressionDTypeRule::REGRESSION;
    static constexpr bool kJsonWritesConfiguredShape = false;
    static constexpr RegressionStampRule kStampRule = RegressionStampRule::COMPOUND;
    // With no parameters, loss and gradient take an empty array, and the builder gains no extra
    // setters.
    static constexpr std::array<RegressionParameter, 0> kParameters{};
    template <typename B>
    using ParameterSetters = NoParameterSetters<B>;

    static VexaImplementation::Expression loss(const VexaImplementation::Expression &p, const VexaImplementation::Expression &y,
                                               const std::array<float, 0> &parameters);
    static VexaImplementation::Expression gradient(const VexaImplementation::Expression &p,
                                                   const VexaImplementation::Expression &y,
                                                   const std::array<float, 0> &parameters);
};

using MSE = RegressionLoss<MeanSquaredErrorTrait>;
extern template class RegressionLoss<MeanSquaredErrorTrait>;

}  // namespace Vexa
