// See RaggedRowLengths.h.
#include "DeepLearning/Api/Layers/Utility/RaggedRowLengths.h"

#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DataType;
using VexaImplementation::Expression;

namespace {

// Computes row lengths by subtracting neighbouring row offsets, without touching the values of the
// ragged tensor. The layer takes the row-partition token as its single input, and its output is
// described per row as INT32 [1]; the row count is brought in from the ragged input when memory is
// sized and when the layer is stamped. The builder and deserialize both end in addToNetwork, and
// stamp later turns the layer into a CustomLayer running an expression. The registration here runs
// during static initialization and ties the serialized type name to deserialize.
const bool raggedRowLengthsRegistered =
    (Layer::register_layer("ragged_row_lengths", RaggedRowLengths::deserialize), true);

}  // namespace

// The token, not the values, becomes the feature input, so the graph connects this layer through
// the offsets alone. The ragged tensor is kept as well, since the batch size is read from it.
RaggedRowLengths::RaggedRowLengths(RaggedTensor raggedInput, Tensor output) : raggedInput(raggedInput) {
    featureInput = raggedInput.getRowPartitionToken();
    featureOutput = output;
    initialized = true;
}

int RaggedRowLengths::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    if (raggedInput.isInitialized() && tensor == raggedInput.getRowPartitionToken())
        return RaggedLayer::DEVICE_OFFSETS;
    return 0;
}

// The stored output shape covers one row, so its bytes are multiplied by the rows of the ragged
// input and the batch argument is ignored. With shape [1] of INT32 and 5 rows, this is 4 * 5 = 20
// bytes.
uint64_t RaggedRowLengths::getOutputTensorBytes(uint32_t) const {
    VEXA_CHECK(featureOutput.has_value());
    const uint64_t perRow = checkedTensorBytes(featureOutput->getDimensions(), featureOutput->getDataType(), getLayerType());
    const uint64_t rows = raggedInput.getBatchSize();
    // The test for zero rows guards the division; with no rows the result is simply 0.
    if (rows != 0 && perRow > UINT64_MAX / rows)
        throw std::overflow_error("RaggedRowLengths output size overflows uint64_t.");
    return perRow * rows;
}

uint64_t RaggedRowLengths::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                 VexaImplementation::TensorPlacement) const {
    VEXA_CHECK(featureInput.has_value());
    const uint64_t output = getOutputTensorBytes(batchSize);
    uint64_t offsets = 0;
    // Only the size of the offsets is computed inside the try, so its overflow is reported as one
    // of the memory requirement. An overflow of the output size was thrown above and keeps its own
    // message.
    try {
        offsets = checkedTensorBytes(featureInput->getDimensions(), featureInput->getDataType(), getLayerType());
    } catch (const std::overflow_error &) {
        throw std::overflow_error("RaggedRowLengths memory requirement overflows uint64_t.");
    }
    // Comparing with the remaining room avoids forming a sum that could already have wrapped.
    if (offsets > UINT64_MAX - output)
        throw std::overflow_error("RaggedRowLengths memory requirement overflows uint64_t.");
    return output + offsets;
}

RaggedRowLengths::Builder &RaggedRowLengths::Builder::network(Network &network) {
    if (_network.has_value())
        throw std::runtime_error("RaggedRowLengths network may only be set once.");
    _network = &network;
    return *this;
}

RaggedRowLengths::Builder &RaggedRowLengths::Builder::featureInput(RaggedTensor featureInput) {
    if (_featureInput.has_value())
        throw std::runtime_error("RaggedRowLengths feature input may only be set once.");
    _featureInput = featureInput;
    return *this;
}

