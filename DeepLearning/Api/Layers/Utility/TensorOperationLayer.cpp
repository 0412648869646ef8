// See TensorOperationLayer.h.
#include "DeepLearning/Api/Layers/Utility/TensorOperationLayer.h"

#include "DeepLearning/Implementation/Layers/RaggedCustomLayer.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::Expression;

// Shared machinery for layers with one output: overflow-checked size arithmetic, the bookkeeping
// that decides when the output may be driven, the JSON header and two ways of stamping.
// connectSingleOutput must run first, since requireBuilt guards the header and both stamping
// methods of the class. During a graph walk, informThatInputConnectionMade collects ports,
// getOutputsFromInput releases the output once they are complete, and resetGraphTraversalState
// readies the layer for another walk. getConnectionType serves both the walk and stamping: it
// turns a tensor into a port number and throws for a foreign one.
uint64_t checkedProduct(uint64_t a, uint64_t b, const std::string &what) {
    // Dividing keeps the test itself from overflowing, and the zero check keeps the division
    // valid. With a = 2^32 the limit is 2^32 - 1, so b = 2^32 throws and b = 2^32 - 1 passes.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::overflow_error(what + " overflows uint64_t.");
    return a * b;
}

uint64_t checkedSum(uint64_t a, uint64_t b, const std::string &what) {
    // The subtraction cannot wrap, whereas testing a + b directly would compare an already wrapped
    // sum.
    if (b > std::numeric_limits<uint64_t>::max() - a)
        throw std::overflow_error(what + " overflows uint64_t.");
    return a + b;
}

uint64_t checkedTensorBytes(const Tensor &tensor, const std::string &what) {
    // Both multiplications are checked: dimensions {3, 4} of a 4-byte type give 12 elements, then
    // 48 bytes.
    return checkedProduct(checkedElementCount(tensor.getDimensions(), what), Tensor::elementSizeInBytes(tensor.getDataType()),
                          what);
}

uint64_t checkedElementCount(const std::vector<uint64_t> &dimensions, const std::string &what) {
    uint64_t count = 1;
    // Order matters when a dimension is zero: {0, 2^40, 2^40} yields 0, but {2^40, 2^40, 0} throws
    // before the zero is reached.
    for (uint64_t dimension : dimensions)
        count = checkedProduct(count, dimension, what);
    return count;
}

std::vector<Tensor> TensorOperationLayer::getOutputsFromInput(Tensor inputTensor) {
    // Called only for its exception on a foreign tensor; the port itself is not needed.
    getConnectionType(inputTensor);
    // With two inputs, a call after port 0 alone returns nothing, the first call after ports 0 and
    // 1 returns the output, and later calls return nothing again, so the output is not driven
    // twice.
    if (outputsDriven || connectedInputPorts.size() < featureInputs.size())
        return {};
    outputsDriven = true;
    return featureOutputs;
}

void TensorOperationLayer::informThatInputConnectionMade(Tensor inputTensor) {
    // A set makes a repeated report of the same port count once.
    connectedInputPorts.insert(static_cast<uint32_t>(getConnectionType(inputTensor)));
}

void TensorOperationLayer::resetGraphTraversalState() {
    // Both must be reset together: stale ports would release the output too early in the next
    // walk, and a stale flag would withhold it altogether.
    connectedInputPorts.clear();
    outputsDriven = false;
}

int TensorOperationLayer::getConnectionType(Tensor connectingTensor) const {
    for (size_t i = 0; i < featureInputs.size(); ++i)
        if (featureInputs[i].getId() == connectingTensor.getId())
            return static_cast<int>(i);
    // Tensors are matched by id. The output shares number 0 with the first input, so the result
    // alone does not tell which side matched.
    if (!featureOutputs.empty() && featureOutputs.front().getId() == connectingTensor.getId())
        return 0;
    throw std::runtime_error("Tensor is not connected to this " + getLayerType() + " layer.");
}

