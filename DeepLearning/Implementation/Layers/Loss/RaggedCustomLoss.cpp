// The ragged custom loss: names, connections, the ragged-extent rewrite, compile, the batch and its
// stream joins.
#include "DeepLearning/Implementation/Layers/Loss/RaggedCustomLoss.h"

#include "DeepLearning/Implementation/Layers/Loss/LossExpression.h"
#include "DeepLearning/Implementation/Layers/Loss/LossTensorChecks.h"
#include "DeepLearning/Implementation/Layers/Loss/RaggedCustomLossNames.h"
#include "DeepLearning/Implementation/Layers/Loss/RegressionLossDType.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Computes a caller-defined loss and its gradients over packed values of which only a run-time
// number are active. The constructor fixes and checks the names, connections supply tensors and
// streams, and compileImpl wraps both expressions in the ragged extent and stamps them into
// lossPlan and gradientPlan. In a batch, forward collects one arrival per input; the last one
// joins the producer streams, runs the loss, passes it on and, when training, calls backward,
// which hands the gradients to their producers. Arrival flags and currentValidExampleCount carry
// the batch between these calls, and both plans run on the layer's one compute stream.
constexpr const char *kOwner = "RaggedCustomLoss";

// Drops order and duplicates, so declared names {"b", "a"} match expected names {"a", "b"}.
std::set<std::string> nameSet(const std::vector<std::string> &names) { return {names.begin(), names.end()}; }

// Lets the single-secondary constructor use the list form: an absent name becomes an empty list.
// If only one of the two secondary names is given, the lists have sizes 1 and 0 and the pair check
// throws.
std::vector<std::string> optionalAsList(const std::optional<std::string> &name) {
    return name.has_value() ? std::vector<std::string>{name.value()} : std::vector<std::string>{};
}

// An absent tensor counts as not on the GPU, so callers with an optional input must test its
// presence first, as compileImpl does for the example weights.
bool onGpu(const std::optional<Tensor> &tensor) {
    return tensor.has_value() && tensor->getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU;
}

}  // namespace

// Checks names through the members (this->...), because the by-value parameters of the same name
// have already been moved from in the initializer list. Throws std::invalid_argument for sizes,
// pairings or names that break the rules below.
RaggedCustomLoss::RaggedCustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression,
                                   uint64_t logicalBatchSize, uint64_t maxTotalValues, std::string predictionsName,
                                   std::string labelsName, std::string lossName, std::string gradientName,
                                   DataType lossDataType, std::optional<float> lossWeight,
                                   std::optional<std::string> exampleWeightsName,
                                   std::vector<std::string> secondaryInputNames,
                                   std::vector<std::string> secondaryGradientNames)
    : Loss(lossDataType),
      lossExpression(std::move(lossExpression)),
      gradientExpression(std::move(gradientExpression)),
      logicalBatchSize(logicalBatchSize),
      maxTotalValues(maxTotalValues),
      predictionsName(std::move(predictionsName)),
      labelsName(std::move(labelsName)),
      lossName(std::move(lossName)),
      gradientName(std::move(gradientName)),
      exampleWeightsName(std::move(exampleWeightsName)) {
    this->lossWeight = storedLossWeight(lossWeight);
    // Must come before the loop, which reads both lists with the same index.
    if (secondaryInputNames.size() != secondaryGradientNames.size())
        throw std::invalid_argument("RaggedCustomLoss secondary input and gradient names must be configured in pairs.");
    for (size_t k = 0; k < secondaryInputNames.size(); ++k)
        secondaries.push_back(SecondaryInput{secondaryInputNames[k], secondaryGradientNames[k]});
    // The upper bound is what lets resolveValidExampleCount narrow a count to uint32_t without
    // losing bits.
    if (logicalBatchSize == 0 || logicalBatchSize > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("RaggedCustomLoss logical batch size must fit in uint32_t and be non-zero.");
    if (maxTotalValues == 0)
        throw std::invalid_argument("RaggedCustomLoss max_total_values must be non-zero.");
    validateRaggedCustomLossPublicName(this->predictionsName, "predictions input");
    validateRaggedCustomLossPublicName(this->labelsName, "labels input");
    validateRaggedCustomLossPublicName(this->lossName, "loss output");
    validateRaggedCustomLossPublicName(this->gradientName, "gradient output");
    if (this->exampleWeightsName.has_value())
        validateRaggedCustomLossPublicName(this->exampleWeightsName.value(), "example_weights input");
    // Starts with the prediction gradient, so a secondary that reuses that name or another
    // secondary's gradient name fails to insert. The finished set is also the list of outputs the
    // gradient expression must produce.
    std::set<std::string> gradientNames = {this->gradientName};
    for (const SecondaryInput &secondary : secondaries) {
        validateRaggedCustomLossPublicName(secondary.name, "secondary input");
        validateRaggedCustomLossPublicName(secondary.gradientName, "secondary gradient output");
        if (!gradientNames.insert(secondary.gradientName).second)
            throw std::invalid_argument(
                "RaggedCustomLoss secondary gradient names must be distinct from every other gradient output.");
    }
    if (this->predictionsName == this->labelsName)
        throw std::invalid_argument("RaggedCustomLoss predictions and labels input names must be distinct.");
    // Collects the input names to find clashes. Expressions and stamp inputs look tensors up by
    // name, so two inputs under one name could not be told apart.
    std::set<std::string> inputNames = {this->predictionsName, this->labelsName};
    if (this->exampleWeightsName.has_value())
        inputNames.insert(this->exampleWeightsName.value());
    for (const SecondaryInput &secondary : secondaries)
        if (!inputNames.insert(secondary.name).second)
            throw std::invalid_argument("RaggedCustomLoss secondary input names must be distinct from all other inputs.");
    // The insert of the weights name above does not report a clash, so the size shows it. With one
    // secondary, 1 + 3 = 4 distinct names are expected; weights named like the labels leave 3, and
    // this throws.
    if (this->exampleWeightsName.has_value() && inputNames.size() != secondaries.size() + 3)
        throw std::invalid_argument("RaggedCustomLoss example_weights input name must be distinct from other inputs.");
    // Comes last because validateExpressionContract reads the stored input names and the
    // secondaries.
    validateExpressionContract(this->lossExpression, {this->lossName}, "loss");
    validateExpressionContract(this->gradientExpression, gradientNames, "gradient");
}

// Convenience form for at most one secondary; all checks happen in the list constructor it
// delegates to.
RaggedCustomLoss::RaggedCustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression,
                                   uint64_t logicalBatchSize, uint64_t maxTotalValues, std::string predictionsName,
                                   std::string labelsName, std::string lossName, std::string gradientName,
                                   DataType lossDataType, std::optional<float> lossWeight,
                                   std::optional<std::string> exampleWeightsName,
                                   std::optional<std::string> secondaryInputName,
                                   std::optional<std::string> secondaryGradientName)
    : RaggedCustomLoss(std::move(lossExpression), std::move(gradientExpression), logicalBatchSize, maxTotalValues,
                       std::move(predictionsName), std::move(labelsName), std::move(lossName), std::move(gradientName),
                       lossDataType, lossWeight, std::move(exampleWeightsName), optionalAsList(secondaryInputName),
                       optionalAsList(secondaryGradientName)) {}

