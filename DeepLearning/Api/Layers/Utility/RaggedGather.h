// Gathers values of a ragged source by ragged row-local indices: one source value per index
// token, on the indices' row partition.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace Vexa {

/// Inputs: source values (0), indices values (1), source offsets (2) and, unless the two share one
/// partition, indices offsets (3). Output: the gathered values.
class RaggedGather : public RaggedLayer {
   public:
    class Builder;

    /// Every check of the operands and of a saved output (see RaggedGather.cpp).
    static RaggedGather makeLayer(const RaggedTensor &source, const RaggedTensor &indices,
                                  const std::optional<RaggedTensor> &serializedOutput);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<RaggedGather>(*this); }
    std::string getLayerType() const override { return "RaggedGather"; }
    RaggedTensor getRaggedFeatureOutput() const { return output; }
    bool sharesPartition() const { return sharedPartition; }
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    Tensor getFeatureOutput(Tensor inputTensor) const override;
    Tensor getFeatureInput(Tensor outputTensor) const override;
    using RaggedLayer::getFeatureInput;
    using RaggedLayer::getFeatureOutput;
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    std::vector<Tensor> rowPartitionTokenInputs() const override;

   private:
    RaggedGather(RaggedTensor source, RaggedTensor indices, RaggedTensor output);

    RaggedTensor source;
    RaggedTensor indices;
    RaggedTensor output;
    bool sharedPartition = false;
};

class RaggedGather::Builder {
   public:
    virtual ~Builder() = default;
    virtual RaggedGather build();
    virtual Builder &network(Network &network);
    virtual Builder &sourceInput(RaggedTensor source);
    virtual Builder &indicesInput(RaggedTensor indices);

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _sourceInput;
    std::optional<RaggedTensor> _indicesInput;
};

}  // namespace Vexa
