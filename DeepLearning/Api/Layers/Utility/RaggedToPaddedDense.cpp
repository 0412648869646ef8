// See RaggedToPaddedDense.h.
#include "DeepLearning/Api/Layers/Utility/RaggedToPaddedDense.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedToPaddedDense.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;

namespace {

// Turns a ragged tensor into a dense one whose rows share the length of the longest permitted row,
// and registers the loader for saved layers. The API-level output describes one row only: the
// batch size is left out of its dimensions, multiplied in when bytes are counted and put in front
// when stamp builds the physical descriptor. Builder::build and deserialize each check that the
// input has a row bound and a batch size that fits before they construct the layer, since the
// constructor checks nothing itself.
const bool raggedToPaddedDenseRegistered =
    (Layer::register_layer("ragged_to_padded_dense", RaggedToPaddedDense::deserialize), true);

std::vector<uint64_t> paddedDimensions(const RaggedTensor &featureInput) {
    // A row bound of 7 with trailing dimensions 3 and 4 gives {7, 3, 4}. The caller must already
    // know that the bound exists.
    std::vector<uint64_t> dimensions = {featureInput.getMaxValuesPerRow()};
    for (const uint64_t dimension : featureInput.getTrailingDimensions())
        dimensions.push_back(dimension);
    return dimensions;
}

/// The batch a padded output is stamped for must fit the placement's 32 bits; a loaded layer is
/// held to it as a built one is.
void requirePlaceableBatch(const RaggedTensor &featureInput) {
    if (featureInput.getBatchSize() == 0 || featureInput.getBatchSize() > kRaggedBatchCapacity)
        throw std::invalid_argument(
            "RaggedToPaddedDense requires a non-zero batch size within uint32 placement capacity.");
}

}  // namespace

RaggedToPaddedDense::RaggedToPaddedDense(RaggedTensor featureInput, double paddingValue, Tensor output)
    : featureInput(featureInput), paddingValue(paddingValue) {
    // getInputPortName reads these two entries by index, so values must stay first and the token
    // second.
    featureInputs = {featureInput.getValues(), featureInput.getRowPartitionToken()};
    featureOutputs = {output};
    initialized = true;
}

std::vector<Tensor> RaggedToPaddedDense::rowPartitionTokenInputs() const {
    // An uninitialised input yields an empty list, so its token is not asked for.
    if (!featureInput.isInitialized())
        return {};
    return {featureInput.getRowPartitionToken()};
}

std::optional<std::string> RaggedToPaddedDense::getInputPortName(const Tensor &tensor) const {
    // Both entries are read without a size check, which relies on the constructor having filled
    // them.
    if (tensor == featureInputs[0])
        return "values";
    if (tensor == featureInputs[1])
        return "offsets";
    return std::nullopt;
}

std::optional<std::string> RaggedToPaddedDense::getOutputPortName(const Tensor &tensor) const {
    if (!featureOutputs.empty() && tensor == featureOutputs.front())
        return "padded_values";
    return std::nullopt;
}

// The batch argument is ignored in favour of the ragged input's own batch size. Dimensions {7, 3}
// with 4-byte values take 84 bytes per row, so a batch of 10 needs 840.
uint64_t RaggedToPaddedDense::getOutputTensorBytes(uint32_t) const {
    VEXA_CHECK(featureOutputs.size() == 1);
    const uint64_t perRow =
        checkedTensorBytes(featureOutputs.front().getDimensions(), featureOutputs.front().getDataType(), getLayerType());
    const uint64_t batchSize = featureInput.getBatchSize();
    // Dividing the limit avoids forming a product that might wrap, and the zero test keeps the
    // division defined.
    if (batchSize != 0 && perRow > UINT64_MAX / batchSize)
        throw std::overflow_error("RaggedToPaddedDense output size overflows uint64_t.");
    return perRow * batchSize;
}

uint64_t RaggedToPaddedDense::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                    VexaImplementation::TensorPlacement) const {
    const uint64_t bytes = getOutputTensorBytes(batchSize);
    // The addition below could wrap even though the output size itself fits. In the ordinary case
    // 840 bytes become 844.
    if (bytes > UINT64_MAX - 4)
        throw std::overflow_error("RaggedToPaddedDense output size overflows uint64_t.");
    return bytes + 4;
}

RaggedToPaddedDense::Builder &RaggedToPaddedDense::Builder::network(Network &network) {
    if (_network.has_value())
        throw std::runtime_error("RaggedToPaddedDense network may only be set once.");
    _network = &network;
    return *this;
}

