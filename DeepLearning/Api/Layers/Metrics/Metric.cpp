// See Metric.h.
#include "DeepLearning/Api/Layers/Metrics/Metric.h"

#include "DeepLearning/Api/Layers/SavedLayerDocument.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Layer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace Vexa {

namespace {
// Registers the "metric" layer family while static objects are initialized, then supplies what
// concrete metrics share: aggregation names, input counting, ports, JSON and the wiring of stamped
// layers. Loading goes from the family handler to Metric::deserialize, which picks a concrete
// deserializer by "layer_type" from the registry. During graph traversal,
// informThatInputConnectionMade must run for each input before getOutputsFromInput yields the
// metric tensor. Both rely on getAllInputTensors, so a subclass that overrides it also changes how
// many connections are awaited.
const bool metricRegistered =
    (Layer::registerFamily(
         "metric",
         [](std::shared_ptr<vexa_file::TarReader> &, const nlohmann::json &j, Network *network) {
             Metric::deserialize(j, network);
         },
         [](const std::string &layerType) { return Metric::get_registry().count(layerType) != 0; }),
     true);
// Indexed by the numeric value of MetricAggregation in both directions, so the entries must stay
// in the enum's order; a swapped pair would still load, but under the wrong aggregation.
constexpr std::array<const char *, 5> kAggregationJsonNames = {"MEAN_BY_EXAMPLE", "SUM", "MIN", "MAX", "RATIO"};
}  // namespace

std::string metricAggregationJsonName(MetricAggregation aggregation) {
    const auto index = static_cast<uint32_t>(aggregation);
    if (index >= kAggregationJsonNames.size())
        throw std::invalid_argument("Unknown MetricAggregation value.");
    return kAggregationJsonNames[index];
}

MetricAggregation metricAggregationFromJsonName(const std::string &name) {
    for (uint32_t i = 0; i < kAggregationJsonNames.size(); ++i)
        if (name == kAggregationJsonNames[i])
            return static_cast<MetricAggregation>(i);
    throw std::runtime_error("Saved metric document field 'aggregation' holds an unknown aggregation: " + name + ".");
}

// Counts through the virtual getAllInputTensors, so a ragged metric that adds a partition token
// waits for that connection too. Zero inputs fails the check.
uint32_t Metric::requiredInputConnectionCount() const {
    const size_t count = getAllInputTensors().size();
    VEXA_CHECK(count >= 1 && count <= std::numeric_limits<uint32_t>::max());
    return static_cast<uint32_t>(count);
}

std::vector<Tensor> Metric::getOutputsFromInput(Tensor inputTensor) {
    const std::vector<Tensor> inputs = getAllInputTensors();
    VEXA_CHECK(std::find(inputs.begin(), inputs.end(), inputTensor) != inputs.end());
    // With predictions and labels two connections are required: after the first the count is 1 and
    // nothing is returned, after the second it is 2 and the metric is driven.
    if (numInputConnectionsMade == requiredInputConnectionCount())
        return {metric};
    return {};
}

void Metric::informThatInputConnectionMade(Tensor) {
    numInputConnectionsMade += 1;
    // Checked after the increment, so one connection too many fails here. resetGraphTraversalState
    // must zero the count before the graph is walked again.
    VEXA_CHECK(numInputConnectionsMade <= requiredInputConnectionCount());
}

uint64_t Metric::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
    // Four bytes per example on top of the metric tensor: a batch of 256 adds 1024. The cast comes
    // first so that the product is computed in 64 bits.
    return metric.getTotalSizeInBytes() + 4 * static_cast<uint64_t>(batchSize);
}

bool Metric::outputTensorDimensionsIncludeBatch(const Tensor &outputTensor) const {
    VEXA_CHECK(outputTensor == getMetric());
    return true;
}

std::vector<Tensor> Metric::getAllInputTensors() const {
    std::vector<Tensor> inputs;
    if (featureInput.has_value())
        inputs.push_back(*featureInput);
    if (requiresLabels())
        inputs.push_back(labels);
    return inputs;
}

Tensor Metric::getLabels() const {
    VEXA_CHECK(requiresLabels());
    return labels;
}

