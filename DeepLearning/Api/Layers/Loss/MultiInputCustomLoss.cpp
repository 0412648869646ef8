// See MultiInputCustomLoss.h.
#include "DeepLearning/Api/Layers/Loss/MultiInputCustomLoss.h"

#include "DeepLearning/Api/Layers/Loss/ExpressionLossJson.h"
#include "DeepLearning/Api/Layers/Loss/LossExpressionInference.h"
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss/MultiInputCustomLoss.h"
#include "DeepLearning/Api/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;

namespace {
// Implements a loss given by two user expressions over named tensors: one yields the loss, the
// other a gradient for each differentiable input. The constructor checks names, infers the loss
// tensor and compares gradient shapes, so a mismatch surfaces before the loss joins a network. The
// builder then adds a raw loss directly, or, for a reduced loss, builds an inner raw loss and
// shapes its output. Stamping hands the expressions and names to the implementation layer, and the
// JSON form records the raw loss, from which deserialize constructs it again.
const bool multiInputCustomLossRegistered =
    (Loss::register_layer("multi_input_custom_loss", MultiInputCustomLoss::deserialize), true);

constexpr const char *kOwner = "MultiInputCustomLoss";
}  // namespace

// The order of the body matters: inputs are validated before their names are compared with the
// expressions, and names before tensors are inferred. The parameters have been moved from by then,
// so the body reads the members through this-> where a parameter has the same name.
MultiInputCustomLoss::MultiInputCustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression,
                                           std::vector<InputSpec> inputs, std::string lossName,
                                           std::optional<Tensor> lossTensor, std::optional<DataType> lossDataType,
                                           std::optional<float> lossWeight, bool usesBatchValidity,
                                           bool requiresFullBatch)
    : lossExpression(std::move(lossExpression)),
      gradientExpression(std::move(gradientExpression)),
      inputs(std::move(inputs)),
      lossName(std::move(lossName)),
      usesBatchValidity(usesBatchValidity),
      requiresFullBatch(requiresFullBatch) {
    if (usesBatchValidity && requiresFullBatch)
        throw std::runtime_error("MultiInputCustomLoss cannot both use batch validity and require a full batch.");
    this->lossWeight = VexaImplementation::normalizedLossWeight(lossWeight);
    validateName(this->lossName, "loss output");
    validateInputSpecs();
    validateExpressionNames(this->lossExpression, {this->lossName}, "loss");
    validateExpressionNames(this->gradientExpression, gradientNameSet(this->inputs), "gradient");
    // The requested data type and tensor are optional; they are resolved together with the type
    // and shape inferred from the expression.
    const LossExpressionOutput output = resolveLossExpressionOutput(
        kOwner, inferExpressionTensor(this->lossExpression, this->lossName, "loss"), lossDataType, lossTensor);
    this->lossDataType = output.dataType;
    this->lossTensor = output.tensor;
    // Starts out as the loss's own output. For a reduced loss, buildSupportLayersAndAddToNetwork
    // replaces it with the inner loss's tensor.
    lossShaperInput = this->lossTensor;
    lossShape = LossShape::RAW;
    featureInput = this->inputs.front().tensor;
    validateGradientTensors();
    initialized = true;
}

void MultiInputCustomLoss::validateName(const std::string &name, const std::string &what) {
    validateLossExpressionName(kOwner, name, what);
}

// Auxiliary inputs contribute no name. A set would silently merge equal gradient names, so
// validateInputSpecs has to reject duplicates first.
std::set<std::string> MultiInputCustomLoss::gradientNameSet(const std::vector<InputSpec> &inputs) {
    std::set<std::string> names;
    for (const InputSpec &input : inputs)
        if (input.gradientName.has_value())
            names.insert(input.gradientName.value());
    return names;
}

