// See RaggedSequenceConcatenate.h.
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceConcatenate.h"

#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceConcatenate.h"

#include <set>
#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DataType;

namespace {

// Joins several ragged tensors into one, and registers the loader during static initialisation so
// that a saved network can find it by name. Builder::build and deserialize both go through
// makeLayer, which checks the operands, adds up their bounds and settles the output descriptor
// before the private constructor lists the ports. addToNetwork then attaches the layer, and stamp
// creates its physical counterpart. Port names and tensor lookups rest on the order of the inputs
// and partition tokens fixed at construction, so saving and loading must keep the input order.
const bool registered =
    (Layer::register_layer("ragged_sequence_concatenate", RaggedSequenceConcatenate::deserialize), true);

// Stands in for whatever non-zero requirement the base class reports for an input.
constexpr int kHostExtent = 1;

[[noreturn]] void refuseRaggedConcatenate(const char *message) { throw std::invalid_argument(message); }

}  // namespace

// serializedOutput is empty when a layer is built and holds the saved descriptor when one is
// loaded. Operands that do not fit together raise invalid_argument, sums that would wrap raise
// overflow_error, and an output that disagrees with its inputs raises runtime_error.
RaggedSequenceConcatenate RaggedSequenceConcatenate::makeLayer(const std::vector<RaggedTensor> &inputs,
                                                               const std::optional<RaggedTensor> &serializedOutput) {
    if (inputs.size() < 2)
        refuseRaggedConcatenate("RaggedSequenceConcatenate requires at least two inputs.");
    // stamp narrows the input count to uint32_t, so a larger count must be refused here. There are
    // never more distinct partitions than inputs, so that second narrowing is covered too.
    if (inputs.size() > kRaggedBatchCapacity)
        refuseRaggedConcatenate("RaggedSequenceConcatenate input count exceeds uint32 capacity.");
    // The first input sets the batch size, dtypes and trailing dimensions that the loop holds the
    // others to, so it must be initialised before its getters are read.
    const RaggedTensor &first = inputs.front();
    VEXA_CHECK(first.isInitialized());
    const uint64_t batchSize = first.getBatchSize();
    const DataType valuesType = first.getValuesDataType();
    const DataType offsetsType = first.getOffsetsDataType();
    const std::vector<uint64_t> trailing = first.getTrailingDimensions();
    if (batchSize > kRaggedBatchCapacity)
        refuseRaggedConcatenate("RaggedSequenceConcatenate batch size exceeds Vexa's uint32 placement capacity.");
    uint64_t total = 0;
    uint64_t perRow = 0;
    bool everyInputBounded = true;
    std::set<uint64_t> values;
    std::set<uint64_t> partitions;
    std::vector<Tensor> partitionCarriers;
    for (const RaggedTensor &input : inputs) {
        if (!input.isInitialized())
            refuseRaggedConcatenate("RaggedSequenceConcatenate inputs must be initialized.");
        if (input.getBatchSize() != batchSize)
            refuseRaggedConcatenate("RaggedSequenceConcatenate inputs must have the same logical batch size.");
        if (input.getValuesDataType() != valuesType)
            refuseRaggedConcatenate("RaggedSequenceConcatenate inputs must have the same values dtype.");
        if (input.getOffsetsDataType() != offsetsType)
            refuseRaggedConcatenate("RaggedSequenceConcatenate inputs must use the same UINT32/UINT64 offsets dtype.");
        if (input.getTrailingDimensions() != trailing)
            refuseRaggedConcatenate("RaggedSequenceConcatenate inputs must have identical trailing value dimensions.");
        // insert reports false when the id is already in the set. getInputPortName finds a port by
        // comparing tensors, so a repeated values tensor could only be found under its first
        // index.
        if (!values.insert(input.getValues().getId()).second)
            refuseRaggedConcatenate("RaggedSequenceConcatenate values inputs must be distinct graph tensors; duplicate values ports are not "
                   "supported.");
        // Comparing against the room left below UINT64_MAX catches the overflow before the
        // addition; afterwards the sum would already have wrapped.
        if (input.getMaxTotalValues() > UINT64_MAX - total)
            throw std::overflow_error("RaggedSequenceConcatenate output max_total_values overflow.");
        total += input.getMaxTotalValues();
        // The longest possible output row takes the longest row of each input, so the bounds add:
        // 4 and 6 give 10. One input without a bound leaves the output without one, and the
        // partial sum in perRow then goes unused.
        if (input.hasMaxValuesPerRow()) {
            if (input.getMaxValuesPerRow() > UINT64_MAX - perRow)
                throw std::overflow_error("RaggedSequenceConcatenate output max_values_per_row overflow.");
            perRow += input.getMaxValuesPerRow();
        } else {
            everyInputBounded = false;
        }
        // Inputs that share a partition contribute one token, in order of first appearance.
        // Partition ids 7, 7, 9 give three values ports but only offsets[0] and offsets[1], so k
        // is not an input index.
        if (partitions.insert(input.getRowPartitionId()).second)
            partitionCarriers.push_back(input.getRowPartitionToken());
    }
    // Offsets count up to the total number of values, so the sum must fit their dtype even when
    // each input fits alone: two inputs of 3,000,000,000 values make 6,000,000,000, too many for
    // UINT32.
    if ((offsetsType != DataType::UINT32 && offsetsType != DataType::UINT64) ||
        (offsetsType == DataType::UINT32 && total > kRaggedBatchCapacity))
        refuseRaggedConcatenate("RaggedSequenceConcatenate output max_total_values cannot be represented by the selected offsets dtype.");
    const RaggedTensor output =
        serializedOutput.has_value() ? *serializedOutput
        : everyInputBounded          ? RaggedTensor(valuesType, trailing, batchSize, total, perRow, offsetsType)
                                     : RaggedTensor(valuesType, trailing, batchSize, total, offsetsType);
    const bool bounded = output.hasMaxValuesPerRow();
    // This matters mostly for a saved descriptor, which must equal what the inputs imply.
    // Comparing the presence of a row bound first means that getMaxValuesPerRow is read only when
    // there is one.
    if (output.getValuesDataType() != valuesType || output.getOffsetsDataType() != offsetsType ||
        output.getBatchSize() != batchSize || output.getTrailingDimensions() != trailing ||
        output.getMaxTotalValues() != total || bounded != everyInputBounded ||
        (bounded && output.getMaxValuesPerRow() != perRow))
        throw std::runtime_error("RaggedSequenceConcatenate serialized output descriptor does not match its inputs.");
    // A joined row is as long as its parts together, so an input's partition would in general put
    // the row boundaries in the wrong places.
    for (const RaggedTensor &input : inputs)
        if (output.sharesPartitionWith(input))
            throw std::runtime_error("RaggedSequenceConcatenate must own a newly created logical row partition.");
    return RaggedSequenceConcatenate(inputs, output, partitionCarriers);
}