RaggedRowLengths RaggedRowLengths::Builder::build() {
    if (!_network.has_value() || !_featureInput.has_value())
        throw std::runtime_error("RaggedRowLengths requires network and featureInput.");
    // stamp() narrows the row count to uint32_t, so a larger batch would be cut off there without
    // notice.
    if (_featureInput->getBatchSize() == 0 || _featureInput->getBatchSize() > kRaggedBatchCapacity)
        throw std::invalid_argument("RaggedRowLengths requires a nonzero batch size within uint32 capacity.");
    // The shape [1] describes a single row; the row dimension is added in stamp(), where the
    // output becomes {rows, 1}.
    RaggedRowLengths layer(*_featureInput, Tensor(DataType::INT32, {1}));
    layer.addToNetwork(_network.value());
    return layer;
}

// deserialize rebuilds the layer from ragged_feature_input and feature_output. It does not read
// offsets_input, because the constructor takes the token from the ragged tensor again.
json RaggedRowLengths::architectureJson() const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(featureInput.has_value() && featureOutput.has_value());
    return json{{"factory", Layer::Factory::Layer.value()},
                {"version", getLayerVersion()},
                {"layer_type", "ragged_row_lengths"},
                {"ragged_feature_input", raggedInput.architectureJson()},
                {"offsets_input", featureInput->architectureJson()},
                {"feature_output", featureOutput->architectureJson()}};
}

void RaggedRowLengths::deserialize(const json &j, Network *network) {
    checkSerializedVersionAndType(j, "RaggedRowLengths", "ragged_row_lengths");
    const RaggedTensor raggedInput =
        SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_feature_input"), network, "RaggedRowLengths");
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    // Type and shape are fixed by the rest of the class: stamp() casts to INT32 and declares one
    // entry per row, and getOutputTensorBytes multiplies this shape by the rows. Another
    // serialized output would disagree with both.
    if (output.getDataType() != DataType::INT32 || output.getDimensions() != std::vector<uint64_t>{1})
        throw std::runtime_error("RaggedRowLengths serialized output must be INT32 logical [1].");
    RaggedRowLengths(raggedInput, output).addToNetwork(network);
}

// The lengths are the differences of neighbouring offsets: two views of the offsets, shifted by one.
std::shared_ptr<VexaImplementation::Layer> RaggedRowLengths::stamp(VexaImplementation::TensorPlacement placement,
                                                                   std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                   std::shared_ptr<Layer> drivingApiLayer,
                                                                   Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(featureInput.has_value() && featureOutput.has_value());
    VEXA_CHECK(connectingApiTensor == featureInput.value());
    const uint64_t rows = raggedInput.getBatchSize();
    const Expression offsets = Expression::input("offsets", std::nullopt, std::nullopt);
    // Both views have {rows, 1} elements and differ only in where they start. For the offsets 0,
    // 2, 2, 5 and 3 rows, the first view reads 2, 2, 5 and the second 0, 2, 2, which gives the
    // lengths 2, 0, 3. The last element read is number rows, the final one of rows + 1 offsets.
    // The cast follows the subtraction, so large offsets are not narrowed before their difference
    // is taken.
    const Expression lengths = (offsets.stridedView({rows, 1}, {1, 1}, 1) - offsets.stridedView({rows, 1}, {1, 1}, 0))
                                   .cast(DataType::INT32);
    const auto definition =
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{"feature_output", lengths}}));
    // The names given here must match those in the expression: "offsets" for its input and
    // "feature_output" for its output. The declared output is the physical shape {rows, 1}, the
    // same as that of the views.
    auto physical = std::make_shared<VexaImplementation::CustomLayer>(
        VexaImplementation::DynamicExpression::fromExpressionDefinition(definition), std::vector<std::string>{"offsets"},
        std::vector<std::string>{"feature_output"}, placement,
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly, static_cast<int64_t>(getId()),
        std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{{DataType::INT32, {rows, 1}, true}}, false,
        false, std::vector<bool>{true}, std::optional<uint32_t>(static_cast<uint32_t>(rows)));
    physical->setName(getLayerType());
    // The port is always 0, because the token is the only input and the check at the top has
    // confirmed that it is the connecting tensor.
    connectStampingInput(drivingLayer, physical.get(), drivingApiLayer, connectingApiTensor, 0);
    return physical;
}

}  // namespace Vexa