RaggedCustomLoss::~RaggedCustomLoss() = default;

// Compares the names an expression declares with the configured ones as sets. The active-count
// carrier is not among the expected inputs: withRaggedExtent adds it around the expression, so an
// expression that declares it here is rejected.
void RaggedCustomLoss::validateExpressionContract(const DynamicExpression &expression,
                                                  const std::set<std::string> &expectedOutputs, const char *role) const {
    std::set<std::string> expectedInputs = {predictionsName, labelsName};
    for (const SecondaryInput &secondary : secondaries)
        expectedInputs.insert(secondary.name);
    if (exampleWeightsName.has_value())
        expectedInputs.insert(exampleWeightsName.value());
    const std::vector<std::string> &declaredInputs = expression.inputNames();
    // An expression that declares no names passes, since there is nothing to compare yet. The same
    // holds for the outputs below; an unexpected output then shows up only when withRaggedExtent
    // builds the expression.
    if (!declaredInputs.empty() && nameSet(declaredInputs) != expectedInputs)
        throw std::invalid_argument(std::string("RaggedCustomLoss ") + role + " expression input mismatch. Expected {" +
                                    DynamicExpression::joinNames(expectedInputs) + "}, got {" +
                                    DynamicExpression::joinNames(nameSet(declaredInputs)) + "}.");
    const std::vector<std::string> &declaredOutputs = expression.outputNames();
    if (!declaredOutputs.empty() && nameSet(declaredOutputs) != expectedOutputs)
        throw std::invalid_argument(std::string("RaggedCustomLoss ") + role + " expression output mismatch. Expected {" +
                                    DynamicExpression::joinNames(expectedOutputs) + "}, got {" +
                                    DynamicExpression::joinNames(nameSet(declaredOutputs)) + "}.");
}

// ---- Connections ----

