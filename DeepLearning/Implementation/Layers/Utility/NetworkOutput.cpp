// Network outputs: slots, staging buffers, download stream and the host hand-shake events.
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"

namespace VexaImplementation {

// Passes each batch's value from the producing layer into output slots read outside the network.
// Connecting fixes the producer's tensor and stream and builds slot zero; more slots can be added
// later, and the active slot has to be chosen before the batch that fills it. Forward then writes
// that slot with no copy, with one copy on the producer's stream, or with two copies through a
// staging buffer and a download stream. Each slot's ready and writable events order that write
// against the slot's readers and its next write.
NetworkOutput::NetworkOutput(std::optional<TensorPlacement> outputPlacement) : outputPlacement(outputPlacement) {}

void NetworkOutput::connectToNextLayer(Layer *, int, int) { VEXA_UNREACHABLE(); }

std::optional<Tensor> NetworkOutput::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                            Stream stream, bool, int) {
    VEXA_CHECK(!this->previousLayer.has_value());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(!this->featureInput.has_value());
    // The members are set before the two calls below because both read the stored feature input to
    // compare placements and to shape the tensors.
    this->featureInput = featureInput;
    this->previousLayer = previousLayer;
    this->stream = stream;
    featureOutput = createFeatureOutputTensor();
    initializeOutputSlotZero();
    return std::nullopt;
}

Tensor NetworkOutput::newTensorLikeInput(TensorPlacement where) const {
    if (featureInput->uninitialized())
        return Tensor();
    return Tensor(where, featureInput->getDescriptor());
}

// Needs both the feature input and the output placement to be set; callers establish that first.
bool NetworkOutput::placementsDiffer() const { return featureInput->getPlacement() != outputPlacement.value(); }

std::optional<Tensor> NetworkOutput::createFeatureOutputTensor() {
    // Connecting always supplies a feature input, so an output built without a placement fails
    // this check when it is connected.
    VEXA_CHECK(!featureInput.has_value() == !outputPlacement.has_value());
    if (!outputPlacement.has_value())
        return std::nullopt;
    if (!placementsDiffer())
        return featureInput;
    return newTensorLikeInput(outputPlacement.value());
}

void NetworkOutput::initializeOutputSlotZero() {
    VEXA_CHECK(featureOutput.has_value() == outputPlacement.has_value());
    if (!outputPlacement.has_value())
        return;
    VEXA_CHECK(outputSlots.empty());
    OutputSlot slot;
    slot.outputTensor = featureOutput;
    if (placementsDiffer()) {
        slot.outputBuffer = featureInput->clone();
        // The download stream is taken from the producer's device, where the staging buffer it
        // reads lies.
        outputStream = Stream::getNextDownloadStream(featureInput->getPlacement().getDeviceNum());
    }
    outputSlots.push_back(std::move(slot));
}

void NetworkOutput::allocateOutputSlots(uint32_t numSlots) {
    VEXA_CHECK(outputPlacement.has_value());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(numSlots >= 1);
    if (outputSlots.empty())
        initializeOutputSlotZero();
    // If slot zero gives up the producer's tensor below, featureOutput still refers to that
    // tensor, so slot zero's value must be fetched through getFeatureOutputForSlot.
    const bool differ = placementsDiffer();
    // See Note [Output slots on the producer's placement].
    if (!differ && numSlots > 1 && outputSlots[0].outputTensor.value() == featureInput.value())
        outputSlots[0].outputTensor = newTensorLikeInput(outputPlacement.value());
    // Slots are only ever added: asking for 3 with 1 present adds two, asking for 2 with 4 present
    // changes nothing.
    while (outputSlots.size() < numSlots) {
        OutputSlot slot;
        slot.outputTensor = newTensorLikeInput(outputPlacement.value());
        if (differ) {
            slot.outputBuffer = newTensorLikeInput(featureInput->getPlacement());
            if (!outputStream.has_value())
                outputStream = Stream::getNextDownloadStream(featureInput->getPlacement().getDeviceNum());
        }
        outputSlots.push_back(std::move(slot));
    }
}

void NetworkOutput::preallocateOutputSlots(uint32_t numSlots) {
    VEXA_CHECK(numSlots >= 1);
    if (!outputPlacement.has_value())
        return;
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    allocateOutputSlots(numSlots);
}

void NetworkOutput::checkSlotIndex(uint32_t slotIndex) {
    VEXA_CHECK(outputPlacement.has_value());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(slotIndex < outputSlots.size());
}

