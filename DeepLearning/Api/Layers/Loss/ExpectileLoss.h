// The asymmetric squared loss: 2τ·(y − p)² where the label lies above the prediction, 2(1 − τ)·(y − p)² elsewhere.
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLoss.h"

#include <cmath>

namespace Vexa {

// Supplies RegressionLoss with what is specific to this loss: its names, rules, single parameter,
// builder setter and the two expression functions. The value set through the builder goes into
// slot 0 and is read back as parameters[0] by both loss and gradient. The class template is
// instantiated once in the .cpp, and the extern declaration keeps other includers from repeating
// that.
struct ExpectileLossTrait {
    static constexpr const char *kClassWord = "ExpectileLoss";
    static constexpr const char *kLayerType = "expectile_loss";
    static constexpr bool kExampleWeights = true;
    static constexpr RegressionDTypeRule kDTypeRule = RegressionDTypeRule::REGRESSION;
    static constexpr bool kJsonWritesConfiguredShape = true;
    static constexpr RegressionStampRule kStampRule = RegressionStampRule::COMPOUND;
    // The range is open at both ends, so 0, 1 and NaN fail the check. The default 0.5 weights both
    // sides by 1, which is plain squared error.
    static constexpr std::array<RegressionParameter, 1> kParameters{{
        RegressionParameter{"expectile", 0.5f, +[](float v) { return v > 0.0f && v < 1.0f; }, "_expectile > 0.0f && _expectile < 1.0f",
                            "expectile > 0.0f && expectile < 1.0f", nullptr, "expectile > 0.0f && expectile < 1.0f", "loss.expectile > 0.0f && loss.expectile < 1.0f"}}};
    template <typename B>
    struct ParameterSetters {
        // Index 0 must match the position in kParameters. The cast requires B to derive from
        // ParameterSetters<B>.
        B &expectile(float value) { return static_cast<B &>(*this).setParameter(0, value); }
    };

    static VexaImplementation::Expression loss(const VexaImplementation::Expression &p, const VexaImplementation::Expression &y,
                                               const std::array<float, 1> &parameters);
    static VexaImplementation::Expression gradient(const VexaImplementation::Expression &p,
                                                   const VexaImplementation::Expression &y,
                                                   const std::array<float, 1> &parameters);
};

using ExpectileLoss = RegressionLoss<ExpectileLossTrait>;
extern template class RegressionLoss<ExpectileLossTrait>;

}  // namespace Vexa
