// The negative log-likelihood of a target under a Laplace distribution whose location and scale (or
// log-scale, the default) the network predicts: ln b + |location - target| / b + ln 2.
#pragma once

#include "DeepLearning/Api/Layers/Loss/DistributionLoss.h"

namespace Vexa {

struct LaplaceNLLLossTrait : DistributionTraitDefaults {
    static constexpr const char *kClassWord = "LaplaceNLLLoss";
    static constexpr const char *kLayerType = "laplace_nll_loss";
    static constexpr const char *kPredictionWord = "location";
    static constexpr const char *kRaggedGroupWords = "location, scale, and target";
    static constexpr const char *kWeightsDistinctWords = "location, scale, and target";
    static constexpr const char *kSerializedRaggedPerOutputMessage = "Serialized ragged LaplaceNLLLoss cannot use PER_OUTPUT.";
    static constexpr std::array<DistributionRole, 3> kRoles{{
        {"_location", "location", "location", "location_grad", "predictions", nullptr, nullptr, true, false, nullptr, nullptr},
        {"_labels", "target", "target", nullptr, "labels", nullptr, nullptr, true, false, nullptr, nullptr},
        {"_scale", "scale", "scale", "scale_grad", "scale", "scale_tensor", "ragged_scale", true, false, nullptr, nullptr},
    }};
    static constexpr std::array<DistributionFlag, 1> kFlags{{{"log_scale", "_logScale", true}}};
    static constexpr std::array<DistributionScalar, 1> kScalars{
        {{"eps", "_eps", 1e-8f, +[](float v) { return v > 0.0f; }, "_eps > 0.0f", "eps > 0.0f", -1, false}}};
    template <typename B>
    struct Setters : LocationAndTargetAliases<B> {
        virtual B &scale(Tensor t) { return static_cast<B &>(*this).setTensor(2, t); }
        virtual B &scale(RaggedTensor t) { return static_cast<B &>(*this).setRaggedTensor(2, t); }
        /// The scale input holds ln(scale) (the default; no clamp).
        virtual B &logScale(bool value) { return static_cast<B &>(*this).setFlag(0, value); }
        /// The lower clamp of a scale given directly; above 0.
        virtual B &eps(float value) { return static_cast<B &>(*this).setScalar(0, value); }
    };

    static VexaImplementation::Expression loss(const std::vector<VexaImplementation::Expression> &in, const DistributionValues &v);
    static std::vector<VexaImplementation::Expression> gradients(const std::vector<VexaImplementation::Expression> &in,
                                                                 const DistributionValues &v);
};

using LaplaceNLLLoss = DistributionLoss<LaplaceNLLLossTrait>;
extern template class DistributionLoss<LaplaceNLLLossTrait>;

}  // namespace Vexa
