// The base of the one-input layers whose output holds the input's values, reshaped or not: the
// gradient controls and the shape views. A ragged input's output keeps its row partition.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace Vexa {

/// The subclass says which implementation layer it stamps and adds its own JSON members.
class PassThroughLayer : public Layer {
   public:
    bool isRagged() const { return raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return raggedFeatureOutput; }
    /// {"factory", "version", "layer_type", "feature_input", "feature_output", "use_ragged"}, the
    /// ragged input and output when ragged, then the subclass's members.
    nlohmann::json architectureJson() const override;
    /// The implementation layer, joined to its driver through the one input.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

   protected:
    virtual std::shared_ptr<VexaImplementation::Layer> makeImplementationLayer() const = 0;
    /// The layer's own JSON members.
    virtual void addJsonMembers(nlohmann::json &) const {}
    /// Takes `input` and `output`; a ragged input's output is `output` over the input's partition.
    void connect(Tensor input, Tensor output, std::optional<RaggedTensor> raggedInput = std::nullopt);

    std::optional<RaggedTensor> raggedFeatureInput;
    std::optional<RaggedTensor> raggedFeatureOutput;
};

}  // namespace Vexa
