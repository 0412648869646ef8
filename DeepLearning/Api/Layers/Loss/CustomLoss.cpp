// See CustomLoss.h.
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"

#include "DeepLearning/Api/Layers/Loss/ExpressionLossJson.h"
#include "DeepLearning/Api/Layers/Loss/LossExpressionInference.h"
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Api/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Loss/CustomLoss.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <algorithm>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;

namespace {
// Turns a pair of user expressions, one for the loss and one for its gradient, into a loss layer.
// Builder::build() settles the input and output names; the constructor then checks them against
// the expressions, infers the output tensors and leaves a raw loss. For a reduced shape, build()
// has an inner raw loss made from the same expressions and reports from its output; otherwise the
// loss joins the network itself. stamp() hands expressions and names to the implementation layer,
// while architectureJson() and deserialize() carry them through a saved document under the type
// string registered here.
const bool customLossRegistered = (Loss::register_layer("custom_loss", CustomLoss::deserialize), true);

}  // namespace

// The order of the body matters: names are checked first, then the tensors are stored, then the
// expressions are inferred from both. Strings are moved into the members, so the body reads the
// members and not the emptied parameters.
CustomLoss::CustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression, Tensor predictions,
                       Tensor labels, std::string predictionsName, std::string labelsName, std::string lossName,
                       std::string gradientName, std::optional<Tensor> lossTensor, std::optional<DataType> lossDataType,
                       std::optional<float> lossWeight, bool usesBatchValidity, bool requiresFullBatch)
    : _lossExpression(std::move(lossExpression)),
      _gradientExpression(std::move(gradientExpression)),
      _predictionsName(std::move(predictionsName)),
      _labelsName(std::move(labelsName)),
      _lossName(std::move(lossName)),
      _gradientName(std::move(gradientName)),
      _usesBatchValidity(usesBatchValidity),
      _requiresFullBatch(requiresFullBatch) {
    // The two options are alternative ways to deal with a partly filled batch: a mask that the
    // expression reads, or a demand that the batch be full.
    if (_usesBatchValidity && _requiresFullBatch)
        throw std::runtime_error("CustomLoss cannot both use batch validity and require a full batch.");
    this->lossWeight = VexaImplementation::normalizedLossWeight(lossWeight);
    validateName(_predictionsName, "predictions input");
    validateName(_labelsName, "labels input");
    validateName(_lossName, "loss output");
    validateName(_gradientName, "gradient output");
    // The names are keys of the input map in inferExpressionTensor(), where equal names would
    // collapse into one entry and lose the labels.
    if (_predictionsName == _labelsName)
        throw std::runtime_error("CustomLoss predictions and labels input names must be distinct.");
    // Must precede the inference below, which reads both tensors through getPredictions() and
    // getLabels().
    predictionsTensor = predictions;
    labelsTensor = labels;
    featureInput = predictionsTensor;
    validateExpressionNames(_lossExpression, _lossName, "loss");
    validateExpressionNames(_gradientExpression, _gradientName, "gradient");

    // The type and tensor passed in are optional; they are resolved against what the loss
    // expression really produces.
    const LossExpressionOutput output =
        resolveLossExpressionOutput("CustomLoss", inferExpressionTensor(_lossExpression, _lossName, "loss"), lossDataType, lossTensor);
    this->lossDataType = output.dataType;
    this->lossTensor = output.tensor;
    lossShaperInput = this->lossTensor;
    // Every instance starts as raw; build() replaces the shape afterwards when another one was
    // requested.
    lossShape = LossShape::RAW;
    validateGradientTensor();
    initialized = true;
}

void CustomLoss::validateName(const std::string &name, const std::string &what) {
    validateLossExpressionName("CustomLoss", name, what);
}

// An expression must fit the input names, the one output name and, when batch validity is used,
// the mask name. Both expressions are checked against the same set of inputs.
void CustomLoss::validateExpressionNames(const DynamicExpression &expression, const std::string &outputName,
                                         const std::string &role) const {
    std::set<std::string> expectedInputs{_predictionsName, _labelsName};
    // The mask counts as an input just when the option is on, so the expected names change with
    // it.
    if (_usesBatchValidity)
        expectedInputs.insert(BATCH_VALIDITY_MASK_NAME);
    validateDeclaredLossExpressionNames(expression, "CustomLoss", role, expectedInputs, {outputName});
}

