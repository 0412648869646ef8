/*
 * Joins packed values, packed weights and row offsets, which may come from different producer
 * streams, and runs one ratio expression per batch. Connecting fills the ports in any order,
 * compilation checks them again as a set, and initialization arms the per-batch flags. After that,
 * forward takes the inputs one at a time, and advanceDataIfReady does nothing until all three
 * flags are set; it then orders the streams, computes, clears the flags and calls the next layer.
 * The valid-row count travels beside the tensors: the deliveries of one batch must agree on it,
 * and it reaches the expression's run hook through the shared runtimeState.
 */
#include "DeepLearning/Implementation/Layers/Metrics/RaggedWeightedMean.h"

#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDType.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"

#include <stdexcept>

namespace VexaImplementation {

// The expression must have been built over this same runtimeState object. The metric writes the
// row count there and the run hook reads it back; a hook holding another, untouched state would
// see 0 and throw.
RaggedWeightedMean::RaggedWeightedMean(DynamicExpression expression, uint64_t batchSize, uint64_t maxTotalValues,
                                       std::shared_ptr<ReductionMetricDetail::RaggedWeightedMeanRuntimeState> runtimeState)
    : CustomMetric(std::move(expression), "values", "weights", "metric", "WeightedMean", Vexa::MetricAggregation::RATIO),
      batchSize(batchSize),
      maxTotalValues(maxTotalValues),
      runtimeState(std::move(runtimeState)) {}

RaggedWeightedMean::~RaggedWeightedMean() = default;

// Only the leading dimension is fixed, so each packed value may itself be a tensor. With
// maxTotalValues 100, [100] and [100, 4] pass, while [25, 4] is refused although it also holds 100
// scalars.
void RaggedWeightedMean::validatePackedTensor(const char *name, const Tensor &tensor) const {
    const std::vector<uint64_t> dims = tensor.getDimensions();
    if (dims.empty() || dims[0] != maxTotalValues)
        throw std::invalid_argument(std::string("Ragged WeightedMean ") + name +
                                    " must use max_total_values as the packed leading dimension.");
    ReductionMetricDType::validateValueDType("WeightedMean", name, tensor.getDataType());
}

// The canonical descriptor is built from the tensor's own element type, so the comparison bears
// mainly on the shape: 4 rows need exactly 5 offsets, since row i lies between offsets i and i +
// 1.
void RaggedWeightedMean::validateOffsets(const Tensor &offsets) const {
    const RowPartitionDescriptor partition(batchSize, maxTotalValues, maxTotalValues, offsets.getDataType());
    const TensorDescriptor canonical = partition.getOffsetsDescriptor();
    if (canonical.getDataType() != offsets.getDataType() || canonical.getDimensions() != offsets.getDimensions())
        throw std::invalid_argument("Ragged WeightedMean offsets must have canonical shape [batch_size + 1].");
}

std::optional<Tensor> RaggedWeightedMean::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> tensor,
                                                                 Stream stream, bool, int connectionType) {
    // A port that is still empty counts as matching. This is what lets the ports be connected in
    // any order: whichever comes later makes the comparison.
    const auto samePlacement = [](const std::optional<Tensor> &a, const Tensor &b) {
        return !a.has_value() || a->getPlacement() == b.getPlacement();
    };
    if (connectionType == predictionsConnectionType || connectionType == labelsConnectionType) {
        const bool values = connectionType == predictionsConnectionType;
        const char *name = values ? "values" : "weights";
        if (!tensor.has_value()) throw std::invalid_argument(std::string("Ragged WeightedMean requires packed ") + name + ".");
        if ((values ? featureInput : labelsInput).has_value())
            throw std::logic_error(std::string("Ragged WeightedMean ") + name + " are already connected.");
        validatePackedTensor(name, *tensor);
        const std::optional<Tensor> &other = values ? labelsInput : featureInput;
        if (other.has_value() && other->getDimensions() != tensor->getDimensions())
            throw std::invalid_argument("Ragged WeightedMean packed values and weights dimensions must match.");
        if (!samePlacement(other, *tensor))
            throw std::invalid_argument("Ragged WeightedMean values and weights must share placement.");
        if (!samePlacement(offsetsInput, *tensor))
            throw std::invalid_argument(std::string("Ragged WeightedMean ") + name + " and offsets must share placement.");
        // The values go straight to Layer's version as an ordinary type 0 connection, with
        // back-propagation off whatever the caller passed. Weights and offsets keep just their
        // tensor and stream.
        if (values) {
            Layer::connectToPreviousLayer(previousLayer, tensor, stream, false, 0);
        } else {
            labelsInput = tensor;
            labelsStream = stream;
        }
        return std::nullopt;
    }
    if (connectionType == offsetsConnectionType) {
        if (!tensor.has_value()) throw std::invalid_argument("Ragged WeightedMean requires structural offsets.");
        if (offsetsInput.has_value()) throw std::logic_error("Ragged WeightedMean offsets are already connected.");
        validateOffsets(*tensor);
        if (!samePlacement(featureInput, *tensor))
            throw std::invalid_argument("Ragged WeightedMean values and offsets must share placement.");
        if (!samePlacement(labelsInput, *tensor))
            throw std::invalid_argument("Ragged WeightedMean weights and offsets must share placement.");
        offsetsInput = tensor;
        offsetsStream = stream;
        return std::nullopt;
    }
    throw std::invalid_argument("Ragged WeightedMean received an unsupported connection type.");
}

