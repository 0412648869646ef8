// Zeroes a proportion of its input's elements in training passes and scales the rest; a ragged input
// keeps its row partition.
#pragma once

#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <optional>

namespace Vexa {

class DropOut : public TensorOperationLayer, public TrainingDropoutControllable {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<DropOut>(*this); }
    std::string getLayerType() const override { return "DropOut"; }
    float getDropProportion() const { return dropProportion; }
    /// Dropout keeps no state between the forward and the backward beyond what its implementation
    /// layer allocates: 0 bytes, once the input is known to be of a type the kernels run on.
    uint64_t getReservedStateSizeInBytes(uint32_t batchSize) const;
    bool isRagged() const { return raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return raggedFeatureOutput; }
    /// A ragged layer runs once its values and its row-partition token are both in.
    bool mustConnectAllInputsToDriveOutput() const override { return isRagged(); }
    /// The host extent of a ragged input's row partition, for the token.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    bool outputTensorDimensionsIncludeBatch(const Tensor &) const override { return isRagged(); }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    float dropProportion = 0.0f;
    std::optional<RaggedTensor> raggedFeatureInput;
    std::optional<RaggedTensor> raggedFeatureOutput;
};

class DropOut::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor featureInput);
    /// The packed values and the row-partition token become the layer's two inputs.
    virtual Builder &featureInput(RaggedTensor featureInput);
    /// 0 <= p <= 1, both ends allowed.
    virtual Builder &dropProportion(float dropProportion);
    virtual DropOut build();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<float> _dropProportion;
};

}  // namespace Vexa
