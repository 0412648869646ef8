// What the dataset input bindings and the interface layers use of a network: its layers, its
// external inputs and its logical ragged inputs. The network graph is not built yet; this is the
// least that stands in for it here.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vexa {

/// A logical ragged input: its name, the name of the external input that carries its values, and
/// its ragged tensor.
struct RaggedNetworkInputReference {
    std::string name;
    std::string valuesName;
    RaggedTensor raggedTensor;
};

/// The layers of a network (clones, in the order added) and its ragged inputs.
class Network {
   public:
    explicit Network(std::string name = "network") : name(std::move(name)) {}

    /// Marks the network not frozen and stores a clone of `layer`.
    void addToNetwork(Layer *layer);
    /// Stores a clone of `layer`.
    void addLayerToNetwork(const Layer *layer);
    void addRaggedInput(RaggedNetworkInputReference input) { raggedInputs.push_back(std::move(input)); }

    /// The network inputs among the layers, in the order added; includes the physical values
    /// ports of the ragged inputs.
    std::vector<std::shared_ptr<NetworkInput>> getExternalNetworkInputs() const;
    std::vector<RaggedNetworkInputReference> getExternalRaggedNetworkInputs() const { return raggedInputs; }
    const std::vector<std::shared_ptr<Layer>> &getLayers() const { return layers; }

    /// The network's copy of the tensor with this original id; an unknown id throws
    /// std::runtime_error.
    Tensor resolveApiTensorByOriginalId(uint64_t originalId) const;
    Tensor getApiTensorByOriginalId(uint64_t originalId) { return resolveApiTensorByOriginalId(originalId); }

    const std::string &getNetworkName() const { return name; }
    bool isFrozen() const { return frozen; }

   private:
    std::string name;
    bool frozen = false;
    std::vector<std::shared_ptr<Layer>> layers;
    std::vector<RaggedNetworkInputReference> raggedInputs;
};

}  // namespace Vexa
