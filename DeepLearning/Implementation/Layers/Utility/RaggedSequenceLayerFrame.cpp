// The ragged sequence layer frame; see Note [Ragged sequence layer frame].
#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceLayerFrame.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// Provides the port handling and batch control shared by layers with several inputs and a single
// output; derived layers supply the output descriptor, the batch capacity and the actual work.
// Connecting inputs creates their gradient tensors, and connecting the output either obtains a
// gradient or prunes the upstream ones. At run time forward is called once per input and starts
// the work when the last one has arrived, on the first port's stream. Backward runs the layer's
// work and then calls the producers of the gradient ports. Inputs must be connected before the
// output, and all connections made before compilation.
RaggedSequenceLayerFrame::RaggedSequenceLayerFrame(uint32_t inputPortCount, uint32_t gradientPortCount,
                                                   RaggedSequenceLayerTexts texts)
    : inputPortCount(inputPortCount), gradientPortCount(gradientPortCount), texts(std::move(texts)) {
    featureInputs.resize(inputPortCount);
    errorOutputs.resize(inputPortCount);
    previousLayers.resize(inputPortCount);
    streams.resize(inputPortCount);
    featureOutputs.resize(1);
    errorInputs.resize(1);
    nextLayers.resize(1);
}

// The connection type is the port number. The returned tensor is where this layer will write the
// gradient for the producer; an empty result tells the producer that none will come.
std::optional<Tensor> RaggedSequenceLayerFrame::connectToPreviousLayer(Layer *previousLayer,
                                                                       std::optional<Tensor> featureInput,
                                                                       Stream stream, bool backPropagateError,
                                                                       int connectionType) {
    VEXA_CHECK(!compiled);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(previousLayer != nullptr);
    if (connectionType < 0 || static_cast<uint32_t>(connectionType) >= inputPortCount)
        throw std::logic_error(texts.inputConnectionTypeOutOfRange);
    const uint32_t port = static_cast<uint32_t>(connectionType);
    if (featureInputs[port].has_value() || previousLayers[port].has_value())
        throw std::logic_error(texts.inputPortConnectedTwice);
    // Ports at or beyond the gradient count, such as offsets, are refused a gradient even if the
    // producer asks for one.
    const bool carriesGradient = port < gradientPortCount && backPropagateError && !isInferenceOnly();
    // Refused before anything is stored, so a refused connection leaves the port free.
    const DataType dataType = featureInput->getDataType();
    if (carriesGradient && !texts.trainingDtypeUnsupported.empty() && dataType != DataType::FP16 &&
        dataType != DataType::FP32 && dataType != DataType::BF16)
        throw std::invalid_argument(texts.trainingDtypeUnsupported);
    previousLayers[port] = previousLayer;
    featureInputs[port] = featureInput;
    streams[port] = stream;
    if (carriesGradient)
        errorOutputs[port] = featureInput->clone();
    else
        errorOutputs[port].reset();
    ensureNoDeviceCrossing(std::nullopt);
    return errorOutputs[port];
}

// The output tensor must exist before the next layer is called, since it is handed over as that
// layer's input. What comes back becomes the one gradient this layer accepts in backward.
void RaggedSequenceLayerFrame::connectToNextLayer(Layer *nextLayer, int driverConnectionType,
                                                  int nextLayerConnectionType) {
    VEXA_CHECK(!compiled);
    if (driverConnectionType != 0)
        throw std::logic_error(texts.outputConnectionTypeNotZero);
    if (nextLayers[0].has_value())
        throw std::logic_error(texts.outputConnectedTwice);
    ensureOutputAllocated();
    nextLayers[0] = nextLayer;
    const bool wantsGradient = shouldConnectToBackPropErrorIn() && !isBackPropStub();
    errorInputs[0] = nextLayer->connectToPreviousLayer(this, featureOutputs[0], streams[0], wantsGradient,
                                                       nextLayerConnectionType);
    // If the next layer sends no gradient, the ones already promised to producers would never be
    // filled, so they are withdrawn.
    if (!errorInputs[0].has_value())
        pruneUpstreamGradients();
    ensureNoDeviceCrossing(std::nullopt);
}

