// See RaggedGather.h.
#include "DeepLearning/Api/Layers/Utility/RaggedGather.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedGather.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DataType;

namespace {

// Initializing this constant registers the loader under the same string that architectureJson
// writes as layer_type.
const bool raggedGatherRegistered = (Layer::register_layer("ragged_gather", RaggedGather::deserialize), true);

// Used for operands that break a rule. A mismatched output raises runtime_error in makeLayer
// instead, so callers can tell the two apart by type.
[[noreturn]] void refuse(const char *message) { throw std::invalid_argument(message); }

// The leading dimension is the token capacity of the indices and the rest come from the source. A
// source with trailing dimensions {16, 4} and indices holding up to 200 tokens give {200, 16, 4};
// the source's own capacity plays no part.
std::vector<uint64_t> gatheredDimensions(const RaggedTensor &source, const RaggedTensor &indices) {
    std::vector<uint64_t> dimensions = {indices.getMaxTotalValues()};
    for (const uint64_t dimension : source.getTrailingDimensions())
        dimensions.push_back(dimension);
    return dimensions;
}

}  // namespace

// Shared by build and deserialize, so new and loaded layers meet the same rules. Passing nullopt
// creates a fresh output tensor, while a saved output is kept and checked. The layer is not added
// to a network here; the callers do that.
RaggedGather RaggedGather::makeLayer(const RaggedTensor &source, const RaggedTensor &indices,
                                     const std::optional<RaggedTensor> &serializedOutput) {
    if (!source.isInitialized() || !indices.isInitialized())
        refuse("RaggedGather inputs must be initialized RaggedTensor objects.");
    if (source.getBatchSize() != indices.getBatchSize() || source.getBatchSize() == 0)
        refuse("RaggedGather source and indices must have the same non-zero logical batch size.");
    // Testing the source alone covers both operands, because their batch sizes were just found
    // equal. A size exactly at the capacity is accepted.
    if (source.getBatchSize() > kRaggedBatchCapacity)
        refuse("RaggedGather batch size exceeds Vexa's uint32 placement capacity.");
    if (indices.getValuesDataType() != DataType::UINT32 && indices.getValuesDataType() != DataType::UINT64)
        refuse("RaggedGather indices values must use UINT32 or UINT64 dtype.");
    if (!indices.getTrailingDimensions().empty())
        refuse("RaggedGather indices must contain exactly one row-local scalar index per ragged token.");
    // Ports are identified by comparing tensors and the first match wins, so a tensor used for
    // both operands would always be reported as source_values.
    if (source.getValues() == indices.getValues())
        refuse("RaggedGather source and indices values must be distinct graph tensors.");
    // A fresh output is derived from the indices, not the source, and so takes over their row
    // partition: one gathered value per index token.
    const RaggedTensor output =
        serializedOutput.has_value()
            ? *serializedOutput
            : indices.withValues(Tensor(source.getValuesDataType(), gatheredDimensions(source, indices)));
    // The per-row limit is optional. Both sides must agree on having one before the limits are
    // compared, and the getter is called only when a limit exists.
    const bool bounded = output.hasMaxValuesPerRow();
    if (output.getValuesDataType() != source.getValuesDataType() ||
        output.getTrailingDimensions() != source.getTrailingDimensions() ||
        output.getBatchSize() != indices.getBatchSize() || output.getMaxTotalValues() != indices.getMaxTotalValues() ||
        !output.sharesPartitionWith(indices) || bounded != indices.hasMaxValuesPerRow() ||
        (bounded && output.getMaxValuesPerRow() != indices.getMaxValuesPerRow()))
        throw std::runtime_error(
            "RaggedGather serialized output must use source value geometry and preserve indices partition Q exactly.");
    return RaggedGather(source, indices, output);
}

// The initializers read the parameters, which hide the members of the same names, so
// sharedPartition is computed from the arguments.
RaggedGather::RaggedGather(RaggedTensor source, RaggedTensor indices, RaggedTensor output)
    : source(source), indices(indices), output(output), sharedPartition(source.sharesPartitionWith(indices)) {
    // The order here defines the port numbers that getInputPortName relies on. A shared partition
    // gives three inputs, with its offsets token listed once; separate partitions give four.
    featureInputs = {source.getValues(), indices.getValues(), source.getRowPartitionToken()};
    if (!sharedPartition)
        featureInputs.push_back(indices.getRowPartitionToken());
    featureOutputs = {output.getValues()};
    initialized = true;
}

std::vector<Tensor> RaggedGather::rowPartitionTokenInputs() const {
    // Returns an empty list for an uninitialized source instead of asking it for its token.
    // Otherwise both tokens are returned, even when the partition is shared, unlike in
    // featureInputs.
    if (!source.isInitialized())
        return {};
    return {source.getRowPartitionToken(), indices.getRowPartitionToken()};
}

std::optional<std::string> RaggedGather::getInputPortName(const Tensor &tensor) const {
    // Both tables run parallel to featureInputs. In the shared case the constructor leaves out the
    // fourth input, so the index stops at 2 and stays inside the shorter table.
    static const char *const separate[] = {"source_values", "indices_values", "source_offsets", "indices_offsets"};
    static const char *const shared[] = {"source_values", "indices_values", "shared_offsets"};
    for (size_t i = 0; i < featureInputs.size(); ++i)
        if (tensor == featureInputs[i])
            return sharedPartition ? shared[i] : separate[i];
    return std::nullopt;
}

