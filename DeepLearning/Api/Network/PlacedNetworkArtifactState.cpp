// Training-state loads of a placed network from a saved network archive: parameter storage,
// optimizer state tensors and hyper-parameters, running statistics and their batch counts, matched by interface layer identity or by
// clone-source key, never by position.
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "DeepLearning/Api/Network/NetworkArchiveFiles.h"

#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"
#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Common/SavedJsonDocument.h"
#include "Utilities/TarFile/TarReader.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::PhysicalParameter;
using VexaImplementation::StampedNetwork;

namespace {

// Loads saved training state into a placed network through one routine whose flag picks how saved
// and live parameters are paired. The archive's model JSON is first flattened into a map from a
// text key to a parameter's storage file, optimizer JSON and artifact layer index. Each stamp's
// parameters are then looked up in that same map, so all stamps receive the same saved state.
// Tensor reads gather in one shared archive reader and other values in a list of callbacks, both
// filled by the helpers here. The order is register, verify, execute, then commit, and an
// exception at any step skips the later ones.
const std::string kMatching = "PlacedNetwork::loadMatchingTrainingStateFromArtifact";
const std::string kSameNetwork = "PlacedNetwork::loadTrainingStateFromSameNetworkArtifact";

// The archive name opens the reader and the model file is the JSON entry inside it. For a network
// named "net" they are "net" and "net.vexa.json".
struct ArchiveSelection {
    std::string archiveName;
    std::string modelFile;
};

// Turns a directory and a network name into an archive that can be opened, and throws on the first
// condition that fails, from the cheapest check to opening the archive. Both kinds of load pass
// through here before any destination is looked at.
ArchiveSelection selectArchiveForPlacedStateLoad(const std::filesystem::path &directory, const std::string &networkName) {
    if (networkName.empty())
        throw std::runtime_error(kMatching + " requires a non-empty artifact network name.");
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(directory, error);
    if (!std::filesystem::exists(status))
        throw std::runtime_error(kMatching + ": directory does not exist: " + directory.string());
    if (!std::filesystem::is_directory(status))
        throw std::runtime_error(kMatching + ": expected a directory containing archive '" + networkName +
                                 ".vexa.tar', got: " + directory.string());
    if (error)
        throw std::runtime_error(kMatching + ": failed to inspect directory '" + directory.string() + "': " + error.message());
    // Either layout is accepted: for "net", a single net.vexa.tar or a sharded set beginning with
    // net.000000.vexa.tar.
    if (!hasArchiveShard0(directory, networkName))
        throw std::runtime_error(kMatching + ": expected archive '" + networkName + ".vexa.tar' or sharded archive '" +
                                 networkName + ".000000.vexa.tar' in directory " + directory.string() + ".");
    const std::string modelFile = networkName + ".vexa.json";
    {
        // The probe lives only in this block, so it is destroyed before the caller opens its own
        // reader on the same archive.
        vexa_file::TarReader probe(networkName, directory);
        if (!probe.containsFile(modelFile))
            throw std::runtime_error(kMatching + ": archive '" + networkName + "' in " + directory.string() +
                                     " is missing expected model file '" + modelFile + "'.");
    }
    return {networkName, modelFile};
}

// Inverts the artifact's clone_source_keys list into a lookup by artifact layer index. A layer
// with an empty key gets no entry, which the caller treats as a layer that takes no part in
// matching. If a layer index occurs twice, the later non-empty key replaces the earlier one.
std::unordered_map<uint64_t, std::string> cloneSourceKeyByLayerIndex(const json &model) {
    if (!model.is_object() || !model.contains("clone_source_keys"))
        throw std::runtime_error(kMatching +
                                 ": artifact is missing clone_source_keys; phase handoff requires exact clone-source "
                                 "identity and will not fall back to positional matching.");
    // Matching loads stop above when the list is absent, since pairing by position could put
    // weights into an unrelated layer of the same shape.
    const json &keys = model.at("clone_source_keys");
    if (!keys.is_array())
        throw std::runtime_error(kMatching + ": clone_source_keys must be an array.");
    std::unordered_map<uint64_t, std::string> byLayer;
    for (const json &entry : keys) {
        const uint64_t layer = VexaImplementation::checkedJsonMember<uint64_t>(
            entry, "layer_index", "Saved network document clone_source_keys entry");
        const std::string key = entry.at("key").get<std::string>();
        if (!key.empty())
            byLayer[layer] = key;
    }
    return byLayer;
}

// What one saved parameter contributes to a load. It holds file names and JSON only, no tensor
// data, so building the whole map reads nothing but the model document.
struct ArchiveParameterState {
    std::string storageFile;
    json optimizer;
    std::string label;
    /// The artifact layer the parameter was saved with.
    size_t layerIndex = 0;
};

/// Every saved parameter with stored state, keyed by `keyOf(layer index, layer, parameter name)`;
/// an empty key skips the parameter.
template <typename KeyOf>
std::unordered_map<std::string, ArchiveParameterState> archiveParameterStates(const json &model, KeyOf keyOf) {
    // The key scheme is supplied by the caller, so both kinds of load share this walk and differ
    // only in keyOf. The index i handed to keyOf is the position in the artifact's layer array,
    // the same numbering that clone_source_keys uses as layer_index.
    const json &layers = model.at("layers");
    if (!layers.is_array())
        throw std::runtime_error(kSameNetwork + ": model layers must be an array.");
    std::unordered_map<std::string, ArchiveParameterState> states;
    for (size_t i = 0; i < layers.size(); ++i) {
        const json &layer = layers[i];
        // Layers without parameters are normal and are passed over, whereas a parameters member of
        // the wrong type is refused below.
        if (!layer.is_object() || !layer.contains("parameters"))
            continue;
        const json &parameters = layer.at("parameters");
        if (!parameters.is_object())
            throw std::runtime_error(kSameNetwork + ": layer parameters must be an object.");
        for (const auto &[name, entry] : parameters.items()) {
            // An entry that names no storage file has nothing to load, so it is dropped before
            // keyOf runs. A missing layer name therefore matters only for parameters that do have
            // stored state.
            if (!entry.is_object() || !(entry.contains("storage_file") || entry.contains("parameter_storage")))
                continue;
            const std::string key = keyOf(i, layer, name);
            if (key.empty())
                continue;
            ArchiveParameterState state;
            // Two member names are understood for the storage file, and storage_file wins when
            // both are present.
            const json &storage = entry.contains("storage_file") ? entry.at("storage_file") : entry.at("parameter_storage");
            state.storageFile = storage.template get<std::string>();
            // An override saved with the parameter takes precedence over its plain optimizer
            // entry. With neither, the value is JSON null, which the optimizer helpers treat as no
            // saved state, so the weights still load.
            state.optimizer = entry.contains("optimizer_override") ? entry.at("optimizer_override")
                                                                   : entry.value("optimizer", json());
            state.label = "artifact layer " + std::to_string(i) + " parameter '" + name + "'";
            // Kept so that a running-statistics match can later find its way back to the whole
            // saved layer, which holds values that are not parameters.
            state.layerIndex = i;
            // Keys must be unique: with two saved parameters under one key, the one loaded would
            // depend on the order of the walk, so the load is refused instead.
            if (!states.emplace(key, std::move(state)).second)
                throw std::runtime_error(kSameNetwork + ": duplicate API-layer parameter key '" + key +
                                         "' in serialized artifact.");
        }
    }
    return states;
}

// Builds keys such as "layer12:weights" from the saved layer_name and the parameter name. The live
// side forms the same text from "layer" and the parameterizable id, so the two formats must change
// together.
std::unordered_map<std::string, ArchiveParameterState> archiveParameterStateBySameNetworkKey(const json &model) {
    return archiveParameterStates(model, [](size_t i, const json &layer, const std::string &name) {
        // The null default makes an absent name and one of the wrong type take the same refusal
        // below.
        const json layerName = layer.value("layer_name", json());
        if (!layerName.is_string() || layerName.get<std::string>().empty())
            throw std::runtime_error(kSameNetwork + ": serialized trainable parameter '" + name + "' in artifact layer " +
                                     std::to_string(i) +
                                     " is missing layer_name; same-network restore requires exact API layer identity.");
        return layerName.get<std::string>() + ":" + name;
    });
}

// Queues a read without performing it, after proving that the file fills the destination exactly.
// The comparison is in bytes: a 256 by 10 tensor of four-byte floats needs a file of 10240 bytes,
// and one of 5120 is refused. Reads go through here so that a size mismatch surfaces before any
// tensor is written.
void registerArchiveTensorReadWithSizeCheck(vexa_file::TarReader &reader, const std::string &file,
                                            VexaImplementation::Tensor destination, const std::string &label) {
    if (file.empty())
        throw std::runtime_error("Cannot load " + label + " from an empty artifact file name.");
    const uint64_t fileBytes = reader.getFileSize(file);
    const uint64_t tensorBytes = destination.getArraySizeInBytes();
    if (fileBytes != tensorBytes)
        throw std::runtime_error("Cannot load " + label + " from artifact file '" + file + "': archive tensor byte size " +
                                 std::to_string(fileBytes) + " does not match destination tensor byte size " +
                                 std::to_string(tensorBytes) + ".");
    reader.registerReadRequest(file, destination);
}

// Members under which an optimizer document may carry another optimizer's document. The order
// matters, as both the tensor and the hyper-parameter lookup let the earlier name win.
const std::vector<std::string> &nestedOptimizerKeys() {
    static const std::vector<std::string> keys = {"fallback_optimizer_state", "fallback_optimizer"};
    return keys;
}

// Searches depth first for a string member called name plus "_tensor", so a state called
// "momentum" is looked up as "momentum_tensor". The outer document is tried before its nested
// ones, and the first hit ends the search. An empty result means no file was saved for that state,
// which the caller accepts.
std::optional<std::string> optimizerStateFileForParameter(const json &optimizer, const std::string &name) {
    if (!optimizer.is_object())
        return std::nullopt;
    const auto direct = optimizer.find(name + "_tensor");
    if (direct != optimizer.end() && direct->is_string())
        return direct->get<std::string>();
    for (const std::string &nested : nestedOptimizerKeys())
        if (optimizer.contains(nested))
            if (std::optional<std::string> file = optimizerStateFileForParameter(optimizer.at(nested), name))
                return file;
    return std::nullopt;
}

// Collects the known scalar members into a flat name-to-float map, going down into nested
// optimizer documents. Names outside the list are ignored, and so are members that are neither
// boolean nor number.
std::unordered_map<std::string, float> optimizerHyperParametersFromJson(const json &optimizer) {
    std::unordered_map<std::string, float> values;
    if (!optimizer.is_object())
        return values;
    // Batch and learning rate are each read in two spellings, because saved documents may use
    // either.
    for (const char *name : {"t", "epoch", "currentBatch", "current_batch", "currentLearningRate", "current_learning_rate"}) {
        const auto member = optimizer.find(name);
        if (member == optimizer.end())
            continue;
        if (member->is_boolean())
            values[name] = member->get<bool>() ? 1.0f : 0.0f;
        else if (member->is_number())
            values[name] = VexaImplementation::checkedJsonReal<float>(*member, "Saved optimizer document", name);
    }
    // A value saved only in snake case is copied to the camel-case name: current_learning_rate
    // 0.001 alone yields both names with 0.001. If both were saved, each keeps its own value. This
    // comes before the nested merge, so an outer snake-case value also beats a nested camel-case
    // one.
    if (values.count("current_learning_rate") != 0 && values.count("currentLearningRate") == 0)
        values["currentLearningRate"] = values.at("current_learning_rate");
    if (values.count("current_batch") != 0 && values.count("currentBatch") == 0)
        values["currentBatch"] = values.at("current_batch");
    // emplace never overwrites, so nested values only fill gaps. With an outer t of 10 and a
    // nested t of 3 and epoch of 2, the result has t 10 and epoch 2.
    for (const std::string &nested : nestedOptimizerKeys())
        if (optimizer.contains(nested))
            for (const auto &[name, value] : optimizerHyperParametersFromJson(optimizer.at(nested)))
                values.emplace(name, value);
    return values;
}

/// Registers the reads of the optimizer's state tensors and adds the hand-over of its saved
/// hyper-parameters to `commits`, run only once every read has been checked and executed.
void registerOptimizerStateReadRequests(vexa_file::TarReader &reader, const json &optimizer,
                                        VexaImplementation::Optimizer &destination, const std::string &label,
                                        std::vector<std::function<void()>> &commits) {
    // Without a saved document or a compiled destination optimizer there is nothing to restore,
    // and this parameter's optimizer is left untouched.
    if (!optimizer.is_object() || !destination.isCompiled())
        return;
    // The hyper-parameters are parsed here, when the callback is built, so a malformed number
    // throws before any read runs. The optimizer is captured by reference and must stay alive
    // until the commits have run.
    commits.push_back([&destination, hyperParameters = optimizerHyperParametersFromJson(optimizer)] {
        destination.restoreHyperParameters(hyperParameters);
    });
    for (const std::string &name : destination.listParameters()) {
        // The caller already registers the parameter's own storage from its storage file, so this
        // name is not looked up among the optimizer's state files.
        if (name == "weights")
            continue;
        // The destination's own list of states drives the search. A state the document does not
        // mention keeps its current contents, but one that names a file absent from the archive is
        // an error.
        const std::optional<std::string> file = optimizerStateFileForParameter(optimizer, name);
        if (!file.has_value())
            continue;
        if (!reader.containsFile(*file))
            throw std::runtime_error("Cannot load " + label + " optimizer parameter '" + name +
                                     "': artifact is missing file '" + *file + "'.");
        const std::optional<VexaImplementation::Tensor> state = destination.getParameter(name)->getStorage();
        VEXA_CHECK(state.has_value());
        registerArchiveTensorReadWithSizeCheck(reader, *file, *state, label + " optimizer parameter '" + name + "'");
    }
}

// Resolves an API-layer reference to the physical parameter of one stamp. An unknown layer id, a
// layer that is not parameterizable and an unknown parameter name all end as a null pointer and
// share one error.
std::shared_ptr<PhysicalParameter> destinationParameter(StampedNetwork &stamp, const ParameterReference &reference,
                                                        const std::string &kind) {
    const std::string &name = reference.getParameterName();
    const auto found = stamp.apiLayerToPhysicalLayerShared.find(reference.getParameterizableId());
    auto *parameterizable = found != stamp.apiLayerToPhysicalLayerShared.end()
                                ? dynamic_cast<VexaImplementation::Parameterizable *>(found->second.get())
                                : nullptr;
    std::shared_ptr<PhysicalParameter> parameter = parameterizable != nullptr ? parameterizable->getParameter(name) : nullptr;
    if (parameter == nullptr)
        throw std::runtime_error("Cannot load " + kind + " placed-network training state for parameter '" + name +
                                 "': missing destination physical parameter.");
    // Callers dereference the storage straight away, so a returned parameter must have one.
    if (!parameter->getStorage().has_value())
        throw std::runtime_error("Cannot load " + kind + " placed-network training state for parameter '" + name +
                                 "': destination parameter storage is not initialized.");
    return parameter;
}

}  // namespace

