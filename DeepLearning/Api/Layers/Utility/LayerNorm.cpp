// See LayerNorm.h.
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"

#include "DeepLearning/Api/Layers/StoredFileCheck.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/LayerNorm.h"
#include "DeepLearning/Implementation/Layers/RaggedCustomLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

namespace {

// Builds, saves, loads and stamps the layer normalisation for dense or ragged inputs. A ragged
// layer keeps two parallel lists, the ragged tensors and their packed values, which must match
// index by index. The builder and the loader both run verifyConfig before the layer joins a
// network: the common rules look at the packed values, and the ragged rules follow. Stamping then
// takes one of two paths, a ready-made implementation layer for dense inputs or an expression over
// values and offsets for ragged ones, and both end in the same connection step.
const bool layerNormRegistered = (TrainableLayer::register_layer("layer_norm", LayerNorm::deserialize), true);

constexpr const char *kLayerNormName = "LayerNorm";

[[noreturn]] void refuseLayerNorm(const std::string &message) { throw std::invalid_argument(message); }

}  // namespace

LayerNorm::Builder &LayerNorm::Builder::normalizedShape(const std::vector<uint64_t> &shape) {
    // An empty shape doubles as the mark for "not set", which build() also relies on to decide
    // whether to fill in the default.
    if (!_normalizedShape.empty())
        refuseLayerNorm("LayerNorm normalizedShape may only be set once.");
    // Called for its checks alone; build() asks for the count again when it sizes the parameters.
    checkedFeatureCount(kLayerNormName, shape, "normalizedShape");
    _normalizedShape = shape;
    return *this;
}

void LayerNorm::Builder::verifyConfig() const {
    if (!_network.has_value())
        refuseLayerNorm("LayerNorm::Builder requires network().");
    if (_featureInputs.empty())
        refuseLayerNorm("LayerNorm::Builder requires featureInput().");
    // Repeated although the setter checks it, because build() and deserialize assign the shape
    // directly.
    checkedFeatureCount(kLayerNormName, _normalizedShape, "normalizedShape");
    // The negation also refuses NaN, which fails every ordered comparison.
    if (!_epsilon.has_value() || !(*_epsilon > 0.0))
        refuseLayerNorm("LayerNorm epsilon must be > 0.");
    // Holds for an unset optional as well, which never equals FP32.
    if (_parameterDataType != DataType::FP32)
        refuseLayerNorm("LayerNorm currently requires fp32 weights/biases for cuDNN Frontend LayerNorm.");
    const Tensor &first = _featureInputs.front();
    if (!isNormalizationInputDataType(first.getDataType()))
        refuseLayerNorm("LayerNorm feature input dtype must be fp16, bf16, or fp32.");
    // Checking the first input is enough, since the loop below requires the same dimensions of the
    // rest.
    validateNormalizedShapeForInput(kLayerNormName, first.getDimensions(), _normalizedShape);
    for (const Tensor &input : _featureInputs) {
        if (!input.isInitialized())
            refuseLayerNorm("LayerNorm feature input is not initialized.");
        if (input.getDataType() != first.getDataType())
            refuseLayerNorm("LayerNorm all feature inputs must have the same dtype: " +
                            dataTypeMismatchDetail("the first", first.getDataType(), "another", input.getDataType()) +
                            ".");
        if (input.getDimensions() != first.getDimensions())
            refuseLayerNorm("LayerNorm all feature inputs must have the same dimensions.");
    }
    // An all-dense layer is finished here; what follows concerns the ragged list only.
    if (_raggedFeatureInputs.empty())
        return;
    // A ragged input appears in both lists, a dense one only in the feature inputs. One of each
    // gives sizes 1 and 2, which is how a mixture is noticed.
    if (_raggedFeatureInputs.size() != _featureInputs.size())
        refuseLayerNorm("LayerNorm cannot mix dense and ragged feature inputs.");
    for (size_t k = 0; k < _raggedFeatureInputs.size(); ++k) {
        // Compares ids because two different tensors can share type and dimensions. The order of
        // the lists matters too: the same tensors in another order are refused.
        if (_raggedFeatureInputs[k].getValues().getId() != _featureInputs[k].getId())
            refuseLayerNorm("LayerNorm ragged feature input values do not match the packed feature tensor.");
        const std::vector<uint64_t> trailing = _raggedFeatureInputs[k].getTrailingDimensions();
        if (trailing.size() != 1 || trailing.front() == 0)
            refuseLayerNorm("LayerNorm(RaggedTensor) currently requires exactly one non-zero trailing channel dimension.");
        // With a trailing dimension of 64, only {64} is accepted. A shape that also took in the
        // packed rows would normalise across values belonging to different examples.
        if (_normalizedShape != trailing)
            refuseLayerNorm("LayerNorm(RaggedTensor) normalizedShape must be exactly the single trailing channel dimension and "
                   "may not include the packed ragged row dimension.");
    }
}

