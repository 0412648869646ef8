// See Transpose.h.
#include "DeepLearning/Api/Layers/Utility/Transpose.h"

#include "DeepLearning/Api/Layers/LayerEpilogue.h"
#include "DeepLearning/Api/Layers/FeatureTensorJson.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Serialization/DataTypeJson.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

namespace {

// The comma expression calls register_layer while the program's static objects are being
// initialized and then yields true. The bool exists just to give that call a place to run, so
// removing it would leave "transpose" unregistered.
const bool transposeRegistered = (Layer::register_layer("transpose", Transpose::deserialize), true);

// Takes its argument by value and returns the modified copy, so the caller's dimensions stay as
// they were: {1000, 8, 16} gives {1000, 16, 8}. It needs at least two entries. With fewer, size()
// - 2 wraps around as an unsigned number and indexes far outside the vector, so callers must test
// the rank first.
std::vector<uint64_t> swappedLastTwo(std::vector<uint64_t> dimensions) {
    std::swap(dimensions[dimensions.size() - 2], dimensions[dimensions.size() - 1]);
    return dimensions;
}

// Validation and saving both go through here, and deserialize passes the same input name, output
// name and label. Changing one of those constants would stop epilogues in saved networks from
// matching.
VexaImplementation::ExpressionDefinition epilogueDefinition(const Expression &epilogue) {
    return LayerEpilogue::makeDefinition(epilogue, Transpose::kEpilogueInput, {}, Transpose::kEpilogueOutput, "Transpose");
}

}  // namespace

// The definition is built and thrown away. What matters is the exception raised on the way when
// the epilogue does not fit.
void Transpose::validateEpilogueExpression(const Expression &epilogue) { epilogueDefinition(epilogue); }

uint64_t Transpose::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    const std::string what = "Transpose memory requirement";
    // Sums and products are checked, so a huge shape raises an error instead of wrapping to a
    // small estimate. For an fp32 input of {128, 64} and an fp16 output, 32768 + 16384 = 49152
    // bytes, and a batch of 8 makes 393216. A ragged tensor's value dimensions are not per
    // example, so its sum is not multiplied.
    const uint64_t bytes = checkedSum(checkedTensorBytes(*featureInput, what), checkedTensorBytes(*featureOutput, what), what);
    return isRagged() ? bytes : checkedProduct(bytes, batchSize, what);
}

nlohmann::json Transpose::architectureJson() const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    nlohmann::json j = operationJsonHeader(*this, *featureOutput);
    j["output_data_type"] = VexaImplementation::dataTypeJsonName(outputDataType);
    // A missing epilogue is written as an explicit null, which deserialize treats the same as an
    // absent key.
    j["epilogue"] = epilogue.has_value() ? epilogueDefinition(*epilogue).architectureJson() : nlohmann::json(nullptr);
    j["feature_input"] = featureInput->architectureJson();
    j["use_ragged"] = isRagged();
    addRaggedFeatureJson(j, raggedFeatureInput, raggedFeatureOutput);
    return j;
}