// Note [Artifact loads check before they read]
// Every key, storage and size check of every stamp runs while the reads are only registered, and
// so does the check of every saved value that is not a tensor (optimizer hyper-parameters, a batch
// norm's count of observed batches), which is only collected. Every file is then read once into
// host memory and its checksums checked (a damaged payload shows only as it is read), and only then
// does the reader execute the reads in one batch and the collected values get handed over, so a
// refused load leaves the placed network as it was.
void PlacedNetwork::loadTrainingStateFromArtifact(const std::string &directory, const std::string &networkName,
                                                  bool byCloneSourceKey) {
    // The artifact's network document is read as a load reads it (Note [Saved document faults]).
    VexaImplementation::readingSavedDocument("Saved network document", [&] {
        // Listed once, outside the stamp loop: the references name API layers, and each stamp maps
        // them to its own physical layers.
        const std::vector<ParameterReference> references = network.getTrainableParameterReferences(false);
        const ArchiveSelection selection = selectArchiveForPlacedStateLoad(directory, networkName);
        vexa_file::TarReader reader(selection.archiveName, directory);
        const json model = readArchiveJson(reader, selection.modelFile);
        std::unordered_map<std::string, ArchiveParameterState> states;
        if (byCloneSourceKey) {
            const std::unordered_map<uint64_t, std::string> keys = cloneSourceKeyByLayerIndex(model);
            // A layer whose clone-source key is "encoder" gives "encoder:weights" for its weights.
            // A layer without a key gives an empty string, which drops the parameter from the map.
            states = archiveParameterStates(model, [&](size_t i, const json &, const std::string &name) {
                const auto key = keys.find(i);
                return key == keys.end() ? std::string() : key->second + ":" + name;
            });
        } else {
            states = archiveParameterStateBySameNetworkKey(model);
        }
        const std::string prefix = byCloneSourceKey ? kMatching : kSameNetwork;
        if (states.empty())
            throw std::runtime_error(prefix + ": artifact contains no API-layer keyed trainable parameter state.");

        // The untrained parameters (running statistics) load beside the trained ones when the artifact
        // holds them, and their layers then take the saved state that is not a parameter; that state is
        // handed over only once every read has been checked.
        const std::vector<ParameterReference> untrained = network.getUntrainedParameterReferences();
        // What the load changes besides the tensors, each checked before the first read runs.
        std::vector<std::function<void()>> commits;
        // Empty when the parameter's layer has no clone-source key (matching loads only).
        auto stateKey = [&](const ParameterReference &reference) -> std::string {
            // Must yield exactly the text the archive side produced for the same parameter, in
            // either mode: id 12 gives "layer12:weights" here, while a matching load uses the
            // layer's clone-source key as the prefix.
            if (!byCloneSourceKey)
                return "layer" + std::to_string(reference.getParameterizableId()) + ":" + reference.getParameterName();
            const std::optional<std::string> layerKey = network.getCloneSourceKeyForLayerId(reference.getParameterizableId());
            return layerKey.has_value() && !layerKey->empty() ? *layerKey + ":" + reference.getParameterName() : std::string();
        };
        auto stateLabel = [&](const std::string &key, const ParameterReference &reference) {
            return (byCloneSourceKey ? "state key '" : "API-layer state key '") + key + "' parameter '" +
                   reference.getParameterName() + "'";
        };
        // Counts trained parameters only, summed over the stamps. An artifact that supplies
        // nothing but running statistics therefore still fails the check after the loop.
        uint64_t loaded = 0;
        for (StampedNetwork &stamp : stampedNetworks) {
            // Made anew for each stamp, since every stamp has its own physical layer that needs
            // the hand-over.
            std::set<uint64_t> runningStateLayerIds;
            for (const ParameterReference &reference : untrained) {
                const std::string key = stateKey(reference);
                // Absent running statistics are passed over in both modes, unlike trained
                // parameters, which a same-network load insists on.
                const auto state = states.find(key);
                if (key.empty() || state == states.end())
                    continue;
                const std::shared_ptr<PhysicalParameter> parameter =
                    destinationParameter(stamp, reference, byCloneSourceKey ? "matching" : "same-network");
                registerArchiveTensorReadWithSizeCheck(reader, state->second.storageFile, *parameter->getStorage(),
                                                       stateLabel(key, reference));
                // A layer with two running statistics, say a mean and a variance, comes by twice.
                // Both tensors are registered above, but the layer's other saved state is queued
                // only the first time.
                if (!runningStateLayerIds.insert(reference.getParameterizableId()).second)
                    continue;
                // The lookup cannot miss, as destinationParameter has already found this id in the
                // same stamp.
                auto *layer = dynamic_cast<VexaImplementation::TrainableLayer *>(
                    stamp.apiLayerToPhysicalLayerShared.at(reference.getParameterizableId()).get());
                if (layer == nullptr) continue;
                // The API layer examines the saved layer now and may return a function that
                // applies the result to a physical layer. The saved layer is picked by its
                // artifact index, which need not equal the layer's place in this network.
                for (const std::shared_ptr<TrainableLayer> &apiLayer : network.getTrainableLayers())
                    if (apiLayer->getParameterizableId() == reference.getParameterizableId())
                        if (auto restore = apiLayer->checkedRunningState(model.at("layers").at(state->second.layerIndex)))
                            commits.push_back([layer, restore = std::move(restore)] { restore(*layer); });
            }
            for (const ParameterReference &reference : references) {
                const std::string key = stateKey(reference);
                // A matching load may be partial, so a trained parameter with no counterpart keeps
                // its present value.
                if (byCloneSourceKey && (key.empty() || states.count(key) == 0))
                    continue;
                // A same-network load must cover every trained parameter, so a single missing key
                // refuses it as a whole.
                if (!byCloneSourceKey && states.count(key) == 0)
                    throw std::runtime_error(kSameNetwork + ": artifact has no saved state for exact API-layer parameter key '" +
                                             key + "'.");
                const ArchiveParameterState &state = states.at(key);
                const std::shared_ptr<PhysicalParameter> parameter =
                    destinationParameter(stamp, reference, byCloneSourceKey ? "matching" : "same-network");
                const std::string label = stateLabel(key, reference);
                registerArchiveTensorReadWithSizeCheck(reader, state.storageFile, *parameter->getStorage(), label);
                ++loaded;
                // A reset that is pending for the whole network, or recorded for this layer, wins
                // over the artifact. The weights are still loaded, but the saved optimizer tensors
                // and hyper-parameters are not.
                const bool optimizerStartsAfresh =
                    network.isOptimizerResetPending() ||
                    network.getOptimizerResetLayerIds().count(reference.getParameterizableId()) != 0;
                if (!optimizerStartsAfresh && parameter->getOptimizer() != nullptr)
                    registerOptimizerStateReadRequests(reader, state.optimizer, *parameter->getOptimizer(), label, commits);
            }
        }
        // Chiefly guards matching loads, where every trained parameter may have been skipped.
        // Without it a load that changed no weights would look like a success.
        if (loaded == 0)
            throw std::runtime_error(prefix + ": no destination parameters were loaded from artifact.");
        // A damaged file is found by its checksum only as it is read: every file is read and checked
        // once before any destination is written.
        reader.verifyReadRequests();
        // Commits follow the reads, so if executing them throws, no hyper-parameter or batch count
        // has been changed.
        reader.executeReadRequests();
        for (const std::function<void()> &commit : commits) commit();
    });
}

// The strict form: layers are paired by API-layer id, and a trained parameter without saved state
// is an error.
void PlacedNetwork::loadTrainingStateFromSameNetworkArtifact(const std::string &directory, const std::string &networkName) {
    loadTrainingStateFromArtifact(directory, networkName, false);
}

// The lenient form for a network whose layers only partly correspond: pairs are made by
// clone-source key, unmatched parameters are skipped, and at least one trained parameter must
// match.
void PlacedNetwork::loadMatchingTrainingStateFromArtifact(const std::string &directory, const std::string &networkName) {
    loadTrainingStateFromArtifact(directory, networkName, true);
}

}  // namespace Vexa