LayerNorm LayerNorm::Builder::build() {
    if (_featureInputs.empty())
        refuseLayerNorm("LayerNorm::Builder requires at least one featureInput().");
    // A first input of [10, 64] gives {64}; normalising over both dimensions needs an explicit
    // normalizedShape(). An input without dimensions has no back(), so the shape stays empty and
    // verifyConfig refuses it.
    if (_normalizedShape.empty() && !_featureInputs.front().getDimensions().empty())
        _normalizedShape = {_featureInputs.front().getDimensions().back()};
    // Comes before the check so that an epsilon or data type the caller left out is filled in and
    // not refused.
    fillDefaults();
    verifyConfig();

    LayerNorm layer;
    layer.featureInputs = _featureInputs;
    layer.raggedFeatureInputs = _raggedFeatureInputs;
    layer.normalizedShape = _normalizedShape;
    layer.epsilon = *_epsilon;
    layer.parameterDataType = *_parameterDataType;
    // The parameters are flat, with one entry for each normalised position: a shape of {4, 8}
    // gives weights and biases of 32 entries.
    addParameters(layer, {checkedFeatureCount(kLayerNormName, _normalizedShape, "normalizedShape")});
    layer.initialized = true;
    layer.createOutputsForInputs();
    // Comes after every member is set and the outputs exist, so the network is given a complete
    // layer.
    layer.addToNetwork(_network.value());
    return layer;
}

