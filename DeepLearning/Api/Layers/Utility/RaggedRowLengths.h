// The length of every row of a ragged tensor, as a dense INT32 tensor of one entry per row.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace Vexa {

/// Reads only the row-partition token of its ragged input.
class RaggedRowLengths : public Layer {
   public:
    class Builder;

    RaggedRowLengths(RaggedTensor raggedInput, Tensor output);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<RaggedRowLengths>(*this); }
    std::string getLayerType() const override { return "RaggedRowLengths"; }
    /// DEVICE_OFFSETS for the token.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    /// Four bytes per row of the ragged input.
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;
    /// The output and the offsets token.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    RaggedTensor raggedInput;
};

class RaggedRowLengths::Builder {
   public:
    virtual ~Builder() = default;
    virtual RaggedRowLengths build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(RaggedTensor featureInput);

   private:
    std::optional<Network *> _network;
    std::optional<RaggedTensor> _featureInput;
};

}  // namespace Vexa