// Input names, gradient names and tensors are tracked in separate sets, so each must be unique
// among its own kind. Auxiliary inputs are allowed, but a loss made up of them alone is rejected
// because it would have nothing to differentiate.
void MultiInputCustomLoss::validateInputSpecs() const {
    if (inputs.empty())
        throw std::runtime_error("MultiInputCustomLoss requires at least one input.");
    std::set<std::string> names, gradientNames;
    std::set<Tensor> tensors;
    for (const InputSpec &input : inputs) {
        validateName(input.name, "input");
        if (input.gradientName.has_value()) {
            validateName(input.gradientName.value(), "gradient output");
            if (!gradientNames.insert(input.gradientName.value()).second)
                throw std::runtime_error("MultiInputCustomLoss gradient output name '" + input.gradientName.value() +
                                         "' is duplicated.");
        }
        if (!input.tensor.isInitialized())
            throw std::runtime_error("MultiInputCustomLoss input '" + input.name + "' tensor is not initialized.");
        if (!names.insert(input.name).second)
            throw std::runtime_error("MultiInputCustomLoss input name '" + input.name + "' is duplicated.");
        // The connection lookups identify an input by its tensor, so a tensor used under two names
        // could not be resolved to one of them.
        if (!tensors.insert(input.tensor).second)
            throw std::runtime_error(
                "MultiInputCustomLoss input tensor is used by more than one named input; duplicate tensors are ambiguous.");
    }
    if (gradientNames.empty())
        throw std::runtime_error("MultiInputCustomLoss requires at least one differentiable input.");
}

void MultiInputCustomLoss::validateExpressionNames(const DynamicExpression &expression,
                                                   const std::set<std::string> &expectedOutputNames,
                                                   const std::string &role) const {
    std::set<std::string> expectedInputs;
    for (const InputSpec &input : inputs)
        expectedInputs.insert(input.name);
    // The mask is an extra input that the caller does not list, so its reserved name must be added
    // here or an expression that declares it would not match.
    if (usesBatchValidity)
        expectedInputs.insert(BATCH_VALIDITY_MASK_NAME);
    validateDeclaredLossExpressionNames(expression, kOwner, role, expectedInputs, expectedOutputNames);
}

// Works for either expression: it maps each input name to its tensor and returns the tensor
// inferred for one named output.
Tensor MultiInputCustomLoss::inferExpressionTensor(const DynamicExpression &expression, const std::string &outputName,
                                                   const std::string &role) const {
    std::map<std::string, Tensor> tensors;
    for (const InputSpec &input : inputs)
        tensors.emplace(input.name, input.tensor);
    if (usesBatchValidity)
        VEXA_CHECK(!inputs.empty());
    // With batch validity in use, the first input's name is passed along as well, which is why the
    // list must not be empty.
    return inferLossExpressionTensor(
        expression, tensors, outputName, kOwner, role,
        usesBatchValidity ? std::optional<std::string>(inputs.front().name) : std::nullopt,
        [&](const std::set<std::string> &built) {
            // The names actually built are checked too, since the earlier check covers just the
            // declared ones.
            if (built.count(outputName) == 0)
                throw std::runtime_error("MultiInputCustomLoss " + role + " expression did not provide output '" +
                                         outputName + "'. Got {" + DynamicExpression::joinNames(built) + "}.");
        });
}

// Each gradient must have the data type and dimensions of its input: an input of dimensions [3]
// needs a gradient of dimensions [3] in the same type. Inference runs once per differentiable
// input.
void MultiInputCustomLoss::validateGradientTensors() const {
    for (const InputSpec &input : inputs) {
        if (!input.gradientName.has_value())
            continue;
        const Tensor gradient = inferExpressionTensor(gradientExpression, input.gradientName.value(), "gradient");
        if (gradient.getDataType() != input.tensor.getDataType() || gradient.getDimensions() != input.tensor.getDimensions())
            throw std::runtime_error("MultiInputCustomLoss gradient expression output '" + input.gradientName.value() +
                                     "' must match input '" + input.name + "'. Expected " +
                                     input.tensor.getDescriptorString() + ", got " + gradient.getDescriptorString() + ".");
    }
}

