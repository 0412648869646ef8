// Graph evaluation, the stamping order and the freeze of Network.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <chrono>
#include <deque>
#include <iostream>
#include <stdexcept>

namespace Vexa {
namespace {

/// Graphs this large announce their index rebuild and deadlock search, with timings.
constexpr size_t kAnnouncedGraphLayers = 100;

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
           1e6;
}

}  // namespace

Network::StatusCode Network::connect(bool inferenceOnly) {
    if (!inferenceOnly) {
        if (defaultOptimizer != nullptr)
            attachOptimizerToLayers(false);
        for (const std::shared_ptr<TrainableLayer> &layer : trainableLayers)
            for (const std::shared_ptr<ParameterSpecification> &parameter : layer->getParameters())
                if (parameter != nullptr && parameter->isTrainable() && parameter->isTrainingInitiallyEnabled() &&
                    !parameter->hasOptimizer())
                    throw std::runtime_error("A layer of type " + layer->getLayerType() +
                                             " does not have an optimizer assigned, but the network is being placed "
                                             "for training.");
    }
    return createDagAndFreeze(inferenceOnly);
}

// Note [Freezing per mode]
// A frozen network is validated again when it is frozen for the other mode: an inference freeze
// skips what a training placement needs (optimizer attachment, the training graph of a loaded
// network), so a network frozen for inference and then placed for training is evaluated again. The
// same holds between the graph of an inference placement of a loaded network, which leaves out its
// training-only layers, and its whole graph.
Network::StatusCode Network::createDagAndFreeze(bool inferenceOnly) {
    const bool withoutTrainingArtifacts = prunesLoadedTrainingArtifacts(inferenceOnly);
    if (frozen && frozenForInference == inferenceOnly && frozenWithoutTrainingArtifacts == withoutTrainingArtifacts)
        return StatusCode::SUCCESS;
    frozen = false;
    const StatusCode status = evaluateGraph(inferenceOnly);
    if (status != StatusCode::SUCCESS)
        return status;
    topologicalSort();
    frozen = true;
    frozenForInference = inferenceOnly;
    frozenWithoutTrainingArtifacts = withoutTrainingArtifacts;
    return StatusCode::SUCCESS;
}

Network::StatusCode Network::evaluateGraph(bool inferenceOnly) {
    lastGraphValidationIssue.reset();
    lastGraphModeInference = inferenceOnly;
    const size_t layerCount = graphLayers.size();
    const bool announce = layerCount >= kAnnouncedGraphLayers;
    if (announce) {
        std::cout << "INFO Vexa API graph-index rebuild starting: network=" << networkName << " layers=" << layerCount
                  << std::endl;
        const auto start = std::chrono::steady_clock::now();
        rebuildApiGraphIndexes(inferenceOnly);
        std::cout << "INFO Vexa API graph-index rebuild completed: network=" << networkName
                  << " elapsed_ms=" << millisecondsSince(start) << std::endl;
    } else {
        rebuildApiGraphIndexes(inferenceOnly);
    }
    for (StatusCode (Network::*check)() :
         {&Network::checkForDuplicateInOutPortNames, &Network::checkForFloatingInputs, &Network::checkForDanglingOutputs}) {
        const StatusCode status = (this->*check)();
        if (status != StatusCode::SUCCESS)
            return status;
    }
    if (!announce)
        return checkForDeadlockCycles();
    size_t anchors = 0;
    for (const std::shared_ptr<Layer> &layer : graphLayers)
        if (layer != nullptr && layer->mustConnectAllInputsToDriveOutput())
            ++anchors;
    std::cout << "INFO Vexa deadlock-cycle validation starting: network=" << networkName
              << " candidate_anchors=" << anchors << std::endl;
    const auto start = std::chrono::steady_clock::now();
    const StatusCode status = checkForDeadlockCycles();
    std::cout << "INFO Vexa deadlock-cycle validation completed: network=" << networkName
              << " elapsed_ms=" << millisecondsSince(start) << std::endl;
    return status;
}

void Network::topologicalSort() {
    for (const std::shared_ptr<Layer> &layer : graphLayers)
        if (layer != nullptr)
            layer->resetGraphTraversalState();
    orderedNetwork.clear();
    // Pushed at the front, taken from the back: first in, first out.
    std::deque<std::pair<std::optional<Tensor>, std::shared_ptr<Layer>>> queue;
    for (const std::shared_ptr<Layer> &layer : graphLayers) {
        const auto *input = dynamic_cast<const NetworkInput *>(layer.get());
        if (input == nullptr || input->hasPassThroughSource())
            continue;
        const Tensor output = layer->getFeatureOutput().value();
        const auto consumers = apiTensorToApiLoadingLayers.find(output);
        if (allApiTensors.count(output) == 0 || consumers == apiTensorToApiLoadingLayers.end())
            continue;
        for (const std::shared_ptr<Layer> &consumer : consumers->second)
            queue.emplace_front(output, consumer);
        orderedNetwork.emplace_back(std::nullopt, layer);
    }
    while (!queue.empty()) {
        auto [inputTensor, layer] = std::move(queue.back());
        queue.pop_back();
        VEXA_CHECK(inputTensor.has_value());
        layer->informThatInputConnectionMade(*inputTensor);
        for (const Tensor &output : layer->getOutputsFromInput(*inputTensor))
            for (const std::shared_ptr<Layer> &consumer : apiTensorToApiLoadingLayers[output])
                queue.emplace_front(output, consumer);
        orderedNetwork.emplace_back(std::move(inputTensor), std::move(layer));
    }
}

}  // namespace Vexa
