// See SegmentedSoftmax.h.
#include "DeepLearning/Api/Layers/Utility/SegmentedSoftmax.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/RaggedCustomLayer.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::Expression;
using VexaImplementation::RaggedExpression;

namespace {

// Applies softmax or log-softmax within each row of a ragged tensor, with a traits type supplying
// the names and the segment operation. Builder::build and deserialize both go through the same
// constructor and then addToNetwork, so a built layer and a reloaded one get their fields the same
// way. stamp turns the stored input descriptor into an expression through Traits::apply and wraps
// it in a RaggedCustomLayer. The initializer here registers both deserialize functions during
// static initialization, under the same layerType strings that architectureJson writes.
const bool segmentedSoftmaxRegistered =
    (Layer::register_layer(SegmentedSoftmaxTraits::layerType, SegmentedSoftmax::deserialize),
     Layer::register_layer(SegmentedLogSoftmaxTraits::layerType, SegmentedLogSoftmax::deserialize), true);

// Multiplies the trailing dimensions, so [4, 8] gives 32. With no trailing dimensions the result
// stays 1, because a scalar value still takes one element.
uint64_t elementsPerValue(const RaggedTensor &ragged) {
    uint64_t elements = 1;
    for (const uint64_t dimension : ragged.getTrailingDimensions())
        elements *= dimension;
    return elements;
}

}  // namespace

RaggedExpression SegmentedSoftmaxTraits::apply(const RaggedExpression &input) { return input.segment_softmax(); }
RaggedExpression SegmentedLogSoftmaxTraits::apply(const RaggedExpression &input) { return input.segment_log_softmax(); }

// The output is made with withValues on the input, which is how it keeps the input's row partition
// while holding its own values tensor.
template <typename Traits>
SegmentedSoftmaxLayer<Traits>::SegmentedSoftmaxLayer(RaggedTensor featureInput, Tensor outputValues)
    : featureInput(featureInput), output(featureInput.withValues(outputValues)) {
    // The order sets the ports: values at 0, row offsets at 1. stamp lists the names feature_input
    // and feature_offsets in the same order, so the two must change together.
    featureInputs = {featureInput.getValues(), featureInput.getRowPartitionToken()};
    // Only the values are an output; the row offsets belong to the input and are not produced
    // again.
    featureOutputs = {output.getValues()};
    initialized = true;
}

template <typename Traits>
std::vector<Tensor> SegmentedSoftmaxLayer<Traits>::rowPartitionTokenInputs() const {
    // An uninitialized ragged input yields an empty list rather than a request for its offsets
    // tensor.
    if (!featureInput.isInitialized())
        return {};
    return {featureInput.getRowPartitionToken()};
}

template <typename Traits>
typename SegmentedSoftmaxLayer<Traits>::Builder &SegmentedSoftmaxLayer<Traits>::Builder::network(Network &network) {
    // A second call throws even when it passes the same network.
    if (_network.has_value())
        throw std::runtime_error(std::string(Traits::label) + " network may only be set once.");
    _network = &network;
    return *this;
}

template <typename Traits>
typename SegmentedSoftmaxLayer<Traits>::Builder &SegmentedSoftmaxLayer<Traits>::Builder::featureInput(
    RaggedTensor featureInput) {
    // Checked before initialization, so a second call reports the duplicate whatever tensor it
    // brings. A rejected uninitialized tensor leaves the slot empty.
    if (_featureInput.has_value())
        throw std::runtime_error(std::string(Traits::label) + " feature input may only be set once.");
    if (!featureInput.isInitialized())
        throw std::invalid_argument(std::string(Traits::label) + " feature input must be initialized.");
    _featureInput = featureInput;
    return *this;
}

