// Keeps the values at positions start ... start + length - 1 of every row of a ragged tensor (fewer
// where a row is shorter), under a new row partition.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace Vexa {

/// Inputs: the values ("values", port 0) and the row offsets ("offsets", port 1). Outputs: the
/// values and the token of the new row partition.
class RaggedSequenceSlice : public RaggedLayer {
   public:
    class Builder;

    /// Every check of the operands and of a saved output (see RaggedSequenceSlice.cpp).
    static RaggedSequenceSlice makeLayer(const RaggedTensor &input, uint64_t start, uint64_t length,
                                         const std::optional<RaggedTensor> &serializedOutput);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<RaggedSequenceSlice>(*this); }
    std::string getLayerType() const override { return "RaggedSequenceSlice"; }
    RaggedTensor getRaggedFeatureOutput() const { return output; }
    RaggedTensor getRaggedFeatureInput() const { return input; }
    uint64_t getStart() const { return start; }
    uint64_t getLength() const { return length; }
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    Tensor getFeatureOutput(Tensor inputTensor) const override;
    Tensor getFeatureInput(Tensor outputTensor) const override;
    using RaggedLayer::getFeatureInput;
    using RaggedLayer::getFeatureOutput;
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    /// The output values' bytes.
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    std::vector<Tensor> rowPartitionTokenInputs() const override { return {input.getRowPartitionToken()}; }

   private:
    RaggedSequenceSlice(RaggedTensor input, uint64_t start, uint64_t length, RaggedTensor output);

    RaggedTensor input;
    uint64_t start = 0;
    uint64_t length = 0;
    RaggedTensor output;
};

class RaggedSequenceSlice::Builder {
   public:
    virtual ~Builder() = default;
    virtual RaggedSequenceSlice build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(RaggedTensor featureInput);
    virtual Builder &start(uint64_t start);
    virtual Builder &length(uint64_t length);

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
    std::optional<uint64_t> _start;
    std::optional<uint64_t> _length;
};

}  // namespace Vexa
