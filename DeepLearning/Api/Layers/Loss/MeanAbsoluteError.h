// The absolute error |p - y| per element, with gradient sign(p - y) (0 where they are equal).
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

#include <cmath>

namespace Vexa {

// Configures the RegressionLoss template for the absolute error through compile-time constants and
// two static expression builders, with no state of its own. Both builders take the prediction
// first and the label second, and that order fixes the sign of the gradient.
struct MeanAbsoluteErrorTrait {
    static constexpr const char *kClassWord = "MAE";
    static constexpr const char *kLayerType = "mae";
    static constexpr bool kExampleWeights = true;
    static constexpr RegressionDTypeRule kDTypeRule = RegressionDTypeRule::REGRESSION;
    static constexpr bool kJsonWritesConfiguredShape = false;
    static constexpr RegressionStampRule kStampRule = RegressionStampRule::COMPOUND;
    // The length of this array matches the std::array<float, 0> that loss and gradient take, so
    // adding a parameter changes both signatures.
    static constexpr std::array<RegressionParameter, 0> kParameters{};
    template <typename B>
    using ParameterSetters = NoParameterSetters<B>;

    static VexaImplementation::Expression loss(const VexaImplementation::Expression &p, const VexaImplementation::Expression &y,
                                               const std::array<float, 0> &parameters);
    static VexaImplementation::Expression gradient(const VexaImplementation::Expression &p,
                                                   const VexaImplementation::Expression &y,
                                                   const std::array<float, 0> &parameters);
};

using MAE = RegressionLoss<MeanAbsoluteErrorTrait>;
extern template class RegressionLoss<MeanAbsoluteErrorTrait>;

}  // namespace Vexa
