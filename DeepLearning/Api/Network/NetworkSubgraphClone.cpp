// Cloning the part of one network that produces some of its outputs into another network.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Network/NetworkLayerKinds.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <functional>
#include <set>
#include <stdexcept>

namespace Vexa {

using nlohmann::json;

namespace {

std::string describe(const Tensor &tensor) { return std::to_string(tensor.getOriginalId()); }

bool isTensorJson(const json &value) {
    return value.is_object() && value.contains("id") && value.contains("dimensions") && value.contains("data_type") &&
           value.at("id").is_number_unsigned();
}

/// Rewrites the "id" of every tensor object in `value` through `rename`.
void renameTensors(json &value, const std::function<uint64_t(uint64_t)> &rename) {
    if (isTensorJson(value)) {
        value["id"] = rename(VexaImplementation::checkedJsonMember<uint64_t>(value, "id", "Cloned network document"));
        return;
    }
    if (value.is_object() || value.is_array())
        for (json &member : value)
            renameTensors(member, rename);
}

}  // namespace

void ApiTensorRemap::map(const Tensor &sourceTensor, const Tensor &destinationTensor) {
    VEXA_CHECK(sourceTensor.isInitialized());
    VEXA_CHECK(destinationTensor.isInitialized());
    if (sourceTensor.getDimensions() != destinationTensor.getDimensions())
        throw std::runtime_error("ApiTensorRemap shape mismatch: source " + describe(sourceTensor) + " and destination " +
                                 describe(destinationTensor) + " have different dimensions.");
    if (sourceTensor.getDataType() != destinationTensor.getDataType())
        throw std::runtime_error("ApiTensorRemap dtype mismatch: source " + describe(sourceTensor) + " and destination " +
                                 describe(destinationTensor) + " have different data types.");
    const auto [entry, inserted] = destinationBySourceOriginalId.emplace(sourceTensor.getOriginalId(), destinationTensor);
    if (!inserted && !(entry->second == destinationTensor))
        throw std::runtime_error("ApiTensorRemap source tensor " + describe(sourceTensor) +
                                 " was mapped to two different destination tensors.");
}

bool ApiTensorRemap::contains(const Tensor &sourceTensor) const {
    VEXA_CHECK(sourceTensor.isInitialized());
    return destinationBySourceOriginalId.count(sourceTensor.getOriginalId()) != 0;
}

std::optional<Tensor> ApiTensorRemap::find(uint64_t sourceOriginalId) const {
    const auto found = destinationBySourceOriginalId.find(sourceOriginalId);
    if (found == destinationBySourceOriginalId.end())
        return std::nullopt;
    return found->second;
}

// Note [Cloning through the architecture document]
// A layer is cloned the way a saved one is loaded: its architecture object is rebuilt by its own
// deserialiser, so every layer type that can be saved can be cloned and no type needs clone code of
// its own. Before the rebuild every tensor reference in the object is renamed: a remapped source
// tensor to the destination tensor it maps to, any other to a fresh id shared by all references to
// it. Fresh ids keep two clones of one source (ensemble members) apart in the destination's index
// of tensors by original id.
// The architecture document names no parameter files, so a clone of a layer loaded from an archive
// would start from its initializers and lose the trained values: its parameters read the source's
// archive files instead, and this network executes that archive's reads when it is stamped.
void Network::adoptLoadedParameterStorage(const Layer &sourceLayer, Layer &cloneLayer) {
    const auto *source = dynamic_cast<const TrainableLayer *>(&sourceLayer);
    auto *clone = dynamic_cast<TrainableLayer *>(&cloneLayer);
    if (source == nullptr || clone == nullptr)
        return;
    for (const std::shared_ptr<ParameterSpecification> &parameter : source->getParameters()) {
        if (!parameter->getStorageFile().has_value() || parameter->getArchiveReader() == nullptr)
            continue;
        for (const std::shared_ptr<ParameterSpecification> &cloned : clone->getParameters())
            if (cloned->getName() == parameter->getName() && !cloned->getStorageFile().has_value())
                cloned->adoptArchiveStorage(*parameter);
        addArchiveReader(parameter->getArchiveReader());
    }
}

ApiSubgraphCloneResult Network::cloneSubgraphInto(Network &source, const std::vector<std::string> &outputNames,
                                                  const ApiTensorRemap &remap, const ApiSubgraphCloneOptions &options) {
    if (outputNames.empty())
        throw std::runtime_error("cloneSubgraphInto requires at least one output name.");
    VEXA_CHECK(&source != this);
    if (options.rebuildGraphIndexesFirst) {
        source.rebuildApiGraphIndexes(options.pruneTrainingArtifactsForInference);
        rebuildApiGraphIndexes(options.pruneTrainingArtifactsForInference);
    }

    // The tensors the named outputs read.
    std::map<std::string, Tensor> outputInputs;
    for (const std::string &name : outputNames) {
        for (const std::shared_ptr<Layer> &layer : source.graphLayers) {
            const std::optional<NetworkOutputView> output = networkOutputViewOf(*layer);
            if (output.has_value() && output->name == name && output->featureInput.has_value())
                outputInputs.emplace(name, *output->featureInput);
        }
        if (outputInputs.count(name) == 0)
            throw std::runtime_error("cloneSubgraphInto: network '" + source.getNetworkName() +
                                     "' has no NetworkOutput named '" + name + "'.");
    }

    // Every layer needed for them, walking back from the outputs and stopping at remapped tensors.
    std::set<Layer *> needed;
    std::vector<Tensor> pending;
    for (const auto &[name, tensor] : outputInputs)
        pending.push_back(tensor);
    while (!pending.empty()) {
        const Tensor tensor = pending.back();
        pending.pop_back();
        if (remap.contains(tensor))
            continue;
        const std::shared_ptr<Layer> driver = source.driverOf(tensor);
        if (driver == nullptr)
            throw std::runtime_error("cloneSubgraphInto: tensor " + describe(tensor) + " of network '" +
                                     source.getNetworkName() + "' has no producing layer and is not remapped.");
        if (!needed.insert(driver.get()).second)
            continue;
        for (const Tensor &input : source.inputsOf(driver))
            pending.push_back(input);
    }

    // Source tensor id as the documents write it -> the id the clone's documents use.
    std::map<uint64_t, uint64_t> renamed;
    std::map<uint64_t, uint64_t> sourceOriginalIdById;
    for (const std::shared_ptr<Layer> &layer : source.allLayers)
        for (const Tensor &tensor : registeredTensorsOf(*layer))
            if (tensor.isInitialized())
                sourceOriginalIdById.emplace(tensor.getId(), tensor.getOriginalId());
    const auto rename = [&](uint64_t id) {
        if (const auto known = renamed.find(id); known != renamed.end())
            return known->second;
        const auto originalId = sourceOriginalIdById.find(id);
        if (originalId != sourceOriginalIdById.end())
            if (const std::optional<Tensor> destination = remap.find(originalId->second))
                return renamed.emplace(id, destination->getOriginalId()).first->second;
        return renamed.emplace(id, Tensor(VexaImplementation::DataType::FP32, {1}).getId()).first->second;
    };

    // Clone in the source's order, each layer once all that it reads is in place.
    std::vector<std::pair<size_t, std::shared_ptr<Layer>>> toClone;
    for (size_t i = 0; i < source.allLayers.size(); ++i)
        if (needed.count(source.allLayers[i].get()) != 0)
            toClone.emplace_back(i, source.allLayers[i]);
    std::set<uint64_t> available;
    const auto ready = [&](const std::shared_ptr<Layer> &layer) {
        for (const Tensor &input : source.inputsOf(layer))
            if (!remap.contains(input) && available.count(input.getId()) == 0)
                return false;
        return true;
    };
    std::shared_ptr<vexa_file::TarReader> noArchive;
    while (!toClone.empty()) {
        bool progressed = false;
        for (auto entry = toClone.begin(); entry != toClone.end();) {
            const auto &[sourceIndex, layer] = *entry;
            if (!ready(layer)) {
                ++entry;
                continue;
            }
            json document = layer->architectureJson();
            renameTensors(document, rename);
            if (document.is_object() && document.contains("name") && document.at("name").is_string())
                document["name"] = options.layerNamePrefix + document.at("name").get<std::string>();
            const size_t before = allLayers.size();
            Layer::deserialize(noArchive, document, this);
            VEXA_CHECK(allLayers.size() == before + 1);
            const std::shared_ptr<Layer> &clone = allLayers.back();
            adoptLoadedParameterStorage(*layer, *clone);
            const std::optional<std::string> sourceKey = source.getCloneSourceKeyForLayerId(layer->getId());
            cloneSourceKeyByLayerId[clone->getId()] =
                options.layerNamePrefix + (sourceKey.has_value() ? *sourceKey : "layer_index:" + std::to_string(sourceIndex));
            if (source.optimizerResetPending && std::dynamic_pointer_cast<TrainableLayer>(clone) != nullptr)
                optimizerResetLayerIds.insert(clone->getId());
            for (const Tensor &output : source.outputsOf(layer))
                available.insert(output.getId());
            entry = toClone.erase(entry);
            progressed = true;
        }
        if (!progressed)
            throw std::runtime_error("cloneSubgraphInto: the layers needed from network '" + source.getNetworkName() +
                                     "' read each other in a cycle.");
    }
    frozen = false;

    ApiSubgraphCloneResult result;
    for (const auto &[sourceId, cloneId] : renamed)
        if (const auto originalId = sourceOriginalIdById.find(sourceId); originalId != sourceOriginalIdById.end())
            result.clonedTensorsBySourceOriginalId.emplace(originalId->second, getApiTensorByOriginalId(cloneId));
    for (const auto &[name, tensor] : outputInputs) {
        const std::optional<Tensor> remapped = remap.find(tensor.getOriginalId());
        result.namedTensors.emplace(name, remapped.has_value() ? *remapped : getApiTensorByOriginalId(rename(tensor.getId())));
    }
    return result;
}

}  // namespace Vexa
