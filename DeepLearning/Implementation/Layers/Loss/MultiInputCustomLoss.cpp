// The multi-input custom loss: connections, compile, the batch's plans and the stream joins.
#include "DeepLearning/Implementation/Layers/Loss/MultiInputCustomLoss.h"

#include "DeepLearning/Implementation/Layers/Loss/LossExpression.h"
#include "DeepLearning/Implementation/Layers/Loss/LossTensorChecks.h"
#include "Utilities/TensorOperations/Masking/BatchValidity.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// gradientNames runs parallel to inputNames: entry i names the gradient of input i, or is empty
// when that input is not differentiable. At least one entry has to be present.
MultiInputCustomLoss::MultiInputCustomLoss(DynamicExpression lossExpression, DynamicExpression gradientExpression,
                                           std::vector<std::string> inputNames,
                                           std::vector<std::optional<std::string>> gradientNames, std::string lossName,
                                           DataType lossDataType, std::optional<float> lossWeight,
                                           bool usesBatchValidity, bool requiresFullBatch)
    : Loss(lossDataType),
      lossExpression(std::move(lossExpression)),
      gradientExpression(std::move(gradientExpression)),
      inputNames(std::move(inputNames)),
      gradientNames(std::move(gradientNames)),
      lossName(std::move(lossName)),
      usesBatchValidity(usesBatchValidity),
      requiresFullBatch(requiresFullBatch) {
    // The weight is not applied here; weightedLossExpression and weightedGradientExpression apply
    // it when the plans are built.
    this->lossWeight = storedLossWeight(lossWeight);
    if (usesBatchValidity && requiresFullBatch)
        throw std::invalid_argument("MultiInputCustomLoss cannot both use batch validity and require a full batch.");
    // The parameters hide the members of the same names and have already been moved from, so these
    // checks must go through this-> to see the real values.
    VEXA_CHECK(!this->inputNames.empty());
    VEXA_CHECK(this->inputNames.size() == this->gradientNames.size());
    VEXA_CHECK(!presentNames(this->gradientNames).empty());
    VEXA_CHECK(!this->lossName.empty());
    const size_t n = this->inputNames.size();
    // Slot i of each of these vectors belongs to inputNames[i], and a connection of type i fills
    // it.
    featureInputs.resize(n);
    errorOutputs.resize(n);
    inputStreams.resize(n);
    reusableEvents.resize(n);
    previousLayers.resize(n);
}

MultiInputCustomLoss::~MultiInputCustomLoss() = default;

// Absent entries are dropped and repeated names collapse, so {"a", none, "a"} gives {"a"}.
std::set<std::string> MultiInputCustomLoss::presentNames(const std::vector<std::optional<std::string>> &names) {
    std::set<std::string> present;
    for (const std::optional<std::string> &name : names)
        if (name.has_value())
            present.insert(name.value());
    return present;
}

// The connection type is itself the input index: with three inputs, 0 to 2 are accepted and
// anything else throws.
uint32_t MultiInputCustomLoss::requireInputIndexFromConnectionType(int connectionType) const {
    if (connectionType < 0 || static_cast<size_t>(connectionType) >= inputNames.size())
        throw std::runtime_error("MultiInputCustomLoss input connection type is out of range.");
    return static_cast<uint32_t>(connectionType);
}

// The whole batch runs on the stream of input 0, whichever input arrives last. Input 0 must
// therefore be connected before anything asks for this stream.
Stream MultiInputCustomLoss::computeStream() const {
    VEXA_CHECK(!inputStreams.empty());
    VEXA_CHECK(inputStreams.front().isInitialized());
    return inputStreams.front();
}

// ---- Connections ----

