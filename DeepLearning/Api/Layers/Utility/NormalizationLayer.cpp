// See NormalizationLayer.h.
#include "DeepLearning/Api/Layers/Utility/NormalizationLayer.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <map>
#include <stdexcept>

namespace Vexa {

int NormalizationLayer::getConnectionType(Tensor connectingTensor) const {
    for (size_t i = 0; i < featureInputs.size(); ++i)
        if (featureInputs[i] == connectingTensor)
            return static_cast<int>(i);
    for (size_t i = 0; i < featureOutputs.size(); ++i)
        if (featureOutputs[i] == connectingTensor)
            return static_cast<int>(i);
    throw std::runtime_error("Tensor is not connected to this " + getLayerType() + " layer.");
}

nlohmann::json NormalizationLayer::normalizationArchitectureJson(const std::string &layerType) const {
    nlohmann::json j = TrainableLayer::architectureJson();
    j["layer_type"] = layerType;
    j["inputs"] = nlohmann::json::array();
    for (const Tensor &input : featureInputs)
        j["inputs"].push_back(input.architectureJson());
    j["outputs"] = nlohmann::json::array();
    for (const Tensor &output : featureOutputs)
        j["outputs"].push_back(output.architectureJson());
    return j;
}

void NormalizationLayer::createOutputsForInputs() {
    for (const Tensor &input : featureInputs) {
        const Tensor output(input.getDataType(), input.getDimensions());
        featureOutputs.push_back(output);
        outputTensorFromInputTensor[input] = output;
        inputTensorFromOutputTensor[output] = input;
    }
}

void NormalizationLayer::readInputsAndOutputs(const nlohmann::json &j, Network *network, const std::string &className) {
    VEXA_CHECK(network != nullptr);
    for (const nlohmann::json &input : j.at("inputs"))
        featureInputs.push_back(network->getApiTensorByOriginalId(input.at("id").get<uint64_t>()));
    for (const nlohmann::json &output : j.at("outputs"))
        featureOutputs.push_back(Tensor::deserialize(output));
    if (featureInputs.size() != featureOutputs.size())
        throw std::runtime_error(className + " deserialize expected equal numbers of inputs and outputs.");
    for (size_t k = 0; k < featureInputs.size(); ++k) {
        outputTensorFromInputTensor[featureInputs[k]] = featureOutputs[k];
        inputTensorFromOutputTensor[featureOutputs[k]] = featureInputs[k];
    }
}

void NormalizationLayer::readParameters(const nlohmann::json &j, std::shared_ptr<vexa_file::TarReader> &archiveReader,
                                        const std::string &className, const std::vector<std::string> &order) {
    if (!j.contains("parameters"))
        return;
    const nlohmann::json &parameters = j.at("parameters");
    if (!parameters.is_object())
        throw std::runtime_error(className + " parameters must be an object keyed by parameter name.");
    std::map<std::string, std::shared_ptr<ParameterSpecification>> byName;
    for (const auto &[key, stored] : parameters.items()) {
        std::shared_ptr<ParameterSpecification> parameter = ParameterSpecification::deserialize(stored, archiveReader);
        if (parameter->getName() != key)
            throw std::runtime_error(className + " parameter key/name mismatch for '" + key + "'.");
        byName.emplace(key, std::move(parameter));
    }
    for (const std::string &name : order)
        if (const auto found = byName.find(name); found != byName.end()) {
            addParameter(found->second);
            byName.erase(found);
        }
    for (const auto &[name, parameter] : byName)
        addParameter(parameter);
}

std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> NormalizationLayer::stampParameters(
    const Tensor &connectingApiTensor) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(outputTensorFromInputTensor.find(connectingApiTensor) != outputTensorFromInputTensor.end());
    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> physical;
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        VEXA_CHECK(parameter != nullptr);
        physical.push_back(parameter->stamp());
    }
    return physical;
}

}  // namespace Vexa