std::optional<std::string> RaggedGather::getOutputPortName(const Tensor &tensor) const {
    if (tensor == output.getValues())
        return "values";
    return std::nullopt;
}

Tensor RaggedGather::getFeatureOutput(Tensor inputTensor) const {
    // The returned connection type is discarded: whichever input connects, the answer is the
    // single output.
    getConnectionType(inputTensor);
    return output.getValues();
}

Tensor RaggedGather::getFeatureInput(Tensor outputTensor) const {
    // Of the several inputs, the source values are named as the counterpart of the output, since
    // they supply its data type and trailing dimensions.
    if (outputTensor == output.getValues())
        return source.getValues();
    throw std::logic_error("Tensor is not an output of this RaggedGather layer.");
}

bool RaggedGather::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    // The leading dimension counts tokens over the whole batch, not per sample, so the batch is
    // already part of the shape.
    if (tensor == output.getValues())
        return true;
    throw std::invalid_argument("Tensor is not an output of this RaggedGather layer.");
}

RaggedGather::Builder &RaggedGather::Builder::network(Network &network) {
    if (_network.has_value())
        throw std::runtime_error("RaggedGather network may only be set once.");
    // Only the address is kept, so the network must outlive the call to build. Like the other
    // setters, this one throws on a second call even if the value is the same.
    _network = &network;
    return *this;
}

RaggedGather::Builder &RaggedGather::Builder::sourceInput(RaggedTensor source) {
    if (_sourceInput.has_value())
        throw std::runtime_error("RaggedGather source input may only be set once.");
    _sourceInput = source;
    return *this;
}

RaggedGather::Builder &RaggedGather::Builder::indicesInput(RaggedTensor indices) {
    if (_indicesInput.has_value())
        throw std::runtime_error("RaggedGather indices input may only be set once.");
    _indicesInput = indices;
    return *this;
}

RaggedGather RaggedGather::Builder::build() {
    if (!_network.has_value() || !_sourceInput.has_value() || !_indicesInput.has_value())
        throw std::runtime_error("RaggedGather requires network, sourceInput, and indicesInput.");
    // Operand rules are checked before the layer reaches the network, so a refused configuration
    // adds nothing to it.
    RaggedGather layer = makeLayer(*_sourceInput, *_indicesInput, std::nullopt);
    layer.addToNetwork(_network.value());
    return layer;
}

json RaggedGather::architectureJson() const {
    VEXA_CHECK(initialized);
    // The sharedPartition flag is not saved, because the constructor works it out again from the
    // two rebuilt operands.
    return json{{"factory", Layer::Factory::Layer.value()},
                {"version", getLayerVersion()},
                {"layer_type", "ragged_gather"},
                {"ragged_source", source.architectureJson()},
                {"ragged_indices", indices.architectureJson()},
                {"ragged_output", output.architectureJson()}};
}

void RaggedGather::deserialize(const json &j, Network *network) {
    checkSerializedVersionAndType(j, "RaggedGather", "ragged_gather");
    const RaggedTensor source = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_source"), network, "RaggedGather");
    const RaggedTensor indices = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_indices"), network, "RaggedGather");
    // The saved output's partition has to be checked against the saved indices here. The output is
    // rebuilt below with indices.withValues, which takes its partition from the indices, so
    // makeLayer would not notice a different one in the document.
    SegmentedPrimitiveDetail::validateSerializedPreservedPartition(j.at("ragged_output"), j.at("ragged_indices"), indices,
                                                                   "RaggedGather");
    // The saved values tensor is reused rather than created anew, and its type and shape are
    // checked before it is attached to the indices' partition.
    const Tensor values = Tensor::deserialize(j.at("ragged_output").at("values"));
    if (values.getDataType() != source.getValuesDataType() || values.getDimensions() != gatheredDimensions(source, indices))
        throw std::runtime_error("RaggedGather serialized output values do not match source geometry and indices capacity.");
    makeLayer(source, indices, indices.withValues(values)).addToNetwork(network);
}

// The placement argument is ignored. The physical layer gets the three descriptors plus
// sharedPartition, so that it agrees with this layer on whether there are three or four inputs;
// finishStamp then completes the connection.
std::shared_ptr<VexaImplementation::Layer> RaggedGather::stamp(VexaImplementation::TensorPlacement,
                                                               std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                               std::shared_ptr<Layer> drivingApiLayer,
                                                               Tensor connectingApiTensor, bool inferenceOnly) const {
    const int connectionType = getConnectionType(connectingApiTensor);
    VEXA_CHECK(initialized);
    auto physical = std::make_shared<VexaImplementation::RaggedGather>(source.getDescriptor(), indices.getDescriptor(),
                                                                       output.getDescriptor(), sharedPartition);
    return finishStamp(physical, inferenceOnly, drivingLayer, drivingApiLayer, connectingApiTensor, connectionType);
}

}  // namespace Vexa
