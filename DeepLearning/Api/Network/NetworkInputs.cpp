// See NetworkInputs.h.
#include "DeepLearning/Api/Network/NetworkInputs.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

void Network::addToNetwork(Layer *layer) {
    // Drops the frozen state, since an order computed earlier does not include the new layer.
    frozen = false;
    VEXA_CHECK(layer != nullptr);
    addLayerToNetwork(layer);
}

void Network::addLayerToNetwork(const Layer *layer) {
    // The network holds a clone. The pointer passed in is not kept, so the caller still owns its
    // layer.
    layers.push_back(layer->clone());
}

std::vector<std::shared_ptr<NetworkInput>> Network::getExternalNetworkInputs() const {
    std::vector<std::shared_ptr<NetworkInput>> inputs;
    for (const std::shared_ptr<Layer> &layer : layers)
        if (std::shared_ptr<NetworkInput> input = std::dynamic_pointer_cast<NetworkInput>(layer))
            inputs.push_back(std::move(input));
    return inputs;
}

// Searches layer by layer, inputs before outputs, and returns the first match. A tensor that links
// two layers is found at whichever layer comes first. An unknown id throws and never yields an
// empty tensor.
Tensor Network::resolveApiTensorByOriginalId(uint64_t originalId) const {
    for (const std::shared_ptr<Layer> &layer : layers) {
        for (const Tensor &tensor : layer->getAllInputTensors())
            if (tensor.getOriginalId() == originalId)
                return tensor;
        for (const Tensor &tensor : layer->getAllOutputTensors())
            if (tensor.getOriginalId() == originalId)
                return tensor;
    }
    throw std::runtime_error("Tensor with original id " + std::to_string(originalId) + " does not belong to network '" +
                             name + "'.");
}

}  // namespace Vexa
