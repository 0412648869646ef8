// The ragged concatenate layer: port wiring, the output shape, the device span geometry, the
// per-batch active rows from the carrier, the join of the forward and the split of the backward.
#include "DeepLearning/Implementation/Layers/Utility/RaggedConcatenate.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/TensorElementSize.h"
#include "Utilities/Common/ScopedGpu.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// Joins packed value tensors along a trailing axis and splits the gradient back into one tensor
// per values input. Connecting fills the port vectors, compileImpl uploads pointers and span
// geometry from them, and initialize arms the set of awaited inputs. forward is called once per
// arriving tensor and launches the copy only when the last one is there; the carrier then tells
// how many packed rows to copy. backward reads the carrier again, so its published state must
// still be that of the batch. Copy and split both run on streams[0], the stream of port 0's
// producer.
RaggedConcatenate::RaggedConcatenate(uint32_t valueInputCount, uint32_t axis, uint64_t batchSize)
    : axis(axis), valueInputCount(valueInputCount), partitionInputIndex(valueInputCount), batchSize(batchSize) {
    if (valueInputCount < 2)
        throw std::invalid_argument("RaggedConcatenate requires at least two values inputs.");
    if (batchSize == 0)
        throw std::invalid_argument("RaggedConcatenate batch size must be positive.");
    // One slot more than there are values inputs: with 3 of them, ports 0 to 2 hold values and
    // port 3 the carrier. The vectors are all indexed by port, so their sizes must stay equal.
    featureInputs.resize(valueInputCount + 1);
    previousLayers.resize(valueInputCount + 1);
    streams.resize(valueInputCount + 1);
    errorOutputs.resize(valueInputCount + 1);
    producerJoinEvents.resize(valueInputCount + 1);
}

std::optional<Tensor> RaggedConcatenate::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                                Stream stream, bool backPropagateError, int connectionType) {
    VEXA_CHECK(!running && featureInput.has_value() && previousLayer != nullptr);
    // The upper bound is inclusive because partitionInputIndex is the carrier's own port: with 3
    // values inputs, 3 passes and 4 throws.
    if (connectionType < 0 || static_cast<uint32_t>(connectionType) > partitionInputIndex)
        throw std::logic_error("RaggedConcatenate connection type is outside its declared input range.");
    const auto port = static_cast<size_t>(connectionType);
    if (featureInputs[port].has_value() || previousLayers[port].has_value())
        throw std::logic_error("RaggedConcatenate input port was connected more than once.");
    streams[port] = stream;
    previousLayers[port] = previousLayer;
    featureInputs[port] = featureInput;
    // The clone gives the split a tensor of the input's shape to write to. The carrier's slot
    // stays empty, and the returned optional tells the producer whether a gradient will come.
    if (port < partitionInputIndex && backPropagateError && !isInferenceOnly())
        errorOutputs[port] = featureInput->clone();
    else
        errorOutputs[port].reset();
    ensureNoDeviceCrossing(std::nullopt);
    return errorOutputs[port];
}

void RaggedConcatenate::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    (void)driverConnectionType;
    VEXA_CHECK(!running);
    nextLayers.push_back(nextLayer);
    // All inputs, the carrier included, must be connected before the next layer is, since the
    // output shape is derived from them and a missing port throws.
    featureOutputs.push_back(createFeatureOutputTensor());
    const bool backPropagateError = shouldConnectToBackPropErrorIn() && !isBackPropStub();
    // The next layer gets streams[0] because forward writes the output there, so its reads have to
    // be ordered behind that stream.
    errorInputs.push_back(nextLayer->connectToPreviousLayer(this, featureOutputs.back(), streams[0], backPropagateError,
                                                            nextLayerConnectionType));
    VEXA_CHECK(featureOutputs.back().has_value());
    if (!errorInputs.back().has_value()) {
        // No gradient reaches this layer, so none leaves it: the producers stop waiting for one.
        for (uint32_t port = 0; port < partitionInputIndex; ++port) {
            if (!errorOutputs[port].has_value())
                continue;
            // The producer is told before the reset, because the call passes the old tensor to
            // name the one being replaced.
            if (previousLayers[port].has_value())
                previousLayers[port].value()->replaceErrorInput(errorOutputs[port], std::nullopt);
            errorOutputs[port].reset();
        }
    }
    ensureNoDeviceCrossing(std::nullopt);
}

