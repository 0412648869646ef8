// The fully connected layer's type and feature-count rules, its epilogue names and its stamp.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"

#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnectedExpression.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/FullyConnected.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/RaggedFullyConnected.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <limits>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {

// Decides which types and sizes a fully connected layer accepts, and creates its device layer. The
// static checks report bad input through refuse(), which throws std::invalid_argument, while
// VEXA_CHECK guards the layer's own state. mapTensors ties inputs to outputs and must run before
// stamp, which accepts a dense connecting tensor only if it is in that map. stamp gathers the
// parameters and expression options, builds either the ragged or the dense layer, and connects it
// to the driving layer.
constexpr uint64_t kInt32Limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

bool isFp8(DataType type) { return type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2; }

/// Empty and zero dimensions refused with `what` in the message, checked left to right.
void checkDimensionsNonZero(const std::vector<uint64_t> &dimensions, const std::string &what) {
    // An empty list is refused separately because the loop would accept it. Callers depend on
    // non-zero dimensions for the division in checkedFeatureCount, and on a non-empty list for
    // back().
    if (dimensions.empty())
        refuse("FullyConnected " + what + " must have at least one feature dimension.");
    for (const uint64_t dimension : dimensions)
        if (dimension == 0)
            refuse("FullyConnected " + what + " dimensions must be non-zero.");
}

}  // namespace

bool FullyConnected::isFullyConnectedFloatingDataType(DataType type) {
    return type == DataType::FP16 || type == DataType::FP32 || isFp8(type) || type == DataType::BF16;
}

std::string FullyConnected::dataTypeName(DataType type) {
    return VexaImplementation::TensorDescriptor::getElementTypeName(type);
}

void FullyConnected::verifyFullyConnectedDataType(DataType type, const std::string &what) {
    if (!isFullyConnectedFloatingDataType(type))
        refuse("FullyConnected " + what + " must be one of fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32. Got " +
               dataTypeName(type) + ".");
}

void FullyConnected::verifyFullyConnectedComputeDataType(DataType type) {
    // The compute type follows a different list from the tensor types: TF32 is allowed here but
    // not for tensors, while the two fp8 formats are allowed for tensors but not here.
    if (type != DataType::FP16 && type != DataType::FP32 && type != DataType::BF16 && type != DataType::TF32)
        refuse("FullyConnected computeDataType must be fp32, tf32, fp16, or bf16 for Vexa's current cuBLASLt floating "
               "GEMM path. Got " +
               dataTypeName(type) + ".");
}

DataType FullyConnected::defaultFullyConnectedComputeDataType(DataType input, DataType weights, DataType output) {
    // One fp8 operand is enough to select FP32, since fp8 is not a permitted compute type.
    // Otherwise the input type alone decides: an fp16 input with fp32 weights computes in FP16.
    return isFp8(input) || isFp8(weights) || isFp8(output) ? DataType::FP32 : input;
}

uint64_t FullyConnected::checkedFeatureCount(const std::vector<uint64_t> &dimensions, const std::string &what) {
    checkDimensionsNonZero(dimensions, what);
    uint64_t product = 1;
    for (const uint64_t dimension : dimensions) {
        // Dividing first detects overflow before the multiplication can wrap, and the divisor is
        // non-zero after the check above. Dimensions [3, 224, 224] give 150,528.
        if (product > std::numeric_limits<uint64_t>::max() / dimension)
            refuse("FullyConnected " + what + " feature count overflows uint64_t.");
        product *= dimension;
    }
    if (product > kInt32Limit)
        refuse("FullyConnected " + what + " feature count exceeds the int32 cuBLASLt interface limit.");
    return product;
}

