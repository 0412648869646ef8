// The einsum layer: operand wiring, the forward equation with its batch label, the arrival join of
// the forward and the per-operand gradient fan-out of the backward.
#include "DeepLearning/Implementation/Layers/Utility/EinsumLayer.h"

#include "Utilities/Expression/Einsum/Einsum.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

constexpr uint64_t kMaxBatchCapacity = std::numeric_limits<uint32_t>::max();
// Keeps the label count, which becomes the batch label's id, within int32_t, whose largest value
// is 2147483647.
constexpr uint64_t kMaxLabelCount = 2147483646ull;

}  // namespace

// The equation is parsed here only to count its operands. Each per-operand table then gets one
// slot per operand, so a connection type can index all of them directly and operands may connect
// in any order.
EinsumLayer::EinsumLayer(std::string equationText) : equation(std::move(equationText)) {
    if (equation.empty())
        throw std::invalid_argument("EinsumLayer requires a non-empty equation.");
    const size_t operands = EinsumParser::parse(equation).inputs.size();
    if (operands == 0 || operands > kMaxBatchCapacity)
        throw std::invalid_argument("EinsumLayer equation must name between 1 and 4294967295 operands.");
    expectedNumInputs = static_cast<uint32_t>(operands);
    featureInputs.resize(expectedNumInputs);
    errorOutputs.resize(expectedNumInputs);
    streams.resize(expectedNumInputs);
    previousLayers.resize(expectedNumInputs);
    producerJoinEvents.resize(expectedNumInputs);
}

// Returns dimension 0, so [32,10,4] gives 32. An empty shape, a zero or a value above 4294967295
// throws, which keeps the narrowing cast lossless.
uint32_t EinsumLayer::checkedBatchCapacity(const Tensor &tensor) {
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    if (dimensions.empty())
        throw std::logic_error("EinsumLayer physical tensors must include Vexa's leading batch dimension.");
    if (dimensions[0] == 0 || dimensions[0] > kMaxBatchCapacity)
        throw std::logic_error("EinsumLayer batch capacity is outside the supported uint32_t range.");
    return static_cast<uint32_t>(dimensions[0]);
}

// Reading operand 0 is enough, because connectToPreviousLayer() refuses an operand whose capacity
// differs from those already connected.
uint32_t EinsumLayer::batchCapacity() const {
    VEXA_CHECK(featureInputs.size() == expectedNumInputs);
    VEXA_CHECK(featureInputs[0].has_value());
    return checkedBatchCapacity(*featureInputs[0]);
}

void EinsumLayer::requireAllInputsConnected() const {
    if (featureInputs.size() != expectedNumInputs || previousLayers.size() != expectedNumInputs)
        throw std::logic_error("EinsumLayer internal operand table has an unexpected size.");
    for (uint32_t i = 0; i < expectedNumInputs; ++i)
        if (!featureInputs[i].has_value() || !previousLayers[i].has_value())
            throw std::logic_error("EinsumLayer operand[" + std::to_string(i) + "] is not connected.");
}

