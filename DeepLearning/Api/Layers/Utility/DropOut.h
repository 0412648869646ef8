// Zeroes a proportion of its dense input's elements in training passes and scales the rest.
#pragma once

#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Api/Network/Network.h"

#include <optional>

namespace Vexa {

class DropOut : public TensorOperationLayer, public TrainingDropoutControllable {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<DropOut>(*this); }
    std::string getLayerType() const override { return "DropOut"; }
    float getDropProportion() const { return dropProportion; }
    bool mustConnectAllInputsToDriveOutput() const override { return false; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    float dropProportion = 0.0f;
};

class DropOut::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor featureInput);
    /// 0 <= p <= 1, both ends allowed.
    virtual Builder &dropProportion(float dropProportion);
    virtual DropOut build();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<float> _dropProportion;
};

}  // namespace Vexa
