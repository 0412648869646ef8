// Registration of layers and the graph indexes of Network.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Network/NetworkLayerKinds.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace Vexa {

Network::Network(std::string networkName) : networkName(std::move(networkName)) {}

void Network::addToNetwork(Layer *layer) {
    frozen = false;
    VEXA_CHECK(layer != nullptr);
    addLayerToNetwork(layer);
}

// Note [Registration stores only indexable layers]
// The tensors are read before the clone is stored, so a layer whose tensors cannot be indexed (a
// missing feature tensor, an empty connection list, an uninitialized tensor) leaves the network as
// it was, and adding the corrected layer again is not mistaken for a repeat.
void Network::addLayerToNetwork(const Layer *layer) {
    std::shared_ptr<Layer> clone = layer->clone();
    if (layersById.count(clone) != 0)
        return;
    std::vector<std::pair<uint64_t, Tensor>> indexed;
    for (const Tensor &tensor : registeredTensorsOf(*layer))
        indexed.emplace_back(tensor.getOriginalId(), tensor);
    layersById.insert(clone);
    allLayers.push_back(clone);
    if (std::shared_ptr<TrainableLayer> trainable = std::dynamic_pointer_cast<TrainableLayer>(clone))
        trainableLayers.push_back(std::move(trainable));
    graphLayers.push_back(clone);
    for (auto &[originalId, tensor] : indexed)
        apiTensorByOriginalId.insert_or_assign(originalId, std::move(tensor));
}

// Note [Which rebuild prunes a loaded network]
// A loaded network carries the losses, metrics and label inputs it was trained with. Only an
// inference placement does without them (Network::place sets pruningLoadedTrainingArtifacts while
// it validates, and so does getInferenceNetworkInputNames, which answers for that placement):
// evaluation placements, the other boundary and report queries and subgraph cloning rebuild in
// inference mode too, yet read those very losses and labels. Every rebuild therefore starts
// from the whole graph, and the freeze remembers which of the two graphs it validated.
void Network::rebuildApiGraphIndexes(bool inferenceOnly) {
    if (hasLoadedTrainingArtifacts) {
        graphLayers = allLayers;
        // The frozen order was sorted over the other graph.
        if (frozen && frozenWithoutTrainingArtifacts != prunesLoadedTrainingArtifacts(inferenceOnly))
            frozen = false;
    }
    // At most two walks: the whole graph, then the pruned one.
    for (bool pruned = false;; pruned = true) {
        allApiTensors.clear();
        apiTensorToApiLoadingLayers.clear();
        apiTensorToApiDrivingLayer.clear();
        apiLayerToApiInputTensors.clear();
        apiLayerToApiOutputTensors.clear();
        for (const std::shared_ptr<Layer> &layer : graphLayers) {
            const GraphLayerKind kind = graphLayerKindOf(*layer);
            const std::optional<GraphConnections> connections = graphConnectionsOf(*layer);
            if (!connections.has_value())
                continue;
            for (const Tensor &inputTensor : connections->inputs) {
                allApiTensors.insert(inputTensor);
                apiTensorToApiLoadingLayers[inputTensor].push_back(layer);
                apiLayerToApiInputTensors[layer].push_back(inputTensor);
            }
            const std::vector<Tensor> &outputTensors = connections->outputs;
            for (size_t i = 0; i < outputTensors.size(); ++i) {
                if (kind == GraphLayerKind::LOSS) {
                    const Tensor &lossTensor = outputTensors[i];
                    VEXA_CHECK(apiTensorToApiDrivingLayer.count(lossTensor) == 0);
                } else if (kind == GraphLayerKind::ALL_CONNECTIONS || kind == GraphLayerKind::METRIC) {
                    VEXA_CHECK(apiTensorToApiDrivingLayer.count(outputTensors[i]) == 0);
                } else {
                    const Tensor &outputTensor = outputTensors[i];
                    VEXA_CHECK(apiTensorToApiDrivingLayer.count(outputTensor) == 0);
                }
                allApiTensors.insert(outputTensors[i]);
                apiTensorToApiDrivingLayer.emplace(outputTensors[i], layer);
                apiLayerToApiOutputTensors[layer].push_back(outputTensors[i]);
            }
        }
        if (pruned || !prunesLoadedTrainingArtifacts(inferenceOnly))
            return;
        const std::vector<std::shared_ptr<Layer>> walked = graphLayers;
        pruneLoadedTrainingArtifactsForInference();
        if (graphLayers == walked)
            return;
    }
}

