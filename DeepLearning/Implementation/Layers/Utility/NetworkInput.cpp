// Network inputs: batch-source modes, input slots, uploads and the batch-source hand-shake.
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Brings each batch into the network's input tensor and then runs the next layer's forward. The
// mode decides how: the supplied tensor is used itself, copied directly on the GPU, staged through
// a slot buffer on a separate upload stream, or filled in from a device batch reference. Outside
// pass-through, connecting the next layer creates the input tensor, so that has to happen before
// slots are allocated or a batch arrives. Events tie the two streams together, so that a slot
// buffer is neither read before its upload ends nor overwritten while it is still being read.
int32_t networkGpu(const TensorPlacement &placement) {
    return placement.getMemDevice() == TensorPlacement::MemDevices::GPU ? placement.getDeviceNum() : 0;
}

/// The batch-source kind of a field that arrives as a device batch reference.
constexpr uint32_t deviceBatchReferenceSourceKind = 1;

}  // namespace

NetworkInput::NetworkInput(TensorPlacement networkPlacement, std::optional<DataType> contentDataType,
                           std::optional<std::vector<uint64_t>> contentDimensions, Mode mode,
                           std::optional<Tensor> passThroughSourceTensor)
    : contentDimensions(std::move(contentDimensions)),
      networkPlacement(networkPlacement),
      contentDataType(contentDataType),
      mode(mode) {
    // Data type and dimensions come together or not at all. Without them the input carries no
    // tensor, and forward merely passes control on to the next layer.
    VEXA_CHECK(this->contentDimensions.has_value() == this->contentDataType.has_value());
    VEXA_CHECK(mode == Mode::PassThrough || !passThroughSourceTensor.has_value());
    // A network that is not placed on a GPU gets device number 0 for both streams.
    stream = Stream(networkGpu(networkPlacement));
    uploadStream = Stream::getNextUploadStream(static_cast<uint32_t>(networkGpu(networkPlacement)));
    if (passThroughSourceTensor.has_value())
        configurePassThroughSource(passThroughSourceTensor);
}

