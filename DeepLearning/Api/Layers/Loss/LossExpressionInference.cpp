// See LossExpressionInference.h.
#include "DeepLearning/Api/Layers/Loss/LossExpressionInference.h"

#include "Utilities/Expression/Definition/ExpressionDefinition.h"

#include "DeepLearning/Api/Layers/Metrics/CustomMetric.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <set>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {

// Finds the output type and shape of a loss's expressions by building them on placeholders, and
// checks their names and outputs. inferLossExpressionTensor is the centre: it calls
// buildForExamples for one and for two examples, compares the two results and strips the batch to
// get an interface tensor. resolveLossExpressionOutput then reconciles such a tensor with the loss
// type and loss tensor a caller may have asked for. The name checks work on sets and throw
// messages that start with the owner, so several kinds of loss can share them.
std::string dimensionsText(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(dimensions[i]);
    return text + "]";
}

// One build's result. Unlike an interface tensor, its dimensions still include the batch, which
// inferLossExpressionTensor needs for its comparison.
struct BuiltOutput {
    std::vector<uint64_t> dimensions;
    DataType dataType;
};

// Builds the expression for a given batch size and reads one output's shape and type from the
// resulting equation. Nothing is executed, so the placeholders are never filled with values.
BuiltOutput buildForExamples(const VexaImplementation::DynamicExpression &expression, const std::map<std::string, Tensor> &inputs,
                             uint64_t batchSize, const std::string &outputName, const std::string &owner,
                             const std::string &role, const std::optional<std::string> &maskShapeInputName,
                             const OutputNamesCheck &checkOutputNames) {
    std::unordered_map<std::string, VexaImplementation::Tensor> placeholders;
    for (const auto &[name, tensor] : inputs)
        placeholders.emplace(name, makeFakePlacedTensor(tensor, batchSize));
    if (maskShapeInputName.has_value()) {
        // The named input must be one of the inputs, otherwise at() throws std::out_of_range. The
        // reference stays valid when the mask is added below, because unordered_map does not move
        // its elements when it grows.
        const VexaImplementation::Tensor &shapeSource = placeholders.at(maskShapeInputName.value());
        // The mask has the input's rank so that it broadcasts over it: an input placeholder of [2,
        // 5, 7] gives a mask of [2, 1, 1].
        std::vector<uint64_t> maskDimensions(shapeSource.getDescriptor().getDimensions().size(), 1);
        maskDimensions[0] = batchSize;
        placeholders.emplace(BATCH_VALIDITY_MASK_NAME,
                             VexaImplementation::Tensor(shapeSource.getPlacement(),
                                                        VexaImplementation::TensorDescriptor(DataType::FP32, maskDimensions)));
    }
    VexaImplementation::Stream stream(0);
    const VexaImplementation::DynamicExpressionBuild build = expression.build(placeholders, {}, stream);
    VEXA_CHECK(build.equation != nullptr);
    const std::vector<std::string> builtNames = build.equation->getOutputNames();
    // Runs before the lookups below, so that an unsuitable set of names is reported by the
    // caller's own check and not as a failed shape inference.
    checkOutputNames(std::set<std::string>(builtNames.begin(), builtNames.end()));
    const auto shapes = build.equation->getOutputShapes(build.stampInputs);
    const auto shape = shapes.find(outputName);
    if (shape == shapes.end())
        throw std::runtime_error(owner + " failed to infer output shape for '" + outputName + "'.");
    const auto types = build.equation->getOutputDataTypes(build.stampInputs);
    const auto type = types.find(outputName);
    if (type == types.end())
        throw std::runtime_error(owner + " failed to infer output dtype for '" + outputName + "'.");
    return {shape->second, type->second};
}

}  // namespace

// Puts the batch in front of the interface dimensions, so [5] for two examples becomes [2, 5]. The
// tensor is placed on the CPU whatever device the network uses.
VexaImplementation::Tensor makeFakePlacedTensor(const Tensor &tensor, uint64_t batchSize) {
    std::vector<uint64_t> dimensions{batchSize};
    for (const uint64_t dimension : tensor.getDimensions())
        dimensions.push_back(dimension);
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(tensor.getDataType(), dimensions));
}

LossExpressionOutput resolveLossExpressionOutput(const std::string &owner, const Tensor &inferred,
                                                 std::optional<DataType> lossDataType, const std::optional<Tensor> &lossTensor) {
    // Only a requested FP16 or FP32 is compared here. Any other requested type skips this message
    // and fails the check below, as does an inferred type such as INT32 when no type is requested.
    if (lossDataType.has_value() && (lossDataType.value() == DataType::FP16 || lossDataType.value() == DataType::FP32) &&
        lossDataType.value() != inferred.getDataType())
        throw std::runtime_error(owner + " loss_data_type must match the expression output dtype. Expected " +
                                 inferred.getDescriptorString() + ".");
    const DataType dataType = lossDataType.value_or(inferred.getDataType());
    VEXA_CHECK(dataType == DataType::FP16 || dataType == DataType::FP32);
    if (!lossTensor.has_value())
        return {dataType, inferred};
    VEXA_CHECK(lossTensor->isInitialized());
    // The inferred tensor has at least one dimension when it comes from inferLossExpressionTensor,
    // so [] would fail the comparison below as well. Testing it first gives a message that tells
    // the caller to use [1].
    if (lossTensor->getDimensions().empty())
        throw std::invalid_argument(owner + " loss tensor must have at least one dimension ([1] for one loss value "
                                            "per example), got dimensions [].");
    if (lossTensor->getDataType() != inferred.getDataType() || lossTensor->getDimensions() != inferred.getDimensions())
        throw std::runtime_error(owner + " loss tensor must match the expression output descriptor. Expected " +
                                 inferred.getDescriptorString() + ", got " + lossTensor->getDescriptorString() + ".");
    // Returns the caller's tensor and not the inferred one, so that the loss writes to the tensor
    // the caller already holds.
    return {dataType, lossTensor.value()};
}

