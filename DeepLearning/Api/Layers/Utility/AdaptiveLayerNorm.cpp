// See AdaptiveLayerNorm.h.
#include "DeepLearning/Api/Layers/Utility/AdaptiveLayerNorm.h"

#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/StoredFileCheck.h"
#include "DeepLearning/Api/Layers/Utility/NormalizationLayer.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/AdaptiveLayerNorm.h"
#include "DeepLearning/Implementation/Layers/RaggedCustomLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <algorithm>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

namespace {

const bool adaptiveLayerNormRegistered =
    (Layer::register_layer("adaptive_layer_norm", AdaptiveLayerNorm::deserialize), true);

constexpr const char *kName = "AdaptiveLayerNorm";
constexpr int kDeviceOffsets = 4;

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

}  // namespace

std::string AdaptiveLayerNorm::portName(uint32_t index) {
    switch (index) {
        case 0: return "feature_input";
        case 1: return "scale_input";
        case 2: return "bias_input";
        default: return "unknown";
    }
}

bool AdaptiveLayerNorm::isAdaptiveLayerNormInputDataType(DataType dataType) {
    return NormalizationLayer::isNormalizationInputDataType(dataType);
}

void AdaptiveLayerNorm::validateCudnnFrontendContract(uint64_t featureCount, DataType dataType) {
    if (dataType == DataType::FP32 && featureCount % 32 != 0)
        refuse("AdaptiveLayerNorm cuDNN Frontend primary engines require fp32 normalized feature count to be a multiple "
               "of 32; got " + std::to_string(featureCount) + ".");
}

// ---- Ports ----

std::vector<Tensor> AdaptiveLayerNorm::getFeatureInputs() const {
    if (!isRagged())
        return featureInputs;
    VEXA_CHECK(featureInputs.size() == NUM_INPUT_PORTS);
    return {raggedFeatureInput->getValues(), raggedFeatureInput->getRowPartitionToken(), featureInputs[1], featureInputs[2]};
}

std::optional<Tensor> AdaptiveLayerNorm::getFeatureOutput() const {
    VEXA_CHECK(featureOutputs.size() == 1);
    return featureOutputs.front();
}

Tensor AdaptiveLayerNorm::getFeatureOutput(Tensor) const { return getFeatureOutput().value(); }

int AdaptiveLayerNorm::getConnectionType(Tensor connectingTensor) const {
    const std::vector<Tensor> inputs = getFeatureInputs();
    for (size_t port = 0; port < inputs.size(); ++port)
        if (inputs[port].getId() == connectingTensor.getId())
            return static_cast<int>(port);
    if (featureOutputs.size() == 1 && featureOutputs.front().getId() == connectingTensor.getId())
        return 0;
    throw std::runtime_error("Tensor is not connected to this AdaptiveLayerNorm layer.");
}

std::optional<std::string> AdaptiveLayerNorm::getInputPortName(const Tensor &tensor) const {
    const std::vector<Tensor> inputs = getFeatureInputs();
    for (size_t port = 0; port < inputs.size(); ++port)
        if (inputs[port].getId() == tensor.getId())
            return isRagged() ? std::vector<std::string>{"feature_input", "feature_offsets", "scale_input", "bias_input"}[port]
                              : portName(static_cast<uint32_t>(port));
    return std::nullopt;
}

void AdaptiveLayerNorm::informThatInputConnectionMade(Tensor tensor) {
    const std::vector<Tensor> inputs = getFeatureInputs();
    if (std::find(inputs.begin(), inputs.end(), tensor) == inputs.end())
        throw std::runtime_error("AdaptiveLayerNorm informed of connection for unknown input tensor.");
    connectedInputIds.insert(tensor.getOriginalId());
}

std::vector<Tensor> AdaptiveLayerNorm::getOutputsFromInput(Tensor inputTensor) {
    getConnectionType(inputTensor);
    VEXA_CHECK(featureOutputs.size() == 1);
    if (connectedInputIds.size() != getFeatureInputs().size())
        return {};
    return {featureOutputs.front()};
}