RaggedToPaddedDense::Builder &RaggedToPaddedDense::Builder::featureInput(RaggedTensor featureInput) {
    if (_featureInput.has_value())
        throw std::runtime_error("RaggedToPaddedDense feature input may only be set once.");
    if (!featureInput.isInitialized())
        throw std::invalid_argument("RaggedToPaddedDense feature input must be initialized.");
    _featureInput = featureInput;
    return *this;
}

// Unlike the other setters this may be called again, and the last value wins. build does not
// insist that it was called.
RaggedToPaddedDense::Builder &RaggedToPaddedDense::Builder::paddingValue(double paddingValue) {
    _paddingValue = paddingValue;
    return *this;
}

RaggedToPaddedDense RaggedToPaddedDense::Builder::build() {
    if (!_network.has_value() || !_featureInput.has_value())
        throw std::runtime_error("RaggedToPaddedDense requires network and featureInput.");
    // This has to come before paddedDimensions, which reads the row bound without testing for it.
    if (!_featureInput->hasMaxValuesPerRow())
        throw std::invalid_argument("RaggedToPaddedDense requires featureInput.max_values_per_row.");
    requirePlaceableBatch(*_featureInput);
    RaggedToPaddedDense layer(*_featureInput, _paddingValue,
                              Tensor(_featureInput->getValuesDataType(), paddedDimensions(*_featureInput)));
    layer.addToNetwork(_network.value());
    return layer;
}

// The saved output holds the dimensions of one row, without the batch size, and deserialize
// compares them in that same form.
json RaggedToPaddedDense::architectureJson() const {
    VEXA_CHECK(initialized && featureOutputs.size() == 1);
    return json{{"factory", Layer::Factory::Layer.value()},
                {"version", getLayerVersion()},
                {"layer_type", "ragged_to_padded_dense"},
                {"ragged_feature_input", featureInput.architectureJson()},
                {"padding_value", paddingValue},
                {"feature_output", featureOutputs.front().architectureJson()}};
}

void RaggedToPaddedDense::deserialize(const json &j, Network *network) {
    checkSerializedVersionAndType(j, "RaggedToPaddedDense", "ragged_to_padded_dense");
    const RaggedTensor featureInput =
        SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_feature_input"), network, "RaggedToPaddedDense");
    // A missing row bound is a runtime_error here but an invalid_argument in build, which
    // separates a bad document from a bad call.
    if (!featureInput.hasMaxValuesPerRow())
        throw std::runtime_error("RaggedToPaddedDense serialized input must carry max_values_per_row.");
    requirePlaceableBatch(featureInput);
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    // The output is read from the document, not derived, so its dtype and dimensions must equal
    // those build would have produced from the same input.
    if (output.getDataType() != featureInput.getValuesDataType() || output.getDimensions() != paddedDimensions(featureInput))
        throw std::runtime_error("RaggedToPaddedDense serialized output descriptor does not match the ragged input.");
    RaggedToPaddedDense(featureInput, VexaImplementation::checkedJsonMember<double>(j, "padding_value", "Saved RaggedToPaddedDense layer document"), output).addToNetwork(network);
}

std::shared_ptr<VexaImplementation::Layer> RaggedToPaddedDense::stamp(VexaImplementation::TensorPlacement,
                                                                      std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                      std::shared_ptr<Layer> drivingApiLayer,
                                                                      Tensor connectingApiTensor, bool inferenceOnly) const {
    const int connectionType = getConnectionType(connectingApiTensor);
    VEXA_CHECK(initialized && featureOutputs.size() == 1);
    // The physical descriptor needs the batch as its leading dimension: a batch of 10 with a
    // per-row output of {7, 3} becomes {10, 7, 3}. requirePlaceableBatch has already limited that
    // batch on both construction routes.
    std::vector<uint64_t> dimensions = {featureInput.getBatchSize()};
    for (const uint64_t dimension : featureOutputs.front().getDimensions())
        dimensions.push_back(dimension);
    auto physical = std::make_shared<VexaImplementation::RaggedToPaddedDense>(
        featureInput.getDescriptor(),
        VexaImplementation::TensorDescriptor(featureOutputs.front().getDataType(), dimensions), paddingValue);
    return finishStamp(physical, inferenceOnly, drivingLayer, drivingApiLayer, connectingApiTensor, connectionType);
}

}  // namespace Vexa
