// The negative log-likelihood of a gamma distribution given by its mean and an optional dispersion
// phi (shape 1/phi, scale mean phi); without a dispersion, ln mu + y / mu.
#pragma once

#include "DeepLearning/Api/Layers/Loss/DistributionLoss.h"

namespace Vexa {

struct GammaNLLLossTrait {
    static constexpr const char *kClassWord = "GammaNLLLoss";
    static constexpr const char *kLayerType = "gamma_nll_loss";
    static constexpr const char *kPredictionWord = "mean";
    static constexpr const char *kRaggedGroupWords = "mean and labels";
    static constexpr const char *kWeightsDistinctWords = "mean, labels, and dispersion";
    static constexpr const char *kSerializedRaggedPerOutputMessage = "GammaNLLLoss serialized ragged PER_OUTPUT is unsupported.";
    static constexpr std::array<DistributionRole, 3> kRoles{{
        {"_predictions", "predictions", "mean", "gradient", "predictions", nullptr, nullptr, true, false, nullptr, nullptr},
        {"_labels", "labels", "labels", nullptr, "labels", nullptr, nullptr, true, false, nullptr, nullptr},
        {"_dispersion", "dispersion", "dispersion", "dispersion_grad", "dispersion", "dispersion_tensor", "ragged_dispersion", false,
         false, "GammaNLLLoss ragged dispersion must use the exact same row partition as mean.",
         "GammaNLLLoss ragged dispersion must have identical value geometry to mean."},
    }};
    static constexpr std::array<DistributionFlag, 2> kFlags{{{"log_mean", "_logMean", false}, {"log_dispersion", "_logDispersion", false}}};
    static constexpr std::array<DistributionScalar, 1> kScalars{
        {{"eps", "_eps", 1e-6f, +[](float v) { return v > 0.0f; }, "_eps > 0.0f", "eps > 0.0f", -1, false}}};
    template <typename B>
    struct Setters : MeanAndTargetAliases<B> {
        virtual B &dispersion(Tensor t) { return static_cast<B &>(*this).setTensor(2, t); }
        virtual B &dispersion(RaggedTensor t) { return static_cast<B &>(*this).setRaggedTensor(2, t); }
        /// The mean input holds ln mu.
        virtual B &logMean(bool value) { return static_cast<B &>(*this).setFlag(0, value); }
        /// The dispersion input holds ln phi; needs a dispersion.
        virtual B &logDispersion(bool value) { return static_cast<B &>(*this).setFlag(1, value); }
        /// The lower clamp of a mean, dispersion and label given directly; above 0.
        virtual B &eps(float value) { return static_cast<B &>(*this).setScalar(0, value); }
    };

    /// A log dispersion needs a dispersion.
    static void validate(const DistributionValues &v);
    static VexaImplementation::Expression loss(const std::vector<VexaImplementation::Expression> &in, const DistributionValues &v);
    static std::vector<VexaImplementation::Expression> gradients(const std::vector<VexaImplementation::Expression> &in,
                                                                 const DistributionValues &v);
};

using GammaNLLLoss = DistributionLoss<GammaNLLLossTrait>;
extern template class DistributionLoss<GammaNLLLossTrait>;

}  // namespace Vexa