// Derives the output's type and shape by applying the expression to the predictions and labels
// descriptors, keyed by the chosen names.
Tensor CustomLoss::inferExpressionTensor(const DynamicExpression &expression, const std::string &outputName,
                                         const std::string &role) const {
    std::map<std::string, Tensor> inputs{{_predictionsName, getPredictions()}, {_labelsName, getLabels()}};
    return inferLossExpressionTensor(
        expression, inputs, outputName, "CustomLoss", role,
        _usesBatchValidity ? std::optional<std::string>(_predictionsName) : std::nullopt,
        [&](const std::set<std::string> &built) {
            // Checks the names of the outputs actually built, in addition to the declared names
            // checked earlier.
            requireLossExpressionNames("CustomLoss", role, "output", built, {outputName});
        });
}

// The gradient flows back into the predictions, so its type and all its dimensions must equal
// theirs; broadcasting is not accepted. Predictions of [10] with a gradient of [1] throw.
void CustomLoss::validateGradientTensor() const {
    const Tensor gradient = inferExpressionTensor(_gradientExpression, _gradientName, "gradient");
    VEXA_CHECK(predictionsTensor.isInitialized());
    if (gradient.getDataType() != predictionsTensor.getDataType() ||
        gradient.getDimensions() != predictionsTensor.getDimensions())
        throw std::runtime_error("CustomLoss gradient expression output must match predictions. Expected " +
                                 predictionsTensor.getDescriptorString() + ", got " + gradient.getDescriptorString() + ".");
}

// Adds room for a batch-validity mask to the built-in loss memory: four bytes for each example and
// each position, where positions are all prediction dimensions except the last. Predictions of
// [10, 5] and a batch of 32 give 10 positions, 320 mask values and 1280 extra bytes.
uint64_t CustomLoss::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                           VexaImplementation::TensorPlacement placement) const {
    const uint64_t bytes = builtInLossMemoryInBytes(batchSize, placement, isMultiLayer());
    VEXA_CHECK(predictionsTensor.isInitialized());
    const std::vector<uint64_t> dimensions = predictionsTensor.getDimensions();
    uint64_t positions = 1;
    // Writing axis + 1 < size avoids the unsigned wrap that size - 1 would have for an empty
    // shape. With rank 0 or 1 the loop does not run and positions stays 1.
    for (size_t axis = 0; axis + 1 < dimensions.size(); ++axis)
        if (__builtin_mul_overflow(positions, dimensions[axis], &positions))
            throw std::overflow_error("CustomLoss batch-validity mask size overflows uint64_t.");
    uint64_t maskValues = 0;
    uint64_t maskBytes = 0;
    // The limit is 2^62 - 1, the largest count whose fourfold still fits in uint64_t. It is tested
    // before the addition, so 4 * maskValues cannot wrap when it is evaluated.
    if (__builtin_mul_overflow(static_cast<uint64_t>(batchSize), positions, &maskValues) ||
        maskValues > 4611686018427387903ull || __builtin_add_overflow(bytes, 4 * maskValues, &maskBytes))
        throw std::overflow_error("CustomLoss batch-validity mask byte size overflows uint64_t.");
    return maskBytes;
}

// Ports carry the names the expressions use, so they follow the builder's choices; the example
// weights have a fixed name because no expression declares them.
std::optional<std::string> CustomLoss::getInputPortName(const Tensor &tensor) const {
    if (predictionsTensor.isInitialized() && tensor == predictionsTensor)
        return _predictionsName;
    if (labelsTensor.isInitialized() && tensor == labelsTensor)
        return _labelsName;
    if (exampleWeights.has_value() && tensor == exampleWeights.value())
        return "example_weights";
    return std::nullopt;
}

std::optional<std::string> CustomLoss::getOutputPortName(const Tensor &tensor) const {
    if (lossShaperInput.isInitialized() && tensor == lossShaperInput)
        return _lossName;
    return std::nullopt;
}

// True for the shapes that need a reporting step on top of the raw loss. RAW and NONE are false,
// so build() adds those losses directly.
bool CustomLoss::isMultiLayer() const {
    return lossShape == LossShape::BATCH || lossShape == LossShape::PER_EXAMPLE || lossShape == LossShape::PER_OUTPUT;
}

