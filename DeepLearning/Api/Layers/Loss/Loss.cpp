// See Loss.h.
#include "DeepLearning/Api/Layers/Loss/Loss.h"

namespace Vexa {

namespace {
const bool registered = (Layer::registerFamily("loss",
                                               [](std::shared_ptr<vexa_file::TarReader> &, const nlohmann::json &j,
                                                  Network *network) { Loss::deserialize(j, network); }),
                         true);
}  // namespace

std::vector<Tensor> Loss::getOutputsFromInput(Tensor) {
    if (numInputConnectionsMade == getLossInputTensors().size())
        return {getRawLoss()};
    return {};
}

void Loss::informThatInputConnectionMade(Tensor) {
    numInputConnectionsMade += 1;
    VEXA_CHECK(numInputConnectionsMade <= getLossInputTensors().size());
}

uint64_t Loss::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
    const uint64_t weightsBytes = exampleWeights.has_value() ? exampleWeights->getTotalSizeInBytes() : 0;
    return batchSize * (labelsTensor.getTotalSizeInBytes() + 2 * predictionsTensor.getTotalSizeInBytes() + weightsBytes +
                        getRawLoss().getTotalSizeInBytes()) +
           4;
}

int Loss::getConnectionType(Tensor connectingTensor) const {
    if (connectingTensor == predictionsTensor)
        return kPredictionsConnectionType;
    if (connectingTensor == labelsTensor)
        return kLabelsConnectionType;
    if (exampleWeights.has_value() && connectingTensor == *exampleWeights)
        return kLabelsConnectionType;
    getRawLoss();
    return 0;
}

std::optional<std::string> Loss::getInputPortName(const Tensor &tensor) const {
    if (predictionsTensor.isInitialized() && predictionsTensor == tensor)
        return "predictions";
    if (labelsTensor.isInitialized() && labelsTensor == tensor)
        return "labels";
    if (exampleWeights.has_value() && *exampleWeights == tensor)
        return "example_weights";
    return std::nullopt;
}

std::optional<std::string> Loss::getOutputPortName(const Tensor &tensor) const {
    if (lossShaperInput.isInitialized() && lossShaperInput == tensor)
        return "raw_loss";
    return std::nullopt;
}

Tensor Loss::getLoss() const {
    if (lossShape == LossShape::NONE)
        throw std::runtime_error(getLayerType() +
                                 " was configured with LossShape::NONE and does not expose a reported loss tensor.");
    VEXA_CHECK(lossTensor.isInitialized());
    return lossTensor;
}

Tensor Loss::getRawLoss() const {
    VEXA_CHECK(lossShaperInput.isInitialized());
    return lossShaperInput;
}

std::vector<Tensor> Loss::getLossInputTensors() const {
    std::vector<Tensor> inputs{predictionsTensor, labelsTensor};
    if (exampleWeights.has_value())
        inputs.push_back(*exampleWeights);
    return inputs;
}

TypeRegistry<Layer::Deserializer> &Loss::get_registry() {
    static TypeRegistry<Deserializer> registry;
    return registry;
}

void Loss::register_layer(std::string name, std::function<Deserializer> deserializer) {
    get_registry().emplace(std::move(name), std::move(deserializer));
}

void Loss::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(j.at("factory").get<std::string>() == Layer::Factory::Loss.value());
    const std::string layerType = j.at("layer_type").get<std::string>();
    findRegistered(get_registry(), layerType, "Unknown loss type: ")(j, network);
}

}  // namespace Vexa
