// The interface layer at the exit of a network: consumes one tensor and hands it back under a name.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"

#include <optional>
#include <string>

namespace Vexa {

/// An output whose requested type differs from its input's builds a type conversion in front of
/// an inner output of the requested type; the object its builder returns is then a facade
/// (isMultiLayer()) holding the original input and the final output tensor.
class NetworkOutput : public Layer {
   public:
    class Builder;

    NetworkOutput() = default;

    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t, VexaImplementation::TensorPlacement) const override {
        return 0;
    }
    /// "input" for the feature input.
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<NetworkOutput>(*this); }
    std::string getLayerType() const override { return "NetworkOutput"; }
    nlohmann::json architectureJson() const override;
    /// The implementation output on `placement`, named like this layer; the caller connects it.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    virtual std::string getName() const { return name; }
    virtual bool isMultiLayer() const;
    /// The type conversion and the inner output, added to the network.
    virtual void buildSupportLayersAndAddToNetwork();

    VexaImplementation::DataType getDataType() const { return dataType; }
    bool isExternal() const { return external; }

    /// Rebuilds the output over the network's existing tensor; builds no support layers (a saved
    /// network holds its conversion as a layer of its own).
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    std::string name;
    VexaImplementation::DataType dataType = VexaImplementation::DataType::FP32;
    bool external = true;
    Network *network = nullptr;
};

class NetworkOutput::Builder {
   public:
    virtual ~Builder() = default;
    virtual NetworkOutput build();
    virtual Builder &network(Network &network);
    virtual Builder &name(const std::string &_name);
    virtual Builder &inputTensor(const Tensor &_inputTensor);
    virtual Builder &dataType(const VexaImplementation::DataType &_dataType);
    virtual Builder &external(bool _external);

   private:
    std::optional<std::string> _name;
    std::optional<Network *> _network;
    std::optional<Tensor> _inputTensor;
    std::optional<VexaImplementation::DataType> _dataType;
    bool _external = true;
};

}  // namespace Vexa
