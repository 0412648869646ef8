// The architecture document of a network: its layers' own objects, the ragged boundary, the
// clone-source keys and the default optimizer.
#include "DeepLearning/Api/Network/Network.h"

#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"

namespace Vexa {

using nlohmann::json;

namespace {

json raggedInputJson(const Network::RaggedNetworkInputRecord &record) {
    const RaggedTensor &ragged = record.raggedTensor;
    json j{{"version", "1.3.0"},
           {"name", record.name},
           {"values_input_name", record.valuesInputName},
           {"values_tensor_id", ragged.getValues().getId()}};
    if (record.partitionInputName.has_value()) {
        j["partition_input_name"] = *record.partitionInputName;
        return j;
    }
    j["row_partition_token_tensor_id"] = ragged.getRowPartitionToken().getId();
    if (ragged.hasMaxValuesPerRow())
        j["max_values_per_row"] = ragged.getMaxValuesPerRow();
    return j;
}

json raggedOutputJson(const Network::RaggedNetworkOutputRecord &record) {
    const RaggedTensor &ragged = record.raggedTensor;
    json j{{"version", "1.2.0"},
           {"name", record.name},
           {"values_output_name", record.valuesOutputName},
           {"values_tensor_id", ragged.getValues().getId()},
           {"row_partition_token_tensor_id", ragged.getRowPartitionToken().getId()}};
    if (ragged.hasMaxValuesPerRow())
        j["max_values_per_row"] = ragged.getMaxValuesPerRow();
    return j;
}

}  // namespace

// Note [Tensor ids in the architecture document]
// Every tensor reference of the document is the tensor's id as its layer's own object writes it
// (Tensor::architectureJson writes getId()), and a loader matches it against the loaded tensors'
// original ids. The ragged boundary uses the same ids, so a network loaded and saved again refers
// to its tensors consistently however often it travels.
void Network::appendRaggedNetworkBoundaryJson(json &root) const {
    if (!raggedNetworkInputs.empty()) {
        json inputs = json::array();
        for (const auto &[name, record] : raggedNetworkInputs)
            inputs.push_back(raggedInputJson(record));
        root["ragged_network_inputs"] = std::move(inputs);
    }
    if (!raggedNetworkOutputs.empty()) {
        json outputs = json::array();
        for (const auto &[name, record] : raggedNetworkOutputs)
            outputs.push_back(raggedOutputJson(record));
        root["ragged_network_outputs"] = std::move(outputs);
    }
}

void Network::appendNetworkLevelJson(json &root) const {
    appendRaggedNetworkBoundaryJson(root);
    if (!cloneSourceKeyByLayerId.empty()) {
        json keys = json::array();
        for (size_t i = 0; i < allLayers.size(); ++i) {
            if (allLayers[i] == nullptr)
                continue;
            const auto key = cloneSourceKeyByLayerId.find(allLayers[i]->getId());
            if (key != cloneSourceKeyByLayerId.end())
                keys.push_back(json{{"layer_index", i}, {"key", key->second}});
        }
        root["clone_source_keys"] = std::move(keys);
    }
    if (defaultOptimizer != nullptr)
        root["default_optimizer"] = defaultOptimizer->architectureJson();
}

json Network::architectureJson() const {
    json root = json::object();
    root["layers"] = json::array();
    for (const std::shared_ptr<Layer> &layer : allLayers)
        root["layers"].push_back(layer->architectureJson());
    appendNetworkLevelJson(root);
    return root;
}

std::string Network::architectureJsonString() const {
    json root = architectureJson();
    VexaImplementation::cudaKernelGenerateAndAttachManifestSignatures(root);
    return root.dump(4);
}

}  // namespace Vexa