std::optional<Tensor> MultiInputCustomLoss::getFeatureInput() const {
    VEXA_CHECK(!inputs.empty());
    return inputs.front().tensor;
}

// The first input stands in for the predictions, so the order in which inputs are added to the
// builder matters.
Tensor MultiInputCustomLoss::getPredictions() const {
    VEXA_CHECK(!inputs.empty());
    return inputs.front().tensor;
}

// Throws instead of picking an input, because the named inputs have no label role.
Tensor MultiInputCustomLoss::getLabels() const {
    throw std::runtime_error("MultiInputCustomLoss does not have labels. Use getInputs() / getLossInputTensors() instead.");
}

std::vector<Tensor> MultiInputCustomLoss::getLossInputTensors() const {
    std::vector<Tensor> tensors;
    for (const InputSpec &input : inputs)
        tensors.push_back(input.tensor);
    return tensors;
}

// True when the tensor is an input without a gradient. A differentiable input gives false, and so
// does a tensor this loss does not read.
bool MultiInputCustomLoss::readsOnlyForTraining(const Tensor &tensor) const {
    bool read = false;
    for (const InputSpec &input : inputs) {
        if (!(input.tensor == tensor))
            continue;
        if (input.gradientName.has_value())
            return false;
        read = true;
    }
    return read;
}

// Returns the input's position in the list. The loss tensor also maps to 0, so that result alone
// does not tell the first input from the output.
int MultiInputCustomLoss::getConnectionType(Tensor connectingTensor) const {
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].tensor == connectingTensor)
            return static_cast<int>(i);
    if (lossShaperInput.isInitialized() && connectingTensor == lossShaperInput)
        return 0;
    throw std::runtime_error("Tensor is not connected to this MultiInputCustomLoss.");
}

// Joins matching names with a comma, though the constructor's duplicate check leaves at most one
// match. A tensor that is not an input gives nullopt.
std::optional<std::string> MultiInputCustomLoss::getInputPortName(const Tensor &tensor) const {
    std::string names;
    for (const InputSpec &input : inputs)
        if (input.tensor == tensor)
            names += (names.empty() ? "" : ", ") + input.name;
    if (names.empty())
        return std::nullopt;
    return names;
}

std::optional<std::string> MultiInputCustomLoss::getOutputPortName(const Tensor &tensor) const {
    if (lossShaperInput.isInitialized() && tensor == lossShaperInput)
        return lossName;
    return std::nullopt;
}

// Counts each input once per example, twice if it has a gradient, plus the raw loss, 4 fixed bytes
// and an optional mask of 4 bytes per example. For a batch of 32 with a differentiable input of 40
// bytes, an auxiliary one of 4 and a loss of 4, that is 4 + 2560 + 128 + 128 = 2820 bytes, or 2948
// with the mask.
uint64_t MultiInputCustomLoss::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                     VexaImplementation::TensorPlacement) const {
    uint64_t bytes = 4;
    for (const InputSpec &input : inputs) {
        VEXA_CHECK(input.tensor.isInitialized());
        // The batch size is widened before multiplying so that a large batch does not overflow 32
        // bits.
        bytes += static_cast<uint64_t>(batchSize) * input.tensor.getTotalSizeInBytes() * (input.gradientName ? 2 : 1);
    }
    VEXA_CHECK(lossTensor.isInitialized());
    bytes += static_cast<uint64_t>(batchSize) * lossTensor.getTotalSizeInBytes();
    if (usesBatchValidity)
        bytes += 4 * static_cast<uint64_t>(batchSize);
    return bytes;
}

// True for the shapes that need a reduction after the raw loss; a raw loss is a single layer.
bool MultiInputCustomLoss::isMultiLayer() const {
    return lossShape == LossShape::BATCH || lossShape == LossShape::PER_EXAMPLE || lossShape == LossShape::PER_OUTPUT;
}