std::optional<Tensor> MultiInputCustomLoss::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                                   Stream stream, bool, int connectionType) {
    // compileImpl stamps the plans on the connected tensors, so connections are closed once the
    // layer is compiled.
    VEXA_CHECK(!compiled);
    VEXA_CHECK(featureInput.has_value());
    const uint32_t inputIndex = requireInputIndexFromConnectionType(connectionType);
    VEXA_CHECK(!featureInputs[inputIndex].has_value());
    VEXA_CHECK(!previousLayers[inputIndex].has_value());
    // Inputs may connect in any order, so each new one is compared with those already present
    // rather than with input 0.
    for (const std::optional<Tensor> &connected : featureInputs)
        if (connected.has_value())
            VEXA_CHECK(connected.value().getPlacement() == featureInput.value().getPlacement());
    if (featureOutput.has_value())
        VEXA_CHECK(featureOutput.value().getPlacement() == featureInput.value().getPlacement());
    previousLayers[inputIndex] = previousLayer;
    featureInputs[inputIndex] = featureInput;
    inputStreams[inputIndex] = stream;
    // Keeps the base class's stream equal to what computeStream returns.
    if (inputIndex == 0)
        this->stream = stream;
    // Every differentiable input of a training loss gets its gradient, whether or not its producer
    // asks for one: the gradient plan writes them all.
    if (gradientNames[inputIndex].has_value() && !isInferenceOnly())
        errorOutputs[inputIndex] = featureInput.value().clone();
    else
        errorOutputs[inputIndex].reset();
    // The producer receives the very tensor the gradient plan will write, or nothing for an input
    // without a gradient or an inference-only loss.
    return errorOutputs[inputIndex];
}

// The inputs have to be connected first: the mask takes its shape from input 0, and the output's
// shape is inferred from all of them. The mask must also exist before createFeatureOutputTensor,
// because buildLossInputs checks it.
void MultiInputCustomLoss::connectToNextLayer(Layer *nextLayer, int, int nextLayerConnectionType) {
    VEXA_CHECK(!compiled);
    VEXA_CHECK(!this->nextLayer.has_value());
    this->nextLayer = nextLayer;
    if (usesBatchValidity) {
        VEXA_CHECK(!featureInputs.empty());
        VEXA_CHECK(featureInputs.front().has_value());
        // The mask has one value per example and the rank of input 0, so a [32, 10, 4] input gives
        // [32, 1, 1], which can broadcast over the other axes.
        std::vector<uint64_t> maskDimensions(featureInputs.front()->getDimensions().size(), 1);
        maskDimensions.front() = featureInputs.front()->getDimensions().front();
        batchValidityMask = Tensor(featureInputs.front()->getPlacement(), TensorDescriptor(DataType::FP32, maskDimensions));
    }
    if (nextLayer->hasFeatureInput())
        featureOutput = createFeatureOutputTensor();
    else
        featureOutput.reset();
    errorInput.reset();
    // A gradient origin: the next layer sends nothing back.
    (void)nextLayer->connectToPreviousLayer(this, featureOutput, computeStream(), false, nextLayerConnectionType);
    ensureNoDeviceCrossing();
}

// Gradient tensors are made one per input in connectToPreviousLayer, so the single-tensor hook has
// no use here.
std::optional<Tensor> MultiInputCustomLoss::createErrorOutputTensor(bool) { VEXA_UNREACHABLE(); }

// The shape is inferred from the weighted expression, the same one compileImpl stamps, so the
// tensor fits what the plan will write. An expression that yields another type than lossDataType
// is refused.
std::optional<Tensor> MultiInputCustomLoss::createFeatureOutputTensor() {
    const auto [dimensions, dataType] = inferLossExpressionOutputDescriptor(weightedLossExpression(), buildLossInputs(),
                                                                           lossName, "MultiInputCustomLoss", "loss",
                                                                           computeStream());
    VEXA_CHECK(dataType == lossDataType);
    VEXA_CHECK(!featureInputs.empty() && featureInputs.front().has_value());
    return Tensor(featureInputs.front()->getPlacement(), TensorDescriptor(dataType, dimensions));
}

// ---- Expressions ----

std::unordered_map<std::string, Tensor> MultiInputCustomLoss::buildLossInputs() const {
    // emplace keeps the first tensor when a name repeats, which would silently lose an input;
    // compileImpl rejects repeated names before it stamps the plans.
    std::unordered_map<std::string, Tensor> inputs;
    for (size_t i = 0; i < inputNames.size(); ++i) {
        VEXA_CHECK(featureInputs[i].has_value());
        inputs.emplace(inputNames[i], featureInputs[i].value());
    }
    if (usesBatchValidity) {
        VEXA_CHECK(batchValidityMask.isInitialized());
        inputs.emplace(kBatchValidityMaskInputName, batchValidityMask);
    }
    return inputs;
}

