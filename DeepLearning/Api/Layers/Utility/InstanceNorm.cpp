// See InstanceNorm.h.
#include "DeepLearning/Api/Layers/Utility/InstanceNorm.h"

#include "DeepLearning/Api/Layers/StoredFileCheck.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/InstanceNorm.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {

// Builds, saves, loads and stamps the instance normalisation layer. The builder and the loader
// both run verifyConfig before the layer joins a network; the loader does so by copying the saved
// settings into a temporary builder. The builder creates the parameters, the loader reads them
// from the archive, and stamping later turns settings and parameters into an implementation layer
// at a given placement. The registration here runs during static initialisation, the comma
// expression giving the bool its value once the call has returned.
const bool instanceNormRegistered = (TrainableLayer::register_layer("instance_norm", InstanceNorm::deserialize), true);

constexpr const char *kInstanceNormName = "InstanceNorm";

[[noreturn]] void refuseInstanceNorm(const std::string &message) { throw std::invalid_argument(message); }

}  // namespace

// Multiplies the axes after the first, so [8, 4, 5] gives 20 and the 8 channels are left out,
// while [8] alone is refused.
uint64_t InstanceNorm::validateInputShape(const std::vector<uint64_t> &dims) {
    if (dims.size() < 2)
        refuseInstanceNorm(
            "InstanceNorm feature input dimensions must be [C, spatial...] with at least one spatial dimension.");
    if (dims.front() == 0)
        refuseInstanceNorm("InstanceNorm channel dimension must be non-zero.");
    uint64_t spatial = 1;
    for (size_t axis = 1; axis < dims.size(); ++axis) {
        if (dims[axis] == 0)
            refuseInstanceNorm("InstanceNorm spatial dimensions must be non-zero.");
        // The builtin stores the wrapped product even when it reports overflow, so `spatial` may
        // be used only when it returns false; two axes of 2^32 are already too many.
        if (__builtin_mul_overflow(spatial, dims[axis], &spatial))
            refuseInstanceNorm("InstanceNorm spatial element count overflows uint64_t.");
    }
    return spatial;
}

void InstanceNorm::validateCudnnFrontendContract(uint64_t channels, DataType dataType) {
    // 12 channels pass as fp32 but are refused as fp16, since 12 % 8 is 4. Zero would pass this
    // test, so it is left to validateInputShape, which verifyConfig calls first.
    if ((dataType == DataType::FP16 || dataType == DataType::BF16) && channels % 8 != 0)
        refuseInstanceNorm(
            "InstanceNorm cuDNN Frontend primary engines require fp16/bf16 channel count to be a multiple of 8; got " +
            std::to_string(channels) + ".");
}

void InstanceNorm::Builder::verifyConfig() const {
    if (!_network.has_value())
        refuseInstanceNorm("InstanceNorm::Builder requires network().");
    if (_featureInputs.empty())
        refuseInstanceNorm("InstanceNorm::Builder requires featureInput().");
    // Written as a negated comparison so that NaN, for which `> 0.0` is false, is refused along
    // with zero and negative values.
    if (!_epsilon.has_value() || !(*_epsilon > 0.0))
        refuseInstanceNorm("InstanceNorm epsilon must be > 0.");
    // An optional without a value also compares unequal to FP32, so an unset data type is refused
    // here too.
    if (_parameterDataType != DataType::FP32)
        refuseInstanceNorm("InstanceNorm currently requires fp32 weights/biases for cuDNN Frontend InstanceNorm.");
    const Tensor &first = _featureInputs.front();
    if (!isNormalizationInputDataType(first.getDataType()))
        refuseInstanceNorm("InstanceNorm feature input dtype must be fp16, bf16, or fp32.");
    // Shape and channel rules are applied to the first input only; the loop below carries them to
    // the others by requiring equal types and dimensions. The shape has to be checked first
    // because the next line reads the front dimension, which an empty list does not have.
    validateInputShape(first.getDimensions());
    validateCudnnFrontendContract(first.getDimensions().front(), first.getDataType());
    for (const Tensor &input : _featureInputs) {
        if (!input.isInitialized())
            refuseInstanceNorm("InstanceNorm feature input is not initialized.");
        if (input.getDataType() != first.getDataType())
            refuseInstanceNorm("InstanceNorm all feature inputs must have the same dtype: " +
                               dataTypeMismatchDetail("the first", first.getDataType(), "another", input.getDataType()) +
                               ".");
        if (input.getDimensions() != first.getDimensions())
            refuseInstanceNorm("InstanceNorm all feature inputs must have the same dimensions.");
    }
}

