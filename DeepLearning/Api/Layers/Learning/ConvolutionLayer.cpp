// See ConvolutionLayer.h.
#include "DeepLearning/Api/Layers/Learning/ConvolutionLayer.h"

#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/Learning/PortTurns.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;

// Only the first feature input maps to port 0, and epilogue input i maps to port i + 1. A tensor
// used as the feature input and as the second epilogue input yields {0, 2}; an empty result means
// the tensor has no port.
std::vector<uint32_t> ConvolutionLayer::inputPortIndicesForTensor(const Tensor &tensor) const {
    std::vector<uint32_t> ports;
    if (!featureInputs.empty() && tensor.getOriginalId() == featureInputs.front().getOriginalId())
        ports.push_back(0);
    for (size_t i = 0; i < epilogueInputBindings.size(); ++i)
        if (tensor.getOriginalId() == epilogueInputBindings[i].second.getOriginalId())
            ports.push_back(static_cast<uint32_t>(i + 1));
    return ports;
}

// Epilogue inputs follow the feature inputs in binding order, so with one feature input a position
// here equals its port number. A tensor bound twice appears twice.
std::vector<Tensor> ConvolutionLayer::getFeatureInputs() const {
    std::vector<Tensor> inputs = featureInputs;
    for (const auto &[name, tensor] : epilogueInputBindings)
        inputs.push_back(tensor);
    return inputs;
}

Tensor ConvolutionLayer::getFeatureOutput(Tensor input) const {
    const auto found = outputTensorFromInputTensor.find(input);
    if (found == outputTensorFromInputTensor.end())
        throw std::runtime_error("Tensor is not connected to this " + label() + " layer.");
    return found->second;
}

void ConvolutionLayer::informThatInputConnectionMade(Tensor tensor) {
    if (epilogueInputBindings.empty())
        return;
    // One notice marks all ports of the tensor at once, and since the ports are kept in a set, a
    // repeated notice changes nothing.
    const std::vector<uint32_t> ports = inputPortIndicesForTensor(tensor);
    if (ports.empty())
        throw std::runtime_error(label() + " informed of connection for unknown input tensor.");
    connectedInputPorts.insert(ports.begin(), ports.end());
}

std::vector<Tensor> ConvolutionLayer::getOutputsFromInput(Tensor input) {
    // Looked up before anything else so that an unknown tensor throws even while the output is
    // still being held back.
    const Tensor output = getFeatureOutput(input);
    if (epilogueInputBindings.empty())
        return {output};
    // Waits for port 0 plus one port per epilogue input, so two epilogue inputs need three
    // connected ports. The flag keeps later calls from releasing the output again.
    if (outputEmitted || connectedInputPorts.size() != 1 + epilogueInputBindings.size())
        return {};
    outputEmitted = true;
    return {featureOutputs.front()};
}

int ConvolutionLayer::getConnectionType(Tensor tensor) const {
    // Without epilogue inputs, the position among the feature inputs is the answer, since
    // inputPortIndicesForTensor knows only the first of them.
    if (epilogueInputBindings.empty())
        for (size_t i = 0; i < featureInputs.size(); ++i)
            if (featureInputs[i] == tensor)
                return static_cast<int>(i);
    const std::vector<uint32_t> ports = inputPortIndicesForTensor(tensor);
    if (!ports.empty()) {
        // Each call can move this tensor's cursor on, so repeated calls may give different ports
        // despite the const signature. A tensor not seen before starts with a cursor of 0.
        return static_cast<int>(nextPortInTurn(ports, connectionTypeCursor[tensor.getOriginalId()]));
    }
    for (size_t i = 0; i < featureOutputs.size(); ++i)
        if (featureOutputs[i] == tensor)
            return static_cast<int>(i);
    throw std::runtime_error("Tensor is not connected to this " + label() + " layer.");
}

