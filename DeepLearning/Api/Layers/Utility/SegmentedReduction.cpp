// See SegmentedReduction.h.
#include "DeepLearning/Api/Layers/Utility/SegmentedReduction.h"

#include "DeepLearning/Api/Layers/FeatureTensorJson.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaImplementation::RaggedExpression;

namespace {

// Reduces each row of a ragged tensor to one dense value by sum, mean, min or max. The Builder and
// deserialize apply the same rules, a floating type for mean and a bounded batch size, and take
// the output shape from outputDimensions. The layer's own output tensor has no batch dimension;
// stamp puts the batch size in front when it builds the expression and the CustomLayer. Size
// calculations go through checked arithmetic, so an overflow throws instead of wrapping to a small
// number. The constant below registers the loader under "segmented_reduction".
const bool segmentedReductionRegistered =
    (Layer::register_layer("segmented_reduction", SegmentedReduction::deserialize), true);

// Only mean depends on this test; sum, min and max are not restricted by it.
bool isFloating(DataType type) {
    return type == DataType::FP16 || type == DataType::FP32 || type == DataType::FP64 || type == DataType::FP8_E4M3 ||
           type == DataType::FP8_E5M2 || type == DataType::BF16;
}

// Trailing dimensions {4, 8} are kept as they are. Scalar packed values have none, and the output
// then becomes {1} so that it has at least one dimension.
std::vector<uint64_t> outputDimensions(const RaggedTensor &featureInput) {
    const std::vector<uint64_t> trailing = featureInput.getTrailingDimensions();
    return trailing.empty() ? std::vector<uint64_t>{1} : trailing;
}

// Dividing first finds the overflow without causing it. For a = b = 4294967296, UINT64_MAX / a is
// 4294967295, b is larger, and the call throws. The test for a != 0 prevents a division by zero; a
// zero factor gives 0.
uint64_t checkedMultiply(uint64_t a, uint64_t b, const char *message) {
    if (a != 0 && b > UINT64_MAX / a)
        throw std::overflow_error(message);
    return a * b;
}

// The subtraction cannot wrap, whereas a test on a + b would look at a sum that may already have
// wrapped.
uint64_t checkedAdd(uint64_t a, uint64_t b, const char *message) {
    if (b > UINT64_MAX - a)
        throw std::overflow_error(message);
    return a + b;
}

}  // namespace

// These names are written into saved documents, so changing one makes existing documents
// unreadable. The throw after the switch is reached by a value outside the enum's four entries.
std::string SegmentedReduction::typeName(Type type) {
    switch (type) {
        case Type::Sum: return "sum";
        case Type::Mean: return "mean";
        case Type::Min: return "min";
        case Type::Max: return "max";
    }
    throw std::invalid_argument("Unknown SegmentedReduction type.");
}

// Searching through typeName keeps both directions in agreement. A new reduction must also be
// added to this list, or it could be saved but not loaded. The match is exact, including case.
SegmentedReduction::Type SegmentedReduction::typeFromName(const std::string &name) {
    for (const Type type : {Type::Sum, Type::Mean, Type::Min, Type::Max})
        if (typeName(type) == name)
            return type;
    throw std::invalid_argument("Unknown SegmentedReduction type name: " + name + ".");
}

// Values come first and offsets second; stamp names the physical inputs in that order. The size
// checks in stamp and in the memory estimate rely on exactly these two inputs and one output.
SegmentedReduction::SegmentedReduction(RaggedTensor featureInput, Type reductionType, Tensor output)
    : featureInput(featureInput), reductionType(reductionType) {
    featureInputs = {featureInput.getValues(), featureInput.getRowPartitionToken()};
    featureOutputs = {output};
    initialized = true;
}

// The values tensor is not reported, since only the offsets describe the row partition.
std::vector<Tensor> SegmentedReduction::rowPartitionTokenInputs() const {
    if (!featureInput.isInitialized())
        return {};
    return {featureInput.getRowPartitionToken()};
}

SegmentedReduction::Builder &SegmentedReduction::Builder::network(Network &network) {
    if (_network.has_value())
        throw std::runtime_error("SegmentedReduction network may only be set once.");
    _network = &network;
    return *this;
}

SegmentedReduction::Builder &SegmentedReduction::Builder::featureInput(RaggedTensor featureInput) {
    if (_featureInput.has_value())
        throw std::runtime_error("SegmentedReduction feature input may only be set once.");
    if (!featureInput.isInitialized())
        throw std::invalid_argument("SegmentedReduction feature input must be initialized.");
    _featureInput = featureInput;
    return *this;
}

