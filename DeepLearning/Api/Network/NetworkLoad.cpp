// Network load: the archive of a saved network rebuilt into live layers after the ones the network
// already has, with its clone-source keys, ragged boundary and default optimizer.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Network/NetworkArchiveFiles.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Common/SavedJsonDocument.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Vexa {

using nlohmann::json;

namespace {

// Returns a reference into root, so the caller's document must outlive the result. load relies on
// this when it walks the layer, clone-source and ragged lists without copying them.
const json &arrayMember(const json &root, const char *key) {
    // Testing presence and type first gives an absent key and a key of the wrong type the same
    // message, in place of the JSON library's own exception.
    if (!root.contains(key) || !root.at(key).is_array())
        throw std::runtime_error(std::string("\"") + key + "\" is not a JSON array");
    return root.at(key);
}

// Accepts a version only if its whole string is in the set: with "1.2.0" accepted, "1.2" is
// refused. An entry with no version throws from at.
void requireVersion(const json &entry, const std::set<std::string> &accepted, const std::string &what) {
    const std::string version = entry.at("version").get<std::string>();
    if (accepted.count(version) == 0)
        throw std::runtime_error("Unsupported " + what + " version: " + version);
}

/// What a load finds instead of its archive: an archive is read by the network of the name it was
/// saved under, so the message names the archives that are there.
std::string missingArchiveMessage(const std::string &directory, const std::string &networkName) {
    // Starts with both file names that would have satisfied the load, the single archive and the
    // first shard, so the message is useful even when the directory holds no archive at all.
    std::string message = "Network::load: expected archive '" + networkName + ".vexa.tar' or sharded archive '" +
                          networkName + ".000000.vexa.tar' in directory " + directory + ".";
    // The names come back sorted and without duplicates, so the message is the same on every run
    // over the same files, and front() below is the first in that order.
    const std::vector<std::string> found = archiveNamesIn(directory);
    if (found.empty())
        return message;
    message += " The directory holds the archive of network";
    // The first name gets a space before it and later ones a comma: archives a and b give " 'a',
    // 'b'".
    for (size_t i = 0; i < found.size(); ++i)
        message += std::string(i == 0 ? " '" : ", '") + found[i] + "'";
    message += ", not of '" + networkName + "': load it into a network constructed with the name it was saved under, " +
               "e.g. Network(\"" + found.front() + "\").";
    return message;
}

}  // namespace

namespace {

/// The archive a file of a directory belongs to: "a" for a.vexa.tar and a.000000.vexa.tar, nothing
/// for a later shard (its first shard names it) or any other file.
std::optional<std::string> archiveNameOf(std::string fileName) {
    // Works from the end of the name. "net.000000.vexa.tar" loses the suffix, then its six-digit
    // part, and gives "net"; "net.000001.vexa.tar" gives nothing; "net.v2.vexa.tar" keeps its dot
    // and gives "net.v2", because "v2" is not six digits.
    constexpr std::string_view suffix = ".vexa.tar";
    constexpr std::string_view shardDigits = "000000";
    // The length test also refuses a file called just ".vexa.tar", which would leave an empty
    // network name.
    if (fileName.size() <= suffix.size() || !fileName.ends_with(suffix))
        return std::nullopt;
    fileName.resize(fileName.size() - suffix.size());
    // The npos test must come first: the length arithmetic and the iterator after it are only
    // meaningful when there is a dot. isdigit gets an unsigned char because a negative char value
    // would be undefined behaviour.
    const size_t dot = fileName.rfind('.');
    const bool sharded = dot != std::string::npos && fileName.size() - dot - 1 == shardDigits.size() &&
                         std::all_of(fileName.begin() + dot + 1, fileName.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; });
    if (sharded) {
        // Only shard zero speaks for a sharded archive, so a directory with later shards but no
        // first one does not offer that archive as loadable.
        if (fileName.compare(dot + 1, shardDigits.size(), shardDigits) != 0)
            return std::nullopt;
        fileName.resize(dot);
    }
    // The name can still be empty here: ".000000.vexa.tar" passes the length test and then loses
    // its shard part as well.
    return fileName.empty() ? std::nullopt : std::optional(fileName);
}

}  // namespace

