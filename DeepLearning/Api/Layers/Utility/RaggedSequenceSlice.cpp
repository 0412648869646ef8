// See RaggedSequenceSlice.h.
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceSlice.h"

#include "DeepLearning/Api/Layers/FeatureTensorJson.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceSlice.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <algorithm>
#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DataType;

namespace {

// Cuts the same window of positions out of each row of a ragged tensor, and registers the loader
// for saved layers of this kind. Builder::build and deserialize meet in makeLayer, which derives
// the tightest bounds it can for the output and compares the output descriptor with them. Loading
// first checks the extents written in the document against the rebuilt tensors, then runs the same
// derivation. The constructor fixes the port order, and stamp passes the window and both
// descriptors to the physical layer.
const bool raggedSequenceSliceRegistered =
    (Layer::register_layer("ragged_sequence_slice", RaggedSequenceSlice::deserialize), true);

[[noreturn]] void refuseRaggedSequenceSlice(const char *message) { throw std::invalid_argument(message); }

/// The saved extents of `serialized` must be those of the tensors it names.
void requireSavedExtents(const json &serialized, const RaggedTensor &ragged, const char *message) {
    // The row bound is optional in the document, so its presence is compared as well as its value:
    // a saved bound on an unbounded tensor is a mismatch, and so is the reverse.
    const bool bounded = serialized.contains("max_values_per_row");
    // The order of the tests matters. The row bound is read last, and only once the document and
    // the tensor are known to agree that there is one.
    if (VexaImplementation::checkedJsonMember<uint64_t>(
            serialized, "batch_size", "Saved RaggedSequenceSlice layer document") != ragged.getBatchSize() ||
        VexaImplementation::checkedJsonMember<uint64_t>(
            serialized, "max_total_values", "Saved RaggedSequenceSlice layer document") != ragged.getMaxTotalValues() ||
        bounded != ragged.hasMaxValuesPerRow() ||
        (bounded && VexaImplementation::checkedJsonMember<uint64_t>(serialized, "max_values_per_row",
                                                                    "Saved RaggedSequenceSlice layer document") !=
                        ragged.getMaxValuesPerRow()))
        throw std::runtime_error(message);
}

}  // namespace

// Unusable operands raise invalid_argument, while an output descriptor that does not fit them
// raises runtime_error. The output's extents are derived from the input and the window, never
// taken from the saved descriptor on trust.
RaggedSequenceSlice RaggedSequenceSlice::makeLayer(const RaggedTensor &input, uint64_t start, uint64_t length,
                                                   const std::optional<RaggedTensor> &serializedOutput) {
    if (!input.isInitialized())
        refuseRaggedSequenceSlice("RaggedSequenceSlice input must be initialized.");
    if (input.getBatchSize() > kRaggedBatchCapacity)
        refuseRaggedSequenceSlice("RaggedSequenceSlice batch size exceeds Vexa's uint32 placement capacity.");
    // With no rows the total below would become 0, and the check that perRow fits within it would
    // fail.
    if (input.getBatchSize() == 0)
        refuseRaggedSequenceSlice("RaggedSequenceSlice requires a non-empty logical batch descriptor.");
    // A zero length would make perRow zero, and the division by perRow below would be undefined.
    if (length == 0)
        refuseRaggedSequenceSlice("RaggedSequenceSlice length must be greater than zero.");
    // Without a row bound, a single row might hold all the values, so the total is the only limit
    // on its length.
    const uint64_t rowCapacity = input.hasMaxValuesPerRow() ? input.getMaxValuesPerRow() : input.getMaxTotalValues();
    // These values stand when the window starts at or past the longest possible row, for example
    // start 8 with a capacity of 8. No row can then contribute a value, yet both extents remain 1
    // and not 0.
    uint64_t perRow = 1;
    uint64_t total = 1;
    if (start < rowCapacity) {
        // The enclosing test keeps the subtraction from wrapping, and no start + length is formed
        // that could overflow. With capacity 8, start 3 and length 10, at most min(10, 5) = 5
        // values remain per row.
        perRow = std::min(length, rowCapacity - start);
        total = input.getMaxTotalValues();
        // The output can exceed neither the input's total nor batch size times perRow, so the
        // smaller is taken. Dividing first avoids a product that might overflow: for total 100 and
        // perRow 5, 100 / 5 = 20, so a batch of 8 gives 40, while a batch of 30 keeps 100.
        if (total / perRow >= input.getBatchSize())
            total = input.getBatchSize() * perRow;
        // This can fail only if the input's row bound is larger than its own total, because the
        // batch size is at least 1 here.
        VEXA_CHECK(perRow <= total);
    }
    const DataType offsetsType = input.getOffsetsDataType();
    // The limit applies to the sliced total, not to the input's.
    if ((offsetsType != DataType::UINT32 && offsetsType != DataType::UINT64) ||
        (offsetsType == DataType::UINT32 && total > kRaggedBatchCapacity))
        refuseRaggedSequenceSlice(
            "RaggedSequenceSlice output max_total_values cannot be represented by the selected offsets dtype.");
    // The output carries a row bound even if the input has none, since the window itself limits
    // each row.
    const RaggedTensor output =
        serializedOutput.has_value()
            ? *serializedOutput
            : RaggedTensor(input.getValuesDataType(), input.getTrailingDimensions(), input.getBatchSize(), total, perRow,
                           offsetsType);
    // A saved output must match the extents derived above exactly, so a change to that arithmetic
    // would make existing saved layers fail to load.
    if (output.getValuesDataType() != input.getValuesDataType() || output.getOffsetsDataType() != offsetsType ||
        output.getBatchSize() != input.getBatchSize() || output.getMaxTotalValues() != total ||
        output.getTrailingDimensions() != input.getTrailingDimensions() || !output.hasMaxValuesPerRow() ||
        output.getMaxValuesPerRow() != perRow)
        throw std::runtime_error("RaggedSequenceSlice serialized output descriptor does not match its input and slice window.");
    // Slicing can shorten rows, so the input's row boundaries cannot stand for the output's.
    if (output.sharesPartitionWith(input))
        throw std::runtime_error("RaggedSequenceSlice must own a newly created logical row partition.");
    return RaggedSequenceSlice(input, start, length, output);
}