// Repeats this loss as a raw one. All names are passed explicitly, so the inner build() does not
// guess them again, and its RAW shape makes isMultiLayer() false, which ends the recursion.
void CustomLoss::buildSupportLayersAndAddToNetwork() {
    CustomLoss::Builder inner;
    inner.network(*network)
        .lossExpression(_lossExpression)
        .gradientExpression(_gradientExpression)
        .predictions(predictionsTensor)
        .labels(labelsTensor)
        .predictionsName(_predictionsName)
        .labelsName(_labelsName)
        .lossName(_lossName)
        .gradientName(_gradientName)
        .lossDataType(lossDataType)
        .lossWeight(lossWeight.value_or(1.0f))
        .reportsRawLoss();
    // The two flags are forwarded one by one because their setters take no value; dropping one
    // would change what the inner constructor expects of the expressions.
    if (_usesBatchValidity)
        inner.usesBatchValidity();
    if (_requiresFullBatch)
        inner.requiresFullBatch();
    // The inner loss's output replaces the tensor the constructor had inferred for this loss, so
    // reporting reads from the layer that computes it.
    lossShaperInput = inner.build().getLoss();
    finalizeLossReporting();
}

std::shared_ptr<VexaImplementation::Layer> CustomLoss::stamp(VexaImplementation::TensorPlacement,
                                                             std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                             std::shared_ptr<Layer> drivingApiLayer,
                                                             Tensor connectingApiTensor, bool inferenceOnly) const {
    VEXA_CHECK(initialized);
    // Stamping may be driven by the predictions or the labels only, not by the example weights.
    VEXA_CHECK(connectingApiTensor == predictionsTensor || connectingApiTensor == labelsTensor);
    auto physical = std::make_shared<VexaImplementation::CustomLoss>(
        _lossExpression, _gradientExpression, _predictionsName, _labelsName, _lossName, _gradientName, lossDataType,
        lossWeight, _usesBatchValidity, _requiresFullBatch);
    physical->setConstructForInferenceOnly(inferenceOnly);
    connectStampedLoss(drivingLayer, physical, drivingApiLayer, connectingApiTensor);
    return physical;
}

nlohmann::json CustomLoss::architectureJson() const {
    // Starts from the base document and overwrites its layer type with the registered string; the
    // names and expressions are added on top.
    nlohmann::json j = Loss::architectureJson();
    j["layer_type"] = "custom_loss";
    j["predictions_name"] = _predictionsName;
    j["labels_name"] = _labelsName;
    j["loss_name"] = _lossName;
    j["gradient_name"] = _gradientName;
    addExpressionLossJson(j, "CustomLoss", _usesBatchValidity, _requiresFullBatch, lossWeight, _lossExpression,
                          _gradientExpression);
    return j;
}

// Note [Protected kernel sources on load]
// The expressions are read with compiling loaded custom-kernel sources refused: a saved document
// cannot make the process compile code it carries. Allowing it is the loading network's decision.
void CustomLoss::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    checkSerializedVersionAndType(j, "CustomLoss", "custom_loss");
    checkSavedRawLossShape(j, "CustomLoss");
    // The names are optional in the document. The gradient's default builds on the predictions
    // name read just above, so a document with predictions named "scores" and no gradient name
    // gives "scores_grad".
    const std::string predictionsName = j.value("predictions_name", std::string("predictions"));
    const std::string labelsName = j.value("labels_name", std::string("labels"));
    const std::string lossName = j.value("loss_name", std::string("loss"));
    const std::string gradientName = j.value("gradient_name", predictionsName + "_grad");
    // See Note [Protected kernel sources on load].
    const SavedExpressionLoss saved = readExpressionLossJson(j, "CustomLoss");
    // Both inputs are looked up by their saved ids, so the loss attaches to the network's own
    // tensors.
    const Tensor predictions = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        j.at("predictions_tensor"), "id", "Saved CustomLoss loss document"));
    const Tensor labels = network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(j.at("labels_tensor"), "id", "Saved CustomLoss loss document"));
    // The constructor runs all its name and shape checks again, so a saved document is held to the
    // same rules as a newly built loss.
    CustomLoss loss(saved.lossExpression, saved.gradientExpression, predictions, labels, predictionsName, labelsName,
                    lossName, gradientName, saved.lossTensor, saved.lossDataType, saved.lossWeight, saved.usesBatchValidity,
                    saved.requiresFullBatch);
    loss.lossShape = LossShape::RAW;
    loss.network = network;
    loss.addToNetwork(network);
}

// ---- Builder ----

