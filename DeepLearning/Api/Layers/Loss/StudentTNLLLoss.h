// The negative log-likelihood of a target under a Student-t distribution whose location and
// log-scale the network predicts; the degrees of freedom are one fixed number (default 3) or learned
// per element as nu_min + exp(s) from a log tensor s.
#pragma once

#include "DeepLearning/Api/Layers/Loss/DistributionLoss.h"

#include <cmath>

namespace Vexa {

struct StudentTNLLLossTrait {
    static constexpr const char *kClassWord = "StudentTNLLLoss";
    static constexpr const char *kLayerType = "student_t_nll_loss";
    static constexpr const char *kPredictionWord = "location";
    static constexpr const char *kRaggedGroupWords = "location, log_scale, and target";
    static constexpr const char *kWeightsDistinctWords = "location, log_scale, target, and learned degrees of freedom";
    static constexpr const char *kSerializedRaggedPerOutputMessage = "Serialized ragged StudentTNLLLoss cannot use PER_OUTPUT.";
    static constexpr size_t kLogDegreesOfFreedom = 3;
    static constexpr std::array<DistributionRole, 4> kRoles{{
        {"_location", "location", "location", "location_grad", "predictions", nullptr, nullptr, true, false, nullptr, nullptr},
        {"_labels", "target", "target", nullptr, "labels", nullptr, nullptr, true, false, nullptr, nullptr},
        {"_logScale", "log_scale", "log_scale", "log_scale_grad", "log_scale", "log_scale_tensor", "ragged_log_scale", true,
         false, nullptr, nullptr},
        {"_logDegreesOfFreedom", "log_degrees_of_freedom", "log_degrees_of_freedom", "log_degrees_of_freedom_grad",
         "log_degrees_of_freedom", "log_degrees_of_freedom_tensor", "ragged_log_degrees_of_freedom", false, false,
         "StudentTNLLLoss ragged learned log degrees of freedom must use the exact same row partition.",
         "StudentTNLLLoss ragged learned log degrees of freedom must have identical value geometry."},
    }};
    static constexpr std::array<DistributionFlag, 0> kFlags{};
    static constexpr std::array<DistributionScalar, 2> kScalars{{
        {"degrees_of_freedom", "_degreesOfFreedom", 3.0f, +[](float v) { return std::isfinite(v) && v > 0.0f; },
         "std::isfinite(_degreesOfFreedom) && _degreesOfFreedom > 0.0f", "std::isfinite(degreesOfFreedom) && degreesOfFreedom > 0.0f",
         static_cast<int>(kLogDegreesOfFreedom), false},
        {"minimum_degrees_of_freedom", "_minimumDegreesOfFreedom", 0.0f, +[](float v) { return std::isfinite(v) && v >= 0.0f; },
         "std::isfinite(_minimumDegreesOfFreedom) && _minimumDegreesOfFreedom >= 0.0f",
         "std::isfinite(_minimumDegreesOfFreedom) && _minimumDegreesOfFreedom >= 0.0f", -1, true},
    }};
    template <typename B>
    struct Setters : LocationAndTargetAliases<B> {
        virtual B &logScale(Tensor t) { return static_cast<B &>(*this).setTensor(2, t); }
        virtual B &logScale(RaggedTensor t) { return static_cast<B &>(*this).setRaggedTensor(2, t); }
        /// A fixed number of degrees of freedom, finite and above 0; excludes a learned one.
        virtual B &degreesOfFreedom(float value) { return static_cast<B &>(*this).setScalar(0, value); }
        /// Learned degrees of freedom nu_min + exp(s), s the given tensor.
        virtual B &logDegreesOfFreedom(Tensor t) { return static_cast<B &>(*this).setTensor(kLogDegreesOfFreedom, t); }
        virtual B &logDegreesOfFreedom(RaggedTensor t) { return static_cast<B &>(*this).setRaggedTensor(kLogDegreesOfFreedom, t); }
        /// The floor nu_min (finite, at least 0); may be set again, the last call wins.
        virtual B &minimumDegreesOfFreedom(float value) { return static_cast<B &>(*this).setScalar(1, value); }
    };

    /// Fixed degrees of freedom must lie above the floor.
    static void validate(const DistributionValues &v);
    static VexaImplementation::Expression loss(const std::vector<VexaImplementation::Expression> &in, const DistributionValues &v);
    static std::vector<VexaImplementation::Expression> gradients(const std::vector<VexaImplementation::Expression> &in,
                                                                 const DistributionValues &v);
};

using StudentTNLLLoss = DistributionLoss<StudentTNLLLossTrait>;
extern template class DistributionLoss<StudentTNLLLossTrait>;

}  // namespace Vexa
