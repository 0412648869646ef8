// The Tweedie deviance between non-negative labels and a predicted mean for a power rho: 0 the
// squared error, 1 the Poisson deviance, 2 the gamma deviance, any other the general form.
#pragma once

#include "DeepLearning/Api/Layers/Loss/DistributionLoss.h"

#include <cmath>

namespace Vexa {

struct TweedieLossTrait : DistributionTraitDefaults {
    static constexpr const char *kClassWord = "TweedieLoss";
    static constexpr const char *kLayerType = "tweedie_loss";
    static constexpr const char *kPredictionWord = "predictions";
    static constexpr const char *kRaggedGroupWords = "predictions and labels";
    static constexpr const char *kWeightsDistinctWords = "predictions and labels";
    static constexpr const char *kSerializedRaggedPerOutputMessage = "TweedieLoss serialized ragged PER_OUTPUT is unsupported.";
    static constexpr std::array<DistributionRole, 2> kRoles{{
        {"_predictions", "predictions", "predictions", "predictions_grad", "predictions", nullptr, nullptr, true, false, nullptr,
         nullptr},
        {"_labels", "labels", "labels", nullptr, "labels", nullptr, nullptr, true, false, nullptr, nullptr},
    }};
    static constexpr std::array<DistributionFlag, 0> kFlags{};
    static constexpr std::array<DistributionScalar, 2> kScalars{{
        {"power", "_power", 1.5f, +[](float v) { return std::isfinite(v); }, "std::isfinite(_power)", "std::isfinite(power)", -1, false},
        {"eps", "_eps", 1e-6f, +[](float v) { return v > 0.0f; }, "_eps > 0.0f", "eps > 0.0f", -1, false},
    }};
    template <typename B>
    struct Setters : MeanAndTargetAliases<B> {
        /// Any finite power (default 1.5).
        virtual B &power(float value) { return static_cast<B &>(*this).setScalar(0, value); }
        /// The lower clamp of the mean and of the positive labels; above 0.
        virtual B &eps(float value) { return static_cast<B &>(*this).setScalar(1, value); }
    };

    static VexaImplementation::Expression loss(const std::vector<VexaImplementation::Expression> &in, const DistributionValues &v);
    static std::vector<VexaImplementation::Expression> gradients(const std::vector<VexaImplementation::Expression> &in,
                                                                 const DistributionValues &v);
};

using TweedieLoss = DistributionLoss<TweedieLossTrait>;
extern template class DistributionLoss<TweedieLossTrait>;

}  // namespace Vexa