std::shared_ptr<VexaImplementation::Layer> Transpose::stamp(VexaImplementation::TensorPlacement placement,
                                                           std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                           std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                           bool inferenceOnly) const {
    VEXA_CHECK(isInitialized());
    const int port = getConnectionType(connectingApiTensor);
    if (isRagged()) {
        VEXA_CHECK(raggedFeatureOutput.has_value());
        // The count itself is discarded; the call is made to detect overflow. Overflow is rethrown
        // as std::invalid_argument, so an impossible shape is reported as a bad argument before
        // any expression is built.
        try {
            checkedElementCount(raggedFeatureInput->getTrailingDimensions(), "Ragged Transpose trailing element count");
        } catch (const std::overflow_error &) {
            throw std::invalid_argument("Ragged Transpose trailing element count overflows uint64_t.");
        }
        // The lambda below captures these local copies rather than this, so the expression it
        // builds does not depend on how long this Transpose object lives.
        const DataType target = outputDataType;
        const std::optional<Expression> valuesEpilogue = epilogue;
        return stampRaggedValuesExpressionLayer(
            *this, placement, drivingLayer, drivingApiLayer, connectingApiTensor, port, inferenceOnly, *raggedFeatureInput,
            *raggedFeatureOutput,
            [target, valuesEpilogue](const VexaImplementation::RaggedExpression &input) {
                // The cast comes before the epilogue because the epilogue is promised values
                // already in the output type.
                VexaImplementation::RaggedExpression result = input.transposeTrailingDimensions().cast(target);
                if (valuesEpilogue.has_value())
                    result = result.mapValues([&](const Expression &values) {
                        // The epilogue's own operations may produce another type, so its result is
                        // pinned to the target again. Without this the values could disagree with
                        // the type declared by raggedFeatureOutput.
                        return valuesEpilogue->substituteInput(kEpilogueInput, values).withDTypes(std::nullopt, target);
                    });
                return result;
            },
            "Ragged Transpose expression output descriptor does not match its API output.");
    }
    VEXA_CHECK(connectingApiTensor == featureInput.value());
    // The name "feature_input" must match the input list of the DynamicExpression below, just as
    // "feature_output" must match its output list, because tensors are bound to the expression by
    // these names.
    Expression result = Expression::input("feature_input").transpose().withOutputDType(outputDataType);
    if (epilogue.has_value())
        result = epilogue->substituteInput(kEpilogueInput, result).withOutputDType(outputDataType);
    // The lambda owns a copy of the finished expression and receives the actual tensors and stream
    // when it is called, so nothing here refers to concrete memory yet.
    VexaImplementation::DynamicExpression expression(
        {"feature_input"}, {"feature_output"},
        [result](const std::unordered_map<std::string, VexaImplementation::Tensor> &inputs,
                 const std::unordered_map<std::string, VexaImplementation::Tensor> &outputs, VexaImplementation::Stream &stream) {
            return VexaImplementation::DynamicExpressionBuild::compiled(
                Expression::outputs({{"feature_output", result}}).physicalOutputs(), inputs, outputs, stream);
        });
    // The parameter list is empty because a transpose has nothing to train.
    auto physical = std::make_shared<VexaImplementation::CustomLayer>(
        std::move(expression), placement, std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly,
        static_cast<int64_t>(getId()));
    physical->setName("Transpose");
    Layer::connectTwoLayers(drivingLayer, physical, drivingApiLayer, nullptr, connectingApiTensor);
    return physical;
}

// Rebuilds a saved layer in the order build() uses: epilogue first, since the constructor takes
// it, then output type, operands, the initialized flag and registration. The output tensor comes
// from the JSON, while the input is looked up in the network, so the layer that produces the input
// must have been loaded before this one.
void Transpose::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkOperationJsonHeader(j, "Transpose");
    std::optional<Expression> epilogue;
    if (j.contains("epilogue") && !j.at("epilogue").is_null())
        epilogue = LayerEpilogue::expressionFromDefinition(VexaImplementation::ExpressionDefinition::deserialize(j.at("epilogue")),
                                                           kEpilogueInput, {}, kEpilogueOutput, "Transpose");
    Transpose transpose(epilogue);
    const Tensor output = Tensor::deserialize(j.at("feature_output"));
    // The type inside feature_output is the one that counts. The separate output_data_type key may
    // be absent, but if present it has to agree.
    if (j.contains("output_data_type") && dataTypeFromJson(j.at("output_data_type")) != output.getDataType())
        throw std::runtime_error("Transpose::deserialize feature_output dtype must match output_data_type.");
    transpose.outputDataType = output.getDataType();
    // A document without the use_ragged key is read as dense.
    if (j.value("use_ragged", false)) {
        const nlohmann::json &savedInput = j.at("ragged_feature_input");
        const nlohmann::json &savedOutput = j.at("ragged_feature_output");
        const RaggedTensor ragged = SegmentedPrimitiveDetail::reconstructRaggedTensor(
            savedInput, network, "Transpose serialized ragged input metadata does not match reconstructed tensors.");
        const Tensor values = ragged.getValues();
        // The rank test must precede swappedLastTwo. Three dimensions are the minimum because the
        // first one counts values and must stay in place; with {1000, 8} the swap would move the
        // value count.
        if (values.getDimensions().size() < 3)
            throw std::runtime_error("Ragged Transpose::deserialize requires at least two trailing value dimensions.");
        if (output.getDimensions() != swappedLastTwo(values.getDimensions()))
            throw std::runtime_error(
                "Ragged Transpose::deserialize feature_output dimensions do not match the trailing-dimension transpose.");
        if (savedOutput.at("values").at("id") != j.at("feature_output").at("id"))
            throw std::runtime_error("Ragged Transpose serialized ragged output values must match feature_output.");
        // Transposing works inside each value and moves none between rows, so the saved output has
        // to carry the same offsets, batch size and value limit as the saved input.
        if (savedOutput.at("offsets").at("id") != savedInput.at("offsets").at("id") ||
            savedOutput.at("batch_size") != savedInput.at("batch_size") ||
            savedOutput.at("max_total_values") != savedInput.at("max_total_values"))
            throw std::runtime_error("Ragged Transpose serialized output must preserve the input row partition.");
        // The bound must be present on both sides or on neither. The numbers are compared only
        // when both have one, so getMaxValuesPerRow() is not called on a tensor without a bound.
        const bool bounded = savedOutput.contains("max_values_per_row");
        if (bounded != ragged.hasMaxValuesPerRow() ||
            (bounded &&
             VexaImplementation::checkedJsonMember<uint64_t>(
                 savedOutput, "max_values_per_row", "Saved Transpose layer document") != ragged.getMaxValuesPerRow()))
            throw std::runtime_error("Ragged Transpose serialized output must preserve max_values_per_row metadata.");
        // The network stores a clone of the layer, so operands and the initialized flag must be
        // set before addToNetwork; later changes to this local object would not reach the stored
        // copy.
        transpose.connectOperand(values, output, ragged);
        transpose.initialized = true;
        transpose.addToNetwork(network);
        return;
    }
    const Tensor input = network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(j.at("feature_input"), "id", "Saved Transpose layer document"));
    if (input.getDimensions().size() < 2)
        throw std::runtime_error("Transpose::deserialize requires feature input rank >= 2.");
    if (output.getDimensions() != swappedLastTwo(input.getDimensions()))
        throw std::runtime_error(
            "Transpose::deserialize feature_output dimensions do not match feature_input trailing-dimension transpose.");
    transpose.connectOperand(input, output, std::nullopt);
    transpose.initialized = true;
    transpose.addToNetwork(network);
}

