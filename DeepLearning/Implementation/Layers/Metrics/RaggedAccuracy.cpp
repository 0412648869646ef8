/*
 * Scores variable-length rows that are packed into fixed-capacity tensors, as a RATIO metric on
 * top of CustomMetric. Predictions, labels and a row-partition carrier are connected separately,
 * and forward accepts their arrivals one at a time. When all three are present, advanceDataIfReady
 * orders the label and metric streams, has the batch computed and clears the arrival flags. The
 * tensors keep their full size for every batch, so the number of live rows travels through the
 * shared runtimeState, which is written before the prepared expression runs.
 */
#include "DeepLearning/Implementation/Layers/Metrics/RaggedAccuracy.h"

#include "DeepLearning/Implementation/Layers/LabelStorageTypes.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

using RaggedAccuracyDetail::Kind;

// An input that is not connected yet counts as matching. Each new connection is thus compared with
// those already made, and every pair gets compared whichever order they arrive in.
bool samePlacement(const std::optional<Tensor> &a, const Tensor &b) {
    return !a.has_value() || a->getPlacement() == b.getPlacement();
}

}  // namespace

// The base receives no mask name, so no validity mask is created; the live row count goes through
// runtimeState instead. As a RATIO metric, the expression must produce "metric" and the two
// reserved statistic outputs.
RaggedAccuracyMetric::RaggedAccuracyMetric(DynamicExpression expression, Kind kind, uint64_t logicalBatchSize,
                                           uint64_t maxTotalValues, uint64_t numClasses,
                                           RaggedCategoricalLabelFormat labelFormat,
                                           std::shared_ptr<RaggedAccuracyDetail::RuntimeState> runtimeState)
    : CustomMetric(std::move(expression), "predictions", "labels", "metric",
                   kind == Kind::CATEGORICAL ? "CategoricalAccuracy" : "Accuracy", Vexa::MetricAggregation::RATIO),
      kind(kind),
      logicalBatchSize(logicalBatchSize),
      maxTotalValues(maxTotalValues),
      numClasses(numClasses),
      labelFormat(labelFormat),
      runtimeState(std::move(runtimeState)) {
    // The limit comes from currentValidExampleCount, which holds the count in 32 bits; forward
    // narrows to it only after checking the count against this size.
    if (logicalBatchSize == 0 || logicalBatchSize > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("Ragged accuracy logical batch size must fit uint32 and be non-zero.");
    if (maxTotalValues == 0) throw std::invalid_argument("Ragged accuracy max_total_values must be non-zero.");
    if (kind == Kind::CATEGORICAL && numClasses < 2)
        throw std::invalid_argument("Ragged CategoricalAccuracy requires at least two classes.");
    // Read through this->, because the parameter of the same name has been moved from and is null
    // by now.
    VEXA_CHECK(this->runtimeState != nullptr);
    this->runtimeState->activeExampleCount = logicalBatchSize;
}

RaggedAccuracyMetric::~RaggedAccuracyMetric() = default;

std::string RaggedAccuracyMetric::getType() {
    return kind == Kind::CATEGORICAL ? "RaggedCategoricalAccuracy" : "RaggedBinaryAccuracy";
}

// The first dimension is the packed capacity, not the number of values in use. With maxTotalValues
// 128 and 5 classes the shape must be [128, 5], and for the binary kind [128, 1].
void RaggedAccuracyMetric::validatePredictions(const Tensor &predictions) const {
    const DataType type = predictions.getDataType();
    if (type != DataType::FP16 && type != DataType::FP32)
        throw std::invalid_argument("Ragged accuracy predictions must be FP16 or FP32.");
    const std::vector<uint64_t> expected = {maxTotalValues, kind == Kind::CATEGORICAL ? numClasses : 1};
    if (predictions.getDimensions() != expected)
        throw std::invalid_argument("Ragged accuracy packed prediction dimensions do not match the metric contract.");
}

// A free function of the contract alone, so labels can be checked without a metric object. Only
// categorical per-class labels use numClasses; the binary and class-index forms both need
// [maxTotalValues, 1] but accept different types.
void RaggedAccuracyDetail::validatePackedLabels(Kind kind, RaggedCategoricalLabelFormat labelFormat,
                                                uint64_t maxTotalValues, uint64_t numClasses, const Tensor &labels) {
    const std::vector<uint64_t> dims = labels.getDimensions();
    const DataType type = labels.getDataType();
    const std::vector<uint64_t> perToken = {maxTotalValues, 1};
    if (kind == Kind::BINARY) {
        if (dims != perToken)
            throw std::invalid_argument("Ragged BinaryAccuracy labels must contain one scalar per packed token.");
        if (!isDenseLabelType(type)) throw std::invalid_argument("Ragged BinaryAccuracy labels use an unsupported dtype.");
        return;
    }
    if (labelFormat == RaggedCategoricalLabelFormat::PER_CLASS) {
        if (dims != std::vector<uint64_t>{maxTotalValues, numClasses})
            throw std::invalid_argument("Ragged CategoricalAccuracy per-class labels must match prediction class width.");
        if (!isDenseLabelType(type))
            throw std::invalid_argument("Ragged CategoricalAccuracy per-class labels use an unsupported dtype.");
        return;
    }
    if (dims != perToken)
        throw std::invalid_argument("Ragged CategoricalAccuracy class-index labels must contain one scalar per packed token.");
    if (!isClassIndexLabelType(type))
        throw std::invalid_argument("Ragged CategoricalAccuracy class-index labels must use an integer dtype.");
}

void RaggedAccuracyMetric::validateLabels(const Tensor &labels) const {
    RaggedAccuracyDetail::validatePackedLabels(kind, labelFormat, maxTotalValues, numClasses, labels);
}

// Each input may be connected once, and its checks come before anything is stored, so a refused
// tensor leaves the earlier connections as they were.
std::optional<Tensor> RaggedAccuracyMetric::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> tensor,
                                                                   Stream stream, bool, int connectionType) {
    if (connectionType == predictionsConnectionType) {
        if (!tensor.has_value()) throw std::invalid_argument("Ragged accuracy requires packed predictions.");
        if (featureInput.has_value()) throw std::logic_error("Ragged accuracy predictions are already connected.");
        validatePredictions(*tensor);
        if (!samePlacement(labelsInput, *tensor))
            throw std::invalid_argument("Ragged accuracy predictions and labels must share placement.");
        if (!samePlacement(partitionCarrierInput, *tensor))
            throw std::invalid_argument("Ragged accuracy predictions and partition carrier must share placement.");
        // Only predictions go through the base layer's connection. Back-propagation is passed as
        // false whatever the caller asked for, as the unnamed parameter shows.
        Layer::connectToPreviousLayer(previousLayer, tensor, stream, false, 0);
        return std::nullopt;
    }
    if (connectionType == labelsConnectionType) {
        if (!tensor.has_value()) throw std::invalid_argument("Ragged accuracy requires packed labels.");
        if (labelsInput.has_value()) throw std::logic_error("Ragged accuracy labels are already connected.");
        validateLabels(*tensor);
        if (!samePlacement(featureInput, *tensor))
            throw std::invalid_argument("Ragged accuracy predictions and labels must share placement.");
        if (!samePlacement(partitionCarrierInput, *tensor))
            throw std::invalid_argument("Ragged accuracy labels and partition carrier must share placement.");
        labelsInput = tensor;
        // Kept because labels may be produced on another stream, which advanceDataIfReady has to
        // synchronize with in both directions.
        labelsStream = stream;
        return std::nullopt;
    }
    if (connectionType == partitionCarrierConnectionType) {
        if (!tensor.has_value()) throw std::invalid_argument("Ragged accuracy requires a row-partition host carrier.");
        if (partitionCarrierInput.has_value()) throw std::logic_error("Ragged accuracy partition carrier is already connected.");
        if (!samePlacement(featureInput, *tensor))
            throw std::invalid_argument("Ragged accuracy predictions and partition carrier must share placement.");
        if (!samePlacement(labelsInput, *tensor))
            throw std::invalid_argument("Ragged accuracy labels and partition carrier must share placement.");
        partitionCarrierInput = tensor;
        return std::nullopt;
    }
    throw std::invalid_argument("Ragged accuracy received an unsupported connection type.");
}

