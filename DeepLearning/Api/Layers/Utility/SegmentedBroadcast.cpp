// See SegmentedBroadcast.h.
#include "DeepLearning/Api/Layers/Utility/SegmentedBroadcast.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::Expression;
using VexaImplementation::RaggedExpression;

namespace {

// Repeats one dense feature vector per row across the values of that row, using only the row
// offsets of the partition operand. The Builder and deserialize both validate the operands, derive
// the output values shape with outputValuesDimensions and construct the layer, whose output reuses
// the input partition. stamp then expresses the broadcast as a ragged expression and wraps it in a
// CustomLayer. Both entry paths bound the batch size because stamp narrows it to 32 bits. The
// constant below registers the loader under "segmented_broadcast".
const bool segmentedBroadcastRegistered =
    (Layer::register_layer("segmented_broadcast", SegmentedBroadcast::deserialize), true);

// Features {8} and a partition capacity of 100 give {100, 8}. The first entry is the capacity for
// packed values, not the number of rows. build creates the output with this shape and deserialize
// holds a saved output to it.
std::vector<uint64_t> outputValuesDimensions(const Tensor &featureInput, const RaggedTensor &partitionInput) {
    std::vector<uint64_t> dimensions = {partitionInput.getMaxTotalValues()};
    for (const uint64_t dimension : featureInput.getDimensions())
        dimensions.push_back(dimension);
    return dimensions;
}

}  // namespace

// The order in featureInputs is fixed: dense features first, row offsets second, as in the input
// names that stamp passes to the CustomLayer. The partition's values are left out, so this layer
// does not depend on them. Taking the output from partitionInput.withValues keeps the row
// partition of the operand.
SegmentedBroadcast::SegmentedBroadcast(Tensor featureInput, RaggedTensor partitionInput, Tensor outputValues)
    : featureInput(featureInput), partitionInput(partitionInput), output(partitionInput.withValues(outputValues)) {
    featureInputs = {featureInput, partitionInput.getRowPartitionToken()};
    featureOutputs = {output.getValues()};
    initialized = true;
}

// Reports the offsets alone, since the dense features carry no row partition. An uninitialized
// partition yields an empty list instead of a request for its token.
std::vector<Tensor> SegmentedBroadcast::rowPartitionTokenInputs() const {
    if (!partitionInput.isInitialized())
        return {};
    return {partitionInput.getRowPartitionToken()};
}

SegmentedBroadcast::Builder &SegmentedBroadcast::Builder::network(Network &network) {
    if (_network.has_value())
        throw std::runtime_error("SegmentedBroadcast network may only be set once.");
    _network = &network;
    return *this;
}

SegmentedBroadcast::Builder &SegmentedBroadcast::Builder::featureInput(Tensor featureInput) {
    if (_featureInput.has_value())
        throw std::runtime_error("SegmentedBroadcast feature input may only be set once.");
    if (!featureInput.isInitialized())
        throw std::invalid_argument("SegmentedBroadcast feature input must be initialized.");
    // One number per row has to be given as dimensions {1}, not as an empty list; the output is
    // then {capacity, 1}.
    if (featureInput.getDimensions().empty())
        throw std::invalid_argument("SegmentedBroadcast dense feature input must have at least one feature dimension.");
    _featureInput = featureInput;
    return *this;
}

// build checks the value type of the dense input only, because the values of this operand are not
// used.
SegmentedBroadcast::Builder &SegmentedBroadcast::Builder::partitionInput(RaggedTensor partitionInput) {
    if (_partitionInput.has_value())
        throw std::runtime_error("SegmentedBroadcast partition input may only be set once.");
    if (!partitionInput.isInitialized())
        throw std::invalid_argument("SegmentedBroadcast partition input must be initialized.");
    _partitionInput = partitionInput;
    return *this;
}

SegmentedBroadcast SegmentedBroadcast::Builder::build() {
    if (!_network.has_value() || !_featureInput.has_value() || !_partitionInput.has_value())
        throw std::runtime_error("SegmentedBroadcast requires network, featureInput, and partitionInput.");
    SegmentedPrimitiveDetail::requireSupportedValueDataType(_featureInput->getDataType(), "SegmentedBroadcast");
    // stamp casts the batch size to uint32_t. Without a bound, 4294967297 rows would be cast to 1.
    if (_partitionInput->getBatchSize() > kRaggedBatchCapacity)
        throw std::invalid_argument("SegmentedBroadcast batch size exceeds Vexa's uint32 placement capacity.");
    SegmentedBroadcast layer(*_featureInput, *_partitionInput,
                             Tensor(_featureInput->getDataType(), outputValuesDimensions(*_featureInput, *_partitionInput)));
    layer.addToNetwork(_network.value());
    return layer;
}

