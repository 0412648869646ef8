// See NetworkOutput.h.
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"

#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"
#include "Utilities/Expression/Serialization/DataTypeJson.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {
// Ends a network by handing one tensor back under a name, converting its type first if another was
// requested. The builder collects settings, and build() either adds a single output layer or has
// buildSupportLayersAndAddToNetwork() put a type converter and an inner output in the network.
// architectureJson() and deserialize() save and restore one layer, and stamp() creates its
// implementation. The comma expression below runs the registration during static initialization,
// so the "network_output" key that architectureJson() writes leads back to deserialize().
const bool networkOutputRegistered = (Layer::register_layer("network_output", NetworkOutput::deserialize), true);
}  // namespace

std::optional<std::string> NetworkOutput::getInputPortName(const Tensor &tensor) const {
    if (featureInput.has_value() && featureInput.value() == tensor)
        return "input";
    return std::nullopt;
}

// A type mismatch between input and output marks the facade. The inner output built behind it
// takes the converted tensor, so there the types agree and the result is false.
bool NetworkOutput::isMultiLayer() const {
    VEXA_CHECK(featureInput.has_value());
    return featureInput->getDataType() != dataType;
}

std::shared_ptr<VexaImplementation::Layer> NetworkOutput::stamp(VexaImplementation::TensorPlacement placement,
                                                                std::shared_ptr<VexaImplementation::Layer>,
                                                                std::shared_ptr<Layer>, Tensor connectingApiTensor,
                                                                bool) const {
    VEXA_CHECK(initialized);
    // This layer has a single input, so a connection through another tensor is a wiring mistake.
    // The driving layers are ignored here because the caller makes the connection.
    VEXA_CHECK(connectingApiTensor == featureInput.value());
    auto output = std::make_shared<VexaImplementation::NetworkOutput>(placement);
    output->setName(name);
    return output;
}

nlohmann::json NetworkOutput::architectureJson() const {
    return {{"factory", Layer::Factory::Layer.value()},
            {"version", getLayerVersion()},
            {"layer_type", "network_output"},
            {"name", name},
            {"data_type", dataTypeToJson(dataType)},
            {"external", external},
            {"feature_input", featureInput.value().architectureJson()},
            {"feature_output", featureOutput.value().architectureJson()}};
}

// Needs featureInput, dataType, name and network set beforehand, which build() does before calling
// it.
void NetworkOutput::buildSupportLayersAndAddToNetwork() {
    const Tensor input = featureInput.value();
    Tensor delivered = input;
    if (input.getDataType() != dataType)
        delivered = TypeConverter::Builder().network(*network).featureInput(input).newDataType(dataType).build()
                        .getFeatureOutput()
                        .value();
    // The delivered tensor already has the requested type, so this nested build() takes its
    // single-layer branch and the recursion stops after one step. The inner output carries the
    // facade's name.
    const NetworkOutput inner =
        Builder().network(*network).name(name).inputTensor(delivered).dataType(dataType).external(external).build();
    // The facade takes over the inner output's tensor, so callers holding the facade refer to the
    // tensor that the network really delivers.
    featureOutput = inner.getFeatureOutput();
}

void NetworkOutput::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    NetworkOutput output;
    output.name = j.at("name").get<std::string>();
    output.dataType = dataTypeFromJson(j.at("data_type"));
    // A document without this key loads as external, the same default the builder uses.
    output.external = j.value("external", true);
    output.network = network;
    // The input is looked up by its saved id, not created, so the layer that produces it has to be
    // loaded into the network first.
    output.featureInput = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("feature_input"), "id", "Saved NetworkOutput layer document"));
    output.featureOutput = Tensor::deserialize(j.at("feature_output"));
    output.initialized = true;
    output.addToNetwork(network);
}

NetworkOutput::Builder &NetworkOutput::Builder::network(Network &network) {
    // The network and the name may be set once per builder; for the input, type and external flag
    // the last call wins.
    VEXA_CHECK(!this->_network.has_value());
    this->_network = &network;
    return *this;
}

NetworkOutput::Builder &NetworkOutput::Builder::name(const std::string &_name) {
    VEXA_CHECK(!_name.empty());
    VEXA_CHECK(!this->_name.has_value());
    this->_name = _name;
    return *this;
}

NetworkOutput::Builder &NetworkOutput::Builder::inputTensor(const Tensor &_inputTensor) {
    VEXA_CHECK(_inputTensor.isInitialized());
    this->_inputTensor = _inputTensor;
    return *this;
}

NetworkOutput::Builder &NetworkOutput::Builder::dataType(const DataType &_dataType) {
    VEXA_CHECK(Tensor::dataTypeValid(_dataType));
    this->_dataType = _dataType;
    return *this;
}

NetworkOutput::Builder &NetworkOutput::Builder::external(bool _external) {
    this->_external = _external;
    return *this;
}

NetworkOutput NetworkOutput::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_inputTensor.has_value());
    // Without a requested type the input's own type is used, so no conversion is built.
    if (!_dataType.has_value())
        _dataType = _inputTensor->getDataType();
    NetworkOutput output;
    output.name = _name.has_value() ? *_name : "NetworkOutput" + std::to_string(output.getId());
    output.dataType = *_dataType;
    output.external = _external;
    output.network = _network.value();
    output.featureInput = _inputTensor;
    output.initialized = true;
    // An FP32 input with FP32 requested gets a fresh output tensor of the same dimensions and one
    // layer. An FP16 input with FP32 requested goes to the other branch, where the inner output is
    // added to the network and this object is returned as the facade.
    if (output.dataType == _inputTensor->getDataType()) {
        output.featureOutput = Tensor(_inputTensor->getDataType(), _inputTensor->getDimensions());
        output.addToNetwork(output.network);
    } else {
        output.buildSupportLayersAndAddToNetwork();
    }
    return output;
}

}  // namespace Vexa