// Rebuilds this loss as an inner raw one with the same settings, then reports through its output.
// Asking for the raw loss is what stops the recursion: the inner build takes the single-layer
// branch and does not come back here. A new option on the loss has to be copied here too, or
// reduced losses would lose it.
void MultiInputCustomLoss::buildSupportLayersAndAddToNetwork() {
    Builder inner;
    inner.network(*network)
        .lossExpression(lossExpression)
        .gradientExpression(gradientExpression)
        .lossName(lossName)
        .lossDataType(lossDataType)
        .lossWeight(lossWeight.value_or(1.0f))
        .reportsRawLoss();
    if (usesBatchValidity)
        inner.usesBatchValidity();
    else if (requiresFullBatch)
        inner.requiresFullBatch();
    for (const InputSpec &input : inputs) {
        // The two cases must stay apart: input() replaces a missing gradient name with a default,
        // which would turn an auxiliary input into a differentiable one.
        if (input.gradientName.has_value())
            inner.input(input.name, input.tensor, input.gradientName);
        else
            inner.auxiliaryInput(input.name, input.tensor);
    }
    // The inner loss's tensor has to be in place before reporting is finalized, replacing the one
    // the constructor set.
    lossShaperInput = inner.build().getLoss();
    finalizeLossReporting();
}

std::shared_ptr<VexaImplementation::Layer> MultiInputCustomLoss::stamp(VexaImplementation::TensorPlacement,
                                                                       std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                       std::shared_ptr<Layer> drivingApiLayer,
                                                                       Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    bool isInputTensor = false;
    for (const InputSpec &input : inputs)
        isInputTensor = isInputTensor || input.tensor == connectingApiTensor;
    // The loss can be stamped from whichever input drives it, but not from a tensor it does not
    // read.
    VEXA_CHECK(isInputTensor);
    // Two parallel lists in input order; an empty gradient name marks an auxiliary input at the
    // same index.
    std::vector<std::string> inputNames;
    std::vector<std::optional<std::string>> gradientNames;
    for (const InputSpec &input : inputs) {
        inputNames.push_back(input.name);
        gradientNames.push_back(input.gradientName);
    }
    auto physical = std::make_shared<VexaImplementation::MultiInputCustomLoss>(
        lossExpression, gradientExpression, inputNames, gradientNames, lossName, lossDataType, lossWeight,
        usesBatchValidity, requiresFullBatch);
    // Set before the layer is connected, so the connection already sees the mode.
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedLoss(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

nlohmann::json MultiInputCustomLoss::architectureJson() const {
    nlohmann::json j;
    j["factory"] = Layer::Factory::Loss.value();
    j["version"] = getLayerVersion();
    j["layer_type"] = "multi_input_custom_loss";
    j["layer_name"] = "layer" + std::to_string(getId());
    // Written as RAW whatever shape this object reports, in line with deserialize, which checks
    // for a raw shape and restores one.
    j["loss_shape"] = LossShape::RAW;
    j["loss_data_type"] = dataTypeToJson(lossDataType);
    j["loss_name"] = lossName;
    j["loss_shaper_input_tensor"] = lossShaperInput.architectureJson();
    j["loss_tensor"] = lossTensor.architectureJson();
    nlohmann::json inputList = nlohmann::json::array();
    for (const InputSpec &input : inputs) {
        // The flag is stored beside the optional gradient name, so an auxiliary input is marked
        // explicitly and not just by a missing key.
        nlohmann::json entry{{"name", input.name},
                             {"differentiable", input.gradientName.has_value()},
                             {"tensor", input.tensor.architectureJson()}};
        if (input.gradientName.has_value())
            entry["gradient_name"] = input.gradientName.value();
        inputList.push_back(entry);
    }
    j["inputs"] = inputList;
    addExpressionLossJson(j, kOwner, usesBatchValidity, requiresFullBatch, lossWeight, lossExpression, gradientExpression);
    return j;
}

// The expressions are read as CustomLoss reads them (Note [Protected kernel sources on load]).
void MultiInputCustomLoss::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, "MultiInputCustomLoss", "multi_input_custom_loss");
    checkSavedRawLossShape(j, "MultiInputCustomLoss");
    std::vector<InputSpec> inputs;
    for (const nlohmann::json &entry : j.at("inputs")) {
        // The saved id is the tensor's original one; the network translates it to its own tensor.
        const Tensor tensor = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
            entry.at("tensor"), "id", "Saved MultiInputCustomLoss loss document"));
        // If the flag is absent, the presence of a gradient name decides. A flag of true without a
        // name makes the at() below throw.
        const bool differentiable = entry.value("differentiable", entry.contains("gradient_name"));
        std::optional<std::string> gradientName;
        if (differentiable)
            gradientName = entry.at("gradient_name").get<std::string>();
        inputs.push_back({entry.at("name").get<std::string>(), tensor, gradientName});
    }
    const SavedExpressionLoss saved = readExpressionLossJson(j, kOwner);
    const std::string lossName = j.value("loss_name", std::string("loss"));
    // Going through the constructor repeats its name, type and shape checks on the loaded data.
    MultiInputCustomLoss loss(saved.lossExpression, saved.gradientExpression, inputs, lossName, saved.lossTensor,
                              saved.lossDataType, saved.lossWeight, saved.usesBatchValidity, saved.requiresFullBatch);
    loss.lossShape = LossShape::RAW;
    loss.network = network;
    loss.addToNetwork(network);
}