// deserialize reads these keys back, so a key renamed here must be renamed there too. The ragged
// output is written with its partition so that loading can compare it with the input's.
json SegmentedBroadcast::architectureJson() const {
    VEXA_CHECK(initialized);
    return json{{"factory", Layer::Factory::Layer.value()},
                {"version", getLayerVersion()},
                {"layer_type", "segmented_broadcast"},
                {"feature_input", featureInput.architectureJson()},
                {"partition_input", partitionInput.architectureJson()},
                {"ragged_feature_output", output.architectureJson()}};
}

// Loading does not pass through the Builder, so the type, batch and shape rules of build are
// applied again here. The dense input and the partition are looked up in the network, whereas the
// output values come from their own saved description, because this layer is what produces them.
void SegmentedBroadcast::deserialize(const json &j, Network *network) {
    checkSerializedVersionAndType(j, "SegmentedBroadcast", "segmented_broadcast");
    VEXA_CHECK(network != nullptr);
    const Tensor featureInput = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("feature_input"), "id", "Saved SegmentedBroadcast layer document"));
    SegmentedPrimitiveDetail::requireSupportedValueDataType(featureInput.getDataType(), "SegmentedBroadcast");
    const RaggedTensor partitionInput =
        SegmentedPrimitiveDetail::reconstructInput(j.at("partition_input"), network, "SegmentedBroadcast");
    if (partitionInput.getBatchSize() > kRaggedBatchCapacity)
        throw std::runtime_error("SegmentedBroadcast serialized batch size exceeds Vexa's uint32 placement capacity.");
    // The constructor takes the output partition from partitionInput and ignores the saved one. A
    // saved output that names other offsets would otherwise be replaced without notice.
    SegmentedPrimitiveDetail::validateSerializedPreservedPartition(j.at("ragged_feature_output"), j.at("partition_input"),
                                                                   partitionInput, "SegmentedBroadcast");
    const Tensor outputValues = Tensor::deserialize(j.at("ragged_feature_output").at("values"));
    // Dimensions must match exactly, not just in element count: for features {8} and capacity 100,
    // a saved {200, 4} is refused.
    if (outputValues.getDataType() != featureInput.getDataType() ||
        outputValues.getDimensions() != outputValuesDimensions(featureInput, partitionInput))
        throw std::runtime_error(
            "SegmentedBroadcast serialized output descriptor does not match the dense input and partition capacity.");
    SegmentedBroadcast(featureInput, partitionInput, outputValues).addToNetwork(network);
}

std::shared_ptr<VexaImplementation::Layer> SegmentedBroadcast::stamp(VexaImplementation::TensorPlacement placement,
                                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                     std::shared_ptr<Layer> drivingApiLayer,
                                                                     Tensor connectingApiTensor, bool inferenceOnly) const {
    const int connectionType = getConnectionType(connectingApiTensor);
    VEXA_CHECK(initialized);
    const Expression perSegment = Expression::input("per_segment_values", featureInput.getDataType(), std::nullopt);
    // The placeholder values name does not appear in the input names given to the CustomLayer
    // below. Only "feature_offsets" is bound for this operand; the data to spread comes from
    // perSegment.
    const RaggedExpression ragged = RaggedExpression::input("__unused_partition_values", "feature_offsets",
                                                            partitionInput.getDescriptor(),
                                                            VexaImplementation::RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    const RaggedExpression result = ragged.segment_broadcast(perSegment, output.getDescriptor());
    // The API output was fixed when the layer was built or loaded. Comparing descriptors here
    // stops a disagreement before a physical layer is created.
    if (!(result.getDescriptor() == output.getDescriptor()))
        throw std::runtime_error("SegmentedBroadcast expression output descriptor does not match the API output.");
    const auto definition = VexaImplementation::ExpressionDefinition::fromOutputs(
        Expression::outputs({{"feature_output", result.getValues()}}));
    const Tensor outputValues = output.getValues();
    // Input names follow the order of featureInputs: dense features, then offsets. The declared
    // output shape is the complete one, capacity included. Since its first dimension counts packed
    // values and not rows, the batch size is passed separately as the last argument; with 10 rows
    // and capacity 100 these are 10 and 100.
    auto physical = std::make_shared<VexaImplementation::CustomLayer>(
        VexaImplementation::DynamicExpression::fromExpressionDefinition(definition),
        std::vector<std::string>{"per_segment_values", "feature_offsets"}, std::vector<std::string>{"feature_output"},
        placement, std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly,
        static_cast<int64_t>(getId()),
        std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{
            {outputValues.getDataType(), outputValues.getDimensions(), true}},
        false, false, std::vector<bool>{false, true},
        std::optional<uint32_t>(static_cast<uint32_t>(partitionInput.getBatchSize())));
    return finishStamp(physical, inferenceOnly, drivingLayer, drivingApiLayer, connectingApiTensor, connectionType);
}

}  // namespace Vexa
