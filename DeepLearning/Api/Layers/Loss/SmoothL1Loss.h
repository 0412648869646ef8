// Quadratic for small errors, linear for large: 0.5·d²/β where |d| < β, |d| − 0.5·β elsewhere.
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

#include <cmath>

namespace Vexa {

// Describes the smooth L1 loss to the RegressionLoss template: its names, dtype rule, single
// parameter and expressions. The setter stores beta in slot 0, and both expressions read it back
// as parameters[0].
struct SmoothL1LossTrait {
    static constexpr const char *kClassWord = "SmoothL1Loss";
    static constexpr const char *kLayerType = "smooth_l1_loss";
    static constexpr bool kExampleWeights = false;
    static constexpr RegressionDTypeRule kDTypeRule = RegressionDTypeRule::HALF_OR_SINGLE;
    static constexpr bool kJsonWritesConfiguredShape = true;
    static constexpr RegressionStampRule kStampRule = RegressionStampRule::COMPOUND;
    // The predicate is false for zero, negatives and NaN, because beta is a divisor in both the
    // loss and the gradient.
    static constexpr std::array<RegressionParameter, 1> kParameters{{
        RegressionParameter{"beta", 1.0f, +[](float v) { return v > 0.0f; }, "value > 0.0f",
                            "parameter > 0.0f", nullptr, "beta > 0.0f", nullptr}}};
    template <typename B>
    struct ParameterSetters {
        // The cast requires B to derive from this struct, and index 0 must stay beta's position in
        // kParameters.
        B &beta(float value) { return static_cast<B &>(*this).setParameter(0, value); }
    };

    static VexaImplementation::Expression loss(const VexaImplementation::Expression &p, const VexaImplementation::Expression &y,
                                               const std::array<float, 1> &parameters);
    static VexaImplementation::Expression gradient(const VexaImplementation::Expression &p,
                                                   const VexaImplementation::Expression &y,
                                                   const std::array<float, 1> &parameters);
};

using SmoothL1Loss = RegressionLoss<SmoothL1LossTrait>;
// Stops including files from instantiating the template implicitly; they link to the explicit
// instantiation in SmoothL1Loss.cpp.
extern template class RegressionLoss<SmoothL1LossTrait>;

}  // namespace Vexa
