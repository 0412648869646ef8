// Gives an input's elements new dimensions without moving them: a dense tensor's per-example
// dimensions, or each packed value of a ragged tensor.
#pragma once

#include "DeepLearning/Api/Layers/Utility/ShapeViewLayer.h"

#include <optional>

namespace Vexa {

class Reshape : public ShapeViewLayer {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<Reshape>(*this); }
    std::string getLayerType() const override { return "Reshape"; }
    /// The implementation's dimensions: 0 (the batch) followed by the output's for a dense input, the
    /// output values' dimensions (the packed capacity first) for a ragged one.
    const std::vector<uint64_t> &getNewDimensions() const { return newDimensions; }
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    std::shared_ptr<VexaImplementation::Layer> makeImplementationLayer() const override;

   private:
    std::vector<uint64_t> newDimensions;
};

class Reshape::Builder {
   public:
    virtual ~Builder() = default;
    virtual Reshape build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor featureInput);
    /// Each packed value is reshaped; the capacity and row partition stay.
    virtual Builder &featureInput(RaggedTensor featureInput);
    /// Not empty, every entry above 0.
    virtual Builder &newDimensions(std::vector<uint64_t> newDimensions);

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<std::vector<uint64_t>> _newDimensions;
};

}  // namespace Vexa
