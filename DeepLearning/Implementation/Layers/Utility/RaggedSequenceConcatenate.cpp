// The ragged sequence concatenation; see Note [Ragged sequence concatenation plan].
#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceConcatenate.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Common/ScopedGpu.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Joins packed values of several ragged inputs into one output by replaying a host-written list of
// copy spans. Compilation checks shapes, uploads two device tables of input and gradient
// addresses, and sizes a host and a device span buffer for the worst case. Each batch then needs a
// fixed order: begin a plan, write the spans, commit it, have the output offsets published, and
// run forward, then backward. Both passes share the staged plan and refuse to run if it does not
// match the batch. Span upload and kernels use the first stream, so they execute in the order they
// were issued. The byte counters at the end work from published host offsets and answer 0 when
// those do not add up.
RaggedSequenceLayerTexts raggedSequenceConcatenateTexts() {
    return {"RaggedSequenceConcatenate input connection type is outside its declared input range.",
            "RaggedSequenceConcatenate input port was connected more than once.",
            "",
            "RaggedSequenceConcatenate can replace only its values-output gradient.",
            "RaggedSequenceConcatenate received an unknown output gradient.",
            "RaggedSequenceConcatenate has only one physical output: packed values.",
            "RaggedSequenceConcatenate values output was connected more than once without a fanout."};
}

// Runs inside the base-class initializer, so a bad count throws before the frame sizes its port
// vectors. The sum is the total port count, values first and carriers after: 3 values and 2
// carriers give 5 ports, with carriers at ports 3 and 4.
uint32_t checkedValueInputCount(uint32_t valueInputCount, uint32_t hostPartitionCarrierCount) {
    if (valueInputCount < 2)
        throw std::invalid_argument("RaggedSequenceConcatenate requires at least two value inputs.");
    if (hostPartitionCarrierCount == 0)
        throw std::invalid_argument("RaggedSequenceConcatenate requires at least one host partition carrier input.");
    return valueInputCount + hostPartitionCarrierCount;
}

}  // namespace

// The value count is also handed to the frame as its gradient port count, which is why carrier
// ports never receive an error output.
RaggedSequenceConcatenate::RaggedSequenceConcatenate(RaggedTensorDescriptor outputDescriptor, uint32_t valueInputCount,
                                                     uint32_t hostPartitionCarrierCount)
    : RaggedSequenceLayerFrame(checkedValueInputCount(valueInputCount, hostPartitionCarrierCount), valueInputCount,
                               raggedSequenceConcatenateTexts()),
      valueInputCount(valueInputCount), hostPartitionCarrierCount(hostPartitionCarrierCount),
      outputDescriptor(std::move(outputDescriptor)) {}

// The device comes from input 0, so this needs a connected first port. Validation holds every
// other port to the same placement.
int32_t RaggedSequenceConcatenate::gpuNum() const {
    VEXA_CHECK(!featureInputs.empty() && featureInputs[0].has_value());
    return featureInputs[0]->getPlacement().getDeviceNum();
}

// The record width follows the output's offset type. Buffer sizing, upload size and the typed
// begin methods must agree on it, or the kernel would read spans at the wrong stride.
uint64_t RaggedSequenceConcatenate::spanBytes() const {
    return outputDescriptor.getRowPartition().getOffsetsDataType() == DataType::UINT32 ? sizeof(RaggedSequenceCopySpan32)
                                                                                       : sizeof(RaggedSequenceCopySpan64);
}

// Multiplies the trailing dimensions: {4, 8} gives 32 elements per packed value, and a partition
// of scalars, with no trailing dimensions, gives 1.
uint64_t RaggedSequenceConcatenate::elementsPerValue() const {
    uint64_t elements = 1;
    for (const uint64_t dimension : outputDescriptor.getTrailingDimensions())
        elements *= dimension;
    return elements;
}

