// The negative log-likelihood of count labels under a Poisson distribution whose rate (or log rate,
// the default) the network predicts: exp(p) - y p, or p - y ln(p + eps); with `full` the Stirling
// approximation of ln(y!) is added.
#pragma once

#include "DeepLearning/Api/Layers/Loss/DistributionLoss.h"

namespace Vexa {

struct PoissonNLLLossTrait : DistributionTraitDefaults {
    static constexpr const char *kClassWord = "PoissonNLLLoss";
    static constexpr const char *kLayerType = "poisson_nll_loss";
    static constexpr const char *kPredictionWord = "predictions";
    static constexpr const char *kRaggedGroupWords = "predictions and labels";
    static constexpr const char *kWeightsDistinctWords = "predictions and labels";
    static constexpr const char *kSerializedRaggedPerOutputMessage = "PoissonNLLLoss serialized ragged PER_OUTPUT is unsupported.";
    static constexpr std::array<DistributionRole, 2> kRoles{{
        {"_predictions", "predictions", "predictions", "predictions_grad", "predictions", nullptr, nullptr, true, false, nullptr,
         nullptr},
        {"_labels", "labels", "label", nullptr, "labels", nullptr, nullptr, true, true, nullptr, nullptr},
    }};
    static constexpr std::array<DistributionFlag, 2> kFlags{{{"log_input", "_logInput", true}, {"full", "_full", false}}};
    static constexpr std::array<DistributionScalar, 1> kScalars{
        {{"eps", "_eps", 1e-8f, +[](float v) { return v > 0.0f; }, "_eps > 0.0f", "eps > 0.0f", -1, false}}};
    template <typename B>
    struct Setters {
        virtual ~Setters() = default;
        /// The predictions are log rates (the default) or rates.
        virtual B &logInput(bool value) { return static_cast<B &>(*this).setFlag(0, value); }
        /// Adds the Stirling approximation of ln(labels!).
        virtual B &full(bool value) { return static_cast<B &>(*this).setFlag(1, value); }
        /// Added to a rate inside the logarithm; above 0.
        virtual B &eps(float value) { return static_cast<B &>(*this).setScalar(0, value); }
    };

    static VexaImplementation::Expression loss(const std::vector<VexaImplementation::Expression> &in, const DistributionValues &v);
    static std::vector<VexaImplementation::Expression> gradients(const std::vector<VexaImplementation::Expression> &in,
                                                                 const DistributionValues &v);
};

using PoissonNLLLoss = DistributionLoss<PoissonNLLLossTrait>;
extern template class DistributionLoss<PoissonNLLLossTrait>;

}  // namespace Vexa
