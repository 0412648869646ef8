// What the dataset input bindings read of a network: its external inputs and its logical ragged
// inputs. Networks are not built yet; these are the least that stands in for them here.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// An input port of a network: a name unique per network, a layer id unique per layer, and the
/// declared element type and dimensions (with or without the batch dimension first).
class NetworkInput {
   public:
    NetworkInput(std::string name, uint64_t layerId, VexaImplementation::DataType dataType,
                 std::vector<uint64_t> dimensions, bool dimensionsIncludeBatch, bool external = true,
                 bool hasPassThroughSource = false)
        : name(std::move(name)),
          layerId(layerId),
          dataType(dataType),
          dimensions(std::move(dimensions)),
          dimensionsIncludeBatch(dimensionsIncludeBatch),
          external(external),
          passThroughSource(hasPassThroughSource) {}

    const std::string &getName() const { return name; }
    uint64_t getLayerId() const { return layerId; }
    bool isExternal() const { return external; }
    bool hasPassThroughSource() const { return passThroughSource; }
    VexaImplementation::DataType getDataType() const { return dataType; }
    const std::vector<uint64_t> &getDimensions() const { return dimensions; }
    bool getDimensionsIncludeBatch() const { return dimensionsIncludeBatch; }
    /// Networks change their inputs while they are being defined.
    void setDataType(VexaImplementation::DataType type) { dataType = type; }

   private:
    std::string name;
    uint64_t layerId;
    VexaImplementation::DataType dataType;
    std::vector<uint64_t> dimensions;
    bool dimensionsIncludeBatch;
    bool external;
    bool passThroughSource;
};

/// The symbolic ragged tensor of a logical ragged input: an id and its descriptor. A default one
/// is uninitialised.
class RaggedTensor {
   public:
    RaggedTensor() = default;
    RaggedTensor(uint64_t id, VexaImplementation::RaggedTensorDescriptor descriptor)
        : id(id), descriptor(std::move(descriptor)) {}

    bool isInitialized() const { return descriptor.has_value(); }
    uint64_t getId() const;
    const VexaImplementation::RaggedTensorDescriptor &getDescriptor() const;
    std::vector<uint64_t> getTrailingDimensions() const { return getDescriptor().getTrailingDimensions(); }
    VexaImplementation::DataType getValuesDataType() const;

   private:
    uint64_t id = 0;
    std::optional<VexaImplementation::RaggedTensorDescriptor> descriptor;
};

/// A logical ragged input: its name, the name of the external input that carries its values, and
/// its ragged tensor.
struct RaggedNetworkInputReference {
    std::string name;
    std::string valuesName;
    RaggedTensor raggedTensor;
};

/// The inputs of a network, in the network's order.
class Network {
   public:
    void addExternalInput(std::shared_ptr<NetworkInput> input) { inputs.push_back(std::move(input)); }
    void addRaggedInput(RaggedNetworkInputReference input) { raggedInputs.push_back(std::move(input)); }
    /// Includes the physical values ports of the ragged inputs.
    std::vector<std::shared_ptr<NetworkInput>> getExternalNetworkInputs() const { return inputs; }
    std::vector<RaggedNetworkInputReference> getExternalRaggedNetworkInputs() const { return raggedInputs; }

   private:
    std::vector<std::shared_ptr<NetworkInput>> inputs;
    std::vector<RaggedNetworkInputReference> raggedInputs;
};

}  // namespace Vexa