std::vector<std::string> archiveNamesIn(const std::filesystem::path &directory) {
    // The set sorts the names and merges a network that has both a single archive and a first
    // shard into one entry.
    std::set<std::string> names;
    std::error_code error;
    // The error_code overloads keep this from throwing on a directory that is missing or cannot be
    // read: the loop ends and the names found so far are returned. That matters because load calls
    // it while building another error's message.
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error))
        if (std::optional<std::string> name = archiveNameOf(entry->path().filename().string()))
            names.insert(std::move(*name));
    return {names.begin(), names.end()};
}

// Reads one archive member completely into a CPU byte tensor sized from the archive's own record,
// then parses it from that memory. The tensor is local, so the parsed document must not refer back
// to its bytes.
json readArchiveJson(vexa_file::TarReader &reader, const std::string &file) {
    const uint64_t bytes = reader.getFileSize(file);
    VexaImplementation::Tensor text(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(VexaImplementation::DataType::UINT8, {bytes}));
    // Registering only queues the read; the buffer may be parsed only after executeReadRequests
    // has run.
    reader.registerReadRequest(file, text);
    reader.executeReadRequests();
    const uint8_t *data = text.getMemPtr<uint8_t>();
    // The shard names serve the error text alone: a parse fault names the first shard, or "the
    // archive" when the reader lists none.
    const std::vector<std::string> &shards = reader.getShardFileNames();
    return VexaImplementation::parseSavedJson(
        "Archive file '" + file + "' of " + (shards.empty() ? std::string("the archive") : shards.front()), data,
        data + bytes);
}

// Finds the archive by this network's name, reads its model document and hands it to
// loadArchitectureJson with the reader. The checks run from cheap to costly, and those for a
// placed network or an absent archive come before any layer is added.
void Network::load(const std::string &directory, bool allowLoadedCudaKernelCompilation,
                   const std::string &signingPublicKey, const std::string &sourceDecryptionKey) {
    // placedOnce is set only by a successful place, so a network whose placement failed can still
    // be loaded into.
    if (placedOnce)
        throw std::runtime_error("Network::load into network '" + networkName + "' from " + directory +
                                 " refused: the network has already been placed, and loading would add the archive's "
                                 "layers beside the placed ones. Load the archive into a new Network and place that.");
    // These settings are stored before any layer is deserialized, since every layer entry is given
    // this network.
    loadedCudaKernelCompilationAllowed = allowLoadedCudaKernelCompilation;
    loadedCudaKernelSigningPublicKey = signingPublicKey;
    loadedCudaKernelSourceDecryptionKey = sourceDecryptionKey;

    // Checked before the reader is built, so that a wrong network name yields the message listing
    // the archives present.
    if (!hasArchiveShard0(directory, networkName))
        throw std::runtime_error(missingArchiveMessage(directory, networkName));
    // Shared ownership, because the reader is passed on to the network and to each layer's
    // deserialization and may be needed after this call returns.
    auto reader = std::make_shared<vexa_file::TarReader>(networkName, directory);
    const std::string modelFile = networkName + ".vexa.json";
    if (!reader->containsFile(modelFile))
        throw std::runtime_error("Network::load: archive '" + networkName + "' in " + directory +
                                 " is missing its model file '" + modelFile + "'.");
    loadArchitectureJson(readArchiveJson(*reader, modelFile), reader);
}

