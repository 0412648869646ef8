// See ShapeViewLayer.h.
#include "DeepLearning/Api/Layers/Utility/ShapeViewLayer.h"

#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

bool ShapeViewLayer::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(featureOutput.value() == tensor);
    return false;
}

nlohmann::json ShapeViewLayer::architectureJson() const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    nlohmann::json j = operationJsonHeader(*this, *featureOutput);
    j["feature_input"] = featureInput->architectureJson();
    j["use_ragged"] = false;
    return j;
}

std::shared_ptr<VexaImplementation::Layer> ShapeViewLayer::stamp(VexaImplementation::TensorPlacement,
                                                                std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                std::shared_ptr<Layer> drivingApiLayer,
                                                                Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(connectingApiTensor == featureInput.value());
    std::shared_ptr<VexaImplementation::Layer> physical = makeImplementationLayer();
    physical->setConstructForInferenceOnly(inferenceOnly);
    Layer::connectTwoLayers(drivingLayer, physical, drivingApiLayer, nullptr, connectingApiTensor);
    return physical;
}

void ShapeViewLayer::connect(Tensor input, Tensor output) {
    featureInput = std::move(input);
    featureOutput = std::move(output);
    initialized = true;
}

std::pair<Tensor, Tensor> ShapeViewLayer::readDenseTensors(const nlohmann::json &j, Network *network,
                                                           const std::string &layerType) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, layerType);
    if (j.value("use_ragged", false))
        throw std::runtime_error(layerType + "::deserialize: ragged " + layerType + " layers are not part of this build.");
    return {network->getApiTensorByOriginalId(j.at("feature_input").at("id").get<uint64_t>()),
            Tensor::deserialize(j.at("feature_output"))};
}

}  // namespace Vexa