// Checks the inputs against the declared output before any address or size is derived from them.
// It reads port 0 straight away, relying on the frame having confirmed that every port is
// connected.
void RaggedSequenceConcatenate::validateConnectedInputs() const {
    const TensorDescriptor &output = outputDescriptor.getValuesDescriptor();
    const std::vector<uint64_t> outputTrailing = outputDescriptor.getTrailingDimensions();
    const TensorPlacement placement = featureInputs[0]->getPlacement();
    uint64_t capacity = 0;
    for (uint32_t port = 0; port < valueInputCount; ++port) {
        VEXA_CHECK(featureInputs[port].has_value());
        const Tensor &values = *featureInputs[port];
        if (values.getPlacement() != placement)
            throw std::invalid_argument("RaggedSequenceConcatenate inputs must reside on one device.");
        const std::vector<uint64_t> dimensions = values.getDimensions();
        // Rank is compared before the trailing dimensions so that the comparison below, which
        // skips the leading packed dimension, does not run past the end of a shorter input.
        if (dimensions.size() != output.getNumDimensions() || dimensions.empty() ||
            values.getDataType() != output.getDataType())
            throw std::invalid_argument("RaggedSequenceConcatenate value inputs must share dtype and trailing rank.");
        if (!std::equal(outputTrailing.begin(), outputTrailing.end(), dimensions.begin() + 1))
            throw std::invalid_argument("RaggedSequenceConcatenate value inputs must share identical trailing dimensions.");
        // Capacities are added with an overflow check, since a wrapped sum could equal the
        // output's capacity by accident.
        if (__builtin_add_overflow(capacity, dimensions[0], &capacity))
            throw std::invalid_argument("RaggedSequenceConcatenate input packed capacities overflow uint64.");
    }
    // Capacity means slots, not values in use: inputs with room for 100 and 50 values need an
    // output of exactly 150, so even completely full inputs fit.
    if (output.getNumDimensions() == 0 || output.getDimensions()[0] != capacity)
        throw std::invalid_argument(
            "RaggedSequenceConcatenate output packed capacity must equal the sum of input packed capacities.");
    // For carriers just presence and placement matter. Their type and shape are not checked, as
    // the copy does not use their contents.
    for (uint32_t port = valueInputCount; port < inputPortCount; ++port) {
        VEXA_CHECK(featureInputs[port].has_value());
        if (featureInputs[port]->getPlacement() != placement)
            throw std::invalid_argument("RaggedSequenceConcatenate host partition carriers must reside on the values device.");
    }
}

// Builds everything that stays fixed between batches. The addresses are captured here, so input
// and gradient tensors must keep their memory for as long as the layer stays compiled.
void RaggedSequenceConcatenate::compileLayer() {
    validateConnectedInputs();
    // The output may not exist yet if no next layer was connected; the call does nothing when it
    // does.
    ensureOutputAllocated();
    const TensorPlacement placement = featureInputs[0]->getPlacement();
    ScopedGpu gpu(gpuNum());

    // The address tables are uploaded once; per batch only the span buffer moves.
    const TensorPlacement host(TensorPlacement::MemDevices::CPU, 0);
    const TensorDescriptor tableDescriptor(DataType::UINT64, {valueInputCount});
    Tensor inputTable(host, tableDescriptor);
    Tensor gradientTable(host, tableDescriptor);
    for (uint32_t port = 0; port < valueInputCount; ++port) {
        VEXA_CHECK(featureInputs[port].has_value());
        inputTable.getMemPtr<uint64_t>()[port] = reinterpret_cast<uint64_t>(featureInputs[port]->getMemPtr<void>());
        // A port whose gradient was never requested or has been pruned gets address 0. Pruning
        // must therefore happen before this point to be seen by the backward kernel.
        gradientTable.getMemPtr<uint64_t>()[port] =
            errorOutputs[port].has_value() ? reinterpret_cast<uint64_t>(errorOutputs[port]->getMemPtr<void>()) : 0;
    }
    valueInputPointers_d = Tensor(placement, tableDescriptor);
    valueGradientPointers_d = Tensor(placement, tableDescriptor);
    valueInputPointers_d.copyFromAsync(inputTable, streams[0]);
    valueGradientPointers_d.copyFromAsync(gradientTable, streams[0]);
    // The two host tables are locals, so the asynchronous copies have to finish before this method
    // returns and frees them.
    streams[0].synchronize();

    // The worst case is one span for every input in every row: 3 inputs and a batch size of 32
    // need room for 96 spans. Plans are checked against this bound later, so the buffers are never
    // resized per batch.
    if (__builtin_mul_overflow(uint64_t{valueInputCount}, outputDescriptor.getRowPartition().getBatchSize(),
                               &maxCopySpanCount))
        throw std::invalid_argument("RaggedSequenceConcatenate maximum copy-span count overflow.");
    if (__builtin_mul_overflow(maxCopySpanCount, spanBytes(), &maxCopySpanBytes))
        throw std::invalid_argument("RaggedSequenceConcatenate copy-span storage size overflow.");
    // Fails for a partition with batch size 0, which would leave nothing to allocate.
    VEXA_CHECK(maxCopySpanBytes > 0);
    copySpans_d = Tensor(placement, TensorDescriptor(DataType::UINT8, {maxCopySpanBytes}));
    copySpans_h = Tensor(host, TensorDescriptor(DataType::UINT8, {maxCopySpanBytes}));
    copyPlanUploadEvent = Event(gpuNum(), false, true);
}

