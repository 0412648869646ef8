// Joins two or more ragged tensors row by row: output row r is input 0's row r, then input 1's, ...
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace Vexa {

/// Inputs: every input's values ("values[i]"), then one row-partition token per distinct partition
/// ("offsets[k]"). Outputs: the values and the token of a new row partition.
class RaggedSequenceConcatenate : public RaggedLayer {
   public:
    class Builder;

    /// Every check of the operands and of a saved output (see RaggedSequenceConcatenate.cpp).
    static RaggedSequenceConcatenate makeLayer(const std::vector<RaggedTensor> &inputs,
                                               const std::optional<RaggedTensor> &serializedOutput);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<RaggedSequenceConcatenate>(*this); }
    std::string getLayerType() const override { return "RaggedSequenceConcatenate"; }
    RaggedTensor getRaggedFeatureOutput() const { return output; }
    /// The joined inputs, in input order.
    const std::vector<RaggedTensor> &getRaggedFeatureInputs() const { return inputs; }
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    Tensor getFeatureOutput(Tensor inputTensor) const override;
    Tensor getFeatureInput(Tensor outputTensor) const override;
    using RaggedLayer::getFeatureInput;
    using RaggedLayer::getFeatureOutput;
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    /// The host extent of every input partition.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    /// The output values' bytes.
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    std::vector<Tensor> rowPartitionTokenInputs() const override { return partitionCarriers; }

   private:
    RaggedSequenceConcatenate(std::vector<RaggedTensor> inputs, RaggedTensor output, std::vector<Tensor> partitionCarriers);

    std::vector<RaggedTensor> inputs;
    RaggedTensor output;
    std::vector<Tensor> partitionCarriers;
};

class RaggedSequenceConcatenate::Builder {
   public:
    virtual ~Builder() = default;
    virtual RaggedSequenceConcatenate build();
    virtual Builder &network(Network &network);
    /// Appends one input.
    virtual Builder &featureInput(RaggedTensor featureInput);

   private:
    std::optional<Network *> _network;
    std::vector<RaggedTensor> _featureInputs;
};

}  // namespace Vexa