DynamicExpression MultiInputCustomLoss::weightedLossExpression() const {
    return applyLossWeightToDynamicExpression(lossExpression, {{lossName, lossDataType}}, lossWeight,
                                              "MultiInputCustomLoss loss");
}

// Each gradient is declared with the data type of its own input, matching the cloned tensor that
// receives it. Loss and gradient take the same weight, so with 0.5 both are halved and the
// gradient still belongs to the reported loss.
DynamicExpression MultiInputCustomLoss::weightedGradientExpression() const {
    std::unordered_map<std::string, DataType> types;
    for (size_t i = 0; i < gradientNames.size(); ++i) {
        if (!gradientNames[i].has_value())
            continue;
        VEXA_CHECK(i < featureInputs.size());
        VEXA_CHECK(featureInputs[i].has_value());
        types.emplace(gradientNames[i].value(), featureInputs[i]->getDataType());
    }
    return applyLossWeightToDynamicExpression(gradientExpression, types, lossWeight, "MultiInputCustomLoss gradient");
}

// ---- Compile ----

void MultiInputCustomLoss::compileImpl() {
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(featureOutput.value().isInitialized());
    VEXA_CHECK(featureOutput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(featureOutput.value().getDescriptor().getDataType() == lossDataType);
    std::set<std::string> inputNameSet(inputNames.begin(), inputNames.end());
    // A set smaller than the list means that a name was repeated. The mask's name joins only after
    // this comparison, since it is not among inputNames.
    VEXA_CHECK(inputNameSet.size() == inputNames.size());
    if (usesBatchValidity)
        inputNameSet.insert(kBatchValidityMaskInputName);
    const std::set<std::string> gradientNameSet = presentNames(gradientNames);
    VEXA_CHECK(!gradientNameSet.empty());
    for (const auto &[expression, role] : {std::pair<const DynamicExpression *, const char *>{&lossExpression, "loss"},
                                           {&gradientExpression, "gradient"}}) {
        const std::vector<std::string> &declared = expression->inputNames();
        // An expression that declares no inputs skips this check. Otherwise the names are compared
        // as sets, so their order is free, but a missing or an extra name throws.
        if (!declared.empty() && std::set<std::string>(declared.begin(), declared.end()) != inputNameSet)
            throw std::runtime_error(std::string("MultiInputCustomLoss ") + role + " expression input name mismatch. Expected {" +
                                     DynamicExpression::joinNames(inputNameSet) + "}, got {" +
                                     DynamicExpression::joinNames(std::set<std::string>(declared.begin(), declared.end())) +
                                     "}.");
    }
    validateDeclaredLossExpressionOutputs(lossExpression, {lossName}, "MultiInputCustomLoss", "loss");
    validateDeclaredLossExpressionOutputs(gradientExpression, gradientNameSet, "MultiInputCustomLoss", "gradient");

    const TensorPlacement placement = featureOutput->getPlacement();
    for (size_t i = 0; i < inputNames.size(); ++i) {
        VEXA_CHECK(featureInputs[i].has_value());
        const Tensor &input = featureInputs[i].value();
        VEXA_CHECK(input.isInitialized());
        VEXA_CHECK(input.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(input.getPlacement() == placement);
        // A slot without a gradient name must be empty, since no plan output would ever fill it. A
        // named slot of a training loss must match its input in placement and descriptor, because
        // the gradient is written element for element.
        if (!gradientNames[i].has_value()) {
            VEXA_CHECK(!errorOutputs[i].has_value());
        } else if (!isInferenceOnly()) {
            VEXA_CHECK(errorOutputs[i].has_value());
            VEXA_CHECK(errorOutputs[i].value().isInitialized());
            VEXA_CHECK(errorOutputs[i].value().getPlacement() == input.getPlacement());
            VEXA_CHECK(errorOutputs[i].value().getDescriptor() == input.getDescriptor());
        }
    }
    if (usesBatchValidity) {
        const std::vector<uint64_t> maskDimensions = batchValidityMask.getDimensions();
        const std::vector<uint64_t> referenceDimensions = featureInputs[0]->getDimensions();
        VEXA_CHECK(batchValidityMask.isInitialized());
        VEXA_CHECK(batchValidityMask.getPlacement() == featureInputs[0]->getPlacement());
        VEXA_CHECK(batchValidityMask.getDataType() == DataType::FP32);
        VEXA_CHECK(maskDimensions.size() == referenceDimensions.size());
        VEXA_CHECK(maskDimensions.front() == referenceDimensions.front());
        // Only the batch axis may be longer than 1, as the mask holds one value per example.
        for (size_t axis = 1; axis < maskDimensions.size(); ++axis)
            VEXA_CHECK(maskDimensions[axis] == 1);
    } else {
        batchValidityMask = Tensor();
    }

    // Both plans get the same inputs and the same stream, so the gradient is computed from exactly
    // what the loss read.
    const std::unordered_map<std::string, Tensor> inputs = buildLossInputs();
    lossPlan = StampedLossPlan::stamp(weightedLossExpression(), inputs, {{lossName, featureOutput.value()}}, computeStream());
    // An inference-only loss has no gradient tensors to write, so any earlier gradient plan is
    // dropped and compilation ends here.
    if (isInferenceOnly()) {
        gradientPlan.reset();
        return;
    }
    std::unordered_map<std::string, Tensor> gradientOutputs;
    for (size_t i = 0; i < gradientNames.size(); ++i) {
        if (!gradientNames[i].has_value())
            continue;
        VEXA_CHECK(errorOutputs[i].has_value());
        gradientOutputs.emplace(gradientNames[i].value(), errorOutputs[i].value());
    }
    gradientPlan = StampedLossPlan::stamp(weightedGradientExpression(), inputs, gradientOutputs, computeStream());
}

// ---- Batches ----

uint32_t MultiInputCustomLoss::physicalBatchCapacity() const {
    VEXA_CHECK(!featureInputs.empty());
    VEXA_CHECK(featureInputs.front().has_value());
    const std::vector<uint64_t> dimensions = featureInputs.front()->getDimensions();
    VEXA_CHECK(!dimensions.empty());
    VEXA_CHECK(dimensions.front() >= 1);
    VEXA_CHECK(dimensions.front() <= std::numeric_limits<uint32_t>::max());
    return static_cast<uint32_t>(dimensions.front());
}

// Each input reports a count, and the first of a batch fixes it for the rest. With a capacity of
// 32, counts of 0 and 32 agree because 0 means the full batch, while 24 followed by 0 fails.
void MultiInputCustomLoss::recordInputCardinality(uint32_t count) {
    const uint32_t capacity = physicalBatchCapacity();
    const uint32_t resolvedValidExampleCount = count == 0 ? capacity : count;
    VEXA_CHECK(resolvedValidExampleCount <= capacity);
    if (!batchCardinalitySet) {
        currentValidExampleCount = resolvedValidExampleCount;
        batchCardinalitySet = true;
        return;
    }
    VEXA_CHECK(currentValidExampleCount == resolvedValidExampleCount);
}

uint32_t MultiInputCustomLoss::validExampleCount() const {
    // Zero is the state after initialize, before a forward call has recorded a count.
    VEXA_CHECK(currentValidExampleCount != 0);
    VEXA_CHECK(currentValidExampleCount <= physicalBatchCapacity());
    return currentValidExampleCount;
}

// Arrivals are tracked by tensor id, so a tensor connected to two slots is awaited once.
// currentValidExampleCount is left alone on purpose: runBatch still passes it on after this reset.
void MultiInputCustomLoss::resetForwardBookkeeping() {
    forwardInputTensorIds.clear();
    for (const std::optional<Tensor> &input : featureInputs) {
        VEXA_CHECK(input.has_value());
        forwardInputTensorIds.insert(input->getTensorId());
    }
    stillWaitingForForwardInputTensorIds = forwardInputTensorIds;
    batchCardinalitySet = false;
}

// All inputs must be connected by now, since the reset reads the id of each one.
void MultiInputCustomLoss::initialize() {
    Layer::initialize();
    resetForwardBookkeeping();
    currentValidExampleCount = 0;
}

// With 24 valid examples of 32, rows 24 to 31 are zeroed so that later sums take nothing from
// them.
void MultiInputCustomLoss::maskTail(Tensor &tensor, const std::string &what) {
    const uint32_t capacity = physicalBatchCapacity();
    const uint32_t count = validExampleCount();
    if (count == capacity)
        return;
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    // Only a partial batch needs the leading batch axis. A loss already reduced to [1, 1] works
    // for full batches of 32 but throws on a partial one, because its invalid rows can no longer
    // be separated.
    if (dimensions.empty() || dimensions.front() != capacity)
        throw std::logic_error("Partial batches require " + what + " to preserve the physical leading batch axis.");
    zeroInvalidBatchTail(tensor, count, computeStream());
}

// Called once per distinct input tensor, in any order. Each call ticks off its tensor, and the one
// that empties the waiting set runs the batch.
void MultiInputCustomLoss::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t count) {
    VEXA_CHECK(running);
    VEXA_CHECK(featureInput.has_value());
    recordInputCardinality(count);
    bool matched = false;
    for (const std::optional<Tensor> &input : featureInputs)
        matched = matched || (input.has_value() && input.value() == featureInput.value());
    VEXA_CHECK(matched);
    const uint64_t tensorId = featureInput->getTensorId();
    // A tensor that arrives twice in one batch is no longer in the set and fails here.
    VEXA_CHECK(stillWaitingForForwardInputTensorIds.count(tensorId) == 1);
    stillWaitingForForwardInputTensorIds.erase(tensorId);
    if (!stillWaitingForForwardInputTensorIds.empty())
        return;
    runBatch(validationPass);
}

// Everything is enqueued on one stream in a fixed order: wait for the producers, write the mask,
// run the plans, zero the invalid rows. Only then are the inputs released and the results handed
// on.
void MultiInputCustomLoss::runBatch(bool validationPass) {
    Stream consumer = computeStream();
    detail::waitForDistinctProducerStreams(consumer, inputStreams, reusableEvents, 1);
    // The mask is an input of both plans, so it must hold this batch's count before either one
    // runs.
    if (usesBatchValidity)
        writeBatchValidityMask(batchValidityMask, validExampleCount(), consumer);
    VEXA_CHECK(lossPlan.isStamped());
    lossPlan.run(consumer);
    // A validation pass or an inactive backward path skips the gradient plan, the masking of
    // gradients and the backward call alike.
    const bool computeGradient = !isInferenceOnly() && !validationPass && trainingBackpropPathActive;
    VEXA_CHECK(featureOutput.has_value());
    if (computeGradient && gradientPlan.isStamped())
        gradientPlan.run(consumer);
    maskTail(featureOutput.value(), "the raw loss tensor");
    if (computeGradient)
        for (std::optional<Tensor> &gradient : errorOutputs)
            if (gradient.has_value())
                maskTail(gradient.value(), "a prediction-gradient tensor");
    // No producer refills an input while the plans still read it.
    detail::recordCompletionAndWaitOnDistinctTargetStreams(consumer, inputStreams, completionEvent);
    for (const std::optional<Layer *> &producer : previousLayers)
        if (producer.has_value() && producer.value() != nullptr)
            producer.value()->releaseFeatureOutputAfter(consumer);
    // The waiting set is refilled before control leaves for other layers, so this layer is ready
    // for its next batch; the count survives for the calls below.
    resetForwardBookkeeping();
    if (nextLayer.has_value())
        nextLayer.value()->forward(featureOutput, validationPass, currentValidExampleCount);
    // This loss is where gradients begin, so it starts the backward pass itself instead of waiting
    // for the next layer.
    if (computeGradient)
        backward(std::nullopt, currentValidExampleCount);
}

// Nothing is computed here: runBatch has already run the gradient plan, and this hands each
// gradient to its producer. A count of 0 stands for the current batch's count, and any other value
// must equal it.
void MultiInputCustomLoss::backward(std::optional<Tensor> errorInput, uint32_t count) {
    VEXA_CHECK(running);
    VEXA_CHECK(!errorInput.has_value());
    const uint32_t effectiveValidExampleCount = count == 0 ? validExampleCount() : count;
    VEXA_CHECK(effectiveValidExampleCount == validExampleCount());
    VEXA_CHECK(gradientPlan.isStamped());
    for (size_t i = 0; i < featureInputs.size(); ++i)
        if (previousLayers[i].has_value() && previousLayers[i].value() != nullptr && errorOutputs[i].has_value())
            previousLayers[i].value()->backward(errorOutputs[i], effectiveValidExampleCount);
}

// forward and backward are overridden to run the plans directly and do not call infer or backProp.
void MultiInputCustomLoss::infer(std::optional<Tensor>, std::optional<Tensor>, Stream) { VEXA_UNREACHABLE(); }

void MultiInputCustomLoss::backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) {
    VEXA_UNREACHABLE();
}

