// Folds an input's trailing dimensions into one, keeping a chosen number of dimensions: a dense
// tensor's per-example dimensions, or each packed value of a ragged tensor.
#pragma once

#include "DeepLearning/Api/Layers/Utility/ShapeViewLayer.h"

#include <optional>

namespace Vexa {

/// The first n-1 dimensions followed by the product of the rest. Throws std::invalid_argument
/// "Flatten <what> requires 0 < numOutputDimensions < input rank." and "Flatten <what> element
/// count overflows uint64_t." (also for a zero factor).
std::vector<uint64_t> flattenedDimensions(const std::vector<uint64_t> &dimensions, uint64_t numOutputDimensions,
                                          const std::string &what);

class Flatten : public ShapeViewLayer {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<Flatten>(*this); }
    std::string getLayerType() const override { return "Flatten"; }
    static void deserialize(const nlohmann::json &j, Network *network);

   protected:
    /// The output's rank plus the batch dimension (a ragged output's values already count the capacity).
    std::shared_ptr<VexaImplementation::Layer> makeImplementationLayer() const override;
};

class Flatten::Builder {
   public:
    virtual ~Builder() = default;
    virtual Flatten build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor featureInput);
    /// Each packed value is flattened; the capacity and row partition stay.
    virtual Builder &featureInput(RaggedTensor featureInput);
    /// Above 0 and below the input's rank.
    virtual Builder &numOutputDimensions(uint32_t numOutputDimensions);

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<uint32_t> _numOutputDimensions;
};

}  // namespace Vexa