std::optional<Tensor> RaggedCustomLoss::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> connectedInput,
                                                               Stream stream, bool backPropagateError, int connectionType) {
    // The plans are stamped onto the connected tensors, so connecting is allowed only before
    // compile. The returned tensor is the gradient the producer will receive, or nullopt for an
    // input without one.
    VEXA_CHECK(!compiled);
    VEXA_CHECK(connectedInput.has_value());
    switch (connectionType) {
        case predictionsConnectionType:
            return connectToPredictionsInputLayer(previousLayer, connectedInput, stream, backPropagateError);
        case labelsConnectionType:
            if (backPropagateError)
                throw std::invalid_argument("RaggedCustomLoss labels are non-differentiable inputs.");
            return connectToLabelsInputLayer(previousLayer, connectedInput, stream);
        case activeCountConnectionType:
            if (backPropagateError)
                throw std::invalid_argument("RaggedCustomLoss offsets are structural and non-differentiable.");
            if (activeCount.input.has_value())
                throw std::logic_error("RaggedCustomLoss offsets input is already connected.");
            if (connectedInput->getDataType() != DataType::UINT32 && connectedInput->getDataType() != DataType::UINT64)
                throw std::invalid_argument("RaggedCustomLoss active-count carrier dtype must be UINT32 or UINT64.");
            // The carrier holds one number, the active count, and not a list of row offsets,
            // although the messages speak of offsets.
            if (connectedInput->getDimensions() != std::vector<uint64_t>{1})
                throw std::invalid_argument("RaggedCustomLoss structural input must be the managed [1] active-count carrier.");
            activeCount = AuxiliaryInput{connectedInput, previousLayer, stream};
            return std::nullopt;
        case exampleWeightsConnectionType:
            if (!exampleWeightsName.has_value())
                throw std::invalid_argument("RaggedCustomLoss was not configured with example_weights.");
            if (exampleWeights.input.has_value())
                throw std::logic_error("RaggedCustomLoss example_weights input is already connected.");
            RegressionLossDType::validateExampleWeightDType(kOwner, connectedInput->getDataType());
            // Weights are per packed value, not per logical row: with max_total_values 1000 the
            // shape is [1000, 1], whatever the batch size.
            if (connectedInput->getDimensions() != std::vector<uint64_t>{maxTotalValues, 1})
                throw std::invalid_argument(
                    "RaggedCustomLoss example_weights must be packed scalar weights with shape [max_total_values, 1].");
            exampleWeights = AuxiliaryInput{connectedInput, previousLayer, stream};
            return std::nullopt;
        default:
            break;
    }
    // Secondaries take consecutive connection types from firstSecondaryConnectionType on. With two
    // secondaries, offsets 0 and 1 are valid and 2 throws. The lower bound is tested first, so a
    // negative offset never reaches the cast to size_t.
    if (connectionType < firstSecondaryConnectionType ||
        static_cast<size_t>(connectionType - firstSecondaryConnectionType) >= secondaries.size())
        throw std::invalid_argument("RaggedCustomLoss input connection type is out of range.");
    SecondaryInput &secondary = secondaries[connectionType - firstSecondaryConnectionType];
    if (secondary.input.has_value())
        throw std::logic_error("RaggedCustomLoss secondary input is already connected.");
    // Only the leading dimension can be checked here, as the predictions may not be connected yet.
    // compileImpl later demands the full prediction shape.
    if (connectedInput->getDimensions().empty() || connectedInput->getDimensions().front() != maxTotalValues)
        throw std::invalid_argument("RaggedCustomLoss secondary input must use max_total_values as its packed leading dimension.");
    secondary.input = connectedInput;
    secondary.previousLayer = previousLayer;
    secondary.stream = stream;
    // Every secondary of a training loss gets its gradient: the one gradient plan writes them all.
    if (!isInferenceOnly())
        secondary.errorOutput = connectedInput->clone();
    return secondary.errorOutput;
}

// Swaps the gradient tensor of the secondary that owns the old one; an empty newErrorInput removes
// it. Stops at the first match and does nothing if no secondary matches.
void RaggedCustomLoss::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    if (!oldErrorInput.has_value())
        return;
    for (SecondaryInput &secondary : secondaries) {
        if (!secondary.errorOutput.has_value() || secondary.errorOutput.value() != oldErrorInput.value())
            continue;
        // The producer is told first, while errorOutput still holds the old tensor it knows; after
        // the assignment below that handle would be gone.
        if (secondary.previousLayer.has_value() && secondary.previousLayer.value() != nullptr)
            secondary.previousLayer.value()->replaceErrorInput(secondary.errorOutput, newErrorInput);
        secondary.errorOutput = newErrorInput;
        return;
    }
}

// Uses the active-count carrier's placement as the reference for every other tensor, because the
// carrier bounds both expressions. Absent tensors are skipped, so it can run on a partly connected
// layer.
void RaggedCustomLoss::ensureNoDeviceCrossing() {
    if (featureInput.has_value()) {
        Loss::ensureNoDeviceCrossing();
        if (activeCount.input.has_value() && activeCount.input->getPlacement() != featureInput->getPlacement())
            throw std::invalid_argument("RaggedCustomLoss predictions and structural active-count input must share placement.");
    }
    // Without the carrier there is no reference placement to compare with.
    if (!activeCount.input.has_value())
        return;
    const TensorPlacement placement = activeCount.input->getPlacement();
    const auto require = [&](const std::optional<Tensor> &tensor, const char *message) {
        if (tensor.has_value() && tensor->getPlacement() != placement)
            throw std::invalid_argument(message);
    };
    require(labelsInput, "RaggedCustomLoss labels and structural active-count input must share placement.");
    require(featureOutput, "RaggedCustomLoss raw loss and structural active-count input must share placement.");
    require(errorOutput, "RaggedCustomLoss prediction gradient and structural active-count input must share placement.");
    require(exampleWeights.input, "RaggedCustomLoss example_weights and structural active-count input must share placement.");
    for (const SecondaryInput &secondary : secondaries) {
        require(secondary.input, "RaggedCustomLoss secondary input and structural active-count input must share placement.");
        require(secondary.errorOutput,
                "RaggedCustomLoss secondary gradient and structural active-count input must share placement.");
    }
}