// Needed before the graph is traversed again: with outputEmitted still set, a layer with epilogue
// inputs would release nothing.
void ConvolutionLayer::resetGraphTraversalState() {
    connectedInputPorts.clear();
    outputEmitted = false;
    connectionTypeCursor.clear();
}

std::vector<std::string> ConvolutionLayer::epilogueAuxInputNames() const { return epilogueBindingNames(epilogueInputBindings); }

// Needs at least one feature input and one feature output in place, because front() on an empty
// vector is undefined. The map entries added here let getFeatureOutput accept epilogue inputs.
void ConvolutionLayer::connectEpilogueInputs() {
    const VexaImplementation::DataType dataType = featureInputs.front().getDataType();
    for (const auto &[name, tensor] : epilogueInputBindings) {
        VEXA_CHECK(tensor.getDataType() == dataType);
        VEXA_CHECK(tensor.getDimensions() == featureOutputs.front().getDimensions());
        outputTensorFromInputTensor[tensor] = featureOutputs.front();
    }
}

void ConvolutionLayer::writeEpilogueJson(json &j) const {
    if (epilogue.has_value()) {
        // Built on the first write and reused afterwards, so it reflects the epilogue and input
        // names as they were at that time.
        if (!epilogueDefinition.has_value())
            epilogueDefinition = rules().makeDefinition(*epilogue, epilogueAuxInputNames());
        j["epilogue"] = epilogueDefinition->architectureJson();
    } else {
        j["epilogue"] = nullptr;
    }
    j["epilogue_inputs"] = epilogueInputsJson(epilogueInputBindings);
}

void ConvolutionLayer::writeFeatureTensorsJson(json &j) const {
    addFeatureTensorArraysJson(j, featureInputs, featureOutputs);
    if (!j.contains("parameters"))
        j["parameters"] = json::object();
}

// A missing key makes at throw nlohmann's own exception instead of one of the messages below.
void ConvolutionLayer::checkStoredHeader(const json &j, const std::string &label, const std::string &version,
                                         const std::string &layerType, const std::string &dataLayout) {
    const std::string storedVersion = j.at("version").get<std::string>();
    if (storedVersion != version)
        throw std::runtime_error("Unsupported version in " + label + "::deserialize: " + storedVersion);
    const std::string storedLayerType = j.at("layer_type").get<std::string>();
    if (storedLayerType != layerType)
        throw std::runtime_error("Layer type mismatch in " + label + "::deserialize: " + storedLayerType);
    const std::string storedLayout = j.at("data_layout").get<std::string>();
    if (storedLayout != dataLayout)
        throw std::runtime_error(label + " only supports serialized " + dataLayout + " data_layout, got " + storedLayout);
}

// Names are collected in stored order and handed on with the definition. The tensors are looked up
// by original id, so the network must already hold them.
void ConvolutionLayer::readEpilogueJson(const json &j, Network *network) {
    std::vector<std::string> names;
    if (j.contains("epilogue_inputs")) {
        for (const json &entry : j.at("epilogue_inputs")) {
            const std::string name = entry.at("name").get<std::string>();
            rules().validateAuxInputName(name);
            names.push_back(name);
            epilogueInputBindings.emplace_back(
                name, network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
                          entry.at("tensor"), "id", "Saved convolution layer document")));
        }
    }
    // An absent key and a stored null both mean no epilogue; null is what writeEpilogueJson writes
    // in that case.
    const bool hasEpilogue = j.contains("epilogue") && !j.at("epilogue").is_null();
    if (!names.empty() && !hasEpilogue)
        refuseStored(" serialized epilogue_inputs require a non-null epilogue expression.");
    if (hasEpilogue)
        epilogue = rules().expressionFromDefinition(VexaImplementation::ExpressionDefinition::deserialize(j.at("epilogue")), names);
}

void ConvolutionLayer::refuseStored(const std::string &words) const { throw std::runtime_error(label() + words); }

}  // namespace Vexa