// There is no default reduction: build refuses to run until this has been called.
SegmentedReduction::Builder &SegmentedReduction::Builder::reductionType(Type type) {
    if (_reductionType.has_value())
        throw std::runtime_error("SegmentedReduction reduction type may only be set once.");
    _reductionType = type;
    return *this;
}

SegmentedReduction SegmentedReduction::Builder::build() {
    if (!_network.has_value() || !_featureInput.has_value() || !_reductionType.has_value())
        throw std::runtime_error("SegmentedReduction requires network, featureInput, and reductionType.");
    // The output takes the data type of the values. The mean of 1 and 2 is 1.5, which an integer
    // output could not hold.
    if (*_reductionType == Type::Mean && !isFloating(_featureInput->getValuesDataType()))
        throw std::invalid_argument("SegmentedReduction mean requires floating-point ragged values.");
    // Keeps the uint32_t cast of the batch size in stamp from dropping high bits.
    if (_featureInput->getBatchSize() > kRaggedBatchCapacity)
        throw std::invalid_argument("SegmentedReduction batch size exceeds Vexa's uint32 placement capacity.");
    SegmentedReduction layer(*_featureInput, *_reductionType,
                             Tensor(_featureInput->getValuesDataType(), outputDimensions(*_featureInput)));
    layer.addToNetwork(_network.value());
    return layer;
}

// The output tensor describes one row, so its bytes are multiplied by the requested batch size.
// With FP32 and dimensions {8}, a row takes 32 bytes and a batch of 10 takes 320.
uint64_t SegmentedReduction::getOutputTensorBytes(uint32_t batchSize) const {
    VEXA_CHECK(featureOutputs.size() == 1);
    const uint64_t perRow = checkedTensorBytes(featureOutputs.front().getDimensions(), featureOutputs.front().getDataType(),
                                               getLayerType());
    return checkedMultiply(perRow, batchSize, "SegmentedReduction output size overflows uint64_t.");
}

// Both arguments are ignored: the ragged input fixes its own batch size, and its tensors are
// counted at their full dimensions. For 2 rows of FP32 values {5, 8}, the output adds 2 * 32 = 64
// bytes and the values 160, and the bytes of the offsets come on top.
uint64_t SegmentedReduction::getFirstInstanceMemRequirementInBytes(uint32_t, VexaImplementation::TensorPlacement) const {
    VEXA_CHECK(featureInputs.size() == 2);
    VEXA_CHECK(featureOutputs.size() == 1);
    const char *outputOverflow = "SegmentedReduction output memory requirement overflows uint64_t.";
    const char *sumOverflow = "SegmentedReduction memory requirement overflows uint64_t.";
    uint64_t bytes = 0;
    // checkedTensorBytes can overflow before the multiplication does. Catching both gives either
    // case the same message.
    try {
        bytes = checkedMultiply(checkedTensorBytes(featureOutputs.front().getDimensions(),
                                                   featureOutputs.front().getDataType(), getLayerType()),
                                featureInput.getBatchSize(), outputOverflow);
    } catch (const std::overflow_error &) {
        throw std::overflow_error(outputOverflow);
    }
    // featureInputs holds the values and the offsets, so both are part of the sum.
    for (const Tensor &input : featureInputs)
        bytes = checkedAdd(bytes, checkedTensorBytes(input.getDimensions(), input.getDataType(), getLayerType()), sumOverflow);
    return bytes;
}

json SegmentedReduction::architectureJson() const {
    VEXA_CHECK(initialized);
    return json{{"factory", Layer::Factory::Layer.value()},
                {"version", getLayerVersion()},
                {"layer_type", "segmented_reduction"},
                {"reduction_type", typeName(reductionType)},
                {"ragged_feature_input", featureInput.architectureJson()},
                {"feature_output", featureOutputs.front().architectureJson()}};
}