// Connection-time checks skip inputs that are still absent, so the full contract is verified here,
// once all three must exist. The base then builds and stamps the expression.
void RaggedAccuracyMetric::compileImpl() {
    if (!featureInput.has_value() || !labelsInput.has_value() || !partitionCarrierInput.has_value())
        throw std::logic_error("Ragged accuracy requires predictions, labels, and a partition host carrier.");
    validatePredictions(*featureInput);
    validateLabels(*labelsInput);
    if (featureInput->getPlacement() != labelsInput->getPlacement() ||
        featureInput->getPlacement() != partitionCarrierInput->getPlacement())
        throw std::invalid_argument("Ragged accuracy inputs must share placement.");
    CustomMetric::compileImpl();
}

// Adds the carrier to the base bindings. Output inference calls this too, so the carrier must be
// connected before the output tensor can be created, not just before compilation.
std::unordered_map<std::string, Tensor> RaggedAccuracyMetric::buildMetricInputs() {
    if (!partitionCarrierInput.has_value()) throw std::logic_error("Ragged accuracy partition carrier is not connected.");
    std::unordered_map<std::string, Tensor> inputs = CustomMetric::buildMetricInputs();
    inputs.emplace("partition_carrier", *partitionCarrierInput);
    return inputs;
}

// Clears a carrier arrival left from an earlier run, which would otherwise make the first new
// delivery look like a duplicate.
void RaggedAccuracyMetric::initialize() {
    Metric::initialize();
    partitionCarrierReceived = false;
}

