// The negative log-likelihood of count labels under a negative binomial distribution in mean and
// dispersion form (variance mu + alpha mu^2); both are given as logarithms unless told otherwise.
#pragma once

#include "DeepLearning/Api/Layers/Loss/DistributionLoss.h"

namespace Vexa {

struct NegativeBinomialNLLLossTrait : DistributionTraitDefaults {
    static constexpr const char *kClassWord = "NegativeBinomialNLLLoss";
    static constexpr const char *kLayerType = "negative_binomial_nll_loss";
    static constexpr const char *kPredictionWord = "mean";
    static constexpr const char *kRaggedGroupWords = "mean, dispersion, and labels";
    static constexpr const char *kWeightsDistinctWords = "mean, dispersion, and labels";
    static constexpr const char *kSerializedRaggedPerOutputMessage = "Serialized ragged NegativeBinomialNLLLoss cannot use PER_OUTPUT.";
    static constexpr std::array<DistributionRole, 3> kRoles{{
        {"_mean", "mean", "mean", "mean_grad", "predictions", nullptr, nullptr, true, false, nullptr, nullptr},
        {"_labels", "labels", "labels", nullptr, "labels", nullptr, nullptr, true, true, nullptr, nullptr},
        {"_dispersion", "dispersion", "dispersion", "dispersion_grad", "dispersion", "dispersion_tensor", "ragged_dispersion", true,
         false, nullptr, nullptr},
    }};
    static constexpr std::array<DistributionFlag, 2> kFlags{{{"log_mean", "_logMean", true}, {"log_dispersion", "_logDispersion", true}}};
    static constexpr std::array<DistributionScalar, 1> kScalars{
        {{"eps", "_eps", 1e-8f, +[](float v) { return v > 0.0f; }, "_eps > 0.0f", "eps > 0.0f", -1, false}}};
    template <typename B>
    struct Setters : MeanAndTargetAliases<B> {
        virtual B &dispersion(Tensor t) { return static_cast<B &>(*this).setTensor(2, t); }
        virtual B &dispersion(RaggedTensor t) { return static_cast<B &>(*this).setRaggedTensor(2, t); }
        /// The mean input holds ln mu (the default).
        virtual B &logMean(bool value) { return static_cast<B &>(*this).setFlag(0, value); }
        /// The dispersion input holds ln alpha (the default).
        virtual B &logDispersion(bool value) { return static_cast<B &>(*this).setFlag(1, value); }
        /// The lower clamp of a mean and dispersion given directly; above 0.
        virtual B &eps(float value) { return static_cast<B &>(*this).setScalar(0, value); }
    };

    static VexaImplementation::Expression loss(const std::vector<VexaImplementation::Expression> &in, const DistributionValues &v);
    static std::vector<VexaImplementation::Expression> gradients(const std::vector<VexaImplementation::Expression> &in,
                                                                 const DistributionValues &v);
};

using NegativeBinomialNLLLoss = DistributionLoss<NegativeBinomialNLLLossTrait>;
extern template class DistributionLoss<NegativeBinomialNLLLossTrait>;

}  // namespace Vexa