std::optional<Tensor> RaggedConcatenate::createFeatureOutputTensor() {
    if (!featureInputs[0].has_value())
        throw std::logic_error("RaggedConcatenate input[0] is missing.");
    const Tensor &first = *featureInputs[0];
    const std::vector<uint64_t> firstDimensions = first.getDimensions();
    // Dimension 0 counts packed rows, which the shared partition describes, so a join along it
    // would no longer match the offsets. Rank 1 leaves no other axis to join.
    if (firstDimensions.size() <= 1 || axis == 0 || axis >= firstDimensions.size())
        throw std::logic_error("RaggedConcatenate axis must name a trailing packed-value dimension.");
    std::vector<uint64_t> outputDimensions = firstDimensions;
    // Starts at 0 so that the loop can add every input's extent, the first one's too: [100, 3, 16]
    // and [100, 5, 16] on axis 1 give [100, 8, 16].
    outputDimensions[axis] = 0;
    for (uint32_t port = 0; port < partitionInputIndex; ++port) {
        if (!featureInputs[port].has_value())
            throw std::logic_error("RaggedConcatenate values input is missing.");
        const std::vector<uint64_t> dimensions = featureInputs[port]->getDimensions();
        // Equal rank is settled here, before the code below indexes dimensions[k] and
        // dimensions[axis]. Equal capacity is needed because row r of the output is made of row r
        // of each input.
        if (featureInputs[port]->getDataType() != first.getDataType() || dimensions.size() != firstDimensions.size() ||
            dimensions[0] != firstDimensions[0])
            throw std::invalid_argument("RaggedConcatenate values inputs must share dtype, rank, and packed capacity.");
        for (size_t k = 1; k < dimensions.size(); ++k)
            if (k != axis && dimensions[k] != firstDimensions[k])
                throw std::invalid_argument("RaggedConcatenate non-concatenated trailing dimensions must match.");
        outputDimensions[axis] += dimensions[axis];
    }
    const std::optional<Tensor> &carrier = featureInputs[partitionInputIndex];
    if (!carrier.has_value())
        throw std::logic_error("RaggedConcatenate active-count carrier is missing.");
    // Only shape and type are checked here; the count itself is taken from the carrier's host
    // state on each pass.
    if (carrier->getDimensions() != std::vector<uint64_t>{1})
        throw std::invalid_argument("RaggedConcatenate active-count shape must be [1].");
    if (carrier->getDataType() != DataType::UINT32 && carrier->getDataType() != DataType::UINT64)
        throw std::invalid_argument("RaggedConcatenate active count must use UINT32 or UINT64 storage.");
    return Tensor(first.getPlacement(), TensorDescriptor(first.getDataType(), outputDimensions));
}

RaggedConcatenate::RowGeometry RaggedConcatenate::rowGeometryOf(const Tensor &tensor) const {
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    // The capacity is the divisor below, so it must not be 0.
    VEXA_CHECK(!dimensions.empty() && dimensions[0] > 0);
    RowGeometry geometry;
    geometry.capacity = dimensions[0];
    // For [100, 8, 16] in FP32 this is 12800 / 100 * 4 = 512 bytes per packed row.
    geometry.rowBytes = tensor.getTotalNumElements() / geometry.capacity *
                        checkedWholeByteElementSizeBytes(tensor.getDataType(), "RaggedConcatenate");
    // With axis 1 the loop does not run and a row is one slice; with axis 2 of [100, 8, 16] a row
    // has 8 slices.
    for (size_t k = 1; k < axis; ++k)
        geometry.outerPerRow *= dimensions[k];
    return geometry;
}

