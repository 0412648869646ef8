// The loss protocol: arrivals, the per-batch valid count, the raw loss and the prediction gradient.
#include "DeepLearning/Implementation/Layers/Loss.h"

#include "Utilities/TensorOperations/Masking/BatchValidity.h"

#include <cmath>
#include <stdexcept>

namespace VexaImplementation {

// Drives a loss through a batch. An arriving tensor enters forward, which records the batch's
// valid count and passes the tensor on as predictions or labels. Once the arrival flags are set,
// advanceDataIfReady calls forward again without an input to compute, hands the raw loss on and,
// when training, calls backward. The valid count outlives the arrival flags because masking, the
// next layer and backward still read it. Predictions must be connected before a next layer that
// takes a feature input, since the output's shape comes from them.
Loss::Loss(DataType lossDataType) : lossDataType(lossDataType) {
    VEXA_CHECK(lossDataType == DataType::FP16 || lossDataType == DataType::FP32);
}

void validateLossWeight(float lossWeight) {
    if (!std::isfinite(lossWeight))
        throw std::invalid_argument("Loss weight must be finite.");
}

void Loss::initialize() {
    Layer::initialize();
    featureInputReceived = false;
    labelsReceived = false;
    batchCardinalitySet = false;
    // Zero marks that no count has been recorded, and getValidExampleCount refuses it.
    currentValidExampleCount = 0;
}

uint32_t Loss::getValidExampleCount() const {
    VEXA_CHECK(currentValidExampleCount != 0);
    const uint32_t physicalBatchCapacity = getPhysicalBatchCapacity();
    const uint32_t validExampleCount = currentValidExampleCount;
    VEXA_CHECK(validExampleCount >= 1);
    VEXA_CHECK(validExampleCount <= physicalBatchCapacity);
    return validExampleCount;
}

void Loss::recordBatchCardinality(uint32_t batchSize, uint32_t physicalBatchCapacity) {
    // Zero means a full batch, so with capacity 32 an arrival of 0 and one of 32 agree.
    const uint32_t resolvedValidExampleCount = batchSize == 0 ? physicalBatchCapacity : batchSize;
    VEXA_CHECK(resolvedValidExampleCount <= physicalBatchCapacity);
    if (!batchCardinalitySet) {
        currentValidExampleCount = resolvedValidExampleCount;
        batchCardinalitySet = true;
        return;
    }
    // The first arrival fixed the count and a later one of the same batch must match it: 20 after
    // 32 fails here.
    VEXA_CHECK(currentValidExampleCount == resolvedValidExampleCount);
}

void Loss::finishBatchCardinality() {
    VEXA_CHECK(batchCardinalitySet);
    // Only the flag is cleared, so the next arrival may record a new count while the current one
    // stays readable for the rest of this batch.
    batchCardinalitySet = false;
}

void Loss::maskInvalidLossTail() {
    VEXA_CHECK(featureOutput.has_value());
    maskInvalidBatchTail(featureOutput.value(), "the raw loss tensor");
}

void Loss::maskInvalidBatchTail(Tensor &tensor, const std::string &description) {
    const uint32_t capacity = getPhysicalBatchCapacity();
    const uint32_t count = getValidExampleCount();
    // A full batch returns before the shape test, so only partial batches need the leading batch
    // axis. With capacity 32 and 20 valid examples, rows 20 to 31 are zeroed.
    if (count == capacity)
        return;
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    if (dimensions.empty() || dimensions.front() != capacity)
        throw std::logic_error("Partial batches require " + description + " to preserve the physical leading batch axis.");
    zeroInvalidBatchTail(tensor, count, stream);
}

void Loss::checkFurtherInputPlacement(const Tensor &input,
                                      std::initializer_list<const std::optional<Tensor> *> connected) const {
    if (featureInput.has_value()) {
        VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(featureInput.value().getPlacement() == input.getPlacement());
    }
    // Comparing each present tensor with the new input is enough to put them all in one placement.
    for (const std::optional<Tensor> *other : connected)
        if (other->has_value())
            VEXA_CHECK(other->value().getPlacement() == input.getPlacement());
}

void Loss::releaseLabelsProducer() {
    // The connection stores whatever pointer it was given, so a present value can still be null.
    if (labelsProducer.has_value() && labelsProducer.value() != nullptr)
        labelsProducer.value()->releaseFeatureOutputAfter(stream);
}

void Loss::releaseLabels() {
    // The reverse of the wait in advanceDataIfReady: here the labels stream waits for the data
    // stream, so its later work cannot overtake reads of the labels already queued there.
    if (hasLabelsConnection())
        labelsStream.waitFor(stream, labelsReleaseEvent);
}

// Has two modes. With an input it records the count and dispatches the arrival; without one it
// computes from the connected tensors and ignores batchSize. The connection checks above the split
// apply to both.
void Loss::forward(std::optional<Tensor> input, bool validationPass, uint32_t batchSize) {
    VEXA_CHECK(running);
    if (!isInferenceOnly()) {
        if (hasLabelsConnection()) {
            VEXA_CHECK(labelsStream.isInitialized());
            VEXA_CHECK(labelsInput.has_value());
        }
        VEXA_CHECK(errorOutput.has_value());
        VEXA_CHECK(errorOutput.value().isInitialized());
        if (hasLabelsConnection())
            VEXA_CHECK(labelsInput.value().isInitialized());
    } else if (labelsStream.isInitialized()) {
        VEXA_CHECK(labelsInput.has_value());
        VEXA_CHECK(labelsInput.value().isInitialized());
    }
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(featureInput.has_value());

    if (input.has_value()) {
        recordBatchCardinality(batchSize, getPhysicalBatchCapacity());
        // The tensor itself tells which arrival this is, so callers must pass the very tensor that
        // was connected; anything else is unreachable.
        if (input.value() == featureInput.value())
            forwardFeatures(input.value(), validationPass);
        else if (hasLabelsConnection() && input.value() == labelsInput.value())
            forwardLabels(input.value(), validationPass);
        else
            VEXA_UNREACHABLE();
        return;
    }

    VEXA_CHECK(featureInputReceived);
    if (hasLabelsConnection())
        VEXA_CHECK(labelsReceived);
    // Both flags are cleared before computing, so the next batch has to bring its own predictions
    // and labels.
    featureInputReceived = false;
    labelsReceived = false;
    finishBatchCardinality();
    infer(featureInput, featureOutput, stream);
    // Has to follow infer, which writes the output, and precede the hand-over to the next layer.
    maskInvalidLossTail();
    // When a backward pass follows, the labels are still needed by backProp, and backward releases
    // them instead.
    if (isInferenceOnly() || validationPass || !trainingBackpropPathActive)
        releaseLabels();
}

void Loss::advanceDataIfReady(bool validationPass) {
    // After the first of two arrivals this returns, and the second one gets through. Without
    // labels the predictions suffice.
    if (!featureInputReceived || (hasLabelsConnection() && !labelsReceived))
        return;
    // Must be queued before the computation, because infer reads the labels on the data stream.
    if (hasLabelsConnection())
        stream.waitFor(labelsStream, labelsReadyEvent);
    forward(std::nullopt, validationPass, 0);
    if (previousLayer.has_value())
        previousLayer.value()->releaseFeatureOutputAfter(stream);
    // Without a backward pass this was the last read of the labels; with one, backward releases them.
    if (validationPass || isInferenceOnly() || !trainingBackpropPathActive)
        releaseLabelsProducer();
    // Passes the resolved count, never 0, so the next layer sees the true size of a partial batch.
    if (nextLayer.has_value())
        nextLayer.value()->forward(featureOutput, validationPass, currentValidExampleCount);
    if (validationPass || isInferenceOnly() || !trainingBackpropPathActive)
        return;
    VEXA_CHECK(previousLayer.has_value());
    backward(std::nullopt, currentValidExampleCount);
}

void Loss::backward(std::optional<Tensor> errorInput, uint32_t batchSize) {
    VEXA_CHECK(running);
    if (hasLabelsConnection()) {
        VEXA_CHECK(labelsInput.has_value());
        VEXA_CHECK(labelsInput.value().isInitialized());
    }
    VEXA_CHECK(errorOutput.has_value());
    VEXA_CHECK(errorOutput.value().isInitialized());
    if (hasLabelsConnection())
        VEXA_CHECK(labelsStream.isInitialized());
    VEXA_CHECK(!errorInput.has_value());

    // A nonzero batchSize cannot override the recorded count; the check below demands that they
    // are equal.
    const uint32_t effectiveValidExampleCount = batchSize == 0 ? getValidExampleCount() : batchSize;
    VEXA_CHECK(effectiveValidExampleCount == getValidExampleCount());
    backProp(labelsInput, featureInput, errorOutput, stream);
    // Zeroed before the previous layer receives it, so rows without a valid example contribute no
    // gradient.
    maskInvalidBatchTail(errorOutput.value(), "the prediction-gradient tensor");
    // Both releases come after backProp has been issued, as it is the last reader of the labels in
    // a training step.
    releaseLabels();
    releaseLabelsProducer();
    if (previousLayer.has_value())
        previousLayer.value()->backward(errorOutput, effectiveValidExampleCount);
}

void Loss::pruneTrainingBackpropPathIfInactive() {
    // Acts at most once, and only after the path was set inactive on a training loss that has a
    // gradient tensor.
    if (trainingBackpropPathActive || trainingBackpropPathPruned || isInferenceOnly() || !errorOutput.has_value())
        return;
    if (previousLayer.has_value())
        previousLayer.value()->replaceErrorInput(errorOutput, std::nullopt);
    trainingBackpropPathPruned = true;
}

std::optional<Tensor> Loss::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                   Stream stream, bool backPropagateError, int connectionType) {
    // The default connection type 0 matches neither constant, so callers must name the input they
    // are connecting.
    if (connectionType == predictionsConnectionType)
        return connectToPredictionsInputLayer(previousLayer, featureInput, stream, backPropagateError);
    if (connectionType == labelsConnectionType)
        return connectToLabelsInputLayer(previousLayer, featureInput, stream);
    VEXA_UNREACHABLE();
}