uint64_t FullyConnected::checkedInputFeatureCount(const std::vector<uint64_t> &dimensions,
                                                  bool preserveInputPrefixDimensions, const std::string &what) {
    if (!preserveInputPrefixDimensions)
        return checkedFeatureCount(dimensions, what);
    // Only the last dimension counts as features when the prefix is kept: [128, 768] gives 768
    // here but 98,304 through checkedFeatureCount. The prefix dimensions must still be non-zero,
    // but they are not held to the int32 limit.
    checkDimensionsNonZero(dimensions, what);
    if (dimensions.back() > kInt32Limit)
        refuse("FullyConnected " + what + " feature count exceeds the int32 cuBLASLt interface limit.");
    return dimensions.back();
}

std::vector<uint64_t> FullyConnected::fullyConnectedOutputDimensions(const std::vector<uint64_t> &inputDimensions,
                                                                     uint32_t numOutputFeatures,
                                                                     bool preserveInputPrefixDimensions) {
    if (!preserveInputPrefixDimensions)
        return {numOutputFeatures};
    if (inputDimensions.empty())
        refuse("FullyConnected input dimensions must be non-empty.");
    // With 256 output features, [128, 768] becomes [128, 256]; without the kept prefix the result
    // is [256]. The empty check above is needed because back() on an empty vector is undefined.
    std::vector<uint64_t> output = inputDimensions;
    output.back() = numOutputFeatures;
    return output;
}

void FullyConnected::validateEpilogueAuxInputName(const std::string &name) {
    epilogueNames().validateAuxInputName(name);
}

void FullyConnected::validateEpilogueExpression(const VexaImplementation::Expression &expression,
                                                const std::vector<std::string> &auxiliaryInputNames) {
    epilogueNames().validateExpression(expression, auxiliaryInputNames);
}

std::vector<std::string> FullyConnected::epilogueAuxInputNames() const { return epilogueBindingNames(epilogueInputBindings); }

// Requires featureOutputs to be filled already, with an entry for each feature input. Residual and
// auxiliary tensors are entered in the forward direction only, so looking up an output still
// yields its feature input.
void FullyConnected::mapTensors() {
    for (size_t i = 0; i < featureInputs.size(); ++i) {
        outputTensorFromInputTensor[featureInputs[i]] = featureOutputs[i];
        inputTensorFromOutputTensor[featureOutputs[i]] = featureInputs[i];
    }
    if (residualInput.has_value()) {
        VEXA_CHECK(featureOutputs.size() == 1);
        outputTensorFromInputTensor[*residualInput] = featureOutputs[0];
    }
    // Auxiliary tensors must equal output 0 in type and dimensions, with no broadcasting: a [256]
    // tensor is refused against a [128, 256] output.
    for (const EpilogueBinding &binding : epilogueInputBindings) {
        VEXA_CHECK(binding.second.getDataType() == outputDataType);
        VEXA_CHECK(binding.second.getDimensions() == featureOutputs[0].getDimensions());
        outputTensorFromInputTensor[binding.second] = featureOutputs[0];
    }
}