// All validation comes before the first member is written, so a refused connection leaves the
// operand tables as they were. The returned tensor is this operand's gradient buffer, or empty
// when no gradient is wanted.
std::optional<Tensor> EinsumLayer::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                          Stream stream, bool backPropagateError, int connectionType) {
    VEXA_CHECK(!compiled);
    VEXA_CHECK(previousLayer != nullptr);
    VEXA_CHECK(featureInput.has_value());
    if (connectionType < 0 || static_cast<uint64_t>(connectionType) >= expectedNumInputs)
        throw std::logic_error("EinsumLayer input connection type " + std::to_string(connectionType) +
                               " is outside the declared operand range [0," + std::to_string(expectedNumInputs - 1) + "].");
    const auto i = static_cast<size_t>(connectionType);
    const std::string operand = "EinsumLayer operand[" + std::to_string(i) + "]";
    if (featureInputs[i].has_value() || previousLayers[i].has_value())
        throw std::logic_error(operand + " was connected more than once.");
    if (featureInput->uninitialized())
        throw std::logic_error(operand + " is uninitialized.");
    if (featureInput->getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::logic_error("EinsumLayer currently requires GPU feature tensors.");
    if (!featureInput->isDenseContiguous())
        throw std::logic_error("EinsumLayer currently requires dense contiguous feature tensors.");
    const uint32_t capacity = checkedBatchCapacity(*featureInput);
    // Compares the newcomer with every operand connected so far; the first one has nothing to
    // match. With [32,10,4] connected, [32,4,7] passes the capacity check and [16,4,7] throws,
    // since one batch label must fit them all.
    for (const std::optional<Tensor> &connected : featureInputs) {
        if (!connected.has_value())
            continue;
        if (connected->getPlacement() != featureInput->getPlacement())
            throw std::logic_error("EinsumLayer operands must use the same GPU placement.");
        if (connected->getDataType() != featureInput->getDataType())
            throw std::logic_error("EinsumLayer operands must use the same storage data type.");
        if (checkedBatchCapacity(*connected) != capacity)
            throw std::logic_error("EinsumLayer operands must have the same physical batch capacity.");
    }

    streams[i] = stream;
    previousLayers[i] = previousLayer;
    featureInputs[i] = featureInput;
    // The gradient has the shape and type of its operand, so a clone serves as its buffer. An
    // empty slot is what later makes backward() skip this operand.
    if (backPropagateError && !isInferenceOnly())
        errorOutputs[i] = featureInput->clone();
    else
        errorOutputs[i].reset();
    ensureNoDeviceCrossing(featureInput->getPlacement());
    return errorOutputs[i];
}

// Every operand must be connected first, because the output shape is derived from all of them.
// Exactly one consumer is accepted: a second call fails the emptiness check.
void EinsumLayer::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    (void)driverConnectionType;
    VEXA_CHECK(!compiled);
    VEXA_CHECK(nextLayer != nullptr);
    VEXA_CHECK(nextLayers.empty());
    requireAllInputsConnected();
    nextLayers.push_back(nextLayer);
    featureOutputs.push_back(createFeatureOutputTensor());
    const bool backPropagateError = shouldConnectToBackPropErrorIn() && !isBackPropStub();
    errorInputs.push_back(nextLayer->connectToPreviousLayer(this, featureOutputs.back(), streams[0], backPropagateError,
                                                            nextLayerConnectionType));
    // The backward reads this tensor as the gradient of the output, so its layout and placement
    // must equal the output's. A consumer that returns none is accepted.
    if (errorInputs.back().has_value()) {
        VEXA_CHECK(errorInputs.back()->getDescriptor() == featureOutputs.back()->getDescriptor());
        VEXA_CHECK(errorInputs.back()->getPlacement() == featureOutputs.back()->getPlacement());
    }
    ensureNoDeviceCrossing(std::nullopt);
}

Stream EinsumLayer::getStream() { return streams[0]; }

// The equation text does not mention the batch, so dimension 0 is stripped before planning:
// [32,10,4] is planned as [10,4]. Skipping one element is valid because connecting already
// required at least one dimension.
void EinsumLayer::resolveForwardMetadata() {
    requireAllInputsConnected();
    std::vector<std::vector<uint64_t>> logicalShapes;
    for (const std::optional<Tensor> &input : featureInputs) {
        const std::vector<uint64_t> dimensions = input->getDimensions();
        logicalShapes.emplace_back(dimensions.begin() + 1, dimensions.end());
    }
    backwardPlan = EinsumBackwardPlanner::parseAndPlan(equation, logicalShapes);
}

// Resolving first is required, since the output dimensions come from the plan. Placement and data
// type are taken from operand 0, which the connection checks made common to all operands.
std::optional<Tensor> EinsumLayer::createFeatureOutputTensor() {
    resolveForwardMetadata();
    VEXA_CHECK(backwardPlan.has_value());
    VEXA_CHECK(featureInputs[0].has_value());
    const std::vector<uint64_t> dimensions =
        EinsumLayerBatchContract::prependBatchDimension(batchCapacity(), backwardPlan->resolved.output_dimensions);
    return Tensor(featureInputs[0]->getPlacement(), TensorDescriptor(featureInputs[0]->getDataType(), dimensions));
}