void Network::pruneLoadedTrainingArtifactsForInference() {
    const std::function<bool(const Tensor &)> trainingOnly = trainingOnlyTensorTest();
    std::set<const Layer *> pruned;
    std::vector<const Layer *> frontier;
    for (const std::shared_ptr<Layer> &layer : graphLayers) {
        if (graphLayerKindOf(*layer) == GraphLayerKind::NETWORK_OUTPUT)
            continue;
        const std::vector<Tensor> &outputs = outputsOf(layer);
        if (!outputs.empty() && std::all_of(outputs.begin(), outputs.end(), trainingOnly) &&
            pruned.insert(layer.get()).second)
            frontier.push_back(layer.get());
    }
    if (pruned.empty())
        return;
    // A layer that reads what a pruned layer drives cannot run without it: the losses and metrics on
    // pruned labels, and the outputs and layers after them.
    std::map<const Layer *, std::shared_ptr<Layer>> byPointer;
    for (const std::shared_ptr<Layer> &layer : graphLayers)
        byPointer.emplace(layer.get(), layer);
    while (!frontier.empty()) {
        const Layer *layer = frontier.back();
        frontier.pop_back();
        for (const Tensor &output : outputsOf(byPointer.at(layer)))
            for (const std::shared_ptr<Layer> &consumer : consumersOf(output))
                if (pruned.insert(consumer.get()).second)
                    frontier.push_back(consumer.get());
    }
    std::vector<std::shared_ptr<Layer>> kept;
    for (const std::shared_ptr<Layer> &layer : graphLayers)
        if (pruned.count(layer.get()) == 0)
            kept.push_back(layer);
    graphLayers = std::move(kept);
}

bool Network::hasApiTensorByOriginalId(uint64_t originalId) const { return apiTensorByOriginalId.count(originalId) != 0; }

Tensor Network::resolveApiTensorByOriginalId(uint64_t originalId) const {
    const auto it = apiTensorByOriginalId.find(originalId);
    if (it == apiTensorByOriginalId.end())
        throw std::runtime_error("Tensor with original id " + std::to_string(originalId) + " does not belong to network '" +
                                 networkName + "'.");
    return it->second;
}

Tensor Network::getApiTensorByOriginalId(uint64_t originalId) {
    if (const auto it = apiTensorByOriginalId.find(originalId); it != apiTensorByOriginalId.end())
        return it->second;
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        for (const Tensor &tensor : registeredTensorsOf(*layer)) {
            if (tensor.isInitialized() && tensor.getOriginalId() == originalId) {
                apiTensorByOriginalId.emplace(originalId, tensor);
                return tensor;
            }
        }
    }
    std::string message = "Tensor with original id " + std::to_string(originalId) + " does not belong to network '" +
                          networkName + "'. Known tensor original ids:";
    for (const auto &entry : apiTensorByOriginalId)
        message += " " + std::to_string(entry.first);
    throw std::runtime_error(message);
}

std::optional<std::string> Network::getCloneSourceKeyForLayerId(uint64_t layerId) const {
    const auto it = cloneSourceKeyByLayerId.find(layerId);
    if (it == cloneSourceKeyByLayerId.end())
        return std::nullopt;
    return it->second;
}

const std::vector<std::shared_ptr<Layer>> &Network::consumersOf(const Tensor &tensor) const {
    static const std::vector<std::shared_ptr<Layer>> none;
    const auto it = apiTensorToApiLoadingLayers.find(tensor);
    return it == apiTensorToApiLoadingLayers.end() ? none : it->second;
}

std::shared_ptr<Layer> Network::driverOf(const Tensor &tensor) const {
    const auto it = apiTensorToApiDrivingLayer.find(tensor);
    return it == apiTensorToApiDrivingLayer.end() ? nullptr : it->second;
}

const std::vector<Tensor> &Network::inputsOf(const std::shared_ptr<Layer> &layer) const {
    static const std::vector<Tensor> none;
    const auto it = apiLayerToApiInputTensors.find(layer);
    return it == apiLayerToApiInputTensors.end() ? none : it->second;
}

const std::vector<Tensor> &Network::outputsOf(const std::shared_ptr<Layer> &layer) const {
    static const std::vector<Tensor> none;
    const auto it = apiLayerToApiOutputTensors.find(layer);
    return it == apiLayerToApiOutputTensors.end() ? none : it->second;
}

}  // namespace Vexa