Event NetworkOutput::getOutputReadyEventForSlot(uint32_t slotIndex) {
    checkSlotIndex(slotIndex);
    return outputSlots[slotIndex].outputReadyEvent;
}

void NetworkOutput::extendOutputWritableEventForSlot(uint32_t slotIndex, Event event) {
    checkSlotIndex(slotIndex);
    // Overwrites the stored event, so only the last one handed in before the next write counts.
    // infer resets it after each write, so a reader's event has to arrive after the forward that
    // filled the slot.
    outputSlots[slotIndex].outputWritableEvent = event;
}

void NetworkOutput::setActiveOutputSlot(uint32_t slotIndex) {
    checkSlotIndex(slotIndex);
    activeOutputSlot = slotIndex;
    reachedByActiveBatch = false;
}

std::optional<Tensor> NetworkOutput::getFeatureOutputForSlot(uint32_t slotIndex) {
    checkSlotIndex(slotIndex);
    return outputSlots[slotIndex].outputTensor;
}

void NetworkOutput::forward(std::optional<Tensor> featureInput, bool, uint32_t) {
    VEXA_CHECK(running);
    VEXA_CHECK(outputSlots.size() > activeOutputSlot);
    infer(featureInput, outputSlots[activeOutputSlot].outputTensor, stream);
    reachedByActiveBatch = true;
    // Waiting on the producer's stream is enough even with a download, because the download reads
    // the staging buffer and not the producer's tensor.
    if (previousLayer.has_value())
        previousLayer.value()->releaseFeatureOutputAfter(stream);
}

void NetworkOutput::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    VEXA_CHECK(inputTensor.has_value() == outputTensor.has_value());
    if (!inputTensor.has_value())
        return;
    VEXA_CHECK(outputPlacement.has_value());
    OutputSlot &slot = outputSlots[activeOutputSlot];
    VEXA_CHECK(slot.outputTensor.has_value());
    VEXA_CHECK(slot.outputTensor.value() == outputTensor.value());

    Stream lastWriter = stream;
    if (outputTensor.value() == inputTensor.value()) {
        // The slot is the producer's tensor: nothing to copy.
    } else if (outputTensor->getPlacement() == inputTensor->getPlacement()) {
        if (slot.outputWritableEvent.isInitialized())
            stream.waitEvent(slot.outputWritableEvent);
        outputTensor->copyFromAsync(inputTensor.value(), stream);
    } else {
        VEXA_CHECK(slot.outputBuffer.has_value());
        VEXA_CHECK(outputStream.has_value());
        // The slot's previous ready event marks the end of the download that read this buffer;
        // without the wait the new batch could overwrite it mid-copy.
        if (slot.outputReadyEvent.isInitialized())
            stream.waitEvent(slot.outputReadyEvent);
        slot.outputBuffer->copyFromAsync(inputTensor.value(), stream);
        // Recorded after the staging copy, so the download stream cannot read the buffer before it
        // is filled.
        stream.putEvent(slot.bufferFilledEvent, false, false);
        outputStream->waitEvent(slot.bufferFilledEvent);
        // Unless a reader extended it, the writable event is the previous batch's ready event, which
        // this branch records on the output stream itself: stream order already covers it.
        const bool ownPreviousRecord = slot.outputWritableEvent.isInitialized() && slot.outputReadyEvent.isInitialized() &&
                                       slot.outputWritableEvent.getId() == slot.outputReadyEvent.getId();
        // On a slot's first batch neither event is initialized and nothing waits. On the second,
        // without a reader's event, both ids match and the wait is skipped; a reader's event has a
        // different id and is waited for.
        if (slot.outputWritableEvent.isInitialized() && !ownPreviousRecord)
            outputStream->waitEvent(slot.outputWritableEvent);
        outputTensor->copyFromAsync(slot.outputBuffer.value(), outputStream.value());
        lastWriter = outputStream.value();
    }
    // Must go on the stream that made the final write, else the event could complete before the
    // output tensor is filled.
    lastWriter.putEvent(slot.outputReadyEvent, false, true);
    slot.outputWritableEvent = slot.outputReadyEvent;
}

std::vector<Stream> NetworkOutput::getSynchronizeStreams() {
    if (!outputStream.has_value())
        return {stream};
    return {stream, outputStream.value()};
}

}  // namespace VexaImplementation