// Works on a copy, so the stored plan stays free of the batch. With label sizes [10,4,7], the
// batch label takes the next free id, 3, and at capacity 32 the sizes become [10,4,7,32]. Operands
// [0,1] and [1,2] with output [0,2] turn into [3,0,1], [3,1,2] and [3,0,2]. Because the label also
// stands in the output, it is not summed over and examples do not mix.
ResolvedEinsumEquation EinsumLayer::makePhysicalForwardEquation() const {
    VEXA_CHECK(backwardPlan.has_value());
    ResolvedEinsumEquation physical = backwardPlan->resolved;
    if (physical.label_dimensions.size() > kMaxLabelCount)
        throw std::logic_error("EinsumLayer cannot allocate an internal batch label id.");
    const auto batchLabel = static_cast<int32_t>(physical.label_dimensions.size());
    physical.label_dimensions.push_back(batchCapacity());
    for (ResolvedEinsumOperand &input : physical.inputs)
        input.labels.insert(input.labels.begin(), batchLabel);
    physical.output_labels.insert(physical.output_labels.begin(), batchLabel);
    physical.output_dimensions.insert(physical.output_dimensions.begin(), batchCapacity());
    return physical;
}

void EinsumLayer::compileImpl() {
    MultiConnectionLayer::compileImpl();
    requireAllInputsConnected();
    VEXA_CHECK(featureOutputs.size() == 1 && featureOutputs[0].has_value());
    VEXA_CHECK(nextLayers.size() == 1);
    VEXA_CHECK(!streams.empty() && streams[0].isInitialized());
    resolveForwardMetadata();
    std::vector<Tensor> inputs;
    for (const std::optional<Tensor> &input : featureInputs)
        inputs.push_back(*input);
    stampedForward = Einsum::stampResolvedEquation(makePhysicalForwardEquation(), inputs, *featureOutputs[0], streams[0]);
    VEXA_CHECK(stampedForward != nullptr);
    // The consumer was handed this very tensor at connection time, so the launch has to write into
    // it and not into one of its own.
    VEXA_CHECK(stampedForward->getOutput() == *featureOutputs[0]);
    stampBackwardExecutions();
}

void EinsumLayer::initialize() {
    VEXA_CHECK(compiled);
    VEXA_CHECK(!running);
    Layer::initialize();
    stillWaitingForErrorInputTensors = allErrorInputTensorIds;
    // Rebuilt from the connected tensors because cleanup() empties it. It is the full set that the
    // waiting set is refilled from after each batch.
    featureInputTensorIds.clear();
    for (const std::optional<Tensor> &input : featureInputs) {
        VEXA_CHECK(input.has_value());
        featureInputTensorIds.insert(input->getTensorId());
    }
    stillWaitingForFeatureInputTensorIds = featureInputTensorIds;
    currentValidExampleCount.reset();
}

// Called once per operand; each call strikes one tensor off the waiting set and only the last one
// launches. A batchSize of 0 means the full capacity, so at capacity 32 one operand may pass 0 and
// another 32, but 20 after 32 fails the check.
void EinsumLayer::forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) {
    VEXA_CHECK(running);
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(stampedForward != nullptr);
    VEXA_CHECK(featureOutputs.size() == 1 && featureOutputs[0].has_value());
    const uint32_t capacity = checkedBatchCapacity(*featureInput);
    VEXA_CHECK(capacity == batchCapacity());
    if (batchSize != 0)
        VEXA_CHECK(batchSize <= capacity);
    const uint32_t resolved = batchSize != 0 ? batchSize : capacity;
    if (currentValidExampleCount.has_value())
        VEXA_CHECK(*currentValidExampleCount == resolved);
    // A repeated or unknown arrival leaves the join as it was.
    VEXA_CHECK(stillWaitingForFeatureInputTensorIds.count(featureInput->getTensorId()) == 1);
    currentValidExampleCount = resolved;
    stillWaitingForFeatureInputTensorIds.erase(featureInput->getTensorId());
    if (!stillWaitingForFeatureInputTensorIds.empty())
        return;

    // Refills the join for the next batch before anything is launched.
    stillWaitingForFeatureInputTensorIds = featureInputTensorIds;
    // Operands may be produced on different streams, while the contraction runs on stream 0 and
    // must not start before their writes finish.
    detail::waitForDistinctProducerStreams(streams[0], streams, producerJoinEvents, 1);
    // No example count is passed, so the contraction covers the whole capacity; the count only
    // travels on to the next layer.
    stampedForward->runOn(streams[0]);
    // Copied out because the member is cleared before the next layer is called.
    const uint32_t downstreamCount = *currentValidExampleCount;
    currentValidExampleCount.reset();
    if (nextLayers[0].has_value())
        nextLayers[0].value()->forward(featureOutputs[0], validationPass, downstreamCount);
}