std::shared_ptr<VexaImplementation::Layer> LayerNorm::stamp(VexaImplementation::TensorPlacement placement,
                                                            std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                            std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                            bool inferenceOnly) const {
    // Shared by both branches: the dense layer and the ragged one take the same stamped weights
    // and biases.
    const auto parameters = stampParameters(connectingApiTensor);
    std::shared_ptr<VexaImplementation::Layer> physical;
    if (!isRagged()) {
        physical = std::make_shared<VexaImplementation::LayerNorm>(placement, inferenceOnly, normalizedShape, epsilon,
                                                                   parameterDataType, parameters,
                                                                   static_cast<int64_t>(getId()));
    } else {
        // The packed rows are bounded at run time by the partition's device active count, the
        // representation this layer asks the placement for.
        const RaggedTensor &reference = raggedFeatureInputs.front();
        const std::vector<uint64_t> trailingDims = reference.getTrailingDimensions();
        // verifyConfig already demands a single trailing dimension; this guards the front() below,
        // which would otherwise drop further dimensions silently.
        VEXA_CHECK(trailingDims.size() == 1);
        const uint64_t channels = trailingDims.front();
        // Names tie the expression to the layer built below: "feature_input" and "feature_offsets"
        // must match its input list, "feature_output" its output list, and "weights" and "biases"
        // the parameter names. Rename one only together with its partner.
        const Expression featureInput = Expression::input("feature_input", reference.getValuesDataType());
        const Expression featureOffsets = Expression::input("feature_offsets", reference.getOffsetsDataType());
        // The offsets enter the expression only here. The maximum total is the fixed capacity and
        // the active count says how much of it is in use: with room for 1000 values and 700
        // active, the last 300 rows hold no data.
        const Expression values =
            featureInput.withRaggedRuntimeExtent(featureOffsets, reference.getBatchSize(), reference.getMaxTotalValues(),
                                                 channels, VexaImplementation::RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
        const Expression y = Expression::layerNorm(values, Expression::input("weights", parameterDataType),
                                                   Expression::input("biases", parameterDataType), channels, epsilon,
                                                   DataType::FP32, reference.getValuesDataType(), reference.getMaxTotalValues());
        const auto definition = VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{"feature_output", y}}));
        auto ragged = std::make_shared<VexaImplementation::RaggedCustomLayer>(
            VexaImplementation::DynamicExpression::fromExpressionDefinition(definition),
            std::vector<std::string>{"feature_input", "feature_offsets"}, std::vector<std::string>{"feature_output"},
            placement, parameters, inferenceOnly, reference.getMaxTotalValues(), std::vector<uint64_t>{channels},
            std::vector<uint64_t>{channels}, std::vector<uint32_t>{0}, 1u, static_cast<int64_t>(getId()),
            std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{});
        // RaggedCustomLayer is a general class that runs whatever expression it is given, so it is
        // labelled with this layer's type by hand.
        ragged->setName(getLayerType());
        physical = ragged;
    }
    // Both branches meet here, so the choice between dense and ragged makes no difference to how
    // the layer is wired.
    connectStampedLayer(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

nlohmann::json LayerNorm::architectureJson() const {
    nlohmann::json j = normalizationArchitectureJson("layer_norm");
    j["normalized_shape"] = normalizedShape;
    j["epsilon"] = epsilon;
    j["parameter_data_type"] = dataTypeToJson(parameterDataType);
    // The counterpart of readRaggedMetadata in deserialize; the two must agree on what they store.
    writeRaggedMetadata(j);
    return j;
}

void LayerNorm::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, kLayerNormName, "layer_norm");
    LayerNorm layer;
    layer.normalizedShape =
        VexaImplementation::checkedJsonIntegerList<uint64_t>(j, "normalized_shape", "Saved LayerNorm layer document");
    layer.epsilon = VexaImplementation::checkedJsonMember<double>(j, "epsilon", "Saved LayerNorm layer document");
    layer.parameterDataType = dataTypeFromJson(j.at("parameter_data_type"));
    layer.readInputsAndOutputs(j, network, kLayerNormName);
    // Must run before the configuration is filled. With the ragged list left empty, verifyConfig
    // would return early and skip the ragged rules.
    layer.readRaggedMetadata(j, network, kLayerNormName);

    // A loaded document passes the rules a built layer did.
    Builder configuration;
    configuration._network = network;
    configuration._featureInputs = layer.featureInputs;
    configuration._raggedFeatureInputs = layer.raggedFeatureInputs;
    // Set directly, past the setter and without fillDefaults, so a setting missing or broken in
    // the document is not quietly replaced by a default.
    configuration._normalizedShape = layer.normalizedShape;
    configuration._epsilon = layer.epsilon;
    configuration._parameterDataType = layer.parameterDataType;
    // Turns the builder's std::invalid_argument into the error for a bad stored file.
    runAsStoredFileCheck([&] { configuration.verifyConfig(); });

    layer.readParameters(j, archiveReader, kLayerNormName, {"weights", "biases"});
    // Both are required, since the ragged expression names both and the layer has no form without
    // scale or shift.
    if (!layer.hasParameter("weights") || !layer.hasParameter("biases"))
        throw std::runtime_error("LayerNorm deserialize did not find required weights/biases parameters.");
    layer.initialized = true;
    layer.addToNetwork(network);
}

}  // namespace Vexa