// Called once per arriving tensor, in any order. The tensor is recognized by comparison with the
// connected inputs, not by a connection type.
void RaggedAccuracyMetric::forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    if (!input.has_value()) throw std::invalid_argument("Ragged accuracy forward requires a connected input tensor.");
    // A count of 0 stands for a full batch, so with a logical batch size of 16 the values 0 and 16
    // mean the same.
    const uint64_t count = validExampleCount == 0 ? logicalBatchSize : validExampleCount;
    if (count > logicalBatchSize)
        throw std::invalid_argument("Ragged accuracy valid example count exceeds logical batch size.");
    // The first arrival fixes the batch's count and later ones must agree: predictions with 12
    // rows and labels with 16 would pair unrelated data.
    if (batchCardinalitySet && currentValidExampleCount != count)
        throw std::invalid_argument("Ragged accuracy inputs disagreed on valid logical example count.");
    currentValidExampleCount = static_cast<uint32_t>(count);
    batchCardinalitySet = true;
    runtimeState->activeExampleCount = count;

    const bool isPredictions = featureInput.has_value() && *input == *featureInput;
    const bool isLabels = labelsInput.has_value() && *input == *labelsInput;
    if (partitionCarrierInput.has_value() && *input == *partitionCarrierInput) {
        if (partitionCarrierReceived)
            throw std::logic_error("Ragged accuracy partition carrier was delivered twice for one batch.");
        partitionCarrierReceived = true;
        // If the carrier is also the predictions or labels tensor, one delivery serves both roles
        // and falls through to the handling below. Otherwise its arrival may be the last one
        // missing, so the batch is tried here.
        if (!isPredictions && !isLabels) {
            advanceDataIfReady(validationPass);
            return;
        }
    }
    if (isPredictions)
        forwardFeatures(*input, validationPass);
    else if (isLabels)
        forwardLabels(*input, validationPass);
    else
        throw std::invalid_argument("Ragged accuracy received an unconnected input tensor.");
}