int AdaptiveLayerNorm::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    return isRagged() && tensor.getId() == raggedFeatureInput->getRowPartitionToken().getId() ? kDeviceOffsets : 0;
}

bool AdaptiveLayerNorm::outputTensorDimensionsIncludeBatch(const Tensor &outputTensor) const {
    VEXA_CHECK(featureOutputs.size() == 1);
    VEXA_CHECK(outputTensor == featureOutputs.front());
    return isRagged();
}

uint64_t AdaptiveLayerNorm::getOutputTensorBytes(uint32_t batchSize) const {
    if (!isRagged())
        return MultiConnectionLayer::getOutputTensorBytes(batchSize);
    return featureOutputs.front().getTotalSizeInBytes();
}

// ---- Stamp ----

std::shared_ptr<VexaImplementation::Layer> AdaptiveLayerNorm::stamp(VexaImplementation::TensorPlacement placement,
                                                                    std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                    std::shared_ptr<Layer> drivingApiLayer,
                                                                    Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    getConnectionType(connectingApiTensor);
    std::shared_ptr<VexaImplementation::Layer> physical;
    if (!isRagged()) {
        physical = std::make_shared<VexaImplementation::AdaptiveLayerNorm>(placement, inferenceOnly, normalizedShape, epsilon,
                                                                           scaleBiasDataType, static_cast<int64_t>(getId()));
    } else {
        const std::vector<uint64_t> trailingDims = raggedFeatureInput->getTrailingDimensions();
        VEXA_CHECK(trailingDims.size() == 1);
        const uint64_t channels = trailingDims.front();
        const VexaImplementation::RaggedTensorDescriptor descriptor = raggedFeatureInput->getDescriptor();
        const auto feature = VexaImplementation::RaggedExpression::input(
            "feature_input", "feature_offsets", descriptor, VexaImplementation::RaggedRuntimeExtentSource::DEVICE_OFFSETS);
        // Every value row of an example receives that example's scale and bias.
        const VexaImplementation::RaggedTensorDescriptor broadcast(
            VexaImplementation::TensorDescriptor(scaleBiasDataType, {raggedFeatureInput->getMaxTotalValues(), channels}),
            descriptor.getRowPartition());
        const auto scale = feature.segment_broadcast(Expression::input("scale_input", scaleBiasDataType), broadcast);
        const auto bias = feature.segment_broadcast(Expression::input("bias_input", scaleBiasDataType), broadcast);
        const auto normalized = feature.layerNorm(Expression::fill(1.0, {channels}, DataType::FP32),
                                                  Expression::fill(0.0, {channels}, DataType::FP32), epsilon,
                                                  DataType::FP32, DataType::FP32);
        const auto result = (normalized * scale + bias).cast(raggedFeatureInput->getValuesDataType());
        const auto definition =
            VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{"feature_output", result.getValues()}}));
        auto ragged = std::make_shared<VexaImplementation::RaggedCustomLayer>(
            VexaImplementation::DynamicExpression::fromExpressionDefinition(definition),
            std::vector<std::string>{"feature_input", "feature_offsets", "scale_input", "bias_input"},
            std::vector<std::string>{"feature_output"}, placement,
            std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly,
            raggedFeatureInput->getMaxTotalValues(), std::vector<uint64_t>{channels}, std::vector<uint64_t>{channels},
            std::vector<uint32_t>{0}, 1u, static_cast<int64_t>(getId()),
            std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{
                {raggedFeatureInput->getValuesDataType(), raggedFeatureInput->getValuesDimensions(), true}});
        ragged->setLayerTypeName(getLayerType());
        physical = ragged;
    }
    connectStampedLayer(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

// ---- JSON ----

nlohmann::json AdaptiveLayerNorm::architectureJson() const {
    nlohmann::json j{{"factory", Layer::Factory::Layer.value()},
                     {"version", getLayerVersion()},
                     {"layer_type", "adaptive_layer_norm"},
                     {"layer_name", "layer" + std::to_string(getId())},
                     {"normalized_shape", normalizedShape},
                     {"epsilon", epsilon},
                     {"scale_bias_data_type", dataTypeToJson(scaleBiasDataType)},
                     {"use_ragged", isRagged()}};
    addRaggedFeatureJson(j, raggedFeatureInput, raggedFeatureOutput);
    j["inputs"] = nlohmann::json::array();
    for (uint32_t port = 0; port < featureInputs.size(); ++port) {
        nlohmann::json input = featureInputs[port].architectureJson();
        input["port"] = portName(port);
        j["inputs"].push_back(input);
    }
    j["outputs"] = nlohmann::json::array();
    for (const Tensor &output : featureOutputs)
        j["outputs"].push_back(output.architectureJson());
    return j;
}

void AdaptiveLayerNorm::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, kName, "adaptive_layer_norm");
    AdaptiveLayerNorm layer;
    layer.normalizedShape = VexaImplementation::checkedJsonIntegerList<uint64_t>(
        j, "normalized_shape", "Saved AdaptiveLayerNorm layer document");
    layer.epsilon = VexaImplementation::checkedJsonMember<double>(j, "epsilon", "Saved AdaptiveLayerNorm layer document");
    layer.scaleBiasDataType = dataTypeFromJson(j.at("scale_bias_data_type"));
    if (j.at("inputs").size() != NUM_INPUT_PORTS)
        throw std::runtime_error("AdaptiveLayerNorm deserialize expected exactly three inputs.");
    for (const nlohmann::json &input : j.at("inputs"))
        layer.featureInputs.push_back(network->getApiTensorByOriginalId(
            VexaImplementation::checkedJsonMember<uint64_t>(input, "id", "Saved AdaptiveLayerNorm layer document")));
    for (const nlohmann::json &output : j.at("outputs"))
        layer.featureOutputs.push_back(Tensor::deserialize(output));
    if (layer.featureOutputs.size() != 1)
        throw std::runtime_error("AdaptiveLayerNorm deserialize expected exactly one output.");
    if (j.value("use_ragged", false)) {
        const nlohmann::json &stored = j.at("ragged_feature_input");
        const Tensor offsets = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
            stored.at("offsets"), "id", "Saved AdaptiveLayerNorm layer document"));
        const RaggedTensor input =
            stored.contains("max_values_per_row")
                ? RaggedTensor(layer.featureInputs.front(), offsets,
                               VexaImplementation::checkedJsonMember<uint64_t>(
                                   stored, "max_values_per_row", "Saved AdaptiveLayerNorm layer document"))
                : RaggedTensor(layer.featureInputs.front(), offsets);
        if (input.getBatchSize() != VexaImplementation::checkedJsonMember<uint64_t>(
                                        stored, "batch_size", "Saved AdaptiveLayerNorm layer document") ||
            input.getMaxTotalValues() != VexaImplementation::checkedJsonMember<uint64_t>(
                                             stored, "max_total_values", "Saved AdaptiveLayerNorm layer document"))
            throw std::runtime_error("AdaptiveLayerNorm serialized ragged input metadata does not match reconstructed tensors.");
        const nlohmann::json &output = j.at("ragged_feature_output");
        const bool sameBound =
            !output.contains("max_values_per_row") ||
            (input.hasMaxValuesPerRow() &&
             VexaImplementation::checkedJsonMember<uint64_t>(
                 output, "max_values_per_row", "Saved AdaptiveLayerNorm layer document") == input.getMaxValuesPerRow());
        if (!sameBound || output.at("values").at("id") != layer.featureOutputs.front().getOriginalId() ||
            output.at("offsets").at("id") != stored.at("offsets").at("id") ||
            VexaImplementation::checkedJsonMember<uint64_t>(
                output, "batch_size", "Saved AdaptiveLayerNorm layer document") != input.getBatchSize() ||
            VexaImplementation::checkedJsonMember<uint64_t>(
                output, "max_total_values", "Saved AdaptiveLayerNorm layer document") != input.getMaxTotalValues())
            throw std::runtime_error(
                "AdaptiveLayerNorm serialized ragged output must preserve the input row partition and capacity metadata.");
        layer.raggedFeatureInput = input;
        layer.raggedFeatureOutput = input.withValues(layer.featureOutputs.front());
    }
    const Tensor &feature = layer.featureInputs.front();
    if (layer.featureOutputs.front().getDataType() != feature.getDataType() ||
        layer.featureOutputs.front().getDimensions() != feature.getDimensions())
        throw std::runtime_error("AdaptiveLayerNorm serialized output must have its feature input's type and dimensions.");

    // A loaded document passes the rules a built layer did.
    Builder configuration;
    configuration._network = network;
    configuration._featureInput = feature;
    configuration._raggedFeatureInput = layer.raggedFeatureInput;
    configuration._scaleInput = layer.featureInputs[1];
    configuration._biasInput = layer.featureInputs[2];
    configuration._normalizedShape = layer.normalizedShape;
    configuration._epsilon = layer.epsilon;
    configuration._scaleBiasDataType = layer.scaleBiasDataType;
    runAsStoredFileCheck([&] { configuration.verifyConfig(); });
    for (const Tensor &input : layer.featureInputs)
        layer.outputTensorFromInputTensor[input] = layer.featureOutputs.front();
    layer.inputTensorFromOutputTensor[layer.featureOutputs.front()] = feature;
    layer.initialized = true;
    layer.addToNetwork(network);
}

