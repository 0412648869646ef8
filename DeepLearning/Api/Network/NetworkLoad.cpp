// Network load: the archive of a saved network rebuilt into live layers after the ones the network
// already has, with its clone-source keys, ragged boundary and default optimizer.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Network/NetworkArchiveFiles.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <set>
#include <stdexcept>

namespace Vexa {

using nlohmann::json;

namespace {

const json &arrayMember(const json &root, const char *key) {
    if (!root.contains(key) || !root.at(key).is_array())
        throw std::runtime_error(std::string("\"") + key + "\" is not a JSON array");
    return root.at(key);
}

void requireVersion(const json &entry, const std::set<std::string> &accepted, const std::string &what) {
    const std::string version = entry.at("version").get<std::string>();
    if (accepted.count(version) == 0)
        throw std::runtime_error("Unsupported " + what + " version: " + version);
}

}  // namespace

json readArchiveJson(vexa_file::TarReader &reader, const std::string &file) {
    const uint64_t bytes = reader.getFileSize(file);
    VexaImplementation::Tensor text(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(VexaImplementation::DataType::UINT8, {bytes}));
    reader.registerReadRequest(file, text);
    reader.executeReadRequests();
    const uint8_t *data = text.getMemPtr<uint8_t>();
    return json::parse(data, data + bytes);
}

void Network::load(const std::string &directory, bool allowLoadedCudaKernelCompilation,
                   const std::string &signingPublicKey, const std::string &sourceDecryptionKey) {
    loadedCudaKernelCompilationAllowed = allowLoadedCudaKernelCompilation;
    loadedCudaKernelSigningPublicKey = signingPublicKey;
    loadedCudaKernelSourceDecryptionKey = sourceDecryptionKey;

    if (!hasArchiveShard0(directory, networkName))
        throw std::runtime_error("Network::load: expected archive '" + networkName + ".vexa.tar' or sharded archive '" +
                                 networkName + ".000000.vexa.tar' in directory " + directory + ".");
    auto reader = std::make_shared<vexa_file::TarReader>(networkName, directory);
    const std::string modelFile = networkName + ".vexa.json";
    if (!reader->containsFile(modelFile))
        throw std::runtime_error("Network::load: archive '" + networkName + "' in " + directory +
                                 " is missing its model file '" + modelFile + "'.");
    loadArchitectureJson(readArchiveJson(*reader, modelFile), reader);
}

void Network::loadArchitectureJson(const json &root, std::shared_ptr<vexa_file::TarReader> archiveReader) {
    if (!root.is_object())
        throw std::runtime_error("\"layers\" is not a JSON array");
    const json &layers = arrayMember(root, "layers");
    if (archiveReader != nullptr)
        addArchiveReader(archiveReader);
    if (root.contains("default_optimizer"))
        setDefaultOptimizer(Optimizer::deserialize(archiveReader, root.at("default_optimizer"), this));

    // Each entry's layer, or null when an entry added none (or more than one), so that clone-source
    // keys never attach to a layer they were not saved with.
    std::vector<std::shared_ptr<Layer>> loaded;
    for (const json &layer : layers) {
        const size_t before = allLayers.size();
        Layer::deserialize(archiveReader, layer, this);
        loaded.push_back(allLayers.size() == before + 1 ? allLayers.back() : nullptr);
    }
    frozen = false;
    hasLoadedTrainingArtifacts = true;

    cloneSourceKeyByLayerId.clear();
    if (root.contains("clone_source_keys")) {
        for (const json &entry : arrayMember(root, "clone_source_keys")) {
            const uint64_t index =
                VexaImplementation::checkedJsonMember<uint64_t>(entry, "layer_index", "Saved network document");
            if (index >= loaded.size() || loaded[index] == nullptr)
                throw std::runtime_error("clone_source_keys entry references invalid layer_index " + std::to_string(index));
            cloneSourceKeyByLayerId[loaded[index]->getId()] = entry.at("key").get<std::string>();
        }
    }

    raggedNetworkInputs.clear();
    if (root.contains("ragged_network_inputs")) {
        const json &inputs = arrayMember(root, "ragged_network_inputs");
        for (const json &entry : inputs)
            requireVersion(entry, {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}, "ragged_network_inputs");
        // Partition owners first, so that every sharing input finds the one it names.
        for (const json &entry : inputs) {
            if (entry.contains("partition_input_name"))
                continue;
            const Tensor values = getApiTensorByOriginalId(
                VexaImplementation::checkedJsonMember<uint64_t>(entry, "values_tensor_id", "Saved network document"));
            const char *tokenKey =
                entry.at("version").get<std::string>() == "1.3.0" ? "row_partition_token_tensor_id" : "offsets_tensor_id";
            const Tensor token = getApiTensorByOriginalId(
                VexaImplementation::checkedJsonMember<uint64_t>(entry, tokenKey, "Saved network document"));
            const RaggedTensor ragged = entry.contains("max_values_per_row")
                                            ? RaggedTensor(values, token,
                                                           VexaImplementation::checkedJsonMember<uint64_t>(
                                                               entry, "max_values_per_row", "Saved network document"))
                                            : RaggedTensor(values, token);
            registerRaggedNetworkInput(entry.at("name").get<std::string>(), ragged,
                                       entry.at("values_input_name").get<std::string>());
        }
        for (const json &entry : inputs) {
            if (!entry.contains("partition_input_name"))
                continue;
            const std::string name = entry.at("name").get<std::string>();
            const std::string partitionName = entry.at("partition_input_name").get<std::string>();
            const auto partition = raggedNetworkInputs.find(partitionName);
            if (partition == raggedNetworkInputs.end())
                throw std::runtime_error("Shared ragged input '" + name + "' references missing partition input '" +
                                         partitionName + "'.");
            const Tensor values = getApiTensorByOriginalId(
                VexaImplementation::checkedJsonMember<uint64_t>(entry, "values_tensor_id", "Saved network document"));
            registerRaggedNetworkInput(name, partition->second.raggedTensor.withValues(values),
                                       entry.at("values_input_name").get<std::string>(), partitionName);
        }
    }

    raggedNetworkOutputs.clear();
    if (root.contains("ragged_network_outputs")) {
        for (const json &entry : arrayMember(root, "ragged_network_outputs")) {
            requireVersion(entry, {"1.0.0", "1.1.0", "1.2.0"}, "ragged_network_outputs");
            const bool legacy = entry.at("version").get<std::string>() != "1.2.0";
            const std::string name = entry.at("name").get<std::string>();
            const Tensor values = getApiTensorByOriginalId(
                VexaImplementation::checkedJsonMember<uint64_t>(entry, "values_tensor_id", "Saved network document"));
            const Tensor token = getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
                entry, legacy ? "offsets_tensor_id" : "row_partition_token_tensor_id", "Saved network document"));
            const RaggedTensor ragged = entry.contains("max_values_per_row")
                                            ? RaggedTensor(values, token,
                                                           VexaImplementation::checkedJsonMember<uint64_t>(
                                                               entry, "max_values_per_row", "Saved network document"))
                                            : RaggedTensor(values, token);
            registerRaggedNetworkOutput(name, ragged, entry.at("values_output_name").get<std::string>());
            if (legacy) {
                const std::string offsetsOutputName = entry.at("offsets_output_name").get<std::string>();
                VEXA_CHECK(raggedNetworkOutputs.at(name).legacyOffsetsOutputName == offsetsOutputName);
            }
        }
    }
}

}  // namespace Vexa