void RaggedConcatenate::compileImpl() {
    MultiConnectionLayer::compileImpl();
    // Exactly one output is allowed, since forward writes and passes on only featureOutputs[0].
    VEXA_CHECK(featureOutputs.size() == 1 && featureOutputs[0].has_value());
    VEXA_CHECK(nextLayers.size() == 1);
    VEXA_CHECK(featureInputs[partitionInputIndex].has_value());
    VEXA_CHECK(featureInputs[0].has_value());
    VEXA_CHECK(featureInputs[0]->getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    const ScopedGpu scopedGpu(featureInputs[0]->getPlacement().getDeviceNum());
    deviceArrays.free();

    deviceArrays.uploadInputPointers(featureInputs, valueInputCount, streams[0]);
    // Without an incoming gradient no pointers are uploaded, and backward takes a null
    // errorOutputPointers() as the sign to skip the split.
    if (!errorInputs.empty() && errorInputs[0].has_value())
        deviceArrays.uploadErrorOutputPointers(errorOutputs, featureInputs, valueInputCount, streams[0]);

    // A running sum with one entry more than there are inputs: extents 3 and 5 give {0, 3, 8}.
    // Input i covers axisOffsets[i] up to axisOffsets[i + 1].
    std::vector<uint64_t> axisOffsets{0};
    for (uint32_t i = 0; i < valueInputCount; ++i)
        axisOffsets.push_back(axisOffsets.back() + featureInputs[i]->getDimensions()[axis]);
    const std::vector<uint64_t> outputDimensions = featureOutputs[0]->getDimensions();
    // The dimensions are split around the axis: [100, 4, 8, 16] on axis 2 has 4 outer slices per
    // row and 16 elements per axis step. With FP32 and extents 3 and 5, a 512-byte slice is then
    // made of 192 bytes from the first input and 320 from the second.
    uint64_t outerPerRow = 1, inner = 1;
    for (size_t k = 1; k < axis; ++k)
        outerPerRow *= outputDimensions[k];
    for (size_t k = axis + 1; k < outputDimensions.size(); ++k)
        inner *= outputDimensions[k];
    const std::vector<RaggedConcatenateSpanGeometry> spanGeometry = buildRaggedConcatenateSpanGeometry(
        checkedWholeByteElementSizeBytes(featureOutputs[0]->getDataType(), "RaggedConcatenate"), outerPerRow, inner,
        axisOffsets);
    deviceArrays.uploadSpanGeometry(spanGeometry, streams[0]);

    // Compiling ends with the arrays on the device.
    streams[0].synchronize();
    // Arrivals are matched by tensor id because forward gets a tensor and no port number. The
    // carrier is among them, so a pass also waits for its producer.
    allFeatureInputTensorIds.clear();
    for (const std::optional<Tensor> &input : featureInputs)
        allFeatureInputTensorIds.insert(input->getTensorId());
}

void RaggedConcatenate::initialize() {
    Layer::initialize();
    // Must come after compileImpl, which collects the feature input ids; with an empty set the
    // first forward would fail its lookup check.
    stillWaitingForErrorInputTensors = allErrorInputTensorIds;
    stillWaitingForFeatureInputTensors = allFeatureInputTensorIds;
    currentValidExampleCount.reset();
}

uint32_t RaggedConcatenate::resolveValidExampleCount(uint32_t received) const {
    // Ensures that the narrowing cast at the end loses nothing, as the result is at most
    // batchSize.
    VEXA_CHECK(batchSize <= static_cast<uint64_t>(std::numeric_limits<uint32_t>::max()));
    const uint64_t physicalBatchCapacity = batchSize;
    uint64_t resolvedValidExampleCount = received;
    // A count of 0 stands for the full batch: with batchSize 32, 0 becomes 32, 20 stays 20 and 33
    // fails the check below.
    if (resolvedValidExampleCount == 0) {
        resolvedValidExampleCount = batchSize;
        VEXA_CHECK(resolvedValidExampleCount >= 1);
    }
    VEXA_CHECK(resolvedValidExampleCount <= physicalBatchCapacity);
    return static_cast<uint32_t>(resolvedValidExampleCount);
}

void RaggedConcatenate::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(featureInput.has_value());
    const uint32_t resolvedValidExampleCount = resolveValidExampleCount(validExampleCount);
    // Counts are compared after resolving, so with batchSize 32 one input may arrive with 0 and
    // another with 32. Any other difference means that inputs of different batches were mixed.
    if (currentValidExampleCount.has_value())
        VEXA_CHECK(currentValidExampleCount == resolvedValidExampleCount);
    // An id that is not in the set belongs to a foreign tensor or to one that has already arrived
    // in this pass.
    const auto it = stillWaitingForFeatureInputTensors.find(featureInput->getTensorId());
    VEXA_CHECK(it != stillWaitingForFeatureInputTensors.end());
    currentValidExampleCount = resolvedValidExampleCount;
    stillWaitingForFeatureInputTensors.erase(it);
    if (!stillWaitingForFeatureInputTensors.empty())
        return;
    // Armed again before the launch, so the next pass starts with the full set.
    stillWaitingForFeatureInputTensors = allFeatureInputTensorIds;
    // The inputs may come from producers on other streams; streams[0] has to wait for them before
    // the copy reads their tensors.
    detail::waitForDistinctProducerStreams(streams[0], streams, producerJoinEvents, 1);

    Tensor output = *featureOutputs[0];
    const std::vector<uint64_t> outputDimensions = output.getDimensions();
    VEXA_CHECK(!outputDimensions.empty() && outputDimensions[0] > 0);
    const RowGeometry geometry = rowGeometryOf(output);
    const Tensor &carrier = *featureInputs[partitionInputIndex];
    const RowPartitionRuntime runtime = RowPartitionRuntime::fromHostStateCarrier(carrier, batchSize, geometry.capacity);
    // The offset at index n is the number of packed rows in the first n examples. Row lengths 2, 0
    // and 5 give offsets 0, 2, 2, 7, so 2 valid examples have 2 active rows and 3 have 7.
    const uint64_t activeValues = runtime.requireHostOffset(*currentValidExampleCount);
    launchRaggedConcatenate(output.getMemPtr<void>(), deviceArrays.inputPointers(), geometry.capacity, geometry.rowBytes,
                            geometry.outerPerRow, valueInputCount,
                            deviceArrays.spanGeometryRecords<RaggedConcatenateSpanGeometry>(), activeValues, streams[0]);
    // Must precede the call to the next layer, which may need the row state from the output
    // tensor.
    runtime.publishHostStateTo(output);
    // The count is copied out so that the member can be cleared before the call; this layer is
    // then ready for a new pass while later layers still run.
    const uint32_t downstreamCount = *currentValidExampleCount;
    currentValidExampleCount.reset();
    nextLayers[0].value()->forward(featureOutputs[0], validationPass, downstreamCount);
}