template <typename Traits>
SegmentedSoftmaxLayer<Traits> SegmentedSoftmaxLayer<Traits>::Builder::build() {
    if (!_network.has_value() || !_featureInput.has_value())
        throw std::runtime_error(std::string(Traits::label) + " requires network and featureInput.");
    // Checks the value type before the layer is constructed, so a type rejected here adds nothing
    // to the network.
    SegmentedPrimitiveDetail::requireSupportedValueDataType(_featureInput->getValuesDataType(), Traits::label);
    // Softmax keeps type and shape, so the output values are a new Tensor built from the input's
    // own type and dimensions.
    SegmentedSoftmaxLayer layer(*_featureInput, Tensor(_featureInput->getValuesDataType(), _featureInput->getValuesDimensions()));
    layer.addToNetwork(_network.value());
    return layer;
}

template <typename Traits>
json SegmentedSoftmaxLayer<Traits>::architectureJson() const {
    VEXA_CHECK(initialized);
    return json{{"factory", Layer::Factory::Layer.value()},
                {"version", getLayerVersion()},
                {"layer_type", Traits::layerType},
                {"ragged_feature_input", featureInput.architectureJson()},
                {"ragged_feature_output", output.architectureJson()}};
}

// Resolves the input first, since both the partition check and the descriptor check compare the
// saved output with it. The layer joins the network only after each check has passed.
template <typename Traits>
void SegmentedSoftmaxLayer<Traits>::deserialize(const json &j, Network *network) {
    const std::string label = Traits::label;
    checkSerializedVersionAndType(j, label, Traits::layerType);
    const RaggedTensor featureInput =
        SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_feature_input"), network, Traits::label);
    SegmentedPrimitiveDetail::validateSerializedPreservedPartition(j.at("ragged_feature_output"), j.at("ragged_feature_input"),
                                                                   featureInput, Traits::label);
    const Tensor outputValues = Tensor::deserialize(j.at("ragged_feature_output").at("values"));
    // For input values of [100, 8], a saved output of [100, 4] or of another data type throws
    // here.
    if (outputValues.getDataType() != featureInput.getValuesDataType() ||
        outputValues.getDimensions() != featureInput.getValuesDimensions())
        throw std::runtime_error(label + " serialized output values descriptor does not match its input.");
    SegmentedSoftmaxLayer(featureInput, outputValues).addToNetwork(network);
}

template <typename Traits>
std::shared_ptr<VexaImplementation::Layer> SegmentedSoftmaxLayer<Traits>::stamp(
    VexaImplementation::TensorPlacement placement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    const int connectionType = getConnectionType(connectingApiTensor);
    // These two names must match the input name list given to RaggedCustomLayer below, and
    // feature_output must match its output list.
    const RaggedExpression input = RaggedExpression::input("feature_input", "feature_offsets", featureInput.getDescriptor(),
                                                           VexaImplementation::RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    const RaggedExpression result = Traits::apply(input);
    const auto definition = VexaImplementation::ExpressionDefinition::fromOutputs(
        Expression::outputs({{"feature_output", result.getValues()}}));
    const Tensor outputValues = output.getValues();
    const uint64_t width = elementsPerValue(featureInput);
    // Input and output get the same width because softmax produces one element for each it reads;
    // trailing dimensions [4, 8] give 32 for both. The capacity is the input's maximum total
    // values.
    auto physical = std::make_shared<VexaImplementation::RaggedCustomLayer>(
        VexaImplementation::DynamicExpression::fromExpressionDefinition(definition),
        std::vector<std::string>{"feature_input", "feature_offsets"}, std::vector<std::string>{"feature_output"}, placement,
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly, featureInput.getMaxTotalValues(),
        std::vector<uint64_t>{width}, std::vector<uint64_t>{width}, std::vector<uint32_t>{0}, 1u, static_cast<int64_t>(getId()),
        std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{
            {outputValues.getDataType(), outputValues.getDimensions(), true}});
    return finishStamp(physical, inferenceOnly, drivingLayer, drivingApiLayer, connectingApiTensor, connectionType);
}

// The member templates are defined in this source file and the header declares these
// instantiations extern, so the code for both layers is emitted here. Another traits type would
// need its own instantiation here, or its users would fail to link.
template class SegmentedSoftmaxLayer<SegmentedSoftmaxTraits>;
template class SegmentedSoftmaxLayer<SegmentedLogSoftmaxTraits>;

}  // namespace Vexa