std::optional<Tensor> Loss::connectToPredictionsInputLayer(Layer *predictionsLayer, std::optional<Tensor> featureInput,
                                                           Stream stream, bool backPropagateError) {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureInput.value().getDescriptor().getDimensions().size() >= 1);
    VEXA_CHECK(!this->featureInput.has_value());
    // Predictions and labels may be connected in either order; whichever comes second checks the
    // placement against the first.
    if (labelsInput.has_value()) {
        VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(featureInput.value().getPlacement() == labelsInput.value().getPlacement());
    }
    // A training loss always creates its gradient.
    const bool createGradient = backPropagateError || !isInferenceOnly();
    Layer::connectToPreviousLayer(predictionsLayer, featureInput, stream, createGradient, 0);
    return errorOutput;
}

std::optional<Tensor> Loss::connectToLabelsInputLayer(Layer *labelsLayer, std::optional<Tensor> labels, Stream stream) {
    VEXA_CHECK(!this->labelsInput.has_value());
    labelsProducer = labelsLayer;
    VEXA_CHECK(labels.has_value());
    if (featureInput.has_value()) {
        VEXA_CHECK(this->featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(this->featureInput.value().getPlacement() == labels.value().getPlacement());
    }
    labelsInput = labels;
    // Kept apart from the data stream; the two are ordered only by the ready and release events.
    labelsStream = stream;
    return std::nullopt;
}

void Loss::connectToNextLayer(Layer *nextLayer, int, int nextLayerConnectionType) {
    VEXA_CHECK(!compiled);
    VEXA_CHECK(!this->nextLayer.has_value());
    this->nextLayer = nextLayer;
    // The output tensor exists only if the next layer takes a feature input. It must be created
    // before the connect call below, which passes it on.
    if (nextLayer->hasFeatureInput())
        featureOutput = createFeatureOutputTensor();
    else
        featureOutput.reset();
    errorInput.reset();
    (void)nextLayer->connectToPreviousLayer(this, featureOutput, stream,
                                            shouldConnectToBackPropErrorIn() && !isBackPropStub(), nextLayerConnectionType);
    ensureNoDeviceCrossing();
}

std::optional<Tensor> Loss::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    // Uninitialized predictions have no placement or dimensions to copy, so the output is an
    // uninitialized tensor too.
    if (featureInput->uninitialized())
        return Tensor();
    return Tensor(featureInput->getPlacement(), TensorDescriptor(lossDataType, featureInput->getDimensions()));
}