RaggedSequenceConcatenate::RaggedSequenceConcatenate(std::vector<RaggedTensor> inputs, RaggedTensor output,
                                                     std::vector<Tensor> partitionCarriers)
    : inputs(std::move(inputs)), output(output), partitionCarriers(std::move(partitionCarriers)) {
    // The parameters have the members' names and were moved from, so both loops must read through
    // this->. Three inputs over two partitions give five entries, values first.
    for (const RaggedTensor &input : this->inputs)
        featureInputs.push_back(input.getValues());
    for (const Tensor &carrier : this->partitionCarriers)
        featureInputs.push_back(carrier);
    featureOutputs = {output.getValues(), output.getRowPartitionToken()};
    initialized = true;
}

std::optional<std::string> RaggedSequenceConcatenate::getInputPortName(const Tensor &tensor) const {
    for (size_t i = 0; i < inputs.size(); ++i)
        if (tensor == inputs[i].getValues())
            return "values[" + std::to_string(i) + "]";
    for (size_t k = 0; k < partitionCarriers.size(); ++k)
        if (tensor == partitionCarriers[k])
            return "offsets[" + std::to_string(k) + "]";
    return std::nullopt;
}

std::optional<std::string> RaggedSequenceConcatenate::getOutputPortName(const Tensor &tensor) const {
    if (tensor == output.getValues())
        return "values";
    if (tensor == output.getRowPartitionToken())
        return "offsets";
    return std::nullopt;
}

// A partition token also leads to the output values, not to the output's own token.
Tensor RaggedSequenceConcatenate::getFeatureOutput(Tensor inputTensor) const {
    for (const Tensor &input : featureInputs)
        if (input == inputTensor)
            return output.getValues();
    throw std::logic_error("Tensor is not an input to this RaggedSequenceConcatenate layer.");
}