void RaggedConcatenate::backward(std::optional<Tensor> errorInput, uint32_t validExampleCount) {
    if (!errorInput.has_value())
        return;
    const uint32_t resolvedValidExampleCount = resolveValidExampleCount(validExampleCount);
    if (deviceArrays.errorOutputPointers() != nullptr) {
        // The incoming gradient has the output's shape, so this gives the same geometry as in
        // forward and the uploaded spans fit both directions.
        const RowGeometry geometry = rowGeometryOf(*errorInput);
        const RowPartitionRuntime runtime =
            RowPartitionRuntime::fromHostStateCarrier(*featureInputs[partitionInputIndex], batchSize, geometry.capacity);
        const uint64_t activeValues = runtime.requireHostOffset(resolvedValidExampleCount);
        launchRaggedSplit(deviceArrays.errorOutputPointers(), errorInput->getMemPtr<void>(), geometry.capacity,
                          geometry.rowBytes, geometry.outerPerRow, valueInputCount,
                          deviceArrays.spanGeometryRecords<RaggedConcatenateSpanGeometry>(), activeValues, streams[0]);
    }
    // Takes the streams of ports 0 to valueInputCount - 1 and leaves out the carrier's, whose
    // producer is not called below.
    std::vector<Stream> valueStreams(streams.begin(), streams.begin() + partitionInputIndex);
    // Has to come before the backward calls, or a producer could read its gradient on its own
    // stream while the split is still writing it.
    detail::recordCompletionAndWaitOnDistinctTargetStreams(streams[0], valueStreams, splitCompletionEvent);
    // A producer is called even if its port has no gradient; it then receives an empty optional.
    for (uint32_t port = 0; port < partitionInputIndex; ++port)
        if (previousLayers[port].has_value())
            previousLayers[port].value()->backward(errorOutputs[port], resolvedValidExampleCount);
}

std::optional<uint64_t> RaggedConcatenate::logicalBytesForActiveRows(const Tensor &tensor, uint64_t activeRows) {
    if (!tensor.isInitialized())
        return std::nullopt;
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    // The first dimension is the divisor below and also the limit for activeRows.
    if (dimensions.empty() || dimensions[0] == 0 || dimensions[0] < activeRows)
        return std::nullopt;
    const uint64_t bytes = tensor.getArraySizeInBytes();
    // A remainder means that a packed row has no whole number of bytes.
    if (bytes % dimensions[0] != 0)
        return std::nullopt;
    const uint64_t rowBytes = bytes / dimensions[0];
    // Tests for overflow by division, before the product is formed. A tensor of 51200 bytes and
    // 100 rows has 512 bytes per row, so 70 active rows give 35840.
    if (rowBytes != 0 && activeRows > std::numeric_limits<uint64_t>::max() / rowBytes)
        return std::nullopt;
    return activeRows * rowBytes;
}