CustomLoss CustomLoss::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_lossExpression != nullptr);
    VEXA_CHECK(_gradientExpression != nullptr);
    VEXA_CHECK(_predictions.has_value());
    VEXA_CHECK(_labels.has_value());
    // Tensor identity tells the roles apart in getInputPortName(), so one tensor cannot serve as
    // both.
    VEXA_CHECK(_predictions.value() != _labels.value());

    std::string predictionsName = _predictionsName.value_or("predictions");
    std::string labelsName = _labelsName.value_or("labels");
    std::string lossName = _lossName.value_or("loss");
    std::vector<std::string> declared = _lossExpression->inputNames();
    // The mask is not a user input; left in, it would bring the count to three and switch off the
    // name detection below.
    if (_usesBatchValidity)
        declared.erase(std::remove(declared.begin(), declared.end(), BATCH_VALIDITY_MASK_NAME), declared.end());
    // Names are taken from the expression only if the caller set neither of them and exactly two
    // inputs remain.
    if (!_predictionsName.has_value() && !_labelsName.has_value() && declared.size() == 2) {
        const bool hasDefaults = std::find(declared.begin(), declared.end(), "predictions") != declared.end() &&
                                 std::find(declared.begin(), declared.end(), "labels") != declared.end();
        // Assignment is by position: inputs "scores", "targets" make "scores" the predictions and
        // "targets" the labels. If both default names are present they are matched by name
        // instead, whatever their order.
        if (!hasDefaults) {
            predictionsName = declared[0];
            labelsName = declared[1];
        }
    }
    // A single output needs no naming by the caller, so its own name is used; with several, the
    // default "loss" stays.
    if (!_lossName.has_value() && _lossExpression->outputNames().size() == 1)
        lossName = _lossExpression->outputNames()[0];
    // Computed after the predictions name is final, since the default derives from it. A sole
    // output of the gradient expression takes precedence over that default, but never over an
    // explicit name.
    std::string gradientName = _gradientName.value_or(predictionsName + "_grad");
    if (!_gradientName.has_value() && _gradientExpression->outputNames().size() == 1)
        gradientName = _gradientExpression->outputNames()[0];
    const LossShape shape = _lossShape.value_or(LossShape::BATCH);
    const std::optional<float> weight = VexaImplementation::normalizedLossWeight(_lossWeight);

    CustomLoss loss(*_lossExpression, *_gradientExpression, _predictions.value(), _labels.value(), predictionsName,
                    labelsName, lossName, gradientName, _lossTensor, _lossDataType, weight, _usesBatchValidity,
                    _requiresFullBatch);
    // The constructor left the shape at RAW. The requested one must be in place before
    // isMultiLayer() is asked.
    loss.lossShape = shape;
    loss.lossWeight = weight;
    loss.network = _network.value();
    if (loss.isMultiLayer()) {
        loss.buildSupportLayersAndAddToNetwork();
    } else {
        // A raw or unreported loss is its own computing layer, so it is added to the network
        // before its reporting is finalized.
        loss.lossShaperInput = loss.lossTensor;
        loss.addToNetwork(loss.network);
        loss.finalizeLossReporting();
    }
    return loss;
}

CustomLoss::Builder &CustomLoss::Builder::predictions(Tensor predictions) {
    // Each of these setters works once per builder; a second call fails instead of replacing the
    // first value.
    VEXA_CHECK(!this->_predictions.has_value());
    VEXA_CHECK(predictions.isInitialized());
    this->_predictions = predictions;
    return *this;
}

CustomLoss::Builder &CustomLoss::Builder::labels(Tensor labels) {
    VEXA_CHECK(!this->_labels.has_value());
    VEXA_CHECK(labels.isInitialized());
    this->_labels = labels;
    return *this;
}

CustomLoss::Builder &CustomLoss::Builder::predictionsName(std::string name) {
    // Setting just one of the two input names also turns off detection in build(), and the other
    // then falls back to its default.
    VEXA_CHECK(!this->_predictionsName.has_value());
    this->_predictionsName = std::move(name);
    return *this;
}

CustomLoss::Builder &CustomLoss::Builder::labelsName(std::string name) {
    VEXA_CHECK(!this->_labelsName.has_value());
    this->_labelsName = std::move(name);
    return *this;
}

CustomLoss::Builder &CustomLoss::Builder::gradientName(std::string name) {
    VEXA_CHECK(!this->_gradientName.has_value());
    this->_gradientName = std::move(name);
    return *this;
}

}  // namespace Vexa
