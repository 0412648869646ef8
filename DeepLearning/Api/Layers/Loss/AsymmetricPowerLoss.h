// The absolute error to a power, weighted 2·level where the label lies above the prediction and 2·(1 − level) elsewhere.
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

#include <cmath>

namespace Vexa {

// Supplies the RegressionLoss template with what is specific to this loss: its names, its rules,
// two parameters and the two expressions. Order in kParameters is a contract, since the builder
// setters and both expression functions address level as index 0 and exponent as index 1.
// Reordering the array means changing all of them together.
struct AsymmetricPowerLossTrait {
    static constexpr const char *kClassWord = "AsymmetricPowerLoss";
    static constexpr const char *kLayerType = "asymmetric_power_loss";
    static constexpr bool kExampleWeights = true;
    static constexpr RegressionDTypeRule kDTypeRule = RegressionDTypeRule::REGRESSION;
    static constexpr bool kJsonWritesConfiguredShape = true;
    static constexpr RegressionStampRule kStampRule = RegressionStampRule::COMPOUND;
    // Level lies strictly between 0 and 1, so both side weights stay positive; the default 0.5
    // makes each of them 1. Infinite and NaN values fail both checks.
    static constexpr std::array<RegressionParameter, 2> kParameters{{
        RegressionParameter{"level", 0.5f, +[](float v) { return std::isfinite(v) && v > 0.0f && v < 1.0f; }, "std::isfinite(_level) && _level > 0.0f && _level < 1.0f",
                            "std::isfinite(level) && level > 0.0f && level < 1.0f", "AsymmetricPowerLoss level must be finite, greater than zero, and less than one.", nullptr, nullptr},
        RegressionParameter{"exponent", 1.5f, +[](float v) { return std::isfinite(v) && v >= 1.0f; }, "std::isfinite(_exponent) && _exponent >= 1.0f",
                            "std::isfinite(exponent) && exponent >= 1.0f", "AsymmetricPowerLoss exponent must be finite and greater than or equal to 1.0.", nullptr, nullptr}}};
    template <typename B>
    struct ParameterSetters {
        // B must derive from this struct: the cast reaches the setParameter of the full builder.
        B &level(float value) { return static_cast<B &>(*this).setParameter(0, value); }
        B &exponent(float value) { return static_cast<B &>(*this).setParameter(1, value); }
    };

    static VexaImplementation::Expression loss(const VexaImplementation::Expression &p, const VexaImplementation::Expression &y,
                                               const std::array<float, 2> &parameters);
    static VexaImplementation::Expression gradient(const VexaImplementation::Expression &p,
                                                   const VexaImplementation::Expression &y,
                                                   const std::array<float, 2> &parameters);
};

using AsymmetricPowerLoss = RegressionLoss<AsymmetricPowerLossTrait>;
// Keeps including files from instantiating the template implicitly; they link against the
// instantiation in the source file.
extern template class RegressionLoss<AsymmetricPowerLossTrait>;

}  // namespace Vexa