// ---- Expressions ----

uint64_t RaggedCustomLoss::elementsPerValue() const {
    VEXA_CHECK(featureInput.has_value());
    const std::vector<uint64_t> dimensions = featureInput->getDimensions();
    // Counts the elements behind one packed value: the product of all dimensions except the
    // leading capacity. Shape [1000, 8, 3] gives 24, and rank 1 gives the empty product 1.
    if (dimensions.empty())
        throw std::invalid_argument("RaggedCustomLoss packed values must have rank >= 1.");
    uint64_t product = 1;
    for (size_t axis = 1; axis < dimensions.size(); ++axis) {
        // The zero test must stand before the division. Dividing the maximum by the next dimension
        // detects the overflow before the multiplication could wrap.
        if (dimensions[axis] == 0 || product > std::numeric_limits<uint64_t>::max() / dimensions[axis])
            throw std::invalid_argument("RaggedCustomLoss trailing value element count overflows uint64_t.");
        product *= dimensions[axis];
    }
    return product;
}

// Maps each configured name to its connected tensor, plus the carrier under its reserved key.
// Throws if an input is missing. emplace would silently keep the first of two equal names, which
// is why the constructor demands distinct ones.
std::unordered_map<std::string, Tensor> RaggedCustomLoss::buildInputs() const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(activeCount.input.has_value());
    std::unordered_map<std::string, Tensor> inputs = {{predictionsName, featureInput.value()},
                                                      {labelsName, labelsInput.value()},
                                                      {RAGGED_OFFSETS_INPUT_NAME, activeCount.input.value()}};
    for (const SecondaryInput &secondary : secondaries) {
        VEXA_CHECK(secondary.input.has_value());
        inputs.emplace(secondary.name, secondary.input.value());
    }
    if (exampleWeightsName.has_value()) {
        VEXA_CHECK(exampleWeights.input.has_value());
        inputs.emplace(exampleWeightsName.value(), exampleWeights.input.value());
    }
    return inputs;
}

