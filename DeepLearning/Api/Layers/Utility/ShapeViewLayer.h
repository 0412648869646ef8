// The base of Reshape and Flatten: one input viewed with other dimensions, no data moved. A ragged
// input's packed values keep their capacity and row partition; only each value is reshaped.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// The subclass says only which implementation layer views its input as the output's shape.
class ShapeViewLayer : public Layer {
   public:
    bool isRagged() const { return raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return raggedFeatureOutput; }
    /// A ragged output's values count the packed capacity; a dense output never counts the batch.
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    /// {"factory", "version", "layer_type", "feature_input", "feature_output", "use_ragged"}, and the
    /// ragged input and output when ragged.
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

   protected:
    virtual std::shared_ptr<VexaImplementation::Layer> makeImplementationLayer() const = 0;
    void connect(Tensor input, Tensor output, std::optional<RaggedTensor> raggedInput = std::nullopt);

    /// What a saved document holds, its header checked.
    struct SavedTensors {
        Tensor input;
        Tensor output;
        /// Set for a ragged document, whose output was checked to keep the input's packed capacity,
        /// its row partition and its per-row bound.
        std::optional<RaggedTensor> raggedInput;
    };
    static SavedTensors readSavedTensors(const nlohmann::json &j, Network *network, const std::string &layerType);

    std::optional<RaggedTensor> raggedFeatureInput;
    std::optional<RaggedTensor> raggedFeatureOutput;
};

/// `inputRagged`'s trailing dimensions after its packed capacity.
std::vector<uint64_t> trailingDimensionsOf(const Tensor &values);

}  // namespace Vexa