std::optional<uint64_t> RaggedConcatenate::activeValuesFor(uint64_t validExampleCount) {
    if (!featureInputs[partitionInputIndex].has_value() || !featureInputs[0].has_value())
        return std::nullopt;
    const Tensor &carrier = *featureInputs[partitionInputIndex];
    std::optional<uint64_t> activeValues;
    // A count of 0 asks for all published rows here and is not turned into batchSize as
    // resolveValidExampleCount does. Both lookups yield nothing if no state is available, so a
    // caller can ask before the first pass.
    if (validExampleCount != 0) {
        if (validExampleCount > batchSize)
            return std::nullopt;
        activeValues = RowPartitionRuntime::getPublishedHostOffsetIfAvailable(carrier, validExampleCount);
    } else {
        activeValues = RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(carrier);
    }
    const std::vector<uint64_t> dimensions = featureInputs[0]->getDimensions();
    if (!activeValues.has_value() || dimensions.empty() || *activeValues > dimensions[0])
        return std::nullopt;
    return activeValues;
}

uint64_t RaggedConcatenate::logicalByteCountForward(uint64_t validExampleCount) {
    try {
        const std::optional<uint64_t> activeValues = activeValuesFor(validExampleCount);
        if (!activeValues.has_value() || featureOutputs.empty() || !featureOutputs[0].has_value())
            return 0;
        uint64_t sum = 0;
        for (uint32_t port = 0; port < partitionInputIndex; ++port) {
            if (!featureInputs[port].has_value())
                return 0;
            // One active count fits every port because the inputs share the partition. A single
            // input that cannot be measured makes the result 0, not a partial sum.
            const std::optional<uint64_t> bytes = logicalBytesForActiveRows(*featureInputs[port], *activeValues);
            if (!bytes.has_value())
                return 0;
            sum = checkedLogicalByteAdd(sum, *bytes, "RaggedConcatenate forward input");
        }
        const std::optional<uint64_t> outputBytes = logicalBytesForActiveRows(*featureOutputs[0], *activeValues);
        if (!outputBytes.has_value())
            return 0;
        return checkedLogicalByteAdd(sum, *outputBytes, "RaggedConcatenate forward output");
    } catch (const std::exception &) {
        return 0;
    }
}

uint64_t RaggedConcatenate::logicalByteCountBackward(uint64_t validExampleCount) {
    try {
        const std::optional<uint64_t> activeValues = activeValuesFor(validExampleCount);
        if (!activeValues.has_value() || errorInputs.empty() || !errorInputs[0].has_value())
            return 0;
        const std::optional<uint64_t> errorInputBytes = logicalBytesForActiveRows(*errorInputs[0], *activeValues);
        if (!errorInputBytes.has_value())
            return 0;
        uint64_t sum = *errorInputBytes;
        for (uint32_t port = 0; port < partitionInputIndex; ++port) {
            // A port without a gradient is skipped, since the split writes nothing for it; in the
            // forward count a missing input ends the sum with 0.
            if (!errorOutputs[port].has_value())
                continue;
            const std::optional<uint64_t> bytes = logicalBytesForActiveRows(*errorOutputs[port], *activeValues);
            if (!bytes.has_value())
                return 0;
            sum = checkedLogicalByteAdd(sum, *bytes, "RaggedConcatenate backward output");
        }
        return sum;
    } catch (const std::exception &) {
        return 0;
    }
}

void RaggedConcatenate::cleanup() {
    // Port 0 must still be connected, because its tensor names the device used below.
    VEXA_CHECK(featureInputs[0].has_value());
    {
        const ScopedGpu scopedGpu(featureInputs[0]->getPlacement().getDeviceNum());
        deviceArrays.free();
        // The events are replaced one by one, so the vector keeps one slot per port for a later
        // compile.
        for (Event &event : producerJoinEvents)
            event = Event();
        splitCompletionEvent = Event();
    }
    // Without its device arrays the layer can neither run nor skip a new compile.
    Layer::cleanup();
}

void RaggedConcatenate::dropPartialForwardInputs() {
    // Forgets the arrivals of a pass that was not completed, so the next one waits for all inputs
    // again. If the count were kept, a next batch of another size would fail the comparison in
    // forward.
    stillWaitingForFeatureInputTensors = allFeatureInputTensorIds;
    currentValidExampleCount.reset();
}

}  // namespace VexaImplementation