// Wraps an expression so that each output gets its configured data type and is limited at run time
// to the active values. The result takes one more input than the wrapped expression, the carrier,
// so its stamp inputs must come from buildInputs.
DynamicExpression RaggedCustomLoss::withRaggedExtent(const DynamicExpression &expression,
                                                     const std::unordered_map<std::string, DataType> &outputDTypes,
                                                     const char *role) const {
    std::vector<std::string> inputNames = {predictionsName, labelsName, RAGGED_OFFSETS_INPUT_NAME};
    for (const SecondaryInput &secondary : secondaries)
        inputNames.push_back(secondary.name);
    if (exampleWeightsName.has_value())
        inputNames.push_back(exampleWeightsName.value());
    std::vector<std::string> outputNames;
    for (const auto &[name, type] : outputDTypes)
        outputNames.push_back(name);
    const std::string context = std::string("RaggedCustomLoss ") + role;
    const uint64_t rows = logicalBatchSize, capacity = maxTotalValues, perValue = elementsPerValue();
    // The builder captures copies of the sizes, types and context and no pointer to this layer, so
    // it stays valid on its own and later changes to the layer do not reach it.
    return DynamicExpression(
        inputNames, outputNames,
        [expression, outputDTypes, rows, capacity, perValue, context](const std::unordered_map<std::string, Tensor> &inputs,
                                                                       const std::unordered_map<std::string, Tensor> &outputs,
                                                                       Stream &stream) {
            const auto carrier = inputs.find(RAGGED_OFFSETS_INPUT_NAME);
            if (carrier == inputs.end())
                throw std::invalid_argument(context + " requires the managed structural active-count input.");
            // The carrier is taken out before the inner build because the caller's expression
            // knows nothing of it and would see an undeclared input.
            std::unordered_map<std::string, Tensor> userInputs = inputs;
            userInputs.erase(RAGGED_OFFSETS_INPUT_NAME);
            // Built without output tensors, since these outputs are replaced by the bounded ones;
            // the real tensors are bound in rebuiltWith below.
            DynamicExpressionBuild inner = expression.build(userInputs, {}, stream);
            const DataType carrierType = carrier->second.getDataType();
            const Expression carrierInput = Expression::input(RAGGED_OFFSETS_INPUT_NAME, carrierType, carrierType);
            const PhysicalOutputs bounded = detail::transformDynamicExpressionOutputsRecursively(
                inner.equation->getPhysicalOutputs(),
                [&](const std::string &name, const Expression &e) {
                    // Catches expressions that declared no output names and so passed the
                    // constructor's check: an output without a configured type has no tensor to go
                    // to.
                    const auto type = outputDTypes.find(name);
                    if (type == outputDTypes.end())
                        throw std::runtime_error(context + " encountered unexpected output '" + name + "'.");
                    // The extent ties the count in the carrier to the static limits: rows is the
                    // logical batch, capacity the packed leading dimension and perValue the
                    // elements behind each packed value. With capacity 1000, 24 elements per value
                    // and a count of 600, 600 * 24 = 14400 of the 24000 elements are active.
                    return e.withOutputDType(type->second)
                        .withRaggedRuntimeExtent(carrierInput, rows, capacity, perValue,
                                                 RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
                },
                context);
            // The bounded outputs now read the carrier, so it has to be among the stamp inputs
            // again; the inner build ran without it.
            inner.stampInputs.emplace(RAGGED_OFFSETS_INPUT_NAME, carrier->second);
            return detail::rebuiltWith(bounded, inner, outputs, stream);
        });
}

// ---- Compile ----

void RaggedCustomLoss::compileImpl() {
    // A consumer of the raw loss is required too, because the loss plan writes straight into
    // featureOutput and has no other destination.
    bool connected = featureInput.has_value() && labelsInput.has_value() && activeCount.input.has_value() &&
                     featureOutput.has_value() && (!exampleWeightsName.has_value() || exampleWeights.input.has_value());
    for (const SecondaryInput &secondary : secondaries)
        connected = connected && secondary.input.has_value();
    if (!connected)
        throw std::logic_error("RaggedCustomLoss requires all configured inputs and a raw-loss consumer before compile.");
    if (!onGpu(featureInput) || !onGpu(labelsInput) || !onGpu(activeCount.input) ||
        (exampleWeights.input.has_value() && !onGpu(exampleWeights.input)))
        throw std::invalid_argument("RaggedCustomLoss currently requires GPU-resident inputs.");
    for (const SecondaryInput &secondary : secondaries)
        if (!onGpu(secondary.input))
            throw std::invalid_argument("RaggedCustomLoss currently requires GPU-resident secondary inputs.");
    // The leading dimension is the packed capacity over all rows, not the logical batch size; rows
    // may hold different numbers of values.
    const std::vector<uint64_t> dimensions = featureInput->getDimensions();
    if (dimensions.empty() || dimensions.front() != maxTotalValues)
        throw std::invalid_argument("RaggedCustomLoss predictions must have leading packed capacity max_total_values.");
    // Element-wise expressions and the single extent from elementsPerValue, which is taken from
    // the predictions, apply to all value inputs alike, so labels and secondaries must have
    // exactly the predictions' shape.
    if (labelsInput->getDimensions() != dimensions)
        throw std::invalid_argument("RaggedCustomLoss labels must have the same packed value shape as predictions.");
    RegressionLossDType::validatePredictionsDType(kOwner, featureInput->getDataType());
    RegressionLossDType::validateLabelsDType(kOwner, labelsInput->getDataType());
    for (const SecondaryInput &secondary : secondaries)
        if (secondary.input->getDimensions() != dimensions)
            throw std::invalid_argument("RaggedCustomLoss secondary differentiable inputs must match prediction packed geometry.");
    if (exampleWeights.input.has_value()) {
        RegressionLossDType::validateExampleWeightDType(kOwner, exampleWeights.input->getDataType());
        if (exampleWeights.input->getDimensions() != std::vector<uint64_t>{maxTotalValues, 1})
            throw std::invalid_argument("RaggedCustomLoss example_weights must have packed shape [max_total_values, 1].");
    }
    RegressionLossDType::validateLossDType(kOwner, lossDataType);
    // The raw loss is kept per element and not reduced here, hence the prediction shape. An output
    // of another shape could not take the extent computed from the predictions.
    if (featureOutput->getDimensions() != dimensions || featureOutput->getDataType() != lossDataType)
        throw std::logic_error("RaggedCustomLoss raw loss tensor must preserve the packed value shape.");
    if (!isInferenceOnly()) {
        if (!errorOutput.has_value())
            throw std::logic_error("RaggedCustomLoss training requires prediction-gradient storage.");
        // Each gradient is written directly into the tensor its producer was given, so its
        // descriptor must equal that of the input it belongs to.
        if (errorOutput->getDescriptor() != featureInput->getDescriptor())
            throw std::logic_error("RaggedCustomLoss prediction gradient must match the prediction descriptor.");
        for (const SecondaryInput &secondary : secondaries)
            if (!secondary.errorOutput.has_value() || secondary.errorOutput->getDescriptor() != secondary.input->getDescriptor())
                throw std::logic_error("RaggedCustomLoss secondary gradient must match the secondary input descriptor.");
    }
    // Runs after the presence checks and before stamping, so a placement conflict is reported by
    // name and no plan is made.
    ensureNoDeviceCrossing();
    (void)elementsPerValue();
    const std::unordered_map<std::string, Tensor> inputs = buildInputs();

    const std::unordered_map<std::string, DataType> lossTypes = {{lossName, lossDataType}};
    // The weight is applied inside the ragged wrapper, and the gradient plan below uses the same
    // lossWeight, so loss and gradients keep the same scale. The plan is bound to these tensors;
    // infer does not pass any.
    lossPlan = StampedLossPlan::stamp(
        withRaggedExtent(applyLossWeightToDynamicExpression(lossExpression, lossTypes, lossWeight, "RaggedCustomLoss loss"),
                         lossTypes, "loss"),
        inputs, {{lossName, featureOutput.value()}}, stream);
    // One event for each entry of the join list, in the same order, equal streams included. With
    // example weights and two secondaries that is 3 + 1 + 2 = 6. synchronizeComputeStreamForInputs
    // passes the same list with these events.
    joinEvents.assign(inputStreamsInJoinOrder().size(), Event());
    // Resetting drops a gradient plan left from an earlier compile, so backward cannot run an
    // outdated one.
    if (isInferenceOnly()) {
        gradientPlan.reset();
        return;
    }
    // Each gradient takes the data type of its own input, which may differ from the loss type and
    // from the other gradients.
    std::unordered_map<std::string, DataType> gradientTypes = {{gradientName, featureInput->getDataType()}};
    std::unordered_map<std::string, Tensor> gradientOutputs = {{gradientName, errorOutput.value()}};
    for (const SecondaryInput &secondary : secondaries) {
        VEXA_CHECK(secondary.input.has_value() && secondary.errorOutput.has_value());
        gradientTypes.emplace(secondary.gradientName, secondary.input->getDataType());
        gradientOutputs.emplace(secondary.gradientName, secondary.errorOutput.value());
    }
    // A single plan writes the prediction gradient and all secondary gradients in one run, so
    // backward needs only one backProp call before handing them out.
    gradientPlan = StampedLossPlan::stamp(
        withRaggedExtent(
            applyLossWeightToDynamicExpression(gradientExpression, gradientTypes, lossWeight, "RaggedCustomLoss gradient"),
            gradientTypes, "gradient"),
        inputs, gradientOutputs, stream);
}

// ---- Batches ----

uint32_t RaggedCustomLoss::resolveValidExampleCount(uint32_t count) const {
    // A count of 0 means a full batch. With a logical batch of 32, 0 gives 32, 20 stays 20 and 33
    // throws. The count is in logical rows, not packed values.
    const uint64_t resolved = count == 0 ? logicalBatchSize : count;
    if (resolved > logicalBatchSize)
        throw std::invalid_argument("RaggedCustomLoss valid example count exceeds the logical row batch size.");
    return static_cast<uint32_t>(resolved);
}

// The first arrival of a batch sets the count and later ones must agree. Counts are compared after
// resolving, so with a logical batch of 32 one input may report 0 and another 32.
void RaggedCustomLoss::recordLogicalBatchCardinality(uint32_t count) {
    const uint32_t resolved = resolveValidExampleCount(count);
    if (!batchCardinalitySet) {
        currentValidExampleCount = resolved;
        batchCardinalitySet = true;
        return;
    }
    if (currentValidExampleCount != resolved)
        throw std::invalid_argument("RaggedCustomLoss inputs disagreed on valid logical example count.");
}

// Prepares for the next batch. It leaves currentValidExampleCount alone on purpose:
// advanceDataIfReady clears the arrivals first and then still passes that count to the next layer
// and to backward.
void RaggedCustomLoss::clearArrivals() {
    featureInputReceived = false;
    labelsReceived = false;
    activeCount.received = false;
    exampleWeights.received = false;
    for (SecondaryInput &secondary : secondaries)
        secondary.received = false;
    // Makes the next arrival set the count afresh instead of being compared with the finished
    // batch.
    batchCardinalitySet = false;
}

void RaggedCustomLoss::initialize() {
    Layer::initialize();
    clearArrivals();
    currentValidExampleCount = 0;
}

// Takes one arriving input, recognised by comparing it with the connected tensors and not by a
// connection type. The loss runs inside the call that completes the set; the earlier calls only
// mark their input.
void RaggedCustomLoss::forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    if (!input.has_value())
        throw std::invalid_argument("RaggedCustomLoss forward requires an arriving connected input tensor.");
    recordLogicalBatchCardinality(validExampleCount);
    // A second arrival before the batch is complete means that the producers are out of step, so
    // it throws rather than mix two batches.
    const auto arrive = [](bool &received, const char *message) {
        if (received)
            throw std::logic_error(message);
        received = true;
    };
    if (featureInput.has_value() && input.value() == featureInput.value())
        arrive(featureInputReceived, "RaggedCustomLoss predictions arrived twice in one batch.");
    else if (labelsInput.has_value() && input.value() == labelsInput.value())
        arrive(labelsReceived, "RaggedCustomLoss labels arrived twice in one batch.");
    else if (activeCount.input.has_value() && input.value() == activeCount.input.value())
        arrive(activeCount.received, "RaggedCustomLoss structural active-count input arrived twice in one batch.");
    else if (exampleWeights.input.has_value() && input.value() == exampleWeights.input.value())
        arrive(exampleWeights.received, "RaggedCustomLoss example_weights arrived twice in one batch.");
    else {
        // The flag limits the arrival to the first matching secondary and tells an unknown tensor
        // apart from a known one.
        bool matched = false;
        for (SecondaryInput &secondary : secondaries)
            if (!matched && secondary.input.has_value() && input.value() == secondary.input.value()) {
                arrive(secondary.received, "RaggedCustomLoss secondary input arrived twice in one batch.");
                matched = true;
            }
        if (!matched)
            throw std::invalid_argument("RaggedCustomLoss received an unconnected input tensor.");
    }
    advanceDataIfReady(validationPass);
}