// At least two values tensors feed the output, so no single answer exists and the call throws for
// any argument.
Tensor RaggedSequenceConcatenate::getFeatureInput(Tensor) const {
    throw std::logic_error("RaggedSequenceConcatenate output cannot be mapped to one unique input tensor.");
}

bool RaggedSequenceConcatenate::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    if (tensor == output.getValues() || tensor == output.getRowPartitionToken())
        return true;
    throw std::invalid_argument("Tensor is not an output of this RaggedSequenceConcatenate layer.");
}

int RaggedSequenceConcatenate::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    return RaggedLayer::getRaggedPartitionRequirementForInput(tensor) != 0 ? kHostExtent : 0;
}

// The batch argument is ignored because the size comes from the output values tensor's own
// dimensions. The row-partition token is not counted.
uint64_t RaggedSequenceConcatenate::getOutputTensorBytes(uint32_t) const {
    const Tensor values = output.getValues();
    return checkedTensorBytes(values.getDimensions(), values.getDataType(), getLayerType());
}

RaggedSequenceConcatenate::Builder &RaggedSequenceConcatenate::Builder::network(Network &network) {
    if (_network.has_value())
        throw std::runtime_error("RaggedSequenceConcatenate network may only be set once.");
    // Only the address is kept, so the network must still exist when build runs.
    _network = &network;
    return *this;
}

// Unlike network, this may be called repeatedly. The call order is the join order and sets the
// index in "values[i]".
RaggedSequenceConcatenate::Builder &RaggedSequenceConcatenate::Builder::featureInput(RaggedTensor featureInput) {
    if (!featureInput.isInitialized())
        throw std::invalid_argument("RaggedSequenceConcatenate feature inputs must be initialized RaggedTensor objects.");
    _featureInputs.push_back(featureInput);
    return *this;
}

RaggedSequenceConcatenate RaggedSequenceConcatenate::Builder::build() {
    if (!_network.has_value())
        throw std::runtime_error("RaggedSequenceConcatenate requires a network.");
    // Too few inputs are refused in here, before the network is touched.
    RaggedSequenceConcatenate layer = makeLayer(_featureInputs, std::nullopt);
    layer.addToNetwork(_network.value());
    return layer;
}

// The layer_type string must stay equal to the registered name and to the one deserialize checks.
// Partition tokens get no list of their own, since makeLayer gathers them again from the inputs.
json RaggedSequenceConcatenate::architectureJson() const {
    VEXA_CHECK(initialized);
    json ragged = json::array();
    for (const RaggedTensor &input : inputs)
        ragged.push_back(input.architectureJson());
    return json{{"factory", Layer::Factory::Layer.value()},
                {"version", getLayerVersion()},
                {"layer_type", "ragged_sequence_concatenate"},
                {"ragged_inputs", ragged},
                {"ragged_output", output.architectureJson()}};
}

void RaggedSequenceConcatenate::deserialize(const json &j, Network *network) {
    checkSerializedVersionAndType(j, "RaggedSequenceConcatenate", "ragged_sequence_concatenate");
    std::vector<RaggedTensor> inputs;
    // Reading the array in order restores the same port numbering.
    for (const json &input : j.at("ragged_inputs"))
        inputs.push_back(SegmentedPrimitiveDetail::reconstructInput(input, network, "RaggedSequenceConcatenate"));
    makeLayer(inputs, RaggedTensor::deserialize(j.at("ragged_output"))).addToNetwork(network);
}

std::shared_ptr<VexaImplementation::Layer> RaggedSequenceConcatenate::stamp(
    VexaImplementation::TensorPlacement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly) const {
    const int connectionType = getConnectionType(connectingApiTensor);
    VEXA_CHECK(initialized);
    // The two counts mirror the layout of featureInputs: values ports, then distinct partition
    // tokens. The placement argument is not used.
    auto physical = std::make_shared<VexaImplementation::RaggedSequenceConcatenate>(
        output.getDescriptor(), static_cast<uint32_t>(inputs.size()), static_cast<uint32_t>(partitionCarriers.size()));
    return finishStamp(physical, inferenceOnly, drivingLayer, drivingApiLayer, connectingApiTensor, connectionType);
}

}  // namespace Vexa
