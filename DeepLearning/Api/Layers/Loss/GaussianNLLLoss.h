// The negative log-likelihood of a target under a normal distribution whose mean and variance (or
// log-variance) the network predicts: 0.5 (ln v + (mean - target)^2 / v), plus 0.5 ln 2 pi when full.
#pragma once

#include "DeepLearning/Api/Layers/Loss/DistributionLoss.h"

namespace Vexa {

struct GaussianNLLLossTrait : DistributionTraitDefaults {
    static constexpr const char *kClassWord = "GaussianNLLLoss";
    static constexpr const char *kLayerType = "gaussian_nll_loss";
    static constexpr const char *kPredictionWord = "mean";
    static constexpr const char *kRaggedGroupWords = "mean, target, and variance";
    static constexpr const char *kWeightsDistinctWords = "mean, target, and variance";
    static constexpr const char *kSerializedRaggedPerOutputMessage = "Serialized ragged GaussianNLLLoss cannot use PER_OUTPUT.";
    static constexpr std::array<DistributionRole, 3> kRoles{{
        {"_predictions", "mean", "mean", "mean_grad", "predictions", nullptr, nullptr, true, false, nullptr, nullptr},
        {"_labels", "target", "target", nullptr, "labels", nullptr, nullptr, true, false, nullptr, nullptr},
        {"_variance", "variance", "variance", "variance_grad", "variance", "variance_tensor", "ragged_variance", true, false,
         nullptr, nullptr},
    }};
    static constexpr std::array<DistributionFlag, 2> kFlags{{{"log_variance", "_logVariance", false}, {"full", "_full", false}}};
    static constexpr std::array<DistributionScalar, 1> kScalars{
        {{"eps", "_eps", 1e-6f, +[](float v) { return v > 0.0f; }, "_eps > 0.0f", "eps > 0.0f", -1, false}}};
    template <typename B>
    struct Setters : MeanAndTargetAliases<B> {
        virtual B &variance(Tensor t) { return static_cast<B &>(*this).setTensor(2, t); }
        virtual B &variance(RaggedTensor t) { return static_cast<B &>(*this).setRaggedTensor(2, t); }
        /// The variance input holds ln(variance) (no clamp).
        virtual B &logVariance(bool value) { return static_cast<B &>(*this).setFlag(0, value); }
        /// Adds the constant 0.5 ln 2 pi.
        virtual B &full(bool value) { return static_cast<B &>(*this).setFlag(1, value); }
        /// The lower clamp of the variance; above 0.
        virtual B &eps(float value) { return static_cast<B &>(*this).setScalar(0, value); }
    };

    static VexaImplementation::Expression loss(const std::vector<VexaImplementation::Expression> &in, const DistributionValues &v);
    static std::vector<VexaImplementation::Expression> gradients(const std::vector<VexaImplementation::Expression> &in,
                                                                 const DistributionValues &v);
};

using GaussianNLLLoss = DistributionLoss<GaussianNLLLossTrait>;
extern template class DistributionLoss<GaussianNLLLossTrait>;

}  // namespace Vexa