// The checks at connection time are pairwise and pass over empty ports, so only here is it certain
// that all three inputs exist. They run before the base compiles, so that a mismatch is reported
// in terms of the ragged inputs.
void RaggedWeightedMean::compileImpl() {
    if (!featureInput.has_value() || !labelsInput.has_value() || !offsetsInput.has_value())
        throw std::logic_error("Ragged WeightedMean requires values, weights, and structural offsets.");
    validatePackedTensor("values", *featureInput);
    validatePackedTensor("weights", *labelsInput);
    if (featureInput->getDimensions() != labelsInput->getDimensions())
        throw std::invalid_argument("Ragged WeightedMean packed values and weights dimensions must match.");
    validateOffsets(*offsetsInput);
    if (featureInput->getPlacement() != labelsInput->getPlacement() ||
        featureInput->getPlacement() != offsetsInput->getPlacement())
        throw std::invalid_argument("Ragged WeightedMean inputs must share placement.");
    CustomMetric::compileImpl();
}

std::unordered_map<std::string, Tensor> RaggedWeightedMean::buildMetricInputs() {
    if (!offsetsInput.has_value()) throw std::logic_error("Ragged WeightedMean structural offsets are not connected.");
    std::unordered_map<std::string, Tensor> inputs = CustomMetric::buildMetricInputs();
    // The key must equal the input name that the expression declares, which is how the offsets
    // reach its builder beside the values and weights.
    inputs.emplace("offsets", *offsetsInput);
    return inputs;
}

void RaggedWeightedMean::initialize() {
    VEXA_CHECK(compiled);
    VEXA_CHECK(!running);
    running = true;
    featureInputReceived = false;
    // Starts as true when no labels input is required, so that the join does not wait for a
    // delivery that is not due.
    labelsReceived = !requiresLabelsInput();
    batchCardinalitySet = false;
    currentValidExampleCount = 0;
    offsetsReceived = false;
}

void RaggedWeightedMean::forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    if (!input.has_value()) throw std::invalid_argument("Ragged WeightedMean forward requires a connected input tensor.");
    // A count of 0 stands for a full batch and is resolved before the comparison below. With
    // batchSize 8, deliveries of 0, 8 and 8 agree, 0 and 5 do not, and 9 is refused.
    const uint64_t count = validExampleCount == 0 ? batchSize : validExampleCount;
    if (count > batchSize) throw std::invalid_argument("Ragged WeightedMean valid example count exceeds logical batch size.");
    if (batchCardinalitySet && currentValidExampleCount != count)
        throw std::invalid_argument("Ragged WeightedMean inputs disagreed on valid logical example count.");
    currentValidExampleCount = static_cast<uint32_t>(count);
    batchCardinalitySet = true;
    // Set before the dispatch below, because the last input to arrive runs the expression from
    // inside this call.
    runtimeState->validRowCount = count;
    // The call carries no port number, so the port is found by comparing the tensor with the
    // connected ones.
    if (featureInput.has_value() && *input == *featureInput) {
        forwardFeatures(*input, validationPass);
    } else if (labelsInput.has_value() && *input == *labelsInput) {
        forwardLabels(*input, validationPass);
    } else if (offsetsInput.has_value() && *input == *offsetsInput) {
        // The flag stays set until the batch runs, is dropped or the metric is initialized again,
        // so a second delivery before then means that the producers are out of step.
        if (offsetsReceived) throw std::logic_error("Ragged WeightedMean structural offsets were delivered twice for one batch.");
        offsetsReceived = true;
        advanceDataIfReady(validationPass);
    } else {
        throw std::invalid_argument("Ragged WeightedMean received an unconnected input tensor.");
    }
}