int Metric::getConnectionType(Tensor connectingTensor) const {
    // Predictions are compared first, so a tensor serving as both predictions and labels would
    // resolve to port 12 and never to 13.
    if (connectingTensor == getPredictions())
        return predictionsConnectionType;
    if (requiresLabels() && connectingTensor == labels)
        return labelsConnectionType;
    if (connectingTensor == metric)
        return metricConnectionType;
    VEXA_UNREACHABLE();
}

nlohmann::json Metric::architectureJson() const {
    nlohmann::json j;
    j["factory"] = Layer::Factory::Metric.value();
    j["version"] = getLayerVersion();
    j["layer_type"] = to_snake_case(getLayerType());
    j["aggregation"] = metricAggregationJsonName(getAggregation());
    j["predictions"] = getPredictions().architectureJson();
    if (requiresLabels())
        j["labels"] = labels.architectureJson();
    j["metric"] = metric.architectureJson();
    return j;
}

// The deserialized tensor supplies only the id and the description to compare; the returned tensor
// is the network's own, so the metric attaches to the live graph.
Tensor Metric::savedTensorInNetwork(const nlohmann::json &j, const std::string &key, Network &network) {
    const Tensor saved = Tensor::deserialize(j.at(key));
    const Tensor live = network.getApiTensorByOriginalId(saved.getOriginalId());
    // The metric's checks read the tensor it describes; a document whose description is not the
    // network's tensor would pass them and fail only once placed.
    auto described = [](const Tensor &tensor) {
        return nlohmann::json(tensor.getDimensions()).dump() + " of " + dataTypeToJson(tensor.getDataType()).dump();
    };
    if (live.getDimensions() != saved.getDimensions() || live.getDataType() != saved.getDataType())
        throw std::runtime_error(savedLayerDocumentName(j) + " field '" + key + "' describes tensor " +
                                 std::to_string(saved.getOriginalId()) + " as " + described(saved) +
                                 ", but the network's tensor of that id is " + described(live) + ".");
    return live;
}

void Metric::checkSerializedAggregation(const nlohmann::json &j, MetricAggregation expected, const std::string &className) {
    if (metricAggregationFromJsonName(j.at("aggregation").get<std::string>()) != expected)
        throw std::runtime_error("Serialized " + className + " aggregation does not match its dense/ragged contract.");
}

// Returns the deserialized tensor instead of a fresh one, which keeps the saved id that other
// parts of a document may refer to.
Tensor Metric::readSerializedScalarMetric(const nlohmann::json &j, const std::string &className) {
    const Tensor metric = Tensor::deserialize(j.at("metric"));
    if (metric.getDataType() != VexaImplementation::DataType::FP32 || metric.getDimensions() != std::vector<uint64_t>{1})
        throw std::runtime_error("Serialized " + className + " metric output must be FP32 [1].");
    return metric;
}

void Metric::connectStampedMetric(const std::shared_ptr<VexaImplementation::Layer> &drivingLayer,
                                  const std::shared_ptr<VexaImplementation::Layer> &physicalMetric,
                                  const std::shared_ptr<Layer> &drivingApiLayer, const Tensor &connectingApiTensor) const {
    VEXA_CHECK(drivingLayer != nullptr);
    // Without a driving API layer there is nothing to ask for the source port, so port 0 is used.
    // The destination port comes from this metric's virtual getConnectionType.
    const int drivingConnectionType =
        drivingApiLayer != nullptr ? drivingApiLayer->getConnectionType(connectingApiTensor) : 0;
    drivingLayer->connectToNextLayer(physicalMetric.get(), drivingConnectionType, getConnectionType(connectingApiTensor));
}

TypeRegistry<Layer::Deserializer> &Metric::get_registry() {
    // A function-local static is built on first use, so registrations made by static initializers
    // in other source files work whatever order those files are initialized in.
    static TypeRegistry<Deserializer> registry;
    return registry;
}

void Metric::register_layer(std::string name, std::function<Deserializer> deserializer) {
    get_registry().emplace(std::move(name), std::move(deserializer));
}

void Metric::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(j.at("factory").get<std::string>() == Layer::Factory::Metric.value());
    const std::string layerType = j.at("layer_type").get<std::string>();
    findRegistered(get_registry(), layerType, "Unknown metric type: ")(j, network);
}

}  // namespace Vexa