// Without an error input this returns at once and no previous layer is called. Otherwise the
// tensor must be the one the next layer supplied at connection time.
void EinsumLayer::backward(std::optional<Tensor> errorInput, uint32_t batchSize) {
    VEXA_CHECK(running);
    if (!errorInput.has_value())
        return;
    VEXA_CHECK(numPresentTensors(errorInputs) == 1 && firstPresent(errorInputs) == errorInput);
    VEXA_CHECK(stampedBackward.size() == expectedNumInputs);
    const uint32_t capacity = checkedBatchCapacity(*errorInput);
    VEXA_CHECK(capacity == batchCapacity());
    if (batchSize != 0)
        VEXA_CHECK(batchSize <= capacity);
    const uint32_t resolvedBatchSize = batchSize != 0 ? batchSize : capacity;

    // Only operands with a gradient need to wait: if operands 0 and 2 have one, the targets are
    // streams 0 and 2.
    std::vector<Stream> targets;
    for (uint32_t j = 0; j < expectedNumInputs; ++j)
        if (errorOutputs[j].has_value()) {
            VEXA_CHECK(streams[j].isInitialized());
            targets.push_back(streams[j]);
        }
    // The error arrives on stream 0, but each gradient is computed on its operand's own stream, so
    // those streams must wait for the work on stream 0 before reading it.
    detail::recordCompletionAndWaitOnDistinctTargetStreams(streams[0], targets, producerCompletionEvent);
    for (uint32_t j = 0; j < expectedNumInputs; ++j) {
        if (!errorOutputs[j].has_value())
            continue;
        VEXA_CHECK(stampedBackward[j].has_value() && stampedBackward[j]->contraction != nullptr);
        // Both steps share one stream, which runs them in order, so the postprocess sees the
        // finished contraction. The previous layer is called only after both are queued.
        stampedBackward[j]->contraction->runOn(streams[j]);
        if (stampedBackward[j]->postprocess != nullptr)
            stampedBackward[j]->postprocess->runOn(streams[j]);
        // Passes the resolved count, so a batchSize of 0 reaches the previous layer as the full
        // capacity.
        if (previousLayers[j].has_value())
            previousLayers[j].value()->backward(errorOutputs[j], resolvedBatchSize);
    }
}

// Drops the launches, join state and events but keeps the operand tables filled at connection.
// With running false, forward() and backward() fail their first check.
void EinsumLayer::cleanup() {
    stampedForward.reset();
    stampedBackward.clear();
    featureInputTensorIds.clear();
    stillWaitingForFeatureInputTensorIds.clear();
    currentValidExampleCount.reset();
    for (Event &event : producerJoinEvents)
        event = Event();
    producerCompletionEvent = Event();
    running = false;
}

// Abandons a half-arrived batch. If the first of two operands came and the second never will, the
// first would otherwise be refused as a repeat in the next batch; clearing the count lets that
// batch have another size.
void EinsumLayer::dropPartialForwardInputs() {
    stillWaitingForFeatureInputTensorIds = featureInputTensorIds;
    currentValidExampleCount.reset();
}

}  // namespace VexaImplementation