// ---- Builder ----

MultiInputCustomLoss MultiInputCustomLoss::Builder::build() {
    // The network, both expressions and at least one input are required. The loss shape defaults
    // to BATCH and the loss name to "loss".
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_lossExpression != nullptr);
    VEXA_CHECK(_gradientExpression != nullptr);
    VEXA_CHECK(!_inputs.empty());
    const LossShape shape = _lossShape.value_or(LossShape::BATCH);
    const std::optional<float> weight = VexaImplementation::normalizedLossWeight(_lossWeight);
    // The constructor leaves the shape at RAW, so the requested shape must be set before
    // isMultiLayer is asked below.
    MultiInputCustomLoss loss(*_lossExpression, *_gradientExpression, _inputs, _lossName.value_or("loss"), _lossTensor,
                              _lossDataType, weight, _usesBatchValidity, _requiresFullBatch);
    loss.lossShape = shape;
    loss.lossWeight = weight;
    loss.network = _network.value();
    // A reduced loss adds an inner raw loss and shapes its output; a raw loss joins the network
    // itself, with its own tensor as the reported one.
    if (loss.isMultiLayer()) {
        loss.buildSupportLayersAndAddToNetwork();
    } else {
        loss.lossShaperInput = loss.lossTensor;
        loss.addToNetwork(loss.network);
        loss.finalizeLossReporting();
    }
    return loss;
}

MultiInputCustomLoss::Builder &MultiInputCustomLoss::Builder::input(const std::string &name, Tensor tensor,
                                                                    std::optional<std::string> gradientName) {
    VEXA_CHECK(tensor.isInitialized());
    // The default name is derived from the input's: "scores" gets "scores_grad", which the
    // gradient expression must then declare as an output.
    _inputs.push_back({name, tensor, gradientName.value_or(name + "_grad")});
    return *this;
}

MultiInputCustomLoss::Builder &MultiInputCustomLoss::Builder::auxiliaryInput(const std::string &name, Tensor tensor) {
    VEXA_CHECK(tensor.isInitialized());
    // The empty gradient name is the mark of an auxiliary input: the expressions can read it, but
    // no gradient is expected for it.
    _inputs.push_back({name, tensor, std::nullopt});
    return *this;
}

}  // namespace Vexa