Transpose::Builder &Transpose::Builder::network(Network &network) {
    // Each setter may be used once; a second call fails the check instead of silently replacing
    // the earlier value.
    VEXA_CHECK(!this->_network.has_value());
    // Just the address is kept, so the network must outlive the builder.
    _network = &network;
    return *this;
}

Transpose::Builder &Transpose::Builder::featureInput(Tensor _featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(_featureInput.isInitialized());
    this->_featureInput = std::move(_featureInput);
    return *this;
}

Transpose::Builder &Transpose::Builder::featureInput(RaggedTensor _featureInput) {
    VEXA_CHECK(!this->_featureInput.has_value());
    VEXA_CHECK(_featureInput.isInitialized());
    // Filling _featureInput here as well makes the two overloads exclude each other and lets
    // build() read type and dimensions from one place. The values are taken before the ragged
    // tensor is moved from.
    this->_featureInput = _featureInput.getValues();
    this->_raggedFeatureInput = std::move(_featureInput);
    return *this;
}

Transpose::Builder &Transpose::Builder::outputDataType(DataType outputDataType) {
    VEXA_CHECK(!this->_outputDataType.has_value());
    // An enum variable can hold a number that names no enumerator, so the numeric code is tested
    // against both ends of the accepted range.
    const int32_t code = static_cast<int32_t>(outputDataType);
    if (code < static_cast<int32_t>(DataType::FP16) || code > static_cast<int32_t>(DataType::BF16))
        throw std::invalid_argument("Transpose outputDataType is invalid.");
    _outputDataType = outputDataType;
    return *this;
}

Transpose::Builder &Transpose::Builder::epilogue(const Expression &epilogue) {
    VEXA_CHECK(!this->_epilogue.has_value());
    // Checking here makes a bad epilogue fail at the call that supplied it, before it is stored.
    validateEpilogueExpression(epilogue);
    _epilogue = epilogue;
    return *this;
}

Transpose Transpose::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_featureInput.has_value());
    if (_epilogue.has_value())
        validateEpilogueExpression(*_epilogue);
    Transpose transpose(_epilogue);
    // Without an explicit type the output keeps the input's, so the cast in stamp() changes
    // nothing.
    transpose.outputDataType = _outputDataType.value_or(_featureInput->getDataType());
    const std::vector<uint64_t> dimensions = _featureInput->getDimensions();
    if (_raggedFeatureInput.has_value()) {
        if (dimensions.size() < 3)
            throw std::invalid_argument("Ragged Transpose requires at least two trailing value dimensions.");
    } else if (dimensions.size() < 2) {
        throw std::invalid_argument("Transpose requires feature input rank >= 2.");
    }
    // The output is a new tensor with the last two dimensions swapped: a dense {128, 64} input
    // yields {64, 128}. Both rank checks above must have passed before this call.
    transpose.connectOperand(*_featureInput, Tensor(transpose.outputDataType, swappedLastTwo(dimensions)), _raggedFeatureInput);
    transpose.initialized = true;
    transpose.addToNetwork(*_network);
    return transpose;
}

}  // namespace Vexa
