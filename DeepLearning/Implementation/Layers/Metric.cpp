// The metric protocol: arrivals, the per-batch valid count and the metric value.
#include "DeepLearning/Implementation/Layers/Metric.h"

#include <stdexcept>

namespace VexaImplementation {

// Both arrival flags are cleared for a new batch. A metric that takes no labels starts with
// labelsReceived already true, so its predictions alone complete a batch.
void Metric::initialize() {
    Layer::initialize();
    featureInputReceived = false;
    labelsReceived = !requiresLabelsInput();
    batchCardinalitySet = false;
    currentValidExampleCount = 0;
}

std::optional<MetricBatchStatisticTensors> Metric::getMetricBatchStatisticTensorsForSlot(uint32_t slot) const {
    (void)slot;
    return std::nullopt;
}

void Metric::forward(std::optional<Tensor> inputTensor, bool validationPass, uint32_t batchSize) {
    VEXA_CHECK(running);
    // Checked on an arrival of the predictions too, because advanceDataIfReady later reads
    // labelsInput and labelsStream without testing them again.
    if (requiresLabelsInput()) {
        VEXA_CHECK(labelsStream.isInitialized());
        VEXA_CHECK(labelsInput.has_value());
        VEXA_CHECK(labelsInput.value().isInitialized());
    }
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(inputTensor.has_value());

    const uint32_t physicalBatchCapacity = getPhysicalBatchCapacity();
    // Zero is resolved before the counts are compared. With a capacity of 32, a batchSize of 0
    // becomes 32, 20 stays 20, and 33 fails the next check.
    const uint32_t resolvedValidExampleCount = batchSize == 0 ? physicalBatchCapacity : batchSize;
    VEXA_CHECK(resolvedValidExampleCount <= physicalBatchCapacity);
    // The first arrival of a batch fixes the valid count and the other must agree with it. With a
    // capacity of 32, arrivals carrying 0 and 32 agree, while 32 and 20 throw.
    if (!batchCardinalitySet) {
        currentValidExampleCount = resolvedValidExampleCount;
        batchCardinalitySet = true;
    } else if (currentValidExampleCount != resolvedValidExampleCount) {
        throw std::logic_error("Metric inputs for one batch must carry the same valid-example count.");
    }

    // The tensor itself tells which input has arrived, so a caller must pass the tensor that was
    // connected; one that equals neither input ends in VEXA_UNREACHABLE.
    if (inputTensor.value() == featureInput.value())
        forwardFeatures(inputTensor.value(), validationPass);
    else if (requiresLabelsInput() && inputTensor.value() == labelsInput.value())
        forwardLabels(inputTensor.value(), validationPass);
    else
        VEXA_UNREACHABLE();
}

void Metric::advanceDataIfReady(bool validationPass) {
    // Returning here changes no state, so calling this after the first of two arrivals does
    // nothing and the call after the second does the work.
    if (!featureInputReceived || (requiresLabelsInput() && !labelsReceived))
        return;
    VEXA_CHECK(batchCardinalitySet);
    if (requiresLabelsInput()) {
        // The wait must be enqueued before the computation, or the kernel could read labels that
        // their stream is still writing.
        stream.waitFor(labelsStream, labelsReadyEvent);
        computeMetricOfBatch(labelsInput.value(), featureInput.value(), featureOutput.value(), stream,
                             currentValidExampleCount);
        labelsStream.waitFor(stream, labelsReleaseEvent);
    } else {
        // computeMetric takes a plain Tensor for the labels, so the predictions fill that place. A
        // subclass that needs no labels must not treat this argument as labels.
        computeMetricOfBatch(featureInput.value(), featureInput.value(), featureOutput.value(), stream,
                             currentValidExampleCount);
    }
    // Both releases follow computeMetricOfBatch, so the stream handed to the producers already
    // holds the work that reads their outputs.
    if (previousLayer.has_value())
        previousLayer.value()->releaseFeatureOutputAfter(stream);
    // connectToLabelsInputLayer stores the layer pointer unchecked, so the optional can hold a
    // null pointer; both tests are needed.
    if (labelsProducer.has_value() && labelsProducer.value() != nullptr)
        labelsProducer.value()->releaseFeatureOutputAfter(stream);
    // The flags are reset before the next layer runs, so this metric is ready for a new batch by
    // then. currentValidExampleCount is kept because the forward call below still passes it on.
    labelsReceived = !requiresLabelsInput();
    featureInputReceived = false;
    batchCardinalitySet = false;
    if (nextLayer.has_value())
        nextLayer.value()->forward(featureOutput, validationPass, currentValidExampleCount);
}

void Metric::backward(std::optional<Tensor>, uint32_t) { VEXA_UNREACHABLE(); }

void Metric::backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) { VEXA_UNREACHABLE(); }

