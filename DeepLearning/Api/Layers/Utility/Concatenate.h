// Joins two or more tensors along one axis: all dense, or all ragged over one row partition.
#pragma once

#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <optional>

namespace Vexa {

/// Axes count the interface dimensions (the batch excluded; for ragged inputs the per-value
/// dimensions). Ragged use takes each values tensor, then the first input's row-partition token.
class Concatenate : public TensorOperationLayer {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<Concatenate>(*this); }
    std::string getLayerType() const override { return "Concatenate"; }
    uint32_t getConcatenationAxis() const { return concatenationAxis; }
    bool isRagged() const { return !raggedFeatureInputs.empty(); }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return raggedFeatureOutput; }
    Tensor getFeatureInput(Tensor) const override { VEXA_UNREACHABLE(); }
    using TensorOperationLayer::getFeatureInput;
    /// DEVICE_ACTIVE_COUNT for the first ragged input's row-partition token, else none.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    bool outputTensorDimensionsIncludeBatch(const Tensor &) const override { return isRagged(); }
    /// The first input and the output, times the batch for dense use.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    /// The checks of build() over dense inputs; returns the output dimensions.
    static std::vector<uint64_t> denseOutputDimensions(const std::vector<Tensor> &inputs, uint32_t axis);
    static void deserializeRagged(const nlohmann::json &j, Network *network);

    uint32_t concatenationAxis = 0;
    std::vector<RaggedTensor> raggedFeatureInputs;
    std::optional<RaggedTensor> raggedFeatureOutput;
};

class Concatenate::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor _featureInput);
    virtual Builder &featureInput(RaggedTensor _featureInput);
    virtual Builder &concatenationAxis(uint32_t axis);
    virtual Concatenate build();

   private:
    std::optional<Network *> _network;
    std::vector<Tensor> _featureInputs;
    std::vector<RaggedTensor> _raggedFeatureInputs;
    std::optional<uint32_t> _concatenationAxis;
};

}  // namespace Vexa
