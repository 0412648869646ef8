// The interface base of the normalisation layers with dense inputs: one output per feature input
// (same type and dimensions), input k on port k, the stamped parameters, and the JSON pieces their
// architecture objects and loaders share.
#pragma once

#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"

#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {
class PhysicalParameter;
}  // namespace VexaImplementation

namespace Vexa {

class NormalizationLayer : public TrainableLayer {
   public:
    /// Feature input k (or output k) is port k.
    int getConnectionType(Tensor connectingTensor) const override;

   protected:
    /// The architecture JSON header ("factory" "learning", "version", `layerType`, "layer_name",
    /// "parameters") with "inputs" and "outputs" appended.
    nlohmann::json normalizationArchitectureJson(const std::string &layerType) const;

    /// Appends one output per feature input, of the input's type and dimensions, and pairs them.
    void createOutputsForInputs();
    /// Reads "inputs" (live tensors by original id) and "outputs" (rebuilt) and pairs them; unequal
    /// counts are "<className> deserialize expected equal numbers of inputs and outputs.".
    void readInputsAndOutputs(const nlohmann::json &j, Network *network, const std::string &className);
    /// Adds every member of the "parameters" object, those named in `order` first and in that order
    /// (the layer's own parameter order), the rest by key. Anything but an object is "<className>
    /// parameters must be an object keyed by parameter name."; a member whose parameter names itself
    /// differently is "<className> parameter key/name mismatch for '<key>'.".
    void readParameters(const nlohmann::json &j, std::shared_ptr<vexa_file::TarReader> &archiveReader,
                        const std::string &className, const std::vector<std::string> &order);

    /// The stamp checks common to the family, then every parameter stamped, in order.
    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> stampParameters(const Tensor &connectingApiTensor) const;
};

}  // namespace Vexa