void NetworkInput::configureBatchInputSource(const Vexa::BatchFieldSourceDescription &source) {
    VEXA_CHECK(!isPassThrough());
    Mode requestedMode;
    // A batch reference writes straight into the network's tensor, so its placement has to equal
    // the network's and be a GPU.
    if (source.kind == deviceBatchReferenceSourceKind) {
        VEXA_CHECK(source.placement.has_value());
        VEXA_CHECK(source.placement.value().getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(networkPlacement.getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(source.placement.value() == networkPlacement);
        requestedMode = Mode::DeviceReferenceLoad;
    } else {
        // The direct copy needs source and network on the same GPU. A host source, an unknown
        // placement or another device is staged: a source on GPU 1 for a network on GPU 0 gives
        // StagedLoad.
        const bool sameGpu = source.placement.has_value() &&
                             source.placement->getMemDevice() == TensorPlacement::MemDevices::GPU &&
                             networkPlacement.getMemDevice() == TensorPlacement::MemDevices::GPU &&
                             source.placement->getDeviceNum() == networkPlacement.getDeviceNum();
        requestedMode = sameGpu ? Mode::DeviceLoad : Mode::StagedLoad;
    }
    // The mode can change freely until slots exist. After that a call may merely confirm it,
    // because staged slots own an output buffer while reference slots must not have one.
    if (inputSlots.empty()) {
        mode = requestedMode;
        activeInputSlot = 0;
        return;
    }
    VEXA_CHECK(mode == requestedMode);
}

void NetworkInput::configureBatchInputPlacement(std::optional<TensorPlacement> placement) {
    Vexa::BatchFieldSourceDescription source;
    // Kind 0 can lead to DeviceLoad or StagedLoad, but not to DeviceReferenceLoad.
    source.kind = 0;
    source.placement = placement;
    configureBatchInputSource(source);
}

void NetworkInput::setActiveInputSlot(uint32_t slotIndex) {
    // These inputs have no slots, so a caller may rotate the slot index over all network inputs
    // without sorting them out first.
    if (isPassThrough() || isDeviceLoad() || !contentDimensions.has_value())
        return;
    // The first forward allocates a single slot if none exist, so until then index 0 is the one
    // valid choice.
    if (inputSlots.empty()) {
        VEXA_CHECK(slotIndex == 0);
        activeInputSlot = 0;
        return;
    }
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(slotIndex < inputSlots.size());
    activeInputSlot = slotIndex;
}

void NetworkInput::preallocateInputSlots(uint32_t numSlots) {
    VEXA_CHECK(numSlots >= 1);
    if (isPassThrough() || isDeviceLoad() || !contentDimensions.has_value())
        return;
    // The output tensor must exist already, which means connectToNextLayer has to run before slots
    // are preallocated.
    VEXA_CHECK(featureOutput.has_value());
    allocateInputSlots(numSlots);
}

void NetworkInput::allocateInputSlots(uint32_t numSlots) {
    VEXA_CHECK(!isPassThrough());
    VEXA_CHECK(!isDeviceLoad());
    VEXA_CHECK(contentDimensions.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(numSlots >= 1);
    if (inputSlots.empty()) {
        VEXA_CHECK(!isPassThrough());
        VEXA_CHECK(!isDeviceLoad());
        VEXA_CHECK(featureOutput.has_value() == contentDimensions.has_value());
        VEXA_CHECK(inputSlots.empty());
    }
    // Grows the list to numSlots and never shrinks it: with 3 slots present, a request for 2
    // changes nothing and a request for 4 adds one.
    while (inputSlots.size() < numSlots) {
        InputSlot slot;
        // A reference slot gets no buffer, because the reference fills the network's tensor
        // directly.
        if (!isDeviceReferenceLoad()) {
            slot.outputBuffer = createFeatureOutputTensor();
            // Recorded once so the first waits on them are satisfied at once.
            uploadStream.putEvent(slot.uploadDoneEvent, false, false);
            uploadStream.putEvent(slot.bufferFreeEvent, false, false);
        }
        inputSlots.push_back(std::move(slot));
    }
}

std::optional<Tensor> NetworkInput::createFeatureOutputTensor() {
    // Pass-through returns the source tensor it has adopted, which must therefore be configured
    // first. The other modes allocate a new tensor at each call, and allocateInputSlots relies on
    // this to give every slot a separate buffer.
    if (isPassThrough()) {
        VEXA_CHECK(featureOutput.has_value());
        return featureOutput;
    }
    if (!contentDimensions.has_value())
        return std::nullopt;
    return Tensor(networkPlacement, TensorDescriptor(contentDataType.value(), contentDimensions.value()));
}

void NetworkInput::connectToNextLayer(Layer *nextLayer, int, int nextLayerConnectionType) {
    VEXA_CHECK(!this->nextLayer.has_value());
    this->nextLayer = nextLayer;
    if (isPassThrough())
        VEXA_CHECK(featureOutput.has_value());
    else
        featureOutput = createFeatureOutputTensor();

    // A gradient is requested only when there is a previous layer that wants it; in the loading
    // modes the batch source has no use for one.
    const bool backPropagateError = isPassThrough() && previousLayer.has_value() &&
                                    previousLayer.value()->shouldConnectToBackPropErrorIn() && !isInferenceOnly();
    errorInput = nextLayer->connectToPreviousLayer(this, featureOutput, stream, backPropagateError, nextLayerConnectionType);
    if (isPassThrough() && errorInput.has_value() && errorOutput.has_value() && previousLayer.has_value() &&
        errorOutput.value() != errorInput.value()) {
        // The next layer writes straight into the previous layer's error input.
        previousLayer.value()->replaceErrorInput(errorOutput, errorInput);
        // Set after the call above, which still needs the old handle to name the tensor being
        // replaced.
        errorOutput = errorInput;
    }
}

std::optional<Tensor> NetworkInput::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                           Stream stream, bool backPropagateError, int) {
    VEXA_CHECK(isPassThrough());
    VEXA_CHECK(!this->previousLayer.has_value());
    VEXA_CHECK(!this->featureInput.has_value());
    if (backPropagateError)
        VEXA_CHECK(featureInput.has_value());
    this->previousLayer = previousLayer;
    this->stream = stream;
    configurePassThroughSource(featureInput);
    if (backPropagateError && !isInferenceOnly()) {
        // If the next layer's error input is already known, the previous layer shares it.
        // Otherwise a clone of the feature input supplies a gradient tensor of the right shape,
        // which connectToNextLayer can later exchange for the next layer's own.
        errorOutput = errorInput.has_value() ? errorInput : featureInput.value().clone();
        return errorOutput;
    }
    errorOutput.reset();
    return std::nullopt;
}

void NetworkInput::configurePassThroughSource(std::optional<Tensor> sourceTensor) {
    VEXA_CHECK(isPassThrough());
    // A source is required exactly when content dimensions were given. An input without content
    // clears both handles instead.
    VEXA_CHECK(contentDimensions.has_value() == sourceTensor.has_value());
    if (!sourceTensor.has_value()) {
        featureInput.reset();
        featureOutput.reset();
        return;
    }
    const TensorDescriptor expectedDescriptor(contentDataType.value(), contentDimensions.value());
    VEXA_CHECK(sourceTensor.value().getDescriptor() == expectedDescriptor);
    VEXA_CHECK(sourceTensor.value().getPlacement() == networkPlacement);
    // Input and output become the same tensor, which is why the pass-through branch of forward has
    // nothing to copy.
    featureInput = sourceTensor;
    featureOutput = sourceTensor;
}

void NetworkInput::backward(std::optional<Tensor> incomingErrorInput, uint32_t batchSize) {
    if (!isPassThrough() || !incomingErrorInput.has_value())
        return;
    // The gradient must be the very tensor agreed on when connecting, since the previous layer is
    // handed errorOutput below and not this argument.
    if (errorInput.has_value())
        VEXA_CHECK(incomingErrorInput.value() == errorInput.value());
    if (previousLayer.has_value() && errorOutput.has_value())
        previousLayer.value()->backward(errorOutput, batchSize);
}

std::vector<Stream> NetworkInput::getSynchronizeStreams() {
    // Both of these modes issue their batch work on the network stream, so the upload stream need
    // not be listed.
    if (mode == Mode::DeviceLoad || mode == Mode::DeviceReferenceLoad)
        return {stream};
    return {stream, uploadStream};
}

void NetworkInput::waitForInputReady(const Event &inputReadyEvent) {
    // The wait belongs on the stream that first reads the supplied tensor, which is the upload
    // stream for a staged load.
    if (isPassThrough() || isDeviceLoad())
        stream.waitEvent(inputReadyEvent);
    else
        uploadStream.waitEvent(inputReadyEvent);
}

void NetworkInput::forward(std::optional<Tensor> featureInput, bool validationPass, Event inputReadyEvent,
                           uint32_t batchSize, std::optional<Vexa::BatchSourceReference> sourceReference) {
    // Queued before the copy is issued, so that the copy comes after the event in stream order.
    waitForInputReady(inputReadyEvent);
    forward(featureInput, validationPass, batchSize, sourceReference);
}

void NetworkInput::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize,
                           std::optional<Vexa::BatchSourceReference> sourceReference) {
    // No descriptor and no host offsets are given, so no row partition is published for this
    // batch.
    forwardMaterializedInput(featureInput, validationPass, batchSize, sourceReference, std::nullopt, std::nullopt, false,
                             std::nullopt);
}

void NetworkInput::forwardRowPartitionOffsets(std::optional<Tensor> partitionTensor, bool validationPass,
                                              RowPartitionDescriptor descriptor, uint32_t batchSize,
                                              std::vector<uint64_t> hostOffsets,
                                              std::optional<Vexa::BatchSourceReference> sourceReference) {
    forwardMaterializedInput(partitionTensor, validationPass, batchSize, sourceReference, descriptor, std::move(hostOffsets), false,
                             std::nullopt);
}

void NetworkInput::forwardRowPartitionOffsets(std::optional<Tensor> partitionTensor, bool validationPass,
                                              Event inputReadyEvent, RowPartitionDescriptor descriptor,
                                              uint32_t batchSize, std::vector<uint64_t> hostOffsets,
                                              std::optional<Vexa::BatchSourceReference> sourceReference) {
    waitForInputReady(inputReadyEvent);
    forwardRowPartitionOffsets(partitionTensor, validationPass, descriptor, batchSize, std::move(hostOffsets),
                               sourceReference);
}

void NetworkInput::forwardWithRowPartitionHostState(bool validationPass, std::optional<Tensor> partitionTensor, uint32_t batchSize,
                                                    RowPartitionDescriptor descriptor, uint64_t logicalRowPartitionId,
                                                    std::vector<uint64_t> hostOffsets,
                                                    std::optional<Vexa::BatchSourceReference> sourceReference) {
    // Passing logicalRowPartitionId publishes the offsets under that id instead of the output
    // tensor's own.
    forwardMaterializedInput(partitionTensor, validationPass, batchSize, sourceReference, descriptor, std::move(hostOffsets), false,
                             logicalRowPartitionId);
}

void NetworkInput::forwardWithRowPartitionHostState(bool validationPass, std::optional<Tensor> partitionTensor, Event inputReadyEvent,
                                                    uint32_t batchSize, RowPartitionDescriptor descriptor,
                                                    uint64_t logicalRowPartitionId, std::vector<uint64_t> hostOffsets,
                                                    std::optional<Vexa::BatchSourceReference> sourceReference) {
    waitForInputReady(inputReadyEvent);
    forwardWithRowPartitionHostState(validationPass, partitionTensor, batchSize, descriptor, logicalRowPartitionId,
                                     std::move(hostOffsets), sourceReference);
}

void NetworkInput::forwardManagedRowPartitionOffsets(bool validationPass, RowPartitionDescriptor descriptor,
                                                     uint32_t batchSize, std::vector<uint64_t> hostOffsets,
                                                     std::optional<uint64_t> logicalRowPartitionId) {
    // With activeCountOnly false, all offsets are uploaded to the device as well as published on
    // the host.
    forwardManagedRowPartitionPhysicalInput(validationPass, descriptor, batchSize, std::move(hostOffsets), false,
                                            logicalRowPartitionId);
}

void NetworkInput::forwardManagedRowPartitionActiveCount(bool validationPass, RowPartitionDescriptor descriptor,
                                                         uint32_t batchSize, std::vector<uint64_t> hostOffsets,
                                                         uint64_t logicalRowPartitionId) {
    // With activeCountOnly true, just the last offset is uploaded as a [1] tensor, while the
    // complete offsets are still published on the host.
    forwardManagedRowPartitionPhysicalInput(validationPass, descriptor, batchSize, std::move(hostOffsets), true,
                                            logicalRowPartitionId);
}

// Note [Managed partition host tensors]
// The slot's host tensor is rewritten every batch, so the host first waits for the slot's previous
// upload out of it; with several slots that upload was issued one rotation earlier.
void NetworkInput::forwardManagedRowPartitionPhysicalInput(bool validationPass, const RowPartitionDescriptor &descriptor,
                                                           uint32_t batchSize, std::vector<uint64_t> hostOffsets,
                                                           bool activeCountOnly,
                                                           std::optional<uint64_t> logicalRowPartitionId) {
    VEXA_CHECK(!isPassThrough());
    VEXA_CHECK(!isDeviceLoad());
    VEXA_CHECK(!isDeviceReferenceLoad());
    VEXA_CHECK(contentDimensions.has_value());
    VEXA_CHECK(contentDataType.has_value());
    VEXA_CHECK(featureOutput.has_value());
    // One offset more than there are rows: rows of 3, 2 and 4 values have the offsets {0, 3, 5,
    // 9}.
    VEXA_CHECK(hostOffsets.size() == descriptor.getBatchSize() + 1);
    const TensorDescriptor expectedDescriptor =
        activeCountOnly ? TensorDescriptor(descriptor.getOffsetsDataType(), {1}) : descriptor.getOffsetsDescriptor();
    // The network's tensor must have been built for the same form, [1] for the active count or the
    // full offsets, and with the same integer type.
    VEXA_CHECK(featureOutput.value().getDescriptor() == expectedDescriptor);
    if (inputSlots.empty())
        allocateInputSlots(1);
    VEXA_CHECK(activeInputSlot < inputSlots.size());
    InputSlot &slot = inputSlots[activeInputSlot];
    // The flag guards a slot's first use, when no managed upload has been recorded that could be
    // waited for.
    if (slot.managedUploadRecorded)
        slot.managedUploadEvent.synchronize();
    if (!slot.managedHostSource.has_value())
        slot.managedHostSource = Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), expectedDescriptor);
    VEXA_CHECK(slot.managedHostSource.value().getDescriptor() == expectedDescriptor);

    // The loops below copy the range from first to first + entries. For {0, 3, 5, 9} the full form
    // has first 0 and 4 entries, and the active count has first 3 and 1 entry, so host[0] becomes
    // 9.
    const size_t entries = activeCountOnly ? 1 : hostOffsets.size();
    const size_t first = activeCountOnly ? hostOffsets.size() - 1 : 0;
    if (descriptor.getOffsetsDataType() == DataType::UINT32) {
        uint32_t *host = slot.managedHostSource->getMemPtr<uint32_t>();
        if (activeCountOnly)
            VEXA_CHECK(hostOffsets.back() <= std::numeric_limits<uint32_t>::max());
        for (size_t i = first; i < first + entries; ++i) {
            // Each offset is checked before it is narrowed, as 4294967296 would otherwise wrap to
            // 0 in 32 bits.
            if (!activeCountOnly)
                VEXA_CHECK(hostOffsets[i] <= std::numeric_limits<uint32_t>::max());
            host[i - first] = static_cast<uint32_t>(hostOffsets[i]);
        }
    } else {
        VEXA_CHECK(descriptor.getOffsetsDataType() == DataType::UINT64);
        uint64_t *host = slot.managedHostSource->getMemPtr<uint64_t>();
        for (size_t i = first; i < first + entries; ++i)
            host[i - first] = hostOffsets[i];
    }
    // The offsets can be moved now because the slot's host tensor holds its own copy of what the
    // device needs. No source reference is passed, since the slot's upload event already guards
    // that host tensor.
    forwardMaterializedInput(slot.managedHostSource, validationPass, batchSize, std::nullopt, descriptor,
                             std::move(hostOffsets), true, logicalRowPartitionId);
}

