// See GradientControl.h.
#include "DeepLearning/Api/Layers/Utility/GradientControl.h"

#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/GradientControl.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>
#include <stdexcept>

namespace Vexa {

namespace {
const bool registered = (Layer::register_layer("stop_gradient", StopGradient::deserialize),
                         Layer::register_layer("scale_gradient", ScaleGradient::deserialize), true);
}  // namespace

nlohmann::json GradientControlLayer::architectureJson() const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    nlohmann::json j = operationJsonHeader(*this, *featureOutput);
    j["feature_input"] = featureInput->architectureJson();
    j["use_ragged"] = false;
    addJsonMembers(j);
    return j;
}

std::shared_ptr<VexaImplementation::Layer> GradientControlLayer::stamp(VexaImplementation::TensorPlacement,
                                                                      std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                      std::shared_ptr<Layer> drivingApiLayer,
                                                                      Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(connectingApiTensor == getFeatureInput().value());
    std::shared_ptr<VexaImplementation::Layer> physical = makeImplementationLayer();
    physical->setConstructForInferenceOnly(inferenceOnly);
    Layer::connectTwoLayers(drivingLayer, physical, drivingApiLayer, nullptr, connectingApiTensor);
    return physical;
}

void GradientControlLayer::connect(const Tensor &input) {
    featureInput = input;
    featureOutput = Tensor(input.getDataType(), input.getDimensions());
    initialized = true;
}

void GradientControlLayer::loadInto(GradientControlLayer &layer, const nlohmann::json &j, Network *network,
                                    const std::string &layerType) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, layerType);
    if (j.value("use_ragged", false))
        throw std::runtime_error(layerType + "::deserialize: ragged " + layerType + " layers are not part of this build.");
    const Tensor input = network->getApiTensorByOriginalId(j.at("feature_input").at("id").get<uint64_t>());
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    if (output.getDimensions() != input.getDimensions() || output.getDataType() != input.getDataType())
        throw std::runtime_error(layerType + " serialized feature_output does not match its feature_input.");
    layer.featureInput = input;
    layer.featureOutput = output;
    layer.initialized = true;
    layer.addToNetwork(network);
}

std::shared_ptr<VexaImplementation::Layer> StopGradient::makeImplementationLayer() const {
    return std::make_shared<VexaImplementation::StopGradient>();
}

void StopGradient::deserialize(const nlohmann::json &j, Network *network) {
    StopGradient layer;
    loadInto(layer, j, network, "StopGradient");
}

std::shared_ptr<VexaImplementation::Layer> ScaleGradient::makeImplementationLayer() const {
    VEXA_CHECK(scale.has_value());
    return std::make_shared<VexaImplementation::ScaleGradient>(*scale);
}

void ScaleGradient::addJsonMembers(nlohmann::json &j) const {
    VEXA_CHECK(scale.has_value());
    j["scale"] = *scale;
}

void ScaleGradient::deserialize(const nlohmann::json &j, Network *network) {
    // Non-finite numbers are written as null; both read as not finite.
    const nlohmann::json &saved = j.at("scale");
    const float value = saved.is_number() ? saved.get<float>() : std::nanf("");
    if (!std::isfinite(value))
        throw std::runtime_error("ScaleGradient::deserialize requires a finite scale.");
    ScaleGradient layer;
    layer.scale = value;
    loadInto(layer, j, network, "ScaleGradient");
}

ScaleGradient::Builder &ScaleGradient::Builder::scale(float _scale) {
    VEXA_CHECK(!this->_scale.has_value());
    VEXA_CHECK(std::isfinite(_scale));
    this->_scale = _scale;
    return *this;
}

ScaleGradient ScaleGradient::Builder::build() {
    VEXA_CHECK(_scale.has_value());
    ScaleGradient layer;
    layer.scale = _scale;
    return buildWith(std::move(layer));
}

}  // namespace Vexa