InstanceNorm InstanceNorm::Builder::build() {
    if (_featureInputs.empty())
        refuseInstanceNorm("InstanceNorm::Builder requires at least one featureInput().");
    // Must precede verifyConfig, which refuses an unset epsilon or parameter data type.
    fillDefaults();
    verifyConfig();
    InstanceNorm layer;
    layer.featureInputs = _featureInputs;
    layer.channelCount = _featureInputs.front().getDimensions().front();
    layer.epsilon = *_epsilon;
    layer.parameterDataType = *_parameterDataType;
    // One weight and one bias per channel: inputs of [16, 32, 32] get parameters of [16].
    // channelCount must be set by now.
    addParameters(layer, {layer.channelCount});
    layer.initialized = true;
    layer.createOutputsForInputs();
    // Joins the network last, so a configuration refused by verifyConfig never reaches it.
    layer.addToNetwork(_network.value());
    return layer;
}

std::shared_ptr<VexaImplementation::Layer> InstanceNorm::stamp(VexaImplementation::TensorPlacement placement,
                                                               std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                               std::shared_ptr<Layer> drivingApiLayer,
                                                               Tensor connectingApiTensor, bool inferenceOnly) const {
    // Stamped first because the constructor below takes them; the new layer can be connected to
    // its driving layer only once it exists.
    const auto parameters = stampParameters(connectingApiTensor);
    auto physical = std::make_shared<VexaImplementation::InstanceNorm>(placement, inferenceOnly, channelCount, epsilon,
                                                                       parameterDataType, parameters,
                                                                       static_cast<int64_t>(getId()));
    connectStampedLayer(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

nlohmann::json InstanceNorm::architectureJson() const {
    nlohmann::json j = normalizationArchitectureJson("instance_norm");
    // deserialize reads these same keys, so a renamed one must change in both places. The channel
    // count could be derived from the inputs and serves the loader as a cross-check.
    j["channel_count"] = channelCount;
    j["epsilon"] = epsilon;
    j["parameter_data_type"] = dataTypeToJson(parameterDataType);
    return j;
}

void InstanceNorm::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                               Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, kInstanceNormName, "instance_norm");
    InstanceNorm layer;
    layer.channelCount =
        VexaImplementation::checkedJsonMember<uint64_t>(j, "channel_count", "Saved InstanceNorm layer document");
    layer.epsilon = VexaImplementation::checkedJsonMember<double>(j, "epsilon", "Saved InstanceNorm layer document");
    layer.parameterDataType = dataTypeFromJson(j.at("parameter_data_type"));
    layer.readInputsAndOutputs(j, network, kInstanceNormName);

    // A loaded document passes the rules a built layer did, and its channel count is its inputs'.
    Builder configuration;
    configuration._network = network;
    configuration._featureInputs = layer.featureInputs;
    configuration._epsilon = layer.epsilon;
    configuration._parameterDataType = layer.parameterDataType;
    // verifyConfig throws std::invalid_argument, which suits a caller's mistake; the wrapper turns
    // it into the error for a bad stored file.
    runAsStoredFileCheck([&] { configuration.verifyConfig(); });
    // Relies on verifyConfig having passed: it guarantees an input with at least two dimensions,
    // so both front() calls are valid. A document saying 16 channels with inputs of [32, 8] stops
    // here.
    if (layer.channelCount != layer.featureInputs.front().getDimensions().front())
        throw std::runtime_error("InstanceNorm serialized channel_count does not match its feature inputs.");

    layer.readParameters(j, archiveReader, kInstanceNormName, {"weights", "biases"});
    if (!layer.hasParameter("weights") || !layer.hasParameter("biases"))
        throw std::runtime_error("InstanceNorm deserialize did not find required weights/biases parameters.");
    // Unlike build(), no outputs are created here, because readInputsAndOutputs has already
    // restored them from the document.
    layer.initialized = true;
    layer.addToNetwork(network);
}

}  // namespace Vexa