// Runs the batch once every configured input has arrived, and otherwise returns without effect.
// Order: join the producers, run the loss, release the inputs if nothing else reads them, pass the
// loss on, then go backward.
void RaggedCustomLoss::advanceDataIfReady(bool validationPass) {
    bool ready = featureInputReceived && labelsReceived && activeCount.received &&
                 (!exampleWeightsName.has_value() || exampleWeights.received);
    for (const SecondaryInput &secondary : secondaries)
        ready = ready && secondary.received;
    if (!ready)
        return;
    // Must precede the loss: an arrival only says that the producer has queued its work, and the
    // compute stream has to wait for it before reading the tensors.
    synchronizeComputeStreamForInputs();
    infer(featureInput, featureOutput, stream);
    const bool noBackward = isInferenceOnly() || validationPass || !trainingBackpropPathActive;
    // Without a backward step the loss is the last reader of the inputs, so they can be released
    // now. When training, the gradient plan still reads them and backward releases them after it
    // has run.
    if (noBackward)
        markAuxiliaryInputsReusableAfterCompute();
    // Cleared before control leaves this layer, so the arrival state already belongs to the next
    // batch while the next layer and the producers are called.
    clearArrivals();
    if (nextLayer.has_value())
        nextLayer.value()->forward(featureOutput, validationPass, currentValidExampleCount);
    // The loss starts the backward pass itself, after the raw loss has gone to its consumer; no
    // error tensor comes from downstream.
    if (!noBackward)
        backward(std::nullopt, currentValidExampleCount);
}