RaggedSequenceSlice::RaggedSequenceSlice(RaggedTensor input, uint64_t start, uint64_t length, RaggedTensor output)
    : input(input), start(start), length(length), output(output) {
    // This order gives the values port 0 and the offsets port 1.
    featureInputs = {input.getValues(), input.getRowPartitionToken()};
    featureOutputs = {output.getValues(), output.getRowPartitionToken()};
    initialized = true;
}

std::optional<std::string> RaggedSequenceSlice::getInputPortName(const Tensor &tensor) const {
    if (tensor == input.getValues())
        return "values";
    if (tensor == input.getRowPartitionToken())
        return "offsets";
    return std::nullopt;
}

std::optional<std::string> RaggedSequenceSlice::getOutputPortName(const Tensor &tensor) const {
    if (tensor == output.getValues())
        return "values";
    if (tensor == output.getRowPartitionToken())
        return "offsets";
    return std::nullopt;
}

// Either input leads to the output values; the offsets do not lead to the output's token.
Tensor RaggedSequenceSlice::getFeatureOutput(Tensor inputTensor) const {
    if (inputTensor == input.getValues() || inputTensor == input.getRowPartitionToken())
        return output.getValues();
    throw std::logic_error("Tensor is not an input to this RaggedSequenceSlice layer.");
}

// The reverse lookup has one answer because a single ragged tensor feeds this layer. Both outputs
// lead back to its values.
Tensor RaggedSequenceSlice::getFeatureInput(Tensor outputTensor) const {
    if (outputTensor == output.getValues() || outputTensor == output.getRowPartitionToken())
        return input.getValues();
    throw std::logic_error("Tensor is not an output of this RaggedSequenceSlice layer.");
}

bool RaggedSequenceSlice::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    if (tensor == output.getValues() || tensor == output.getRowPartitionToken())
        return true;
    throw std::invalid_argument("Tensor is not an output of this RaggedSequenceSlice layer.");
}

// The size comes from the values tensor's own dimensions, so the batch argument is unused and the
// token is not counted.
uint64_t RaggedSequenceSlice::getOutputTensorBytes(uint32_t) const {
    const Tensor values = output.getValues();
    return checkedTensorBytes(values.getDimensions(), values.getDataType(), getLayerType());
}

RaggedSequenceSlice::Builder &RaggedSequenceSlice::Builder::network(Network &network) {
    if (_network.has_value())
        throw std::runtime_error("RaggedSequenceSlice network may only be set once.");
    _network = &network;
    return *this;
}

