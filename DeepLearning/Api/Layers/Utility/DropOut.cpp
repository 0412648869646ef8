// See DropOut.h.
#include "DeepLearning/Api/Layers/Utility/DropOut.h"

#include "DeepLearning/Implementation/Layers/NeuralNetwork/DropOut.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>
#include <stdexcept>

namespace Vexa {

namespace {

const bool registered = (Layer::register_layer("drop_out", DropOut::deserialize), true);

void checkProportion(float _dropProportion) {
    VEXA_CHECK(_dropProportion >= 0.0f);
    VEXA_CHECK(_dropProportion <= 1.0f);
}

}  // namespace

nlohmann::json DropOut::architectureJson() const {
    nlohmann::json j = operationJsonHeader();
    j["feature_input"] = featureInputs.at(0).architectureJson();
    j["use_ragged"] = false;
    j["drop_proportion"] = dropProportion;
    return j;
}

std::shared_ptr<VexaImplementation::Layer> DropOut::stamp(VexaImplementation::TensorPlacement,
                                                         std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                         std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                         bool inferenceOnly) const {
    requireBuilt();
    getConnectionType(connectingApiTensor);
    auto physical = std::make_shared<VexaImplementation::DropOut>(dropProportion, !inferenceOnly, isTrainingDropoutEnabled());
    physical->setConstructForInferenceOnly(inferenceOnly);
    Layer::connectTwoLayers(drivingLayer, physical, drivingApiLayer, nullptr, connectingApiTensor);
    return physical;
}

void DropOut::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, "DropOut");
    if (j.value("use_ragged", false))
        throw std::runtime_error("DropOut::deserialize: ragged DropOut layers are not part of this build.");
    const Tensor input = network->getApiTensorByOriginalId(j.at("feature_input").at("id").get<uint64_t>());
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    if (output.getDimensions() != input.getDimensions() || output.getDataType() != input.getDataType())
        throw std::runtime_error("DropOut serialized feature_output does not match its feature_input.");
    DropOut dropOut;
    dropOut.dropProportion = j.at("drop_proportion").get<float>();
    checkProportion(dropOut.dropProportion);
    dropOut.connectSingleOutput({input}, output);
    dropOut.addToNetwork(network);
}

DropOut::Builder &DropOut::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

DropOut::Builder &DropOut::Builder::featureInput(Tensor _featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(_featureInput.isInitialized());
    this->_featureInput = std::move(_featureInput);
    return *this;
}

DropOut::Builder &DropOut::Builder::dropProportion(float _dropProportion) {
    VEXA_CHECK(!this->_dropProportion.has_value());
    checkProportion(_dropProportion);
    this->_dropProportion = _dropProportion;
    return *this;
}

DropOut DropOut::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_featureInput.has_value());
    VEXA_CHECK(_dropProportion.has_value());
    DropOut dropOut;
    dropOut.dropProportion = *_dropProportion;
    dropOut.connectSingleOutput({*_featureInput}, Tensor(_featureInput->getDataType(), _featureInput->getDimensions()));
    dropOut.addToNetwork(*_network);
    return dropOut;
}

}  // namespace Vexa
