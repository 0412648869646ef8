// The absolute error to a power k (finite, at least 1; default 1.5): |p - y|^k per element.
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

#include <cmath>

namespace Vexa {

// Configures the RegressionLoss template for an absolute error raised to a power. The exponent is
// parameter 0 throughout: the setter stores it at that index, and loss and gradient read it from
// parameters[0].
struct MeanPowerErrorTrait {
    static constexpr const char *kClassWord = "MeanPowerError";
    static constexpr const char *kLayerType = "mean_power_error";
    static constexpr bool kExampleWeights = true;
    static constexpr RegressionDTypeRule kDTypeRule = RegressionDTypeRule::REGRESSION;
    static constexpr bool kJsonWritesConfiguredShape = false;
    static constexpr RegressionStampRule kStampRule = RegressionStampRule::COMPOUND;
    // The lower bound of 1 keeps the gradient's power k - 1 from going negative, which would make
    // it infinite where p equals y. The finiteness test is needed as well, since infinity passes v
    // >= 1.
    static constexpr std::array<RegressionParameter, 1> kParameters{{
        RegressionParameter{"exponent", 1.5f, +[](float v) { return std::isfinite(v) && v >= 1.0f; }, "std::isfinite(_exponent) && _exponent >= 1.0f",
                            "std::isfinite(exponent) && exponent >= 1.0f", "MeanPowerError exponent must be finite and greater than or equal to 1.0.", nullptr, nullptr}}};
    template <typename B>
    struct ParameterSetters {
        // The cast to B requires the builder to derive from this struct with itself as the
        // argument; returning B keeps the chain on the full builder type.
        B &exponent(float value) { return static_cast<B &>(*this).setParameter(0, value); }
    };

    static VexaImplementation::Expression loss(const VexaImplementation::Expression &p, const VexaImplementation::Expression &y,
                                               const std::array<float, 1> &parameters);
    static VexaImplementation::Expression gradient(const VexaImplementation::Expression &p,
                                                   const VexaImplementation::Expression &y,
                                                   const std::array<float, 1> &parameters);
};

using MeanPowerError = RegressionLoss<MeanPowerErrorTrait>;
extern template class RegressionLoss<MeanPowerErrorTrait>;

}  // namespace Vexa
