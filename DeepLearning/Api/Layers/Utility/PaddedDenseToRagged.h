// Packs the valid positions of a padded dense tensor into ragged values over a given row partition.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace Vexa {

/// Inputs: the dense [padded_width, trailing...] tensor ("padded_values") and the partition's row
/// offsets ("offsets"); the output "values" is [max_total_values, trailing...] on that partition.
class PaddedDenseToRagged : public RaggedLayer {
   public:
    // Only declared here; the definition follows once the layer type is complete. Its setters may
    // each be called once, in whatever order, and build requires all three.
    class Builder;

    // Takes its arguments unchecked: build and deserialize enforce the width, capacity and data
    // type rules before they construct a layer.
    PaddedDenseToRagged(Tensor featureInput, RaggedTensor partitionInput, Tensor outputValues);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<PaddedDenseToRagged>(*this); }
    // Differs from the saved "layer_type", which architectureJson writes as a snake case literal.
    std::string getLayerType() const override { return "PaddedDenseToRagged"; }
    // Its values are the single entry of featureOutputs, and its row partition is that of the
    // partition input.
    RaggedTensor getRaggedFeatureOutput() const { return output; }
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    // The output bytes plus 4, whatever the placement; std::overflow_error if the sum does not
    // fit.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    // Hands the rebuilt layer to `network` instead of returning it, and throws before doing so if
    // the document is inconsistent.
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    std::vector<Tensor> rowPartitionTokenInputs() const override;

   private:
    Tensor featureInput;
    RaggedTensor partitionInput;
    RaggedTensor output;
};

class PaddedDenseToRagged::Builder {
   public:
    virtual ~Builder() = default;
    virtual PaddedDenseToRagged build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor featureInput);
    virtual Builder &partitionInput(RaggedTensor partitionInput);

   private:
    // Each optional stays empty until its setter runs, which is how repeated calls and missing
    // inputs are detected.
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _partitionInput;
};

}  // namespace Vexa
