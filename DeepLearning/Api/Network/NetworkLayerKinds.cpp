#include "DeepLearning/Api/Network/NetworkLayerKinds.h"

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <utility>

namespace Vexa {

GraphLayerKind graphLayerKindOf(const Layer &layer) {
    if (dynamic_cast<const NetworkInput *>(&layer) != nullptr)
        return GraphLayerKind::NETWORK_INPUT;
    if (layer.mustConnectAllInputsToDriveOutput())
        return GraphLayerKind::ALL_CONNECTIONS;
    return GraphLayerKind::SINGLE_CONNECTION;
}

namespace {

GraphConnections allConnectionsOf(const Layer &layer) {
    GraphConnections connections{layer.getAllInputTensors(), layer.getAllOutputTensors()};
    const std::vector<Tensor> &inputTensors = connections.inputs;
    const std::vector<Tensor> &outputTensors = connections.outputs;
    VEXA_CHECK(!inputTensors.empty());
    VEXA_CHECK(!outputTensors.empty());
    return connections;
}

}  // namespace

std::vector<Tensor> registeredTensorsOf(const Layer &layer) {
    std::vector<Tensor> tensors;
    switch (graphLayerKindOf(layer)) {
        case GraphLayerKind::NETWORK_INPUT: {
            tensors.push_back(layer.getFeatureOutput().value());
            if (const std::optional<Tensor> source = dynamic_cast<const NetworkInput &>(layer).getPassThroughSource())
                tensors.push_back(*source);
            return tensors;
        }
        case GraphLayerKind::NETWORK_OUTPUT:
        case GraphLayerKind::STUB:
            return {layer.getFeatureInput().value()};
        case GraphLayerKind::LOSS:
        case GraphLayerKind::METRIC:
        case GraphLayerKind::ALL_CONNECTIONS: {
            GraphConnections connections = allConnectionsOf(layer);
            tensors = std::move(connections.inputs);
            tensors.insert(tensors.end(), connections.outputs.begin(), connections.outputs.end());
            return tensors;
        }
        case GraphLayerKind::SINGLE_CONNECTION:
            return {layer.getFeatureInput().value(), layer.getFeatureOutput().value()};
    }
    VEXA_UNREACHABLE();
}

std::optional<GraphConnections> graphConnectionsOf(const Layer &layer) {
    switch (graphLayerKindOf(layer)) {
        case GraphLayerKind::NETWORK_INPUT:
            if (dynamic_cast<const NetworkInput &>(layer).hasPassThroughSource())
                return std::nullopt;
            return GraphConnections{{}, {layer.getFeatureOutput().value()}};
        case GraphLayerKind::NETWORK_OUTPUT:
        case GraphLayerKind::STUB:
            return GraphConnections{{layer.getFeatureInput().value()}, {}};
        case GraphLayerKind::LOSS:
        case GraphLayerKind::METRIC:
        case GraphLayerKind::ALL_CONNECTIONS:
            return allConnectionsOf(layer);
        case GraphLayerKind::SINGLE_CONNECTION:
            return GraphConnections{{layer.getFeatureInput().value()}, {layer.getFeatureOutput().value()}};
    }
    VEXA_UNREACHABLE();
}

std::optional<NetworkOutputView> networkOutputViewOf(const Layer &) { return std::nullopt; }

std::optional<std::string> endpointNameOf(const Layer &layer) {
    if (const auto *input = dynamic_cast<const NetworkInput *>(&layer))
        return input->getName();
    if (const std::optional<NetworkOutputView> output = networkOutputViewOf(layer))
        return output->name;
    return std::nullopt;
}

}  // namespace Vexa