RaggedSequenceSlice::Builder &RaggedSequenceSlice::Builder::featureInput(RaggedTensor featureInput) {
    if (!featureInput.isInitialized())
        throw std::invalid_argument("RaggedSequenceSlice feature input must be an initialized RaggedTensor.");
    if (_featureInput.has_value())
        throw std::runtime_error("RaggedSequenceSlice feature input may only be set once.");
    _featureInput = featureInput;
    return *this;
}

// The optional tells an explicit start of 0 from one that was never set, so 0 is accepted and
// still counts as the one permitted call.
RaggedSequenceSlice::Builder &RaggedSequenceSlice::Builder::start(uint64_t start) {
    if (_start.has_value())
        throw std::runtime_error("RaggedSequenceSlice start may only be set once.");
    _start = start;
    return *this;
}

// A zero is stored here without complaint and refused later by makeLayer.
RaggedSequenceSlice::Builder &RaggedSequenceSlice::Builder::length(uint64_t length) {
    if (_length.has_value())
        throw std::runtime_error("RaggedSequenceSlice length may only be set once.");
    _length = length;
    return *this;
}

RaggedSequenceSlice RaggedSequenceSlice::Builder::build() {
    if (!_network.has_value() || !_featureInput.has_value() || !_start.has_value() || !_length.has_value())
        throw std::runtime_error("RaggedSequenceSlice requires network, featureInput, start, and length.");
    // Passing nullopt asks makeLayer to create the output descriptor. The layer joins the network
    // only after the checks have passed.
    RaggedSequenceSlice layer = makeLayer(*_featureInput, *_start, *_length, std::nullopt);
    layer.addToNetwork(_network.value());
    return layer;
}

// start and length are saved as requested, not as clamped, because loading repeats the clamping
// and compares the result with the saved output.
json RaggedSequenceSlice::architectureJson() const {
    VEXA_CHECK(initialized);
    return json{{"factory", Layer::Factory::Layer.value()},
                {"version", getLayerVersion()},
                {"layer_type", "ragged_sequence_slice"},
                {"start", start},
                {"length", length},
                {"ragged_input", input.architectureJson()},
                {"ragged_output", output.architectureJson()}};
}

void RaggedSequenceSlice::deserialize(const json &j, Network *network) {
    checkSerializedVersionAndType(j, "RaggedSequenceSlice", "ragged_sequence_slice");
    // The pointer is dereferenced two lines below, so it must be tested first.
    VEXA_CHECK(network != nullptr);
    const json &savedInput = j.at("ragged_input");
    const RaggedTensor input = savedRaggedInput(savedInput, *network, "Saved RaggedSequenceSlice layer document");
    // The saved extents are compared with the rebuilt tensor before makeLayer derives anything
    // from it.
    requireSavedExtents(savedInput, input, "RaggedSequenceSlice serialized ragged input metadata does not match reconstructed tensors.");
    const RaggedTensor output = RaggedTensor::deserialize(j.at("ragged_output"));
    requireSavedExtents(j.at("ragged_output"), output,
                        "RaggedSequenceSlice serialized ragged output metadata does not match reconstructed tensors.");
    makeLayer(input,
              VexaImplementation::checkedJsonMember<uint64_t>(j, "start", "Saved RaggedSequenceSlice layer document"),
              VexaImplementation::checkedJsonMember<uint64_t>(j, "length", "Saved RaggedSequenceSlice layer document"),
              output)
        .addToNetwork(network);
}

std::shared_ptr<VexaImplementation::Layer> RaggedSequenceSlice::stamp(VexaImplementation::TensorPlacement,
                                                                      std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                      std::shared_ptr<Layer> drivingApiLayer,
                                                                      Tensor connectingApiTensor, bool inferenceOnly) const {
    const int connectionType = getConnectionType(connectingApiTensor);
    VEXA_CHECK(initialized);
    // The physical layer gets the unclamped start and length; the clamped bounds reach it through
    // the output descriptor.
    auto physical = std::make_shared<VexaImplementation::RaggedSequenceSlice>(input.getDescriptor(), output.getDescriptor(),
                                                                              start, length);
    return finishStamp(physical, inferenceOnly, drivingLayer, drivingApiLayer, connectingApiTensor, connectionType);
}

}  // namespace Vexa
