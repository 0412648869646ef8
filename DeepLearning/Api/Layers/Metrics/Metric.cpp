// See Metric.h.
#include "DeepLearning/Api/Layers/Metrics/Metric.h"

#include <algorithm>
#include <limits>

namespace Vexa {

namespace {
const bool registered = (Layer::registerFamily("metric",
                                               [](std::shared_ptr<vexa_file::TarReader> &, const nlohmann::json &j,
                                                  Network *network) { Metric::deserialize(j, network); }),
                         true);
}  // namespace

uint32_t Metric::requiredInputConnectionCount() const {
    const size_t count = getAllInputTensors().size();
    VEXA_CHECK(count >= 1 && count <= std::numeric_limits<uint32_t>::max());
    return static_cast<uint32_t>(count);
}

std::vector<Tensor> Metric::getOutputsFromInput(Tensor inputTensor) {
    const std::vector<Tensor> inputs = getAllInputTensors();
    VEXA_CHECK(std::find(inputs.begin(), inputs.end(), inputTensor) != inputs.end());
    if (numInputConnectionsMade == requiredInputConnectionCount())
        return {metric};
    return {};
}

void Metric::informThatInputConnectionMade(Tensor) {
    numInputConnectionsMade += 1;
    VEXA_CHECK(numInputConnectionsMade <= requiredInputConnectionCount());
}

uint64_t Metric::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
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

TypeRegistry<Layer::Deserializer> &Metric::get_registry() {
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
