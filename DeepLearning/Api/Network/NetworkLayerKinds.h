// How the network graph sees each kind of interface layer: which tensors a layer registers and by
// which it connects into the graph indexes. The one place that knows the concrete layer families.
#pragma once

#include "DeepLearning/Api/Layers/Layer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// The kinds of the graph's tables, in the order a layer is tested against them.
enum class GraphLayerKind : uint8_t {
    NETWORK_INPUT,
    NETWORK_OUTPUT,
    STUB,
    LOSS,
    METRIC,
    /// Multi-connection layers and every layer that needs all its inputs: all inputs, all outputs.
    ALL_CONNECTIONS,
    /// Any other layer: its feature input and feature output.
    SINGLE_CONNECTION,
};

GraphLayerKind graphLayerKindOf(const Layer &layer);

/// The tensors a registration indexes by original id, in the kind table's order. A multi-connection
/// kind with no input or no output fails a check; a missing feature tensor throws
/// std::bad_optional_access.
std::vector<Tensor> registeredTensorsOf(const Layer &layer);

/// The tensors by which a layer joins the graph indexes: what it consumes and what it drives.
struct GraphConnections {
    std::vector<Tensor> inputs;
    std::vector<Tensor> outputs;
};
/// Empty for a pass-through NetworkInput, which is not part of the graph. The same checks as
/// registration.
std::optional<GraphConnections> graphConnectionsOf(const Layer &layer);

/// A network output's name, its "external" flag and its feature tensors; empty for another layer.
struct NetworkOutputView {
    std::string name;
    bool external = false;
    std::optional<Tensor> featureInput;
    std::optional<Tensor> featureOutput;
};
std::optional<NetworkOutputView> networkOutputViewOf(const Layer &layer);

class Loss;

// Note [Families the graph will distinguish]
// Quantile losses (their quantile), multi-input custom losses (labels and example weights taken from
// their auxiliary inputs; labels given a gradient are not reported), custom layers and activations
// that need all inputs (their feature input lists), and the ragged sequence slice and concatenation
// layers (their row-partition tokens are exempt from the dangling-output check) join these tables
// when their classes exist. Until then every loss is reported against its own predictions, labels and
// example weights, and those layers connect through their input and output lists.

/// The tensors a loss is reported against. Empty when the loss has no labels to report against.
/// Reading them may throw.
struct LossReportTensors {
    Tensor predictions;
    Tensor labels;
    std::optional<Tensor> exampleWeights;
};
std::optional<LossReportTensors> lossReportTensorsOf(const Loss &loss);

/// The quantile of a quantile loss; empty for every other loss.
std::optional<double> quantileOf(const Loss &loss);

/// Whether the layer holds parameters of its own (weights, biases, ...).
bool hasModelSpecificParameters(const Layer &layer);

/// Whether `consumer` reads `tensor` only for training (a loss's labels or example weights, a
/// metric's labels): true or false for outputs, losses and metrics, empty for any other layer,
/// which is training-only when all its outputs are.
std::optional<bool> readsOnlyForTraining(const Layer &consumer, const Tensor &tensor);

/// The name a NetworkInput or NetworkOutput is declared under; empty for other layers.
std::optional<std::string> endpointNameOf(const Layer &layer);

}  // namespace Vexa