// Invalidates the staged plan as well as waiting, so forward or backward cannot run on spans that
// are being rewritten. Backward for the previous batch must therefore have been issued before the
// next plan is begun.
void RaggedSequenceConcatenate::prepareBatchCopyPlanHostStorageForWrite() {
    VEXA_CHECK(copySpans_d.isInitialized() && copySpans_h.isInitialized());
    // The wait blocks the host, and it is skipped when the last plan was empty, because such a
    // plan starts no upload.
    if (copyPlanUploadPending) {
        ScopedGpu gpu(gpuNum());
        copyPlanUploadEvent.synchronize();
        copyPlanUploadPending = false;
    }
    copyPlanStaged = false;
    copyPlanHostStoragePrepared = true;
}

// The type check comes before the preparation step, so a request for the wrong width leaves an
// already staged plan untouched. The returned pointer refers to the layer's own buffer and is
// reused for every batch; the caller must not free it or keep it past the batch.
RaggedSequenceCopySpan32 *RaggedSequenceConcatenate::beginBatchCopyPlan32(uint64_t requiredSpanCapacity) {
    if (outputDescriptor.getRowPartition().getOffsetsDataType() != DataType::UINT32)
        throw std::logic_error("RaggedSequenceConcatenate requested UINT32 copy-plan storage for a non-UINT32 partition.");
    VEXA_CHECK(requiredSpanCapacity <= maxCopySpanCount);
    prepareBatchCopyPlanHostStorageForWrite();
    return reinterpret_cast<RaggedSequenceCopySpan32 *>(copySpans_h.getMemPtr<void>());
}

// The 64-bit twin of the method above, with the same order of checks and the same buffer behind
// it.
RaggedSequenceCopySpan64 *RaggedSequenceConcatenate::beginBatchCopyPlan64(uint64_t requiredSpanCapacity) {
    if (outputDescriptor.getRowPartition().getOffsetsDataType() != DataType::UINT64)
        throw std::logic_error("RaggedSequenceConcatenate requested UINT64 copy-plan storage for a non-UINT64 partition.");
    VEXA_CHECK(requiredSpanCapacity <= maxCopySpanCount);
    prepareBatchCopyPlanHostStorageForWrite();
    return reinterpret_cast<RaggedSequenceCopySpan64 *>(copySpans_h.getMemPtr<void>());
}

// Turns the spans written by the caller into the plan for one batch. Take two rows with lengths 2
// and 0 in input 0, and 1 and 3 in input 1: the row-input pairs that hold values give 3 spans and
// 6 active values, within the bound of 4 spans. The contents of the spans are not inspected here.
void RaggedSequenceConcatenate::commitBatchCopyPlan(uint64_t spanCount, uint32_t validExampleCount,
                                                    uint64_t activeOutputValues) {
    VEXA_CHECK(copyPlanHostStoragePrepared);
    VEXA_CHECK(validExampleCount >= 1 && validExampleCount <= outputDescriptor.getRowPartition().getBatchSize());
    VEXA_CHECK(spanCount <= maxCopySpanCount);
    // Values and spans must be both present or both absent. A batch in which every row is empty is
    // valid and stages a plan with 0 spans, without touching the device.
    if (activeOutputValues != 0) {
        VEXA_CHECK(spanCount != 0);
        uint64_t bytes = 0;
        if (__builtin_mul_overflow(spanCount, spanBytes(), &bytes))
            throw std::invalid_argument("RaggedSequenceConcatenate staged copy-plan byte count overflow.");
        VEXA_CHECK(bytes <= maxCopySpanBytes);
        ScopedGpu gpu(gpuNum());
        // Sends just the spans in use rather than the whole worst-case buffer.
        copySpans_h.uploadSection(copySpans_d, streams[0], 0, 0, bytes);
        // Recorded after the upload on the same stream, so the event completes once the host
        // buffer has been read and may be written again.
        copyPlanUploadEvent.record(streams[0]);
        copyPlanUploadPending = true;
    } else {
        VEXA_CHECK(spanCount == 0);
        copyPlanUploadPending = false;
    }
    // Marked as staged after the checks and the upload, so a commit that throws leaves no plan
    // that forward would accept.
    copyPlanStaged = true;
    stagedCopySpanCount = spanCount;
    stagedValidExampleCount = validExampleCount;
    stagedActiveOutputValues = activeOutputValues;
}