void NetworkInput::forwardMaterializedInput(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize,
                                            std::optional<Vexa::BatchSourceReference> sourceReference,
                                            std::optional<RowPartitionDescriptor> rowPartitionDescriptor,
                                            std::optional<std::vector<uint64_t>> rowPartitionHostOffsets, bool managed,
                                            std::optional<uint64_t> logicalRowPartitionId) {
    // Managed input is uploaded from a slot's host tensor, so it can occur only in staged mode.
    if (managed) {
        VEXA_CHECK(!isPassThrough());
        VEXA_CHECK(!isDeviceLoad());
        VEXA_CHECK(!isDeviceReferenceLoad());
    }
    if (isPassThrough()) {
        const std::optional<Tensor> &suppliedTensor = featureInput;
        VEXA_CHECK(featureOutput.has_value() == contentDimensions.has_value());
        if (suppliedTensor.has_value()) {
            if (!contentDimensions.has_value())
                VEXA_CHECK(!suppliedTensor.has_value());
            // The caller may leave the tensor out, but a supplied one has to be the adopted source
            // itself, because nothing is copied into the output.
            VEXA_CHECK(suppliedTensor.value() == featureOutput.value());
        }
    } else {
        VEXA_CHECK(!isDeviceReferenceLoad());
        VEXA_CHECK(contentDimensions.has_value() == featureInput.has_value());
        if (contentDimensions.has_value())
            VEXA_CHECK(featureInput.value().getDescriptor().getDimensions() == contentDimensions.value());
    }
    const std::optional<Tensor> outputForNextLayer = featureOutput;

    if (contentDimensions.has_value() && !isPassThrough()) {
        VEXA_CHECK(featureOutput.has_value());
        if (isDeviceLoad()) {
            VEXA_CHECK(featureInput.value().getPlacement() == networkPlacement);
            VEXA_CHECK(networkPlacement.getMemDevice() == TensorPlacement::MemDevices::GPU);
            // The order on the stream matters: wait for the source, copy, then record the
            // consumption, so that the record marks a point after the source was read.
            if (sourceReference.has_value())
                sourceReference->waitUntilReady(stream);
            featureOutput->copyFromAsync(featureInput.value(), stream);
            if (sourceReference.has_value())
                (void)sourceReference->recordConsumption(stream);
        } else {
            if (inputSlots.empty())
                allocateInputSlots(1);
            VEXA_CHECK(activeInputSlot < inputSlots.size());
            InputSlot &slot = inputSlots[activeInputSlot];
            VEXA_CHECK(slot.outputBuffer.has_value());
            // The previous batch in this slot may still be on its way from the buffer to the
            // network's tensor. Without this wait the new upload could overwrite it.
            uploadStream.waitEvent(slot.bufferFreeEvent);
            if (managed) {
                VEXA_CHECK(!sourceReference.has_value());
                VEXA_CHECK(slot.managedHostSource.has_value());
                VEXA_CHECK(featureInput.value() == slot.managedHostSource.value());
            }
            if (sourceReference.has_value())
                sourceReference->waitUntilReady(uploadStream);
            slot.outputBuffer->copyFromAsync(featureInput.value(), uploadStream);
            if (managed) {
                VEXA_CHECK(!sourceReference.has_value());
                // Managed uploads use their own event, because the host itself synchronises on it
                // before it rewrites the slot's host tensor for a later batch.
                uploadStream.putEvent(slot.managedUploadEvent, false, true);
                slot.managedUploadRecorded = true;
                stream.waitEvent(slot.managedUploadEvent);
            } else if (sourceReference.has_value()) {
                // The consumption event marks the end of the upload too, so it takes the place of
                // uploadDoneEvent here.
                stream.waitEvent(sourceReference->recordConsumption(uploadStream));
            } else {
                uploadStream.putEvent(slot.uploadDoneEvent, false, false);
                stream.waitEvent(slot.uploadDoneEvent);
            }
            // This second copy runs on the network stream and so stays behind the previous batch's
            // work there. Meanwhile the upload stream can already fill another slot: with two
            // slots, batch 1 may upload into slot 1 while the network is busy with batch 0.
            featureOutput->copyFromAsync(slot.outputBuffer.value(), stream);
            // Recorded after the buffer was read; the next upload into this slot waits for it.
            stream.putEvent(slot.bufferFreeEvent, false, false);
        }
    }

    // Offsets and a partition id make no sense without a descriptor, so neither may be present
    // alone.
    if (!rowPartitionDescriptor.has_value()) {
        VEXA_CHECK(!rowPartitionHostOffsets.has_value());
        VEXA_CHECK(!logicalRowPartitionId.has_value());
    } else {
        VEXA_CHECK(contentDimensions.has_value());
        VEXA_CHECK(!isPassThrough());
        VEXA_CHECK(featureOutput.has_value());
        if (!rowPartitionHostOffsets.has_value())
            throw std::runtime_error(
                "NetworkInput row-partition execution requires authoritative host offsets for the current batch.");
        // An id from the caller wins, then the id of an initialized output tensor, and 0 is the
        // last resort.
        const uint64_t partitionId = logicalRowPartitionId.has_value()   ? *logicalRowPartitionId
                                     : featureOutput->isInitialized() ? featureOutput->getTensorId()
                                                                      : 0;
        // Published before the next layer runs, so that a layer looking up the partition during
        // its forward finds this batch's offsets and not the previous ones.
        RowPartitionRuntime::publishHostState(featureOutput.value(), *rowPartitionDescriptor, partitionId,
                                              std::move(*rowPartitionHostOffsets));
    }

    // With no tensor there was no copy to record the consumption, so the source is released from
    // here.
    if (!contentDimensions.has_value() && sourceReference.has_value())
        (void)sourceReference->recordConsumption(stream);
    if (nextLayer.has_value())
        nextLayer.value()->forward(outputForNextLayer, validationPass, batchSize);
}

