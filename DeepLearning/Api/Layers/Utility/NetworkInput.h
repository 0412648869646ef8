// The interface layer at the entry of a network: produces one tensor that the rest of the graph
// consumes, fed from outside at run time or re-exposing a tensor already in the graph.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"

#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// An ordinary input has distinct feature input and output tensors of its type and dimensions; a
/// pass-through input has input, output and source all equal to the source tensor and is not
/// external. Dimensions exclude the batch unless dimensionsIncludeBatch.
class NetworkInput : public Layer {
   public:
    class Builder;

    NetworkInput() = default;

    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    /// "output" for the feature output.
    std::optional<std::string> getOutputPortName(const Tensor &tensor) const override;
    bool outputTensorDimensionsIncludeBatch(const Tensor &outputTensor) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<NetworkInput>(*this); }
    std::string getLayerType() const override { return "NetworkInput"; }
    nlohmann::json architectureJson() const override;
    /// An input is driven by no layer: stamped by the network with stamp(placement, batchSize).
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    virtual std::string getName() const { return name; }
    /// The implementation input on `placement` for batches of `batchSize`, named like this layer. A
    /// pass-through input is stamped by the network instead.
    virtual std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                             uint32_t batchSize) const;

    bool isExternal() const { return external; }
    bool hasPassThroughSource() const { return passThroughSource_.has_value(); }
    std::optional<Tensor> getPassThroughSource() const { return passThroughSource_; }
    VexaImplementation::DataType getDataType() const { return dataType; }
    const std::vector<uint64_t> &getDimensions() const { return dimensions; }
    bool getDimensionsIncludeBatch() const { return dimensionsIncludeBatch; }

    /// Rebuilds the input from its architecture JSON (saved tensor ids kept as original ids, a new
    /// layer id) and adds it to `network`.
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    std::string name;
    std::vector<uint64_t> dimensions;
    VexaImplementation::DataType dataType = VexaImplementation::DataType::FP32;
    bool dimensionsIncludeBatch = false;
    bool external = true;
    std::optional<Tensor> passThroughSource_;
};

/// Setters may be replaced by a derived builder; build() validates, adds a copy to the network and
/// returns the layer.
class NetworkInput::Builder {
   public:
    virtual ~Builder() = default;
    virtual NetworkInput build();
    virtual Builder &network(Network &network);
    virtual Builder &name(const std::string &_name);
    virtual Builder &dimensions(const std::vector<uint64_t> &_dimensions);
    virtual Builder &dataType(const VexaImplementation::DataType &_dataType);
    virtual Builder &dimensionsIncludeBatch(bool _dimensionsIncludeBatch);
    virtual Builder &external(bool _external);
    virtual Builder &passThroughSource(const Tensor &sourceTensor);

   private:
    std::optional<std::string> _name;
    std::optional<Network *> _network;
    std::optional<std::vector<uint64_t>> _dimensions;
    std::optional<VexaImplementation::DataType> _dataType;
    bool _dimensionsIncludeBatch = false;
    bool _external = true;
    std::optional<Tensor> _passThroughSource;
};

}  // namespace Vexa
