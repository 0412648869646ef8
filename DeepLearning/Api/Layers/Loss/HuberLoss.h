// Quadratic for small errors, linear for large: 0.5·d² where |d| ≤ δ, δ·(|d| − 0.5·δ) elsewhere.
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

#include <cmath>

namespace Vexa {

// Supplies RegressionLoss with the Huber formula, its single parameter and the rules for data
// types, shape output and stamping. The template parameter setter stores delta at index 0, and the
// loss and gradient functions both read it from there. Predictions come first and targets second,
// which fixes the sign of the gradient.
struct HuberLossTrait {
    static constexpr const char *kClassWord = "HuberLoss";
    static constexpr const char *kLayerType = "huber_loss";
    static constexpr bool kExampleWeights = false;
    static constexpr RegressionDTypeRule kDTypeRule = RegressionDTypeRule::HALF_OR_SINGLE;
    static constexpr bool kJsonWritesConfiguredShape = true;
    static constexpr RegressionStampRule kStampRule = RegressionStampRule::COMPOUND;
    // The predicate rejects zero and negative values, and NaN too, because a comparison with NaN
    // is false.
    static constexpr std::array<RegressionParameter, 1> kParameters{{
        RegressionParameter{"delta", 1.0f, +[](float v) { return v > 0.0f; }, "value > 0.0f",
                            "parameter > 0.0f", nullptr, "delta > 0.0f", nullptr}}};
    template <typename B>
    struct ParameterSetters {
        // The cast requires B to be the class that derives from this base, and B must provide
        // setParameter.
        B &delta(float value) { return static_cast<B &>(*this).setParameter(0, value); }
    };

    static VexaImplementation::Expression loss(const VexaImplementation::Expression &p, const VexaImplementation::Expression &y,
                                               const std::array<float, 1> &parameters);
    static VexaImplementation::Expression gradient(const VexaImplementation::Expression &p,
                                                   const VexaImplementation::Expression &y,
                                                   const std::array<float, 1> &parameters);
};

using HuberLoss = RegressionLoss<HuberLossTrait>;
// Keeps including files from instantiating the members; the .cpp file does so once.
extern template class RegressionLoss<HuberLossTrait>;

}  // namespace Vexa