// The tensor parameters are ignored because the plan was bound to its tensors at compile. The
// stream must be the layer's own, since the input joins were made on that one.
void RaggedCustomLoss::infer(std::optional<Tensor>, std::optional<Tensor>, Stream runStream) {
    VEXA_CHECK(runStream == stream);
    VEXA_CHECK(lossPlan.isStamped());
    lossPlan.run(stream);
}

// Like infer, it uses the tensors bound at compile and ignores its arguments. One run fills the
// prediction gradient and those of all secondaries.
void RaggedCustomLoss::backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream runStream) {
    VEXA_CHECK(runStream == stream);
    VEXA_CHECK(gradientPlan.isStamped());
    gradientPlan.run(stream);
}

// Computes all gradients, releases the inputs and then calls the producers: predictions first,
// secondaries in configured order. It needs a batch whose forward has run, because the count and
// the stream joins come from there.
void RaggedCustomLoss::backward(std::optional<Tensor> errorInput, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    if (errorInput.has_value())
        throw std::invalid_argument("RaggedCustomLoss is a gradient origin and does not accept an incoming error tensor.");
    if (isInferenceOnly())
        throw std::logic_error("RaggedCustomLoss backward cannot run for an inference-only layer.");
    if (!errorOutput.has_value() || !gradientPlan.isStamped())
        throw std::logic_error("RaggedCustomLoss backward requires compiled prediction-gradient storage.");
    if (validExampleCount > logicalBatchSize)
        throw std::invalid_argument("RaggedCustomLoss valid example count exceeds the logical row batch size.");
    // 0 means "not stated" here and is accepted without comparison; the count recorded in forward
    // is used in either case.
    if (validExampleCount != 0 && validExampleCount != currentValidExampleCount)
        throw std::invalid_argument("RaggedCustomLoss backward valid example count differs from the forward batch.");
    // A local copy, so all producers get the same count even if the member changes during their
    // backward calls.
    const uint32_t count = currentValidExampleCount;
    backProp(labelsInput, featureInput, errorOutput, stream);
    // Queued right after the gradient work, the last read of the inputs, and before any producer
    // continues backward.
    markAuxiliaryInputsReusableAfterCompute();
    if (previousLayer.has_value() && previousLayer.value() != nullptr)
        previousLayer.value()->backward(errorOutput, count);
    for (SecondaryInput &secondary : secondaries)
        if (secondary.previousLayer.has_value() && secondary.previousLayer.value() != nullptr &&
            secondary.errorOutput.has_value())
            secondary.previousLayer.value()->backward(secondary.errorOutput, count);
}

// ---- Streams ----

std::vector<Stream> RaggedCustomLoss::inputStreamsInJoinOrder() const {
    // Defines the one stream order shared by the event allocation, the joins and the stream
    // queries. The compute stream comes first. Equal or uninitialized streams are kept, so the
    // number of entries depends only on the configuration.
    std::vector<Stream> streams = {stream, labelsStream, activeCount.stream};
    if (exampleWeightsName.has_value())
        streams.push_back(exampleWeights.stream);
    for (const SecondaryInput &secondary : secondaries)
        streams.push_back(secondary.stream);
    return streams;
}