uint64_t TensorOperationLayer::getOutputTensorBytes(uint32_t batchSize) const {
    VEXA_CHECK(featureOutputs.size() == 1);
    const Tensor &output = featureOutputs.front();
    const std::string what = getLayerType() + " output size";
    const uint64_t bytes = checkedTensorBytes(output, what);
    // Multiplying a size that already includes the batch would count it twice. A 40-byte example
    // with batch 8 gives 320 bytes; a batch-inclusive {8, 10} tensor of 4-byte elements is already
    // 320.
    return outputTensorDimensionsIncludeBatch(output) ? bytes : checkedProduct(bytes, batchSize, what);
}

void TensorOperationLayer::connectSingleOutput(std::vector<Tensor> inputs, Tensor output) {
    featureInputs = std::move(inputs);
    featureOutputs = {output};
    // Clearing first keeps pairs from an earlier wiring out of the maps.
    outputTensorFromInputTensor.clear();
    inputTensorFromOutputTensor.clear();
    for (const Tensor &input : featureInputs)
        outputTensorFromInputTensor.emplace(input, output);
    // The reverse map pairs the output with the first input only, even when there are several.
    if (!featureInputs.empty())
        inputTensorFromOutputTensor.emplace(output, featureInputs.front());
    initialized = true;
}

void TensorOperationLayer::requireBuilt() const {
    VEXA_CHECK(isInitialized());
    VEXA_CHECK(featureOutputs.size() == 1);
}

nlohmann::json operationJsonHeader(const Layer &layer, const Tensor &featureOutput) {
    return nlohmann::json{{"factory", Layer::Factory::Layer.value()},
                          {"version", layer.getLayerVersion()},
                          {"layer_type", Layer::to_snake_case(layer.getLayerType())},
                          {"feature_output", featureOutput.architectureJson()}};
}

void checkOperationJsonHeader(const nlohmann::json &j, const std::string &layerType, const std::string &version) {
    // A missing key or a value that is not a string already throws from the JSON library, before
    // either comparison. The version must match exactly; no range is accepted.
    const std::string foundVersion = j.at("version").get<std::string>();
    if (foundVersion != version)
        throw std::runtime_error("Unsupported version in " + layerType + "::deserialize: " + foundVersion);
    const std::string foundType = j.at("layer_type").get<std::string>();
    if (foundType != Layer::to_snake_case(layerType))
        throw std::runtime_error("Layer type mismatch in " + layerType + "::deserialize: " + foundType);
}

nlohmann::json TensorOperationLayer::operationJsonHeader() const {
    requireBuilt();
    return Vexa::operationJsonHeader(*this, featureOutputs.front());
}

std::vector<std::string> TensorOperationLayer::expressionInputNames() const {
    // A lone input gets no suffix; two inputs become feature_input_0 and feature_input_1, in port
    // order.
    if (featureInputs.size() == 1)
        return {"feature_input"};
    std::vector<std::string> names;
    for (size_t i = 0; i < featureInputs.size(); ++i)
        names.push_back("feature_input_" + std::to_string(i));
    return names;
}

std::shared_ptr<VexaImplementation::Layer> TensorOperationLayer::stampExpressionLayer(
    VexaImplementation::TensorPlacement placement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly,
    std::function<Expression(const std::vector<Expression> &)> forward, std::vector<bool> batchIncluded) const {
    requireBuilt();
    getConnectionType(connectingApiTensor);
    // The same names label the expression's leaves and the physical layer's inputs, so the two
    // must come from one list.
    const std::vector<std::string> inputNames = expressionInputNames();
    std::vector<VexaImplementation::DataType> inputTypes;
    for (const Tensor &input : featureInputs)
        inputTypes.push_back(input.getDataType());
    VexaImplementation::DynamicExpression expression(
        inputNames, {"feature_output"},
        [inputNames, inputTypes, forward](const std::unordered_map<std::string, VexaImplementation::Tensor> &inputs,
                                          const std::unordered_map<std::string, VexaImplementation::Tensor> &outputs,
                                          VexaImplementation::Stream &stream) {
            std::vector<Expression> leaves;
            for (size_t i = 0; i < inputNames.size(); ++i)
                leaves.push_back(Expression::input(inputNames[i], inputTypes[i], inputTypes[i]));
            return VexaImplementation::DynamicExpressionBuild::compiled(
                Expression::outputs({{"feature_output", forward(leaves)}}).physicalOutputs(), inputs, outputs, stream);
        });
    // An omitted list means that no input's dimensions count the batch; a supplied one needs an
    // entry per input, in port order.
    if (batchIncluded.empty())
        batchIncluded.assign(featureInputs.size(), false);
    auto physical = std::make_shared<VexaImplementation::CustomLayer>(
        std::move(expression), inputNames, std::vector<std::string>{"feature_output"}, placement,
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly,
        static_cast<int64_t>(getId()), std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{}, false,
        false, batchIncluded, std::nullopt);
    physical->setName(getLayerType());
    // The two ends number the tensor separately: the driving layer's own port for it, or 0 without
    // a driving API layer, and then this layer's port.
    const int drivingConnectionType = drivingApiLayer != nullptr ? drivingApiLayer->getConnectionType(connectingApiTensor) : 0;
    drivingLayer->connectToNextLayer(physical.get(), drivingConnectionType, getConnectionType(connectingApiTensor));
    return physical;
}