// ---- Builder ----

AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::network(Network &network) {
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::featureInput(Tensor featureInput) {
    VEXA_CHECK(featureInput.isInitialized());
    VEXA_CHECK(!this->_raggedFeatureInput.has_value());
    _featureInput = featureInput;
    return *this;
}

AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::featureInput(RaggedTensor featureInput) {
    VEXA_CHECK(featureInput.isInitialized());
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(!this->_raggedFeatureInput.has_value());
    _raggedFeatureInput = featureInput;
    _featureInput = featureInput.getValues();
    return *this;
}

AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::scaleInput(Tensor scaleInput) {
    VEXA_CHECK(scaleInput.isInitialized());
    _scaleInput = scaleInput;
    return *this;
}

AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::biasInput(Tensor biasInput) {
    VEXA_CHECK(biasInput.isInitialized());
    _biasInput = biasInput;
    return *this;
}

AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::normalizedShape(const std::vector<uint64_t> &shape) {
    if (!_normalizedShape.empty())
        refuse("AdaptiveLayerNorm normalizedShape may only be set once.");
    NormalizationLayer::checkedFeatureCount(kName, shape, "normalizedShape");
    _normalizedShape = shape;
    return *this;
}

AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::epsilon(double epsilon) {
    VEXA_CHECK(!this->_epsilon.has_value());
    _epsilon = epsilon;
    return *this;
}

AdaptiveLayerNorm::Builder &AdaptiveLayerNorm::Builder::scaleBiasDataType(DataType dataType) {
    VEXA_CHECK(!this->_scaleBiasDataType.has_value());
    _scaleBiasDataType = dataType;
    return *this;
}

void AdaptiveLayerNorm::Builder::verifyConfig() const {
    if (!_network.has_value())
        refuse("AdaptiveLayerNorm::Builder requires network().");
    if (!_featureInput.has_value() || !_scaleInput.has_value() || !_biasInput.has_value())
        refuse("AdaptiveLayerNorm::Builder requires featureInput(), scaleInput(), and biasInput().");
    const uint64_t featureCount = NormalizationLayer::checkedFeatureCount(kName, _normalizedShape, "normalizedShape");
    if (!_epsilon.has_value() || !(*_epsilon > 0.0))
        refuse("AdaptiveLayerNorm epsilon must be > 0.");
    if (_scaleBiasDataType != DataType::FP32)
        refuse("AdaptiveLayerNorm currently requires fp32 scale/bias tensors for cuDNN Frontend AdaptiveLayerNorm.");
    const DataType dataType = _featureInput->getDataType();
    if (!isAdaptiveLayerNormInputDataType(dataType))
        refuse("AdaptiveLayerNorm feature input dtype must be fp16, bf16, or fp32.");
    if (_scaleInput->getDataType() != DataType::FP32 || _biasInput->getDataType() != DataType::FP32)
        refuse("AdaptiveLayerNorm scale_input and bias_input must be fp32 tensors.");
    NormalizationLayer::validateNormalizedShapeForInput(kName, _featureInput->getDimensions(), _normalizedShape);
    if (_raggedFeatureInput.has_value()) {
        const std::vector<uint64_t> trailing = _raggedFeatureInput->getTrailingDimensions();
        if (trailing.size() != 1 || trailing.front() == 0)
            refuse("AdaptiveLayerNorm(RaggedTensor) currently requires exactly one non-zero trailing channel dimension.");
        if (_normalizedShape != trailing)
            refuse("AdaptiveLayerNorm(RaggedTensor) normalizedShape must equal the single trailing channel dimension.");
    } else {
        validateCudnnFrontendContract(featureCount, dataType);
    }
    if (_scaleInput->getDimensions() != _normalizedShape || _biasInput->getDimensions() != _normalizedShape)
        refuse("AdaptiveLayerNorm scale_input and bias_input dimensions must match normalizedShape.");
    const std::set<uint64_t> ids = {_featureInput->getOriginalId(), _scaleInput->getOriginalId(), _biasInput->getOriginalId()};
    if (ids.size() != 3)
        refuse("AdaptiveLayerNorm feature_input, scale_input, and bias_input must be distinct tensors.");
    if (_raggedFeatureInput.has_value() && ids.count(_raggedFeatureInput->getRowPartitionToken().getOriginalId()) != 0)
        refuse("AdaptiveLayerNorm ragged offsets must be distinct from data, scale, and bias tensors.");
}

AdaptiveLayerNorm AdaptiveLayerNorm::Builder::build() {
    if (!_featureInput.has_value())
        refuse("AdaptiveLayerNorm::Builder requires featureInput().");
    if (!_scaleInput.has_value())
        refuse("AdaptiveLayerNorm::Builder requires scaleInput().");
    if (!_biasInput.has_value())
        refuse("AdaptiveLayerNorm::Builder requires biasInput().");
    if (_normalizedShape.empty() && !_featureInput->getDimensions().empty())
        _normalizedShape = {_featureInput->getDimensions().back()};
    if (!_epsilon.has_value())
        _epsilon = 1e-5;
    if (!_scaleBiasDataType.has_value())
        _scaleBiasDataType = DataType::FP32;
    verifyConfig();

    AdaptiveLayerNorm layer;
    layer.featureInputs = {*_featureInput, *_scaleInput, *_biasInput};
    layer.raggedFeatureInput = _raggedFeatureInput;
    layer.normalizedShape = _normalizedShape;
    layer.epsilon = *_epsilon;
    layer.scaleBiasDataType = *_scaleBiasDataType;
    const Tensor output(_featureInput->getDataType(), _featureInput->getDimensions());
    layer.featureOutputs = {output};
    if (_raggedFeatureInput.has_value())
        layer.raggedFeatureOutput = _raggedFeatureInput->withValues(output);
    for (const Tensor &input : layer.featureInputs)
        layer.outputTensorFromInputTensor[input] = output;
    layer.inputTensorFromOutputTensor[output] = *_featureInput;
    layer.initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

}  // namespace Vexa
