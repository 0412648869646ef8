// The pinball loss: q·(y − p) where the label lies above the prediction, (1 − q)·(p − y) elsewhere.
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

#include <cmath>

namespace Vexa {

// Supplies RegressionLoss with its constants, its parameter table and the element-wise formulas.
// The loss and gradient must be changed together, because the gradient is written by hand rather
// than derived from the loss.
struct QuantileLossTrait {
    static constexpr const char *kClassWord = "QuantileLoss";
    static constexpr const char *kLayerType = "quantile_loss";
    static constexpr bool kExampleWeights = true;
    static constexpr RegressionDTypeRule kDTypeRule = RegressionDTypeRule::REGRESSION;
    static constexpr bool kJsonWritesConfiguredShape = true;
    static constexpr RegressionStampRule kStampRule = RegressionStampRule::COMPOUND;
    // The range excludes both ends, as 0 or 1 would leave errors on one side without cost; NaN
    // fails the comparisons too. The default 0.5 weighs both sides equally, giving half the
    // absolute error.
    static constexpr std::array<RegressionParameter, 1> kParameters{{
        RegressionParameter{"quantile", 0.5f, +[](float v) { return v > 0.0f && v < 1.0f; }, "_quantile > 0.0f && _quantile < 1.0f",
                            "quantile > 0.0f && quantile < 1.0f", nullptr, "quantile > 0.0f && quantile < 1.0f", "loss.quantile > 0.0f && loss.quantile < 1.0f"}}};
    template <typename B>
    struct ParameterSetters {
        // Index 0 is the position in kParameters and the slot the formulas read as parameters[0].
        // The cast requires B to derive from this struct.
        B &quantile(float value) { return static_cast<B &>(*this).setParameter(0, value); }
    };

    static VexaImplementation::Expression loss(const VexaImplementation::Expression &p, const VexaImplementation::Expression &y,
                                               const std::array<float, 1> &parameters);
    static VexaImplementation::Expression gradient(const VexaImplementation::Expression &p,
                                                   const VexaImplementation::Expression &y,
                                                   const std::array<float, 1> &parameters);
};

using QuantileLoss = RegressionLoss<QuantileLossTrait>;
// Stops including files from instantiating the template implicitly; the one explicit instantiation
// is in QuantileLoss.cpp, which includes the implementation header.
extern template class RegressionLoss<QuantileLossTrait>;

}  // namespace Vexa