void NetworkInput::forward(const Vexa::DeviceBatchReference &deviceBatchReference, bool validationPass,
                           uint32_t validExampleCount, std::optional<Vexa::BatchSourceReference> sourceReference) {
    VEXA_CHECK(isDeviceReferenceLoad());
    VEXA_CHECK(deviceBatchReference.isInitialized());
    VEXA_CHECK(contentDimensions.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(deviceBatchReference.getOutputDescriptor() == featureOutput.value().getDescriptor());
    VEXA_CHECK(deviceBatchReference.getOutputPlacement() == networkPlacement);
    // The tensor has the shape of a full batch, but fewer examples may be valid: with a capacity
    // of 32, any count from 1 to 32 is accepted.
    VEXA_CHECK(validExampleCount >= 1);
    VEXA_CHECK(validExampleCount <= deviceBatchReference.getBatchCapacity());

    if (inputSlots.empty())
        allocateInputSlots(1);
    VEXA_CHECK(activeInputSlot < inputSlots.size());
    InputSlot &slot = inputSlots[activeInputSlot];
    VEXA_CHECK(!slot.outputBuffer.has_value());
    // The slot holds the reference until its next use replaces it, so it remains available after
    // this call returns.
    slot.deviceBatchReference = deviceBatchReference;
    if (sourceReference.has_value())
        sourceReference->waitUntilReady(stream);

    const std::optional<Vexa::DeviceAccessPolicyWindow> policy = slot.deviceBatchReference->getAccessPolicy();
    // The cache window applies only to the GPU it was made for. With no policy, or one for another
    // GPU, any window left on the stream by an earlier batch is cleared.
    if (policy.has_value() && policy->deviceNum == stream.getGpuNum()) {
        const PersistingL2Result result = stream.trySetPersistingL2AccessPolicyWindow(
            policy->base, policy->bytes, policy->hitRatio, policy->tensorId, policy->generation);
        // A window that could not be applied is cleared as well, and the batch goes on without it.
        if (result.status != PersistingL2Status::Applied)
            (void)stream.tryClearPersistingL2AccessPolicyWindow();
    } else {
        (void)stream.tryClearPersistingL2AccessPolicyWindow();
    }

    // The wait for the source and the cache policy have to come first, as this queues the work
    // that fills the network's tensor.
    slot.deviceBatchReference->enqueueMaterialization(featureOutput.value(), stream);
    if (sourceReference.has_value())
        (void)sourceReference->recordConsumption(stream);
    // The valid count, not the capacity, goes on as the batch size, so later layers can tell a
    // partial batch from a full one.
    if (nextLayer.has_value())
        nextLayer.value()->forward(featureOutput, validationPass, validExampleCount);
}

}  // namespace VexaImplementation