std::shared_ptr<VexaImplementation::Layer> FullyConnected::stamp(VexaImplementation::TensorPlacement placement,
                                                                 std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                 std::shared_ptr<Layer> drivingApiLayer,
                                                                 Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    if (isRagged())
        VEXA_CHECK(!inputPortIndicesForTensor(connectingApiTensor).empty());
    else
        VEXA_CHECK(outputTensorFromInputTensor.find(connectingApiTensor) != outputTensorFromInputTensor.end());

    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> parameters;
    for (const std::shared_ptr<ParameterSpecification> &parameterDefinition : getParameters()) {
        std::shared_ptr<VexaImplementation::PhysicalParameter> parameter = parameterDefinition->stamp();
        VEXA_CHECK(parameter != nullptr);
        parameters.push_back(std::move(parameter));
    }
    const std::vector<std::string> auxiliaryNames = epilogueAuxInputNames();

    FullyConnectedExpressionOptions options;
    options.layerId = getId();
    options.hasBias = hasBias;
    options.preserveInputPrefixDimensions = preserveInputPrefixDimensions;
    options.placement = placement;
    options.weightsDataType = weightsDataType;
    options.computeDataType = computeDataType;
    options.outputDataType = outputDataType;
    if (activation != nullptr) {
        // The lambda holds the cloned activation by shared pointer, so the clone lives as long as
        // the expression options need it and is separate from the layer's own object. A failed
        // cast yields null, hence the check before capture.
        std::shared_ptr<Activation> fused = std::dynamic_pointer_cast<Activation>(activation->clone());
        VEXA_CHECK(fused != nullptr);
        options.activation = [fused](const VexaImplementation::Expression &x) { return fused->toExpression(x); };
    }
    options.epilogue = epilogue;
    options.epilogueAuxInputNames = auxiliaryNames;
    options.dropoutProbability = outputDropoutProbability;
    options.dropoutSeed = outputDropoutSeed;
    options.hasResidual = residualInput.has_value();

    const bool dropoutActive = outputDropoutProbability > 0.0f;
    const int64_t id = static_cast<int64_t>(getId());
    std::shared_ptr<VexaImplementation::CustomLayer> physical;
    if (isRagged()) {
        // Token-wise over the packed values: the rows past the batch's extent are never computed.
        const RaggedTensor &ragged = raggedFeatureInputs.front();
        const std::vector<uint64_t> inputDimensions = ragged.getValues().getDimensions();
        VEXA_CHECK(inputDimensions.size() == 2);
        // Overrides the layer's own setting copied above, because the packed rows are a prefix
        // dimension that must be kept. Values of [1000, 64] give a row capacity of 1000.
        options.preserveInputPrefixDimensions = true;
        options.packedRowCapacity = inputDimensions[0];
        options.rowPartitionInputName = "row_partition";
        options.rowPartitionDescriptor = ragged.getDescriptor().getRowPartition();
        // options is moved into the expression here, so it must not be read afterwards; the
        // remaining arguments come from locals and members.
        physical = std::make_shared<VexaImplementation::RaggedFullyConnected>(
            buildFullyConnectedExpression(std::move(options)), placement, parameters, inferenceOnly, id,
            residualInput.has_value(), auxiliaryNames,
            dropoutActive ? std::optional<uint32_t>(FC_EVALUATION_VARIANT) : std::nullopt, isTrainingDropoutEnabled());
    } else {
        // The names go in a fixed order: the feature input, the residual if present, then the
        // auxiliary inputs in binding order. With a residual and one auxiliary input called scale,
        // the list is feature_input, residual_input, scale.
        std::vector<std::string> inputNames{"feature_input"};
        if (residualInput.has_value())
            inputNames.emplace_back("residual_input");
        inputNames.insert(inputNames.end(), auxiliaryNames.begin(), auxiliaryNames.end());
        auto dense = std::make_shared<VexaImplementation::FullyConnected>(
            buildFullyConnectedExpression(std::move(options)), std::move(inputNames), placement, parameters, inferenceOnly,
            id, preserveInputPrefixDimensions, dropoutActive);
        // Variant 0 is selected while training dropout is enabled and FC_EVALUATION_VARIANT
        // otherwise. With a dropout probability of 0, neither setter is called.
        if (dropoutActive) {
            dense->setActiveTrainingExecutionVariant(isTrainingDropoutEnabled() ? 0 : FC_EVALUATION_VARIANT);
            dense->setTrainingDropoutEnabled(isTrainingDropoutEnabled());
        }
        physical = dense;
    }
    physical->setLayerTypeName(getLayerType());
    physical->setName(getLayerType() + "#" + std::to_string(getId()));

    // Without a driving API layer the source connection type falls back to 0. The last argument is
    // this layer's own connection type for the same tensor.
    drivingLayer->connectToNextLayer(physical.get(),
                                     drivingApiLayer != nullptr ? drivingApiLayer->getConnectionType(connectingApiTensor) : 0,
                                     getConnectionType(connectingApiTensor));
    return physical;
}

}  // namespace Vexa