// Called as inputs arrive; all but the last call of a batch return at once. The order matters
// after that: wait for the producers, enqueue the metric, then make the producers wait for it.
void RaggedWeightedMean::advanceDataIfReady(bool validationPass) {
    if (!featureInputReceived || !labelsReceived || !offsetsReceived) return;
    VEXA_CHECK(batchCardinalitySet);
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(offsetsInput.has_value());
    // Join the producers; a stream shared with the metric or the weights is waited on once at most.
    stream.waitFor(labelsStream, labelsReadyEvent);
    if (offsetsStream != stream && offsetsStream != labelsStream) stream.waitFor(offsetsStream, offsetsReadyEvent);
    computeMetricOfBatch(*labelsInput, *featureInput, *featureOutput, stream, currentValidExampleCount);
    // Release them: no producer may overwrite an input the metric still reads.
    if (labelsStream != stream || offsetsStream != stream) {
        // One event marks the end of the metric's work, and each foreign producer stream waits on
        // it once. If weights and offsets share a stream, it gets a single wait; if both run on
        // the metric's own stream, its order is enough and no event is put.
        stream.putEvent(metricCompletionEvent, false, false);
        if (labelsStream != stream) labelsStream.waitEvent(metricCompletionEvent);
        if (offsetsStream != stream && offsetsStream != labelsStream) offsetsStream.waitEvent(metricCompletionEvent);
    }
    // The flags are cleared before the next layer is called, so this metric can already accept the
    // next batch by then.
    offsetsReceived = false;
    featureInputReceived = false;
    labelsReceived = !requiresLabelsInput();
    batchCardinalitySet = false;
    const uint32_t count = currentValidExampleCount;
    if (nextLayer.has_value()) nextLayer.value()->forward(featureOutput, validationPass, count);
}

// The tensors are checked rather than used: the prepared expression is already bound to the
// connected ones, so others would be silently ignored. Here 0 is not shorthand for a full batch;
// forward has resolved it earlier.
void RaggedWeightedMean::computeMetric(Tensor weights, Tensor values, Tensor metricValue, Stream stream,
                                       uint32_t validExampleCount) {
    VEXA_CHECK(labelsInput.has_value() && weights == labelsInput.value());
    VEXA_CHECK(featureInput.has_value() && values == featureInput.value());
    VEXA_CHECK(featureOutput.has_value() && metricValue == featureOutput.value());
    VEXA_CHECK(validExampleCount >= 1);
    VEXA_CHECK(validExampleCount <= batchSize);
    runtimeState->validRowCount = validExampleCount;
    runPreparedMetricExpression(stream);
}

std::vector<Stream> RaggedWeightedMean::getProcessingStreams() {
    return initializedStreams({&stream, &labelsStream, &offsetsStream});
}

std::vector<Stream> RaggedWeightedMean::getSynchronizeStreams() {
    std::vector<Stream> streams = CustomMetric::getSynchronizeStreams();
    // Until the offsets are connected, offsetsStream is merely default-constructed and must not be
    // handed out for synchronizing.
    if (offsetsInput.has_value()) streams.push_back(offsetsStream);
    return streams;
}

std::optional<MetricBatchStatisticTensors> RaggedWeightedMean::getMetricBatchStatisticTensorsForSlot(uint32_t slot) const {
    std::optional<MetricBatchStatisticTensors> statistics = CustomMetric::getMetricBatchStatisticTensorsForSlot(slot);
    VEXA_CHECK(statistics.has_value());
    VEXA_CHECK(statistics->aggregation == Vexa::MetricAggregation::RATIO);
    // A batch whose weights sum to 0 reports a metric of 0, just like a true mean of 0. The flag
    // lets the aggregation tell them apart by the denominator.
    statistics->zeroDenominatorMeansNoContribution = true;
    return statistics;
}

// Drops the events this class adds, then leaves the rest to the base. The offsets tensor and its
// stream are kept here, so the connection itself is not undone.
void RaggedWeightedMean::cleanup() {
    offsetsReadyEvent = Event();
    metricCompletionEvent = Event();
    CustomMetric::cleanup();
}

void RaggedWeightedMean::dropPartialForwardInputs() {
    Metric::dropPartialForwardInputs();
    // Without this, offsets left from an abandoned batch would make the next batch's delivery fail
    // as a duplicate, or be joined with the wrong values.
    offsetsReceived = false;
}

}  // namespace VexaImplementation
