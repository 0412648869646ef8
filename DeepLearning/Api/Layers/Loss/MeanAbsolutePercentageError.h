// The error relative to the label in percent, 100·|p − y|/|y|, labels moved out to ±0.0001, capped at 1000; 0 where p equals y.
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

#include <cmath>

namespace Vexa {

// Configures the RegressionLoss template for the percentage error. Unlike a trait described by
// expressions alone, it selects the DENSE_RAW_LAYER stamp rule and provides makeRawLayer, which
// creates an implementation layer for a given loss data type. The expressions and that layer
// describe the same loss, so their limits have to stay equal.
struct MeanAbsolutePercentageErrorTrait {
    static constexpr const char *kClassWord = "MAPE";
    static constexpr const char *kLayerType = "mape";
    // Example weights are switched off for this loss.
    static constexpr bool kExampleWeights = false;
    static constexpr RegressionDTypeRule kDTypeRule = RegressionDTypeRule::HALF_OR_SINGLE;
    static constexpr bool kJsonWritesConfiguredShape = false;
    static constexpr RegressionStampRule kStampRule = RegressionStampRule::DENSE_RAW_LAYER;
    static constexpr std::array<RegressionParameter, 0> kParameters{};
    template <typename B>
    using ParameterSetters = NoParameterSetters<B>;

    static VexaImplementation::Expression loss(const VexaImplementation::Expression &p, const VexaImplementation::Expression &y,
                                               const std::array<float, 0> &parameters);
    static VexaImplementation::Expression gradient(const VexaImplementation::Expression &p,
                                                   const VexaImplementation::Expression &y,
                                                   const std::array<float, 0> &parameters);
    // Passes the label floor of 0.0001 and the cap of 1000 to the layer; the expressions in the
    // .cpp repeat both numbers.
    static std::shared_ptr<VexaImplementation::Layer> makeRawLayer(VexaImplementation::DataType lossDataType);
};

using MAPE = RegressionLoss<MeanAbsolutePercentageErrorTrait>;
extern template class RegressionLoss<MeanAbsolutePercentageErrorTrait>;

}  // namespace Vexa