// Rebuilds in a fixed order: default optimizer, layers, clone-source keys, ragged inputs, ragged
// outputs. The later parts refer to layers by position or to tensors by original id, so the layers
// must exist first. The reader may be null, in which case none is recorded and the layers receive
// null.
void Network::loadArchitectureJson(const json &root, std::shared_ptr<vexa_file::TarReader> archiveReader) {
    // Layers name their own documents; the network document names the rest (Note [Saved document faults]).
    VexaImplementation::readingSavedDocument("Saved network document", [&] {
        if (!root.is_object())
            throw std::runtime_error("\"layers\" is not a JSON array");
        const json &layers = arrayMember(root, "layers");
        if (archiveReader != nullptr)
            addArchiveReader(archiveReader);
        // Goes through addToNetwork, which refuses a second default. Loading an archive that
        // carries one into a network that already has one therefore throws here, before any layer
        // is added.
        if (root.contains("default_optimizer"))
            setDefaultOptimizer(Optimizer::deserialize(archiveReader, root.at("default_optimizer"), this));

        // Each entry's layer, or null when an entry added none (or more than one), so that clone-source
        // keys never attach to a layer they were not saved with.
        std::vector<std::shared_ptr<Layer>> loaded;
        for (const json &layer : layers) {
            const size_t before = allLayers.size();
            Layer::deserialize(archiveReader, layer, this);
            // Positions in loaded follow the archive, not allLayers: in a network that already had
            // three layers, entry 0 is allLayers[3] but loaded[0].
            loaded.push_back(allLayers.size() == before + 1 ? allLayers.back() : nullptr);
        }
        // The graph has grown, so an earlier freeze no longer describes it; clearing the flag
        // makes the next place connect again.
        frozen = false;
        hasLoadedTrainingArtifacts = true;

        cloneSourceKeyByLayerId.clear();
        if (root.contains("clone_source_keys")) {
            for (const json &entry : arrayMember(root, "clone_source_keys")) {
                const uint64_t index =
                    VexaImplementation::checkedJsonMember<uint64_t>(entry, "layer_index", "Saved network document");
                // Covers both an index past the end and an entry that did not yield exactly one
                // layer.
                if (index >= loaded.size() || loaded[index] == nullptr)
                    throw std::runtime_error("clone_source_keys entry references invalid layer_index " + std::to_string(index));
                // Keyed by the live layer's id, because the saved index is only a position in this
                // archive.
                cloneSourceKeyByLayerId[loaded[index]->getId()] = entry.at("key").get<std::string>();
            }
        }

        raggedNetworkInputs.clear();
        if (root.contains("ragged_network_inputs")) {
            const json &inputs = arrayMember(root, "ragged_network_inputs");
            // Every version is checked before the first registration, so one unsupported entry
            // stops the load with no ragged input registered.
            for (const json &entry : inputs)
                requireVersion(entry, {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}, "ragged_network_inputs");
            // Partition owners first, so that every sharing input finds the one it names.
            for (const json &entry : inputs) {
                if (entry.contains("partition_input_name"))
                    continue;
                const Tensor values = getApiTensorByOriginalId(
                    VexaImplementation::checkedJsonMember<uint64_t>(entry, "values_tensor_id", "Saved network document"));
                // Version 1.3.0 stores the row partition under a new key; the three older versions
                // call the same tensor offsets.
                const char *tokenKey =
                    entry.at("version").get<std::string>() == "1.3.0" ? "row_partition_token_tensor_id" : "offsets_tensor_id";
                const Tensor token = getApiTensorByOriginalId(
                    VexaImplementation::checkedJsonMember<uint64_t>(entry, tokenKey, "Saved network document"));
                // The row limit is optional, and an entry without it uses the constructor that
                // takes none.
                const RaggedTensor ragged = entry.contains("max_values_per_row")
                                                ? RaggedTensor(values, token,
                                                               VexaImplementation::checkedJsonMember<uint64_t>(
                                                                   entry, "max_values_per_row", "Saved network document"))
                                                : RaggedTensor(values, token);
                registerRaggedNetworkInput(entry.at("name").get<std::string>(), ragged,
                                           entry.at("values_input_name").get<std::string>());
            }
            // A sharing input reads only its own values tensor; the partition comes from the named
            // input's ragged tensor through withValues, so both keep the same one.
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
                // Here the key changed at 1.2.0, not at 1.3.0 as for inputs, so 1.0.0 and 1.1.0
                // are the legacy versions.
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
                    // Registration is not given the saved offsets name, so the name it settled on
                    // is compared with the archive's. A mismatch fails the load instead of
                    // silently renaming an output that callers look up.
                    const std::string offsetsOutputName = entry.at("offsets_output_name").get<std::string>();
                    VEXA_CHECK(raggedNetworkOutputs.at(name).legacyOffsetsOutputName == offsetsOutputName);
                }
            }
        }
    });
}

}  // namespace Vexa
