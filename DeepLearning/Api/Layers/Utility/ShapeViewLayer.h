// The base of Reshape and Flatten: one dense input viewed with other dimensions, no data moved.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Vexa {

/// The subclass says only which implementation layer views its input as the output's shape.
class ShapeViewLayer : public Layer {
   public:
    /// Dense inputs: the output's dimensions never count the batch.
    bool outputTensorDimensionsIncludeBatch(const Tensor &tensor) const override;
    /// {"factory", "version", "layer_type", "feature_input", "feature_output", "use_ragged": false}.
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

   protected:
    virtual std::shared_ptr<VexaImplementation::Layer> makeImplementationLayer() const = 0;
    void connect(Tensor input, Tensor output);
    /// The saved input (by original id) and output of a dense document of `layerType`, after its
    /// header checks; a ragged document is refused.
    static std::pair<Tensor, Tensor> readDenseTensors(const nlohmann::json &j, Network *network, const std::string &layerType);
};

}  // namespace Vexa