// The loop does not stop at the first match, so every slot that holds the old tensor is changed. A
// call that matches no slot is an error.
void MultiInputCustomLoss::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    VEXA_CHECK(oldErrorInput.has_value());
    bool replaced = false;
    for (size_t i = 0; i < errorOutputs.size(); ++i) {
        if (!errorOutputs[i].has_value() || errorOutputs[i].value() != oldErrorInput.value())
            continue;
        // The producer is told while the slot still holds the old tensor, which it needs in order
        // to find its own reference.
        if (previousLayers[i].has_value() && previousLayers[i].value() != nullptr)
            previousLayers[i].value()->replaceErrorInput(errorOutputs[i], newErrorInput);
        errorOutputs[i] = newErrorInput;
        replaced = true;
    }
    VEXA_CHECK(replaced);
}

// Acts once, and only for a training loss whose backward path is inactive. Each producer is told
// to drop its gradient before the slot is cleared, and the flag turns later calls into no-ops.
void MultiInputCustomLoss::pruneTrainingBackpropPathIfInactive() {
    if (trainingBackpropPathActive || trainingBackpropPathPruned || isInferenceOnly())
        return;
    for (size_t i = 0; i < errorOutputs.size(); ++i) {
        if (!errorOutputs[i].has_value())
            continue;
        if (previousLayers[i].has_value() && previousLayers[i].value() != nullptr)
            previousLayers[i].value()->replaceErrorInput(errorOutputs[i], std::nullopt);
        errorOutputs[i].reset();
    }
    trainingBackpropPathPruned = true;
}