// Safe to call repeatedly: it keeps an existing output, because the next layer may already hold
// it. The placement is taken from the first connected input, so at least one must be present.
void RaggedSequenceLayerFrame::ensureOutputAllocated() {
    if (featureOutputs[0].has_value())
        return;
    const std::optional<Tensor> firstInput = firstPresent(featureInputs);
    VEXA_CHECK(firstInput.has_value());
    featureOutputs[0] = Tensor(firstInput->getPlacement(), outputDescriptorOfTensor());
}

void RaggedSequenceLayerFrame::pruneUpstreamGradients() {
    for (uint32_t port = 0; port < gradientPortCount; ++port) {
        if (!errorOutputs[port].has_value())
            continue;
        // The producer identifies the gradient by the old tensor, so it must be told before the
        // entry is reset. Producers built on this frame then prune their own inputs in turn.
        if (previousLayers[port].has_value())
            previousLayers[port].value()->replaceErrorInput(errorOutputs[port], std::nullopt);
        errorOutputs[port].reset();
    }
}

// Swaps the gradient tensor that the next layer provides. The old tensor must be the one currently
// held, and an empty replacement carries the pruning further upstream.
void RaggedSequenceLayerFrame::replaceErrorInput(std::optional<Tensor> oldErrorInput,
                                                 std::optional<Tensor> newErrorInput) {
    VEXA_CHECK(oldErrorInput.has_value());
    if (!errorInputs[0].has_value() || errorInputs[0].value() != oldErrorInput.value())
        throw std::logic_error(texts.replacedGradientIsForeign);
    errorInputs[0] = newErrorInput;
    if (!newErrorInput.has_value())
        pruneUpstreamGradients();
}

void RaggedSequenceLayerFrame::initialize() {
    MultiConnectionLayer::initialize();
    // Every input is outstanding at the start. The set of ids is filled during compilation.
    stillWaitingForFeatureInputTensors = allFeatureInputTensorIds;
    currentValidExampleCount.reset();
}

