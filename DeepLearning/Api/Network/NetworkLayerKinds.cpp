/*
 * Sorts a layer into one graph kind by its dynamic type, then uses that kind to say which tensors
 * the layer touches. graphLayerKindOf makes the choice, and the switches built on it turn the kind
 * into a flat tensor list, into inputs and outputs for graph edges, or into a verdict on
 * training-only reads. The remaining helpers test the concrete type themselves and return an empty
 * result when it does not fit. Nothing here keeps state, so each answer reflects the layer at the
 * time of the call.
 */
#include "DeepLearning/Api/Network/NetworkLayerKinds.h"

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Api/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <utility>

namespace Vexa {

// The order of the tests matters: the specific types come before the general rule, so a loss that
// also needs all its inputs connected is still a LOSS.
GraphLayerKind graphLayerKindOf(const Layer &layer) {
    if (dynamic_cast<const NetworkInput *>(&layer) != nullptr)
        return GraphLayerKind::NETWORK_INPUT;
    if (dynamic_cast<const NetworkOutput *>(&layer) != nullptr)
        return GraphLayerKind::NETWORK_OUTPUT;
    if (dynamic_cast<const Stub *>(&layer) != nullptr)
        return GraphLayerKind::STUB;
    if (dynamic_cast<const Loss *>(&layer) != nullptr)
        return GraphLayerKind::LOSS;
    if (dynamic_cast<const Metric *>(&layer) != nullptr)
        return GraphLayerKind::METRIC;
    // A layer outside the MultiConnectionLayer hierarchy also lands here if it reports that it
    // needs all inputs. Whatever is left must have one feature input and one feature output,
    // because later code reads both without a test.
    if (dynamic_cast<const MultiConnectionLayer *>(&layer) != nullptr || layer.mustConnectAllInputsToDriveOutput())
        return GraphLayerKind::ALL_CONNECTIONS;
    return GraphLayerKind::SINGLE_CONNECTION;
}

namespace {

/// The connection type of a metric's labels input.
constexpr int kMetricLabelsConnectionType = 13;

// A layer of this kind must have at least one tensor on each side.
GraphConnections allConnectionsOf(const Layer &layer) {
    GraphConnections connections{layer.getAllInputTensors(), layer.getAllOutputTensors()};
    const std::vector<Tensor> &inputTensors = connections.inputs;
    const std::vector<Tensor> &outputTensors = connections.outputs;
    VEXA_CHECK(!inputTensors.empty());
    VEXA_CHECK(!outputTensors.empty());
    return connections;
}

}  // namespace

// Returns inputs and outputs in one list without marking which is which; graphConnectionsOf keeps
// them apart.
std::vector<Tensor> registeredTensorsOf(const Layer &layer) {
    std::vector<Tensor> tensors;
    switch (graphLayerKindOf(layer)) {
        case GraphLayerKind::NETWORK_INPUT: {
            tensors.push_back(layer.getFeatureOutput().value());
            // The source of a pass-through input is listed here, although graphConnectionsOf gives
            // such an input no connections at all.
            if (const std::optional<Tensor> source = dynamic_cast<const NetworkInput &>(layer).getPassThroughSource())
                tensors.push_back(*source);
            return tensors;
        }
        case GraphLayerKind::NETWORK_OUTPUT:
        case GraphLayerKind::STUB:
            return {layer.getFeatureInput().value()};
        case GraphLayerKind::LOSS: {
            tensors = dynamic_cast<const Loss &>(layer).getLossInputTensors();
            tensors.push_back(dynamic_cast<const Loss &>(layer).getRawLoss());
            return tensors;
        }
        case GraphLayerKind::METRIC: {
            tensors = layer.getAllInputTensors();
            tensors.push_back(layer.getFeatureOutput().value());
            return tensors;
        }
        case GraphLayerKind::ALL_CONNECTIONS: {
            GraphConnections connections = allConnectionsOf(layer);
            tensors = std::move(connections.inputs);
            // Only the inputs were moved out, so the outputs are still intact to append. Two
            // inputs and one output give three tensors, inputs first.
            tensors.insert(tensors.end(), connections.outputs.begin(), connections.outputs.end());
            return tensors;
        }
        case GraphLayerKind::SINGLE_CONNECTION:
            return {layer.getFeatureInput().value(), layer.getFeatureOutput().value()};
    }
    // The switch has no default label, so compilers that warn about unhandled enumerators will
    // point here when a kind is added.
    VEXA_UNREACHABLE();
}

// An empty optional means the layer takes no part in the graph's edges, which differs from a
// connection with an empty side: a network input has no inputs, and a network output or stub has
// no outputs.
std::optional<GraphConnections> graphConnectionsOf(const Layer &layer) {
    switch (graphLayerKindOf(layer)) {
        case GraphLayerKind::NETWORK_INPUT:
            if (dynamic_cast<const NetworkInput &>(layer).hasPassThroughSource())
                return std::nullopt;
            return GraphConnections{{}, {layer.getFeatureOutput().value()}};
        case GraphLayerKind::NETWORK_OUTPUT:
        case GraphLayerKind::STUB:
            // A network output ends the graph here, even though it can also report a feature
            // output.
            return GraphConnections{{layer.getFeatureInput().value()}, {}};
        case GraphLayerKind::LOSS: {
            const auto &loss = dynamic_cast<const Loss &>(layer);
            const std::vector<Tensor> lossInputTensors = loss.getLossInputTensors();
            VEXA_CHECK(!lossInputTensors.empty());
            return GraphConnections{lossInputTensors, {loss.getRawLoss()}};
        }
        case GraphLayerKind::METRIC: {
            GraphConnections connections{layer.getAllInputTensors(), {layer.getFeatureOutput().value()}};
            const std::vector<Tensor> &inputTensors = connections.inputs;
            VEXA_CHECK(!inputTensors.empty());
            return connections;
        }
        case GraphLayerKind::ALL_CONNECTIONS:
            return allConnectionsOf(layer);
        case GraphLayerKind::SINGLE_CONNECTION:
            return GraphConnections{{layer.getFeatureInput().value()}, {layer.getFeatureOutput().value()}};
    }
    VEXA_UNREACHABLE();
}

// Lets callers test for an output and read its fields in one step, without casting to the layer
// type.
std::optional<NetworkOutputView> networkOutputViewOf(const Layer &layer) {
    const auto *output = dynamic_cast<const NetworkOutput *>(&layer);
    if (output == nullptr)
        return std::nullopt;
    return NetworkOutputView{output->getName(), output->isExternal(), output->getFeatureInput(), output->getFeatureOutput()};
}

std::optional<LossReportTensors> lossReportTensorsOf(const Loss &loss) {
    return LossReportTensors{loss.getPredictions(), loss.getLabels(), loss.getExampleWeights()};
}

// The argument is ignored, and the answer is empty for every loss.
std::optional<double> quantileOf(const Loss &) { return std::nullopt; }

// Being parameterizable is not enough: a layer whose parameter list is empty counts as having
// none.
bool hasModelSpecificParameters(const Layer &layer) {
    const auto *parameterizable = dynamic_cast<const Parameterizable *>(&layer);
    return parameterizable != nullptr && !parameterizable->getParameters().empty();
}

// Gives one of three answers: true or false where the consumer itself settles it, and empty where
// the data flows on. trainingOnlyTensorTest takes the empty answer as a cue to follow the
// consumer's outputs.
std::optional<bool> readsOnlyForTraining(const Layer &consumer, const Tensor &tensor) {
    switch (graphLayerKindOf(consumer)) {
        case GraphLayerKind::NETWORK_OUTPUT:
            return false;
        case GraphLayerKind::LOSS:
            return dynamic_cast<const Loss &>(consumer).readsOnlyForTraining(tensor);
        case GraphLayerKind::METRIC:
            // A metric reads only its labels for training; a tensor on any other connection, such
            // as predictions, gives false.
            return consumer.getConnectionType(tensor) == kMetricLabelsConnectionType;
        default:
            return std::nullopt;
    }
}

// Returns the layer's own name, so the values input of a ragged input is not translated to its
// ragged name.
std::optional<std::string> endpointNameOf(const Layer &layer) {
    if (const auto *input = dynamic_cast<const NetworkInput *>(&layer))
        return input->getName();
    if (const std::optional<NetworkOutputView> output = networkOutputViewOf(layer))
        return output->name;
    return std::nullopt;
}

}  // namespace Vexa