// Catches a plan left from another batch and a plan that disagrees with the offsets downstream
// layers will see. With output offsets 0, 3, 6 and two valid rows, the staged active count must be
// 6. The offsets must therefore be published on the output before forward.
void RaggedSequenceConcatenate::requireStagedPlanFor(uint32_t validExampleCount) const {
    VEXA_CHECK(copyPlanStaged);
    VEXA_CHECK(stagedValidExampleCount == validExampleCount);
    const RowPartitionRuntime outputPartition =
        RowPartitionRuntime::fromHostStateCarrier(*featureOutputs[0], outputDescriptor.getRowPartition());
    VEXA_CHECK(outputPartition.requireHostOffset(validExampleCount) == stagedActiveOutputValues);
}

// Needs no wait for the span upload, because the kernel is launched on the stream that carries it.
// The offset width passed along tells the kernel which span record to read.
void RaggedSequenceConcatenate::runForward(uint32_t validExampleCount) {
    requireStagedPlanFor(validExampleCount);
    const uint64_t offsetBytes = outputDescriptor.getRowPartition().getOffsetsDataType() == DataType::UINT32 ? 4 : 8;
    launchRaggedSequenceConcatenate(featureOutputs[0]->getMemPtr<void>(),
                                    static_cast<const void *const *>(valueInputPointers_d.getMemPtr<void>()),
                                    copySpans_d.getMemPtr<void>(), stagedCopySpanCount,
                                    static_cast<uint64_t>(outputDescriptor.getValuesDescriptor().getElementSizeInBytes()),
                                    elementsPerValue(), offsetBytes, stagedActiveOutputValues, streams[0]);
}

// Reads the spans that forward used, still in the device buffer, in the opposite direction: the
// gradient of the output is the source and the input gradients are the destinations. The plan
// check runs again because a new plan may have been begun in between.
void RaggedSequenceConcatenate::runBackward(const Tensor &errorInput, uint32_t validExampleCount) {
    requireStagedPlanFor(validExampleCount);
    const uint64_t offsetBytes = outputDescriptor.getRowPartition().getOffsetsDataType() == DataType::UINT32 ? 4 : 8;
    launchRaggedSequenceConcatenateBackward(static_cast<void *const *>(valueGradientPointers_d.getMemPtr<void>()),
                                            errorInput.getMemPtr<void>(), copySpans_d.getMemPtr<void>(),
                                            stagedCopySpanCount,
                                            static_cast<uint64_t>(outputDescriptor.getValuesDescriptor().getElementSizeInBytes()),
                                            elementsPerValue(), offsetBytes, stagedActiveOutputValues, streams[0]);
}

void RaggedSequenceConcatenate::callPreviousBackward(uint32_t validExampleCount) {
    // Producers on other streams read their gradient only after the backward kernel has written it.
    std::vector<Stream> targets;
    // Collects the streams of just those producers that will be called, matching the condition the
    // frame uses for its own loop.
    for (uint32_t port = 0; port < valueInputCount; ++port) {
        if (!hasErrorOutputAndProducer(port))
            continue;
        VEXA_CHECK(streams[port].isInitialized());
        targets.push_back(streams[port]);
    }
    VEXA_CHECK(streams[0].isInitialized());
    // The wait must be queued on the producers' streams before the base method calls them, since
    // they may launch work that reads the gradients right away.
    detail::recordCompletionAndWaitOnDistinctTargetStreams(streams[0], targets, producerCompletionEvent);
    RaggedSequenceLayerFrame::callPreviousBackward(validExampleCount);
}

// Returns the layer to its state before compilation, so it can be compiled again. Port 0 must
// still be connected, because the device number is taken from it.
void RaggedSequenceConcatenate::releaseLayerResources() {
    VEXA_CHECK(!featureInputs.empty() && featureInputs[0].has_value());
    ScopedGpu gpu(gpuNum());
    // An upload still in flight reads the host buffer, so it has to finish before that buffer is
    // released below.
    if (copyPlanUploadPending)
        copyPlanUploadEvent.synchronize();
    valueInputPointers_d = Tensor();
    valueGradientPointers_d = Tensor();
    copySpans_d = Tensor();
    copySpans_h = Tensor();
    maxCopySpanCount = maxCopySpanBytes = stagedCopySpanCount = stagedActiveOutputValues = 0;
    stagedValidExampleCount = 0;
    copyPlanStaged = copyPlanHostStoragePrepared = copyPlanUploadPending = false;
    copyPlanUploadEvent = Event();
    producerCompletionEvent = Event();
}