// Establishes what derived layers rely on: by the time compileLayer runs, every port is connected
// and the first input is on a GPU.
void RaggedSequenceLayerFrame::compileImpl() {
    MultiConnectionLayer::compileImpl();
    VEXA_CHECK(featureInputs.size() == inputPortCount);
    for (const std::optional<Tensor> &input : featureInputs)
        VEXA_CHECK(input.has_value());
    VEXA_CHECK(featureInputs[0]->getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    compileLayer();
    ensureOutputAllocated();
    // One event per port, kept between batches and used when the first stream waits for the
    // producers.
    reusableEvents.assign(inputPortCount, Event());
    allFeatureInputTensorIds.clear();
    for (const std::optional<Tensor> &input : featureInputs) {
        VEXA_CHECK(input.has_value());
        allFeatureInputTensorIds.insert(input->getTensorId());
    }
}

// Derived resources are released while the inputs are still connected, as a derived layer may need
// them to find its device. Clearing the flags makes later forward and backward calls fail their
// checks.
void RaggedSequenceLayerFrame::cleanup() {
    for (Event &event : reusableEvents)
        event = Event();
    releaseLayerResources();
    running = false;
    compiled = false;
}

// The output is created by ensureOutputAllocated instead, so this hook must not be reached.
std::optional<Tensor> RaggedSequenceLayerFrame::createFeatureOutputTensor() { VEXA_UNREACHABLE(); }

// A batch size of 0 stands for a full batch. With a capacity of 32, 0 resolves to 32, 20 stays 20
// and 33 fails. A capacity of 0 fails too, so the result is at least 1.
uint32_t RaggedSequenceLayerFrame::resolveValidExampleCount(uint32_t batchSize) const {
    const uint64_t capacity = physicalBatchCapacity();
    VEXA_CHECK(capacity <= static_cast<uint64_t>(std::numeric_limits<uint32_t>::max()));
    const uint32_t resolvedValidExampleCount = batchSize != 0 ? batchSize : static_cast<uint32_t>(capacity);
    VEXA_CHECK(resolvedValidExampleCount >= 1 && resolvedValidExampleCount <= capacity);
    return resolvedValidExampleCount;
}

void RaggedSequenceLayerFrame::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    VEXA_CHECK(running);
    VEXA_CHECK(featureInput.has_value());
    const uint32_t resolvedValidExampleCount = resolveValidExampleCount(batchSize);
    // The first arrival sets the count and later ones must match it. Resolved counts are compared,
    // so one producer passing 0 and another passing the full capacity agree.
    if (!currentValidExampleCount.has_value())
        currentValidExampleCount = resolvedValidExampleCount;
    else
        VEXA_CHECK(currentValidExampleCount == resolvedValidExampleCount);
    // A tensor with no outstanding entry fails here, so a stray call cannot complete the batch in
    // place of a missing input.
    const auto waiting = stillWaitingForFeatureInputTensors.find(featureInput->getTensorId());
    VEXA_CHECK(waiting != stillWaitingForFeatureInputTensors.end());
    stillWaitingForFeatureInputTensors.erase(waiting);
    if (!stillWaitingForFeatureInputTensors.empty())
        return;

    // Refilled before the work starts, so the layer is ready for the next batch even if this one
    // throws.
    stillWaitingForFeatureInputTensors = allFeatureInputTensorIds;
    const uint32_t validExampleCount = *currentValidExampleCount;
    // Cleared before the work: a failed batch must not leave its count to the next one.
    currentValidExampleCount.reset();
    // The arrival of an input means its producer has issued its work, not that the device has
    // finished it. The first stream must wait for the other producer streams before the layer
    // reads their outputs.
    joinProducerStreams();
    runForward(validExampleCount);
    // Passes the resolved count on, so the next layer sees the real number of rows even if this
    // layer was given 0.
    if (nextLayers[0].has_value())
        nextLayers[0].value()->forward(featureOutputs[0], validationPass, validExampleCount);
}

void RaggedSequenceLayerFrame::joinProducerStreams() {
    detail::waitForDistinctProducerStreams(streams[0], streams, reusableEvents, 0);
}

// An absent gradient ends the pass here without calling any producer. Otherwise the tensor must be
// the one agreed on at connection, because derived layers may have bound themselves to it.
void RaggedSequenceLayerFrame::backward(std::optional<Tensor> errorInput, uint32_t batchSize) {
    VEXA_CHECK(running);
    if (!errorInput.has_value())
        return;
    if (!errorInputs[0].has_value() || errorInputs[0].value() != errorInput.value())
        throw std::logic_error(texts.backwardGradientIsForeign);
    const uint32_t resolvedValidExampleCount = resolveValidExampleCount(batchSize);
    runBackward(errorInput.value(), resolvedValidExampleCount);
    callPreviousBackward(resolvedValidExampleCount);
}

bool RaggedSequenceLayerFrame::hasErrorOutputAndProducer(uint32_t port) const {
    return errorOutputs[port].has_value() && previousLayers[port].has_value();
}

// Ports that were pruned or never had a gradient are skipped. Derived layers can override this to
// order streams first and then call it.
void RaggedSequenceLayerFrame::callPreviousBackward(uint32_t validExampleCount) {
    for (uint32_t port = 0; port < gradientPortCount; ++port)
        if (hasErrorOutputAndProducer(port))
            previousLayers[port].value()->backward(errorOutputs[port], validExampleCount);
}