// Makes the compute stream wait for the producers of all inputs. joinEvents must have been sized
// by compileImpl, as cleanup empties it.
void RaggedCustomLoss::synchronizeComputeStreamForInputs() {
    Stream consumer = stream;
    VEXA_CHECK(consumer.isInitialized());
    detail::waitForDistinctProducerStreams(consumer, inputStreamsInJoinOrder(), joinEvents, 1);
}

// Lets producers overwrite their outputs only after the work queued so far on the compute stream.
// Call it after the last plan that reads the inputs; called earlier, a producer's next batch could
// overwrite values still being read.
void RaggedCustomLoss::markAuxiliaryInputsReusableAfterCompute() {
    Stream producer = stream;
    std::vector<Stream> targets = inputStreamsInJoinOrder();
    // Orders the input streams behind this layer's work on the device, so the host does not have
    // to block.
    detail::recordCompletionAndWaitOnDistinctTargetStreams(producer, targets, completionEvent);
    // A fan-out before an input also orders its own producer's next write after this read.
    if (previousLayer.has_value() && previousLayer.value() != nullptr)
        previousLayer.value()->releaseFeatureOutputAfter(stream);
    releaseLabelsProducer();
    // Covers the two inputs that have no gradient. The producer is empty when the input was never
    // connected, as with unconfigured example weights.
    for (const std::optional<Layer *> &producerLayer : {activeCount.producer, exampleWeights.producer})
        if (producerLayer.has_value() && producerLayer.value() != nullptr)
            producerLayer.value()->releaseFeatureOutputAfter(stream);
    for (const SecondaryInput &secondary : secondaries)
        if (secondary.previousLayer.has_value() && secondary.previousLayer.value() != nullptr)
            secondary.previousLayer.value()->releaseFeatureOutputAfter(stream);
}

// Reports each stream once, by id, and leaves out uninitialized ones, unlike
// getSynchronizeStreams, which returns the raw join list.
std::vector<Stream> RaggedCustomLoss::getProcessingStreams() {
    std::vector<Stream> streams;
    std::set<uint64_t> seen;
    for (const Stream &candidate : inputStreamsInJoinOrder())
        if (candidate.isInitialized() && seen.insert(candidate.getId()).second)
            streams.push_back(candidate);
    return streams;
}

std::vector<Stream> RaggedCustomLoss::getSynchronizeStreams() { return inputStreamsInJoinOrder(); }

uint64_t RaggedCustomLoss::logicalByteCountForward(uint64_t validExamples) { return lossPlan.logicalByteCount(validExamples); }

// Returns 0 when no backward step will run, under two of the conditions that also make
// advanceDataIfReady skip it; a validation pass is not known here.
uint64_t RaggedCustomLoss::logicalByteCountBackward(uint64_t validExamples) {
    if (!trainingBackpropPathActive || isInferenceOnly())
        return 0;
    return gradientPlan.logicalByteCount(validExamples);
}

// Tells the producers to expect no gradient once training through this layer is switched off.
// Calling it again has no further effect.
void RaggedCustomLoss::pruneTrainingBackpropPathIfInactive() {
    if (trainingBackpropPathActive || isInferenceOnly())
        return;
    // errorOutput itself stays set here, so the flag is what keeps the producer from being told
    // twice.
    if (!trainingBackpropPathPruned && errorOutput.has_value()) {
        if (previousLayer.has_value() && previousLayer.value() != nullptr)
            previousLayer.value()->replaceErrorInput(errorOutput, std::nullopt);
        trainingBackpropPathPruned = true;
    }
    for (SecondaryInput &secondary : secondaries) {
        if (!secondary.errorOutput.has_value())
            continue;
        if (secondary.previousLayer.has_value() && secondary.previousLayer.value() != nullptr)
            secondary.previousLayer.value()->replaceErrorInput(secondary.errorOutput, std::nullopt);
        // For a secondary the emptied tensor is the mark that it is done, and the test at the top
        // of the loop skips it next time. It is reset only after the call above, which needs the
        // old tensor to name what is removed.
        secondary.errorOutput.reset();
    }
}

// Drops what compileImpl and the running batches made: both plans, the join events, the completion
// event and the arrivals. The connected secondary, weight and active-count inputs are not touched
// here, and compileImpl builds the plans and events anew.
void RaggedCustomLoss::cleanup() {
    lossPlan.reset();
    gradientPlan.reset();
    joinEvents.clear();
    completionEvent = Event();
    clearArrivals();
    Loss::cleanup();
}

// Abandons a batch of which only some inputs arrived. Nothing has run for it yet, so clearing the
// marks is enough, and the next arrival starts a new batch with its own count.
void RaggedCustomLoss::dropPartialForwardInputs() { clearArrivals(); }

}  // namespace VexaImplementation