std::shared_ptr<VexaImplementation::Layer> stampRaggedValuesExpressionLayer(
    const Layer &layer, VexaImplementation::TensorPlacement placement,
    const std::shared_ptr<VexaImplementation::Layer> &drivingLayer, const std::shared_ptr<Layer> &drivingApiLayer,
    const Tensor &connectingApiTensor, int port, bool inferenceOnly, const RaggedTensor &input,
    const RaggedTensor &expectedOutput,
    const std::function<VexaImplementation::RaggedExpression(const VexaImplementation::RaggedExpression &)> &apply,
    const std::string &mismatch) {
    using VexaImplementation::RaggedExpression;
    const RaggedExpression result = apply(RaggedExpression::input("feature_input", "feature_offsets", input.getDescriptor(),
                                                                  VexaImplementation::RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT));
    // Compared before the physical layer is built, so a mismatch throws with nothing connected to
    // the driving layer.
    if (!(result.getDescriptor() == expectedOutput.getDescriptor()))
        throw std::runtime_error(mismatch);
    // Only the values become an output; the result's row partition is not emitted.
    const auto definition = VexaImplementation::ExpressionDefinition::fromOutputs(
        Expression::outputs({{"feature_output", result.getValues()}}));
    const auto width = [](const RaggedTensor &ragged) {
        // Elements per ragged value: trailing dimensions {4, 3} give 12, and none give 1.
        return checkedElementCount(ragged.getTrailingDimensions(), "ragged value width");
    };
    const Tensor outputValues = expectedOutput.getValues();
    auto physical = std::make_shared<VexaImplementation::RaggedCustomLayer>(
        VexaImplementation::DynamicExpression::fromExpressionDefinition(definition),
        std::vector<std::string>{"feature_input", "feature_offsets"}, std::vector<std::string>{"feature_output"}, placement,
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>{}, inferenceOnly, input.getMaxTotalValues(),
        std::vector<uint64_t>{width(input)}, std::vector<uint64_t>{width(expectedOutput)}, std::vector<uint32_t>{0}, 1u,
        static_cast<int64_t>(layer.getId()),
        std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>{
            {outputValues.getDataType(), outputValues.getDimensions(), true}});
    physical->setConstructForInferenceOnly(inferenceOnly);
    physical->setName(layer.getLayerType());
    // Connected last, once the layer is named and its inference mode is set.
    Layer::connectStampingInput(drivingLayer, physical.get(), drivingApiLayer, connectingApiTensor, port);
    return physical;
}

std::shared_ptr<VexaImplementation::Layer> TensorOperationLayer::stampRaggedExpressionLayer(
    VexaImplementation::TensorPlacement placement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
    std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly, const RaggedTensor &input,
    const RaggedTensor &expectedOutput,
    const std::function<VexaImplementation::RaggedExpression(const VexaImplementation::RaggedExpression &)> &apply,
    const std::string &mismatch) const {
    requireBuilt();
    // Resolving the port first rejects a foreign tensor before apply runs.
    const int port = getConnectionType(connectingApiTensor);
    return stampRaggedValuesExpressionLayer(*this, placement, drivingLayer, drivingApiLayer, connectingApiTensor, port,
                                            inferenceOnly, input, expectedOutput, apply, mismatch);
}

}  // namespace Vexa