// Reads the active value count from the host offsets published on the carrier. Batch size 0 takes
// the whole published count; one above the partition's batch size leaves the result empty, as does
// a count beyond the partition's maximum.
std::optional<uint64_t> RaggedSequenceLayerFrame::logicalActiveValues(const Tensor &carrier,
                                                                      const RaggedTensorDescriptor &descriptor,
                                                                      uint64_t batchSize) {
    const RowPartitionDescriptor &partition = descriptor.getRowPartition();
    std::optional<uint64_t> active;
    if (batchSize == 0)
        active = RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(carrier);
    else if (batchSize <= partition.getBatchSize())
        active = RowPartitionRuntime::getPublishedHostOffsetIfAvailable(carrier, batchSize);
    if (active.has_value() && *active > partition.getMaxTotalValues())
        return std::nullopt;
    return active;
}

// Derives bytes per value from the tensor's full size: 48 bytes over 6 slots is 8 per value, so 4
// active values give 32. A size that does not divide evenly means the slot count does not fit the
// tensor, and yields 0. Overflow throws, so callers must be ready to catch it.
uint64_t RaggedSequenceLayerFrame::logicalValueBytes(const Tensor &values, uint64_t maxValues, uint64_t activeValues,
                                                     const std::string &label) {
    if (maxValues == 0 || activeValues > maxValues)
        return 0;
    const uint64_t totalBytes = values.getArraySizeInBytes();
    if (totalBytes % maxValues != 0)
        return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(activeValues, totalBytes / maxValues, &bytes))
        throw std::overflow_error(label + " logical byte count overflow.");
    return bytes;
}

// Sums the bytes of the same active values held in two layouts. With 40 bytes in 10 slots, 160
// bytes in 20 slots and 5 active values, the result is 5 * 4 + 5 * 8 = 60. The active count must
// fit the smaller of the two.
uint64_t RaggedSequenceLayerFrame::logicalAdapterBytes(const Tensor &first, uint64_t firstSlots, const Tensor &second,
                                                       uint64_t secondSlots, uint64_t activeValues) {
    if (firstSlots == 0 || secondSlots == 0 || activeValues > std::min(firstSlots, secondSlots))
        return 0;
    auto bytesPerSlot = [](const Tensor &tensor, uint64_t slots) {
        const uint64_t bytes = tensor.getArraySizeInBytes();
        // An uneven division makes this tensor contribute 0 while the other still counts. Both
        // slot counts were checked for 0 above.
        return bytes % slots == 0 ? bytes / slots : 0;
    };
    uint64_t a = 0, b = 0, sum = 0;
    if (__builtin_mul_overflow(activeValues, bytesPerSlot(first, firstSlots), &a) ||
        __builtin_mul_overflow(activeValues, bytesPerSlot(second, secondSlots), &b) || __builtin_add_overflow(a, b, &sum))
        return 0;
    return sum;
}

// The first two dimensions are taken as rows and positions per row: {4, 16, 8} with batch size 4
// gives 64 slots. Too few dimensions, another batch size or an overflow gives 0, which the byte
// helpers treat as unknown.
uint64_t RaggedSequenceLayerFrame::denseSlots(const TensorDescriptor &dense, uint64_t batchSize) {
    const std::vector<uint64_t> dimensions = dense.getDimensions();
    uint64_t slots = 0;
    if (dimensions.size() < 2 || dimensions[0] != batchSize || __builtin_mul_overflow(dimensions[0], dimensions[1], &slots))
        return 0;
    return slots;
}

// Compares type and shape but not placement, which callers have to check separately.
bool RaggedSequenceLayerFrame::matchesDeclared(const Tensor &tensor, const TensorDescriptor &declared) {
    return tensor.getDataType() == declared.getDataType() && tensor.getDimensions() == declared.getDimensions();
}

// Forgets the inputs that have arrived for an unfinished batch along with its row count. Otherwise
// the next batch would fail on its first repeated input or on a different count.
void RaggedSequenceLayerFrame::dropPartialForwardInputs() {
    stillWaitingForFeatureInputTensors = allFeatureInputTensorIds;
    currentValidExampleCount.reset();
}

}  // namespace VexaImplementation