std::optional<Tensor> Metric::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                     Stream stream, bool backPropagateError, int connectionType) {
    // The default connection type 0 matches neither input, so a caller has to name 12 or 13
    // explicitly.
    if (connectionType == predictionsConnectionType)
        return connectToFeatureInputLayer(previousLayer, featureInput, stream, backPropagateError);
    if (connectionType == labelsConnectionType) {
        VEXA_CHECK(requiresLabelsInput());
        return connectToLabelsInputLayer(previousLayer, featureInput, stream);
    }
    VEXA_UNREACHABLE();
}

std::optional<Tensor> Metric::connectToFeatureInputLayer(Layer *predictionsLayer, std::optional<Tensor> featureInput,
                                                         Stream stream, bool) {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureInput.value().getDescriptor().getDimensions().size() >= 2);
    VEXA_CHECK(!this->featureInput.has_value());
    // Whichever input connects second runs the checks between the two. When the predictions come
    // first there is nothing to compare yet, and connectToLabelsInputLayer does it.
    if (labelsInput.has_value()) {
        if (labelsMatchPredictionsShape())
            VEXA_CHECK(featureInput.value().getDescriptor().getDimensions() == labelsInput.value().getDescriptor().getDimensions());
        VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(featureInput.value().getPlacement() == labelsInput.value().getPlacement());
    }
    // A metric never creates an error output.
    Layer::connectToPreviousLayer(predictionsLayer, featureInput, stream, false, 0);
    return std::nullopt;
}

std::optional<Tensor> Metric::connectToLabelsInputLayer(Layer *labelsLayer, std::optional<Tensor> labels, Stream stream) {
    labelsProducer = labelsLayer;
    VEXA_CHECK(!this->labelsInput.has_value());
    VEXA_CHECK(labels.has_value());
    if (featureInput.has_value()) {
        VEXA_CHECK(this->featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(this->featureInput.value().getPlacement() == labels.value().getPlacement());
        // Compared in both connection orders, so the check does not depend on which input came first.
        if (labelsMatchPredictionsShape())
            VEXA_CHECK(this->featureInput.value().getDescriptor().getDimensions() == labels.value().getDescriptor().getDimensions());
    }
    // Set after the checks; from here on a second labels connection fails, and a later predictions
    // connection is compared with these labels.
    labelsInput = labels;
    labelsStream = stream;
    return std::nullopt;
}

std::optional<Tensor> Metric::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    return Tensor(featureInput->getPlacement(), TensorDescriptor(DataType::FP32, {1}));
}

void Metric::ensureNoDeviceCrossing() { checkSamePlacement(featureInput, {&labelsInput, &featureOutput}); }

uint64_t Metric::logicalByteCountForward(uint64_t validExampleCount) {
    return logicalByteCountForwardWith(validExampleCount, requiresLabelsInput() ? labelsInput : std::nullopt, "Metric forward");
}

// Forgets a batch of which some inputs arrived. If batchCardinalitySet stayed true after a dropped
// batch of 32, a following batch of 20 would throw in forward. The old count may remain, since the
// next arrival overwrites it.
void Metric::dropPartialForwardInputs() {
    featureInputReceived = false;
    labelsReceived = !requiresLabelsInput();
    batchCardinalitySet = false;
}

}  // namespace VexaImplementation