// Does nothing until all three inputs have arrived, so it can be called after each of them and the
// last one starts the batch.
void RaggedAccuracyMetric::advanceDataIfReady(bool validationPass) {
    if (!featureInputReceived || !labelsReceived || !partitionCarrierReceived) return;
    VEXA_CHECK(batchCardinalitySet);
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(partitionCarrierInput.has_value());
    // Makes the metric stream wait for the work already queued on the label stream, so the labels
    // are complete before the expression reads them.
    stream.waitFor(labelsStream, labelsReadyEvent);
    computeMetricOfBatch(*labelsInput, *featureInput, *featureOutput, stream, currentValidExampleCount);
    // The opposite direction: later work on the label stream waits for the metric, so the next
    // batch cannot overwrite labels that are still being read.
    labelsStream.waitFor(stream, labelsReleaseEvent);
    // Reset before the next layer runs, so the state is ready for a new batch even if forwarding
    // leads to further deliveries.
    partitionCarrierReceived = false;
    featureInputReceived = false;
    labelsReceived = false;
    batchCardinalitySet = false;
    if (nextLayer.has_value()) nextLayer.value()->forward(featureOutput, validationPass, currentValidExampleCount);
}

// Replaces the base version, which without a mask would refuse a partial batch. The count goes
// into runtimeState first, so whatever reads it during the run sees this batch's value and not an
// older one.
void RaggedAccuracyMetric::computeMetric(Tensor labels, Tensor predictions, Tensor metricValue, Stream stream,
                                         uint32_t validExampleCount) {
    VEXA_CHECK(labelsInput.has_value() && labels == labelsInput.value());
    VEXA_CHECK(featureInput.has_value() && predictions == featureInput.value());
    VEXA_CHECK(featureOutput.has_value() && metricValue == featureOutput.value());
    const uint64_t batchSize = logicalBatchSize;
    VEXA_CHECK(validExampleCount >= 1 && validExampleCount <= batchSize);
    runtimeState->activeExampleCount = validExampleCount;
    runPreparedMetricExpression(stream);
}

// Counts the bytes of values in use, not of the allocated capacity. A result of 0 means that the
// amount cannot be determined, for instance when an input is unconnected or the partition has not
// been published to the host.
uint64_t RaggedAccuracyMetric::logicalByteCountForward(uint64_t batchSize) {
    if (!featureInput.has_value() || !labelsInput.has_value() || !featureOutput.has_value() ||
        !partitionCarrierInput.has_value() || maxTotalValues == 0)
        return 0;
    std::optional<uint64_t> activeValues;
    if (batchSize == 0 || batchSize == logicalBatchSize)
        activeValues = RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(*partitionCarrierInput);
    else if (batchSize < logicalBatchSize)
        activeValues = RowPartitionRuntime::getPublishedHostOffsetIfAvailable(*partitionCarrierInput, batchSize);
    if (!activeValues.has_value() || *activeValues > maxTotalValues) return 0;
    uint64_t inputBytes = 0;
    for (const Tensor *tensor : {&*featureInput, &*labelsInput}) {
        const uint64_t bytes = tensor->getArraySizeInBytes();
        if (bytes % maxTotalValues != 0) return 0;
        // Bytes per packed value, including its class axis. fp32 predictions of [100, 10] take
        // 4000 bytes, so 40 per value, and 5 active values count as 200 bytes.
        const uint64_t perToken = bytes / maxTotalValues;
        if (perToken != 0 && *activeValues > std::numeric_limits<uint64_t>::max() / perToken) return 0;
        inputBytes = checkedLogicalByteAdd(inputBytes, *activeValues * perToken, "Ragged accuracy active inputs");
    }
    return checkedLogicalByteAdd(inputBytes, featureOutput->getArraySizeInBytes(), "Ragged accuracy output");
}

// Without this reset, the carrier of the next batch would be rejected as delivered twice after an
// abandoned one.
void RaggedAccuracyMetric::dropPartialForwardInputs() {
    Metric::dropPartialForwardInputs();
    partitionCarrierReceived = false;
}

}  // namespace VexaImplementation
