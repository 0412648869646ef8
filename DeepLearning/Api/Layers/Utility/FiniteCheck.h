// A diagnostic layer that passes its input through unchanged and, once stamped, reports NaN and
// infinite values in the activation flowing forward, the gradient flowing back, or both. Dense or
// ragged: a ragged layer checks the active values of its input and keeps its row partition.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedOperandLayer.h"
#include "DeepLearning/Api/Network/Network.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Vexa {

class FiniteCheck : public RaggedOperandLayer {
   public:
    /// The most sample indices a finding may report.
    static constexpr uint32_t kMaxReportedIndices = 32;

    class Builder {
       public:
        Builder &network(Network &network);
        /// A dense input; an input (dense or ragged) may be set once.
        Builder &featureInput(Tensor featureInput);
        /// A ragged input; its values tensor becomes the dense feature input.
        Builder &featureInput(RaggedTensor featureInput);
        Builder &tensorLabel(std::string label) { _tensorLabel = std::move(label); return *this; }
        Builder &enabled(bool on) { _enabled = on; return *this; }
        Builder &checkForward(bool on) { _checkForward = on; return *this; }
        Builder &checkBackward(bool on) { _checkBackward = on; return *this; }
        Builder &failOnNonFinite(bool on) { _failOnNonFinite = on; return *this; }
        Builder &maxReportedIndices(uint32_t count) { _maxReportedIndices = count; return *this; }
        /// std::invalid_argument when neither direction is checked or for more than 32 indices.
        FiniteCheck build();

       private:
        std::optional<Network *> _network;
        std::optional<Tensor> _featureInput;
        std::optional<RaggedTensor> _raggedFeatureInput;
        std::string _tensorLabel;
        bool _enabled = true;
        bool _checkForward = true;
        bool _checkBackward = true;
        bool _failOnNonFinite = true;
        uint32_t _maxReportedIndices = 8;
    };

    std::string getLayerType() const override { return "FiniteCheck"; }
    std::string getLayerVersion() const override { return "1.1.0"; }
    std::shared_ptr<Layer> clone() const override { return std::make_shared<FiniteCheck>(*this); }
    /// The device result record of an enabled check of floating-point values on the GPU.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;

    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    nlohmann::json architectureJson() const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    std::string tensorLabel;
    bool enabled = true;
    bool checkForward = true;
    bool checkBackward = true;
    bool failOnNonFinite = true;
    uint32_t maxReportedIndices = 8;
};

}  // namespace Vexa