// Finds how many values of one input the batch uses, from offsets published on the host, without
// touching the device. A batch size of 0 asks for the whole published count, otherwise the offset
// at that row is taken: offsets 0, 2, 5 with batch size 1 give 2. Callers check that the port is
// connected. An unavailable or impossible count comes back empty.
std::optional<uint64_t> RaggedSequenceConcatenate::portActiveValues(uint32_t port, uint64_t batchSize) const {
    const Tensor &values = *featureInputs[port];
    const std::vector<uint64_t> dimensions = values.getDimensions();
    if (dimensions.empty() || dimensions[0] == 0 || batchSize > outputDescriptor.getRowPartition().getBatchSize())
        return std::nullopt;
    const std::optional<uint64_t> active =
        batchSize == 0 ? RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(values)
                       : RowPartitionRuntime::getPublishedHostOffsetIfAvailable(values, batchSize);
    if (!active.has_value() || *active > dimensions[0])
        return std::nullopt;
    return active;
}

// Adds the bytes read from the inputs and written to the output, counting active values instead of
// capacity. With 2 and 4 active values of 4 bytes each, that is 24 in and 24 out, 48 in total. The
// result is 0 whenever any part is unknown.
uint64_t RaggedSequenceConcatenate::logicalByteCountForward(uint64_t batchSize) {
    try {
        const uint64_t maxTotal = outputDescriptor.getRowPartition().getMaxTotalValues();
        if (!featureOutputs[0].has_value() || maxTotal == 0)
            return 0;
        for (uint32_t port = 0; port < valueInputCount; ++port)
            if (!featureInputs[port].has_value())
                return 0;
        const std::optional<uint64_t> outputActive = logicalActiveValues(*featureOutputs[0], outputDescriptor, batchSize);
        if (!outputActive.has_value())
            return 0;
        uint64_t inputs = 0;
        uint64_t activeSum = 0;
        for (uint32_t port = 0; port < valueInputCount; ++port) {
            const std::optional<uint64_t> active = portActiveValues(port, batchSize);
            if (!active.has_value() || __builtin_add_overflow(activeSum, *active, &activeSum))
                return 0;
            // The port's own leading dimension is the divisor for its bytes per value, as each
            // input may have a different capacity.
            inputs = checkedLogicalByteAdd(
                inputs,
                logicalValueBytes(*featureInputs[port], featureInputs[port]->getDimensions()[0], *active,
                                  "RaggedSequenceConcatenate forward input"),
                "RaggedSequenceConcatenate forward inputs");
        }
        // If the inputs' counts do not sum to the output's, the published offsets do not describe
        // one and the same batch, so no figure is given.
        if (activeSum != *outputActive)
            return 0;
        return checkedLogicalByteAdd(inputs,
                                     logicalValueBytes(*featureOutputs[0], maxTotal, *outputActive,
                                                       "RaggedSequenceConcatenate forward output"),
                                     "RaggedSequenceConcatenate forward");
    } catch (...) {
        // The helpers throw on overflow; here that becomes 0 so that asking for a statistic cannot
        // break a run.
        return 0;
    }
}

// Counts, for each port that has a gradient, the slice read from the output gradient and the same
// number of values written upstream. With 2 and 4 active values of 4 bytes and the second port
// pruned, the result is 8 + 8 = 16.
uint64_t RaggedSequenceConcatenate::logicalByteCountBackward(uint64_t batchSize) {
    try {
        if (!errorInputs[0].has_value() || featureInputs.size() < valueInputCount ||
            errorOutputs.size() < valueInputCount)
            return 0;
        const uint64_t maxTotal = outputDescriptor.getRowPartition().getMaxTotalValues();
        uint64_t bytes = 0;
        for (uint32_t port = 0; port < valueInputCount; ++port) {
            if (!errorOutputs[port].has_value())
                continue;
            const std::optional<uint64_t> active =
                featureInputs[port].has_value() ? portActiveValues(port, batchSize) : std::nullopt;
            // One port without a known count voids the whole figure, rather than giving a total
            // that is too low.
            if (!active.has_value())
                return 0;
            bytes = checkedLogicalByteAdd(bytes,
                                          logicalValueBytes(*errorInputs[0], maxTotal, *active,
                                                            "RaggedSequenceConcatenate backward upstream slice"),
                                          "RaggedSequenceConcatenate backward upstream");
            bytes = checkedLogicalByteAdd(
                bytes,
                logicalValueBytes(*errorOutputs[port], featureInputs[port]->getDimensions()[0], *active,
                                  "RaggedSequenceConcatenate backward input gradient"),
                "RaggedSequenceConcatenate backward upstream");
        }
        return bytes;
    } catch (...) {
        return 0;
    }
}

}  // namespace VexaImplementation
