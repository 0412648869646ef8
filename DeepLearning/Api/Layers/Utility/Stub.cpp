// See Stub.h.
#include "DeepLearning/Api/Layers/Utility/Stub.h"

#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Utility/Stub.h"
#include "Utilities/Common/CheckedJsonInteger.h"

namespace Vexa {

namespace {
// A static initializer registers the "stub" loader; the comma expression exists only to run that
// call and yield true. Builder::build fills featureInput and marks the stub initialized before
// adding it to the network. After that, architectureJson writes the input tensor's description,
// deserialize feeds the saved id back through the same builder, and stamp makes an implementation
// stub once the connecting tensor proves to be that one input.
const bool stubRegistered = (Layer::register_layer("stub", Stub::deserialize), true);
}  // namespace

std::vector<Tensor> Stub::getOutputsFromInput(Tensor inputTensor) {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(inputTensor == featureInput.value());
    return {};
}

nlohmann::json Stub::architectureJson() const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(featureInput.has_value());
    // build never sets featureOutput, so a value here would mean the layer was assembled some
    // other way.
    VEXA_CHECK(!featureOutput.has_value());
    return {{"factory", Layer::Factory::Layer.value()},
            {"version", getLayerVersion()},
            {"layer_type", "stub"},
            {"input_tensor", featureInput->architectureJson()}};
}

std::shared_ptr<VexaImplementation::Layer> Stub::stamp(VexaImplementation::TensorPlacement,
                                                       std::shared_ptr<VexaImplementation::Layer>, std::shared_ptr<Layer>,
                                                       Tensor connectingApiTensor, bool) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(connectingApiTensor == featureInput.value());
    return std::make_shared<VexaImplementation::Stub>();
}

std::shared_ptr<VexaImplementation::Layer> Stub::stamp(VexaImplementation::TensorPlacement, uint32_t) const {
    VEXA_UNREACHABLE();
}

void Stub::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    // The header is checked before the tensor is looked up, so a document of another type or
    // version adds nothing to the network.
    checkOperationJsonHeader(j, "Stub");
    Stub::Builder()
        .network(*network)
        .inputTensor(network->getApiTensorByOriginalId(
            VexaImplementation::checkedJsonMember<uint64_t>(j.at("input_tensor"), "id", "Saved Stub layer document")))
        .build();
}

Stub::Builder &Stub::Builder::network(Network &network) {
    // The network can be set only once, unlike the input tensor.
    VEXA_CHECK(!this->_network.has_value());
    this->_network = &network;
    return *this;
}

Stub::Builder &Stub::Builder::inputTensor(Tensor _inputTensor) {
    VEXA_CHECK(_inputTensor.isInitialized());
    this->_inputTensor = _inputTensor;
    return *this;
}

Stub Stub::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_inputTensor.has_value());
    Stub stub;
    stub.featureInput = _inputTensor;
    stub.initialized = true;
    stub.addToNetwork(_network.value());
    return stub;
}

}  // namespace Vexa