// The Builder is bypassed here, so its rules are repeated, this time mostly as std::runtime_error
// because the fault lies in the document. The layer is constructed only after all comparisons have
// passed.
void SegmentedReduction::deserialize(const json &j, Network *network) {
    checkSerializedVersionAndType(j, "SegmentedReduction", "segmented_reduction");
    VEXA_CHECK(network != nullptr);
    const json &serialized = j.at("ragged_feature_input");
    const RaggedTensor featureInput = savedRaggedInput(serialized, *network, "Saved SegmentedReduction layer document");
    // The saved extents serve as a cross-check on the tensors found in the network; the layer
    // itself uses what those tensors report.
    if (featureInput.getBatchSize() != VexaImplementation::checkedJsonMember<uint64_t>(
                                           serialized, "batch_size", "Saved SegmentedReduction layer document") ||
        featureInput.getMaxTotalValues() !=
            VexaImplementation::checkedJsonMember<uint64_t>(serialized, "max_total_values",
                                                            "Saved SegmentedReduction layer document"))
        throw std::runtime_error("SegmentedReduction serialized ragged input metadata does not match reconstructed tensors.");
    if (featureInput.getBatchSize() > kRaggedBatchCapacity)
        throw std::runtime_error("SegmentedReduction serialized batch size exceeds Vexa's uint32 placement capacity.");
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    // The saved output has no batch dimension. For scalar packed values it must be {1}, the same
    // shape build gives.
    if (output.getDataType() != featureInput.getValuesDataType() || output.getDimensions() != outputDimensions(featureInput))
        throw std::runtime_error("SegmentedReduction serialized output descriptor does not match the ragged input.");
    // An unknown name throws std::invalid_argument from typeFromName. The type has to be known
    // before the mean rule can be checked.
    const Type type = typeFromName(j.at("reduction_type").get<std::string>());
    if (type == Type::Mean && !isFloating(featureInput.getValuesDataType()))
        throw std::runtime_error("SegmentedReduction serialized mean requires floating-point ragged values.");
    SegmentedReduction(featureInput, type, output).addToNetwork(network);
}

std::shared_ptr<VexaImplementation::Layer> SegmentedReduction::stamp(VexaImplementation::TensorPlacement placement,
                                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                     std::shared_ptr<Layer> drivingApiLayer,
                                                                     Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(featureInputs.size() == 2);
    VEXA_CHECK(featureOutputs.size() == 1);
    const int connectionType = getConnectionType(connectingApiTensor);
    const RaggedExpression input = RaggedExpression::input("feature_input", "feature_offsets", featureInput.getDescriptor(),
                                                           VexaImplementation::RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    // Each case assigns an expression and the default throws, so an empty one does not reach the
    // view below.
    Expression reduced;
    switch (reductionType) {
        case Type::Sum: reduced = input.segment_sum(); break;
        case Type::Mean: reduced = input.segment_mean(); break;
        case Type::Min: reduced = input.segment_min(); break;
        case Type::Max: reduced = input.segment_max(); break;
        default: throw std::invalid_argument("Unknown SegmentedReduction type.");
    }
    // A batch of 10 and output dimensions {4, 8} give {10, 4, 8}. The batch entry is pushed first,
    // so the shape is never empty and shape.size() - 1 below cannot wrap.
    std::vector<uint64_t> shape = {featureInput.getBatchSize()};
    for (const uint64_t dimension : featureOutputs.front().getDimensions())
        shape.push_back(dimension);
    // Row-major strides are filled from the last axis backwards. For {10, 4, 8} the last stays 1,
    // the middle becomes 1 * 8 = 8 and the first 8 * 4 = 32, giving {32, 8, 1}.
    std::vector<uint64_t> strides(shape.size(), 1);
    for (size_t axis = shape.size() - 1; axis > 0; --axis)
        strides[axis - 1] = checkedMultiply(strides[axis], shape[axis], "SegmentedReduction output stride overflows uint64_t.");
    // The view gives the result the declared output shape without changing the element order. It
    // matters for scalar values, where 10 reduced numbers are presented as {10, 1}.
    const Expression viewed = reduced.stridedView(shape, strides, 0);
    const auto definition =
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{"feature_output", viewed}}));
    // Input names follow featureInputs, values and then offsets, and the output name matches the
    // key used in the definition. The declared shape includes the batch, unlike the API output
    // tensor.
    auto physical = std::make_shared<VexaImplementation::CustomLayer>(
        VexaImplementation::DynamicExpression::fromExpressionDefinition(definition),
        std::vector<std::string>{"feature_input", "feature_offsets"}, std::vector<std::string>{"feature_output"}, placement,
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly, static_cast<int64_t>(getId()),
        std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{
            {featureOutputs.front().getDataType(), shape, true}},
        false, false, std::vector<bool>{true, true},
        std::optional<uint32_t>(static_cast<uint32_t>(featureInput.getBatchSize())));
    return finishStamp(physical, inferenceOnly, drivingLayer, drivingApiLayer, connectingApiTensor, connectionType);
}

}  // namespace Vexa
