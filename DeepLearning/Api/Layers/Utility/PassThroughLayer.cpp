// See PassThroughLayer.h.
#include "DeepLearning/Api/Layers/Utility/PassThroughLayer.h"

#include "DeepLearning/Api/Layers/RaggedFeatureJson.h"
#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace Vexa {

// The subclass's members are added last, onto an object that already holds the header, the input
// and any ragged metadata, so a key it reuses would replace the shared one.
nlohmann::json PassThroughLayer::architectureJson() const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    nlohmann::json j = operationJsonHeader(*this, *featureOutput);
    j["feature_input"] = featureInput->architectureJson();
    j["use_ragged"] = isRagged();
    addRaggedFeatureJson(j, raggedFeatureInput, raggedFeatureOutput);
    addJsonMembers(j);
    return j;
}

std::shared_ptr<VexaImplementation::Layer> PassThroughLayer::stamp(VexaImplementation::TensorPlacement,
                                                                  std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                  std::shared_ptr<Layer> drivingApiLayer,
                                                                  Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(isInitialized());
    // The one feature input is the only tensor that may drive this layer.
    VEXA_CHECK(connectingApiTensor == getFeatureInput().value());
    std::shared_ptr<VexaImplementation::Layer> physical = makeImplementationLayer();
    // Set before connecting, so the physical layer already carries the inference choice when it is
    // joined to its driver.
    physical->setConstructForInferenceOnly(inferenceOnly);
    Layer::connectTwoLayers(drivingLayer, physical, drivingApiLayer, nullptr, connectingApiTensor);
    return physical;
}

// The step that makes the layer usable: architectureJson and stamp both refuse to run until
// `initialized` is set here.
void PassThroughLayer::connect(Tensor input, Tensor output, std::optional<RaggedTensor> raggedInput) {
    featureInput = std::move(input);
    featureOutput = std::move(output);
    raggedFeatureInput = std::move(raggedInput);
    // Must follow the assignment of featureOutput, because the ragged output is built over those
    // values. A dense input leaves raggedFeatureOutput untouched.
    if (raggedFeatureInput.has_value())
        raggedFeatureOutput = raggedFeatureInput->withValues(*featureOutput);
    initialized = true;
}

}  // namespace Vexa