// See Note [Loss outputs follow the batch].
Tensor inferLossExpressionTensor(const VexaImplementation::DynamicExpression &expression,
                                 const std::map<std::string, Tensor> &inputs, const std::string &outputName,
                                 const std::string &owner, const std::string &role,
                                 const std::optional<std::string> &maskShapeInputName,
                                 const OutputNamesCheck &checkOutputNames) {
    // The two builds differ only in batch size, so any difference between their shapes comes from
    // the batch. The output name check runs for both.
    const BuiltOutput one =
        buildForExamples(expression, inputs, 1, outputName, owner, role, maskShapeInputName, checkOutputNames);
    const BuiltOutput two =
        buildForExamples(expression, inputs, 2, outputName, owner, role, maskShapeInputName, checkOutputNames);
    // The ranks are compared before std::equal, which would otherwise read past the end of a
    // shorter second shape. [1, 5] and [2, 5] pass. A scalar [] fails at once, [5, 1] and [5, 2]
    // fail because the batch is not leading, and [1, 1] and [2, 2] fail because a later extent
    // grows too.
    const bool followsBatch = !one.dimensions.empty() && one.dimensions.size() == two.dimensions.size() &&
                              one.dimensions[0] == 1 && two.dimensions[0] == 2 &&
                              std::equal(one.dimensions.begin() + 1, one.dimensions.end(), two.dimensions.begin() + 1);
    if (!followsBatch)
        throw std::runtime_error(owner + " " + role + " expression output '" + outputName +
                                 "' must keep the batch as its leading dimension. One example gives " +
                                 dimensionsText(one.dimensions) + ", two examples give " + dimensionsText(two.dimensions) +
                                 ".");
    // Both shapes agree after the batch, so either would do: [1, 5] gives the interface dimensions
    // [5].
    std::vector<uint64_t> dimensions(one.dimensions.begin() + 1, one.dimensions.end());
    // One value per example, built as [1] and [2], leaves no dimensions, and the interface writes
    // that as [1].
    if (dimensions.empty())
        dimensions = {1};
    return Tensor(one.dataType, dimensions);
}

void validateLossExpressionName(const std::string &owner, const std::string &name, const std::string &what) {
    if (name.empty())
        throw std::runtime_error(owner + " " + what + " name cannot be empty.");
    // Only the prefix is reserved: "__loss" is refused, while "loss__a" and a single "_" pass.
    if (name.size() >= 2 && name.compare(0, 2, "__") == 0)
        throw std::runtime_error(owner + " " + what + " names cannot start with __ that is reserved. Name " + name +
                                 " is illegal.");
}

void requireLossExpressionNames(const std::string &owner, const std::string &role, const std::string &kind,
                                const std::set<std::string> &actual, const std::set<std::string> &expected) {
    // Comparing sets makes order irrelevant, and both a missing and an additional name count as a
    // mismatch.
    if (actual != expected)
        throw std::runtime_error(owner + " " + role + " expression " + kind + " name mismatch. Expected {" +
                                 VexaImplementation::DynamicExpression::joinNames(expected) + "}, got {" +
                                 VexaImplementation::DynamicExpression::joinNames(actual) + "}.");
}

void validateDeclaredLossExpressionNames(const VexaImplementation::DynamicExpression &expression, const std::string &owner,
                                         const std::string &role, const std::set<std::string> &expectedInputs,
                                         const std::set<std::string> &expectedOutputs) {
    // Declared names are optional, so an empty list is not an error here. Turning the list into a
    // set also merges repeated names before the comparison.
    const std::vector<std::string> inputs = expression.inputNames();
    if (!inputs.empty())
        requireLossExpressionNames(owner, role, "input", {inputs.begin(), inputs.end()}, expectedInputs);
    const std::vector<std::string> outputs = expression.outputNames();
    if (!outputs.empty())
        requireLossExpressionNames(owner, role, "output", {outputs.begin(), outputs.end()}, expectedOutputs);
}

nlohmann::json lossExpressionDefinitionJson(const VexaImplementation::DynamicExpression &expression, const std::string &owner,
                                            const std::string &role) {
    // The saved form is the definition's own JSON, so without a definition there is nothing to
    // write. The test is made only when the JSON is requested. Inference above does not ask for a
    // definition.
    if (expression.getExpressionDefinition() == nullptr)
        throw std::runtime_error(owner + " " + role +
                                 " expression is not serializable. Construct it from a "
                                 "VexaImplementation::ExpressionDefinition or "
                                 "DynamicExpression::fromExpressionDefinition(...). Arbitrary DynamicExpression "
                                 "builders cannot be saved.");
    return expression.getExpressionDefinition()->architectureJson();
}

}  // namespace Vexa