// ---- Streams, accounting, cleanup ----

std::vector<Stream> MultiInputCustomLoss::getProcessingStreams() {
    // Streams are listed once each in order of first use: ids 7, 7, 9 give 7, 9.
    // getSynchronizeStreams instead returns one entry per input, repeats included.
    std::vector<Stream> streams;
    std::set<uint64_t> seen;
    for (const Stream &inputStream : inputStreams)
        if (inputStream.isInitialized() && seen.insert(inputStream.getId()).second)
            streams.push_back(inputStream);
    return streams;
}

std::vector<Stream> MultiInputCustomLoss::getSynchronizeStreams() { return inputStreams; }

uint64_t MultiInputCustomLoss::logicalByteCountForward(uint64_t validExamples) {
    return lossPlan.logicalByteCount(validExamples);
}

uint64_t MultiInputCustomLoss::logicalByteCountBackward(uint64_t validExamples) {
    // No gradient plan runs in these cases, so no bytes are counted for it.
    if (!trainingBackpropPathActive || isInferenceOnly())
        return 0;
    return gradientPlan.logicalByteCount(validExamples);
}

// The plans, the mask and the events belong to this class, so they are dropped here before the
// base class cleans up its own state.
void MultiInputCustomLoss::cleanup() {
    lossPlan.reset();
    gradientPlan.reset();
    batchValidityMask = Tensor();
    for (Event &event : reusableEvents)
        event = Event();
    completionEvent = Event();
    Loss::cleanup();
}

// Inputs that had already arrived are forgotten, so the next batch waits for all of them again and
// may bring a different count.
void MultiInputCustomLoss::dropPartialForwardInputs() {
    Loss::dropPartialForwardInputs();
    resetForwardBookkeeping();
}

}  // namespace VexaImplementation
