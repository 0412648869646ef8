// See GradientControl.h.
#include "DeepLearning/Api/Layers/Utility/GradientControl.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/GradientControl.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <cmath>
#include <stdexcept>

namespace Vexa {

namespace {
// Connects and restores two layers that repeat their input's type and dimensions and differ in the
// implementation layer they create, one of which takes a scale. The shared base does the
// connecting and the loading, including the checks of a saved ragged partition. Each deserialize
// makes an empty layer and passes it to loadInto, which ends by adding it to the network, so
// anything specific to the layer must be set beforehand. The two registrations run during static
// initialization.
const bool gradientControlRegistered = (Layer::register_layer("stop_gradient", StopGradient::deserialize),
                                        Layer::register_layer("scale_gradient", ScaleGradient::deserialize), true);
}  // namespace

void GradientControlLayer::connect(const Tensor &input, const std::optional<RaggedTensor> &raggedInput) {
    // The output is a new tensor described by the input's type and dimensions; an empty
    // raggedInput makes the layer dense.
    PassThroughLayer::connect(input, Tensor(input.getDataType(), input.getDimensions()), raggedInput);
}

void GradientControlLayer::loadInto(GradientControlLayer &layer, const nlohmann::json &j, Network *network,
                                    const std::string &layerType) {
    VEXA_CHECK(network != nullptr);
    // The header is checked before other members are read, so a document for a different layer
    // type is refused first.
    checkOperationJsonHeader(j, layerType);
    const Tensor input = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("feature_input"), "id", "Saved GradientControl layer document"));
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    if (output.getDimensions() != input.getDimensions() || output.getDataType() != input.getDataType())
        throw std::runtime_error(layerType + " serialized feature_output does not match its feature_input.");
    std::optional<RaggedTensor> ragged;
    if (j.value("use_ragged", false)) {
        const nlohmann::json &savedInput = j.at("ragged_feature_input");
        const nlohmann::json &savedOutput = j.at("ragged_feature_output");
        const std::string mismatch = layerType + " serialized ragged input metadata does not match reconstructed tensors.";
        ragged = SegmentedPrimitiveDetail::reconstructRaggedTensor(savedInput, network, mismatch);
        // The rebuilt ragged tensor must hold the very tensor that feature_input named, or the
        // layer would pair one tensor's values with another's partition.
        if (!(ragged->getValues() == input))
            throw std::runtime_error(mismatch);
        const bool bounded = savedOutput.contains("max_values_per_row");
        // The saved output must point at feature_output for its values and at the input's own
        // offsets, with equal batch size and capacity. The presence of a row bound is compared
        // before its value, so getMaxValuesPerRow is called only when there is one.
        const bool preserved =
            savedOutput.at("values").at("id") == j.at("feature_output").at("id") &&
            savedOutput.at("offsets").at("id") == savedInput.at("offsets").at("id") &&
            savedOutput.at("batch_size") == savedInput.at("batch_size") &&
            savedOutput.at("max_total_values") == savedInput.at("max_total_values") &&
            bounded == ragged->hasMaxValuesPerRow() &&
            (!bounded || VexaImplementation::checkedJsonMember<uint64_t>(savedOutput, "max_values_per_row",
                                                                         "Saved GradientControl layer document") ==
                             ragged->getMaxValuesPerRow());
        if (!preserved)
            throw std::runtime_error(layerType +
                                     " serialized ragged output must preserve the input row partition and capacity metadata.");
    }
    // Calls the base version by name because this class's own connect would create a new output
    // tensor, whereas here the saved one has to be used.
    layer.PassThroughLayer::connect(input, output, ragged);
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
    // The scale has no default, so a layer on which none was set fails here.
    VEXA_CHECK(scale.has_value());
    return std::make_shared<VexaImplementation::ScaleGradient>(*scale);
}

void ScaleGradient::addJsonMembers(nlohmann::json &j) const {
    VEXA_CHECK(scale.has_value());
    // deserialize requires this member, so a saved layer without it could not be loaded.
    j["scale"] = *scale;
}

void ScaleGradient::deserialize(const nlohmann::json &j, Network *network) {
    // Non-finite numbers are written as null; a document built in memory may still hold one.
    const nlohmann::json &saved = VexaImplementation::requiredJsonMember(j, "scale", "Saved ScaleGradient layer document");
    // Both forms of a non-finite scale are caught here so they give one message. An integer such
    // as 2 skips the finiteness test, and a double like 1e300 passes it, leaving the conversion to
    // float to checkedJsonReal.
    if (saved.is_null() || (saved.is_number_float() && !std::isfinite(saved.get<double>())))
        throw std::runtime_error("ScaleGradient::deserialize requires a finite scale.");
    const float value = VexaImplementation::checkedJsonReal<float>(saved, "Saved ScaleGradient layer document", "scale");
    ScaleGradient layer;
    // Must precede loadInto, which hands the layer to the network as its last step.
    layer.scale = value;
    loadInto(layer, j, network, "ScaleGradient");
}

ScaleGradient::Builder &ScaleGradient::Builder::scale(float _scale) {
    VEXA_CHECK(!this->_scale.has_value());
    // NaN and infinities are refused, while zero and negative scales are accepted.
    VEXA_CHECK(std::isfinite(_scale));
    this->_scale = _scale;
    return *this;
}

ScaleGradient ScaleGradient::Builder::build() {
    VEXA_CHECK(_scale.has_value());
    ScaleGradient layer;
    // The scale is stored before buildWith takes over the layer, since the layer cannot create its
    // implementation without it.
    layer.scale = _scale;
    return buildWith(std::move(layer));
}

}  // namespace Vexa
