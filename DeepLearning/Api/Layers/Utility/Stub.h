// The interface layer that ends a tensor nothing else consumes, so the graph has no dangling output.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"

namespace Vexa {

/// featureInput is the terminated tensor; there is no output, and the stamped layer allocates
/// nothing and does no work.
class Stub : public Layer {
   public:
    class Builder;

    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t, VexaImplementation::TensorPlacement) const override {
        return 0;
    }
    std::vector<Tensor> getAllOutputTensors() const override { return {}; }
    std::shared_ptr<Layer> clone() const override { return std::make_shared<Stub>(*this); }
    std::string getLayerType() const override { return "Stub"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// A stub is always driven by another layer: stamping it on its own is never valid.
    virtual std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                             uint32_t batchSize) const;

    static void deserialize(const nlohmann::json &j, Network *network);
};

class Stub::Builder {
   public:
    virtual Stub build();
    virtual Builder &network(Network &network);
    /// A later call replaces the tensor.
    virtual Builder &inputTensor(Tensor _inputTensor);

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _inputTensor;
};

}  // namespace Vexa