void Loss::ensureNoDeviceCrossing() { checkSamePlacement(featureInput, {&labelsInput, &featureOutput, &errorOutput}); }

// At capacity 32, predictions and raw loss of 1280 bytes each and labels of 128 give 2688 for a
// full batch and 1344 for 16 valid examples.
uint64_t Loss::logicalByteCountForward(uint64_t validExampleCount) {
    return logicalByteCountForwardWith(validExampleCount, labelsInput, "Loss forward");
}

uint64_t Loss::logicalByteCountBackward(uint64_t validExampleCount) {
    if (!featureInput.has_value())
        return 0;
    const uint64_t capacity = logicalBatchCapacityFromTensor(featureInput.value());
    uint64_t bytes = 0;
    // Labels and predictions count here, unlike in the base version, because backProp receives
    // both along with the gradient it writes.
    for (const std::optional<Tensor> *tensor : {&labelsInput, &featureInput, &errorOutput}) {
        if (tensor->has_value())
            bytes = checkedLogicalByteAdd(bytes, logicalTensorBytesForBatch(tensor->value(), validExampleCount, capacity),
                                          "Loss backward");
    }
    return bytes;
}

void Loss::dropPartialForwardInputs() {
    featureInputReceived = false;
    labelsReceived = false;
    // With the flag cleared, the next arrival records a fresh count instead of being compared with
    // that of the dropped batch.
    batchCardinalitySet = false;
}

}  // namespace VexaImplementation
