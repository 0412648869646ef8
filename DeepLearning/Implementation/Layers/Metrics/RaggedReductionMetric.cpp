/*
 * Reduces the valid rows of a packed ragged tensor to one sum, mean, min or max per batch. The
 * values travel through the base class's feature input and the offsets through its labels input;
 * forward records the valid row count in a state shared with the expression, whose hook reads it
 * when computeMetric runs. Min and max also copy the batch's scalar count to the host through
 * numbered slots, while the mean uses the base class's ratio slots. Slots can be allocated only
 * after the expression has been built, since that step creates the count tensor.
 */
#include "DeepLearning/Implementation/Layers/Metrics/RaggedReductionMetric.h"

#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDType.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"

#include <stdexcept>

namespace VexaImplementation {

// The base class is given "values" in the predictions role and "offsets" in the labels role, which
// is why the offsets appear as labelsInput below.
RaggedReductionMetric::RaggedReductionMetric(DynamicExpression expression, Kind kind, uint64_t batchSize,
                                             uint64_t maxTotalValues,
                                             std::shared_ptr<ReductionMetricDetail::RaggedReductionRuntimeState> runtimeState)
    : CustomMetric(std::move(expression), "values", "offsets", "metric", displayNameOf(kind), aggregationOf(kind)),
      kind(kind),
      batchSize(batchSize),
      maxTotalValues(maxTotalValues),
      runtimeState(std::move(runtimeState)) {}

RaggedReductionMetric::~RaggedReductionMetric() = default;

ExprOp RaggedReductionMetric::opOf(Kind kind) {
    switch (kind) {
        case Kind::Sum: return ExprOp::RSUM;
        case Kind::Mean: return ExprOp::RAVG;
        case Kind::Min: return ExprOp::RMIN;
        case Kind::Max: return ExprOp::RMAX;
    }
    VEXA_UNREACHABLE();
}

// The table is indexed by the enumerator's value, so its order must follow that of Kind. The check
// keeps a value outside the table from being read.
const char *RaggedReductionMetric::displayNameOf(Kind kind) {
    static constexpr const char *names[] = {"Sum", "Mean", "Min", "Max"};
    const auto index = static_cast<uint32_t>(kind);
    VEXA_CHECK(index < 4);
    return names[index];
}

// The choice must fit the expression's outputs: RATIO relies on the numerator and denominator that
// only the mean produces.
Vexa::MetricAggregation RaggedReductionMetric::aggregationOf(Kind kind) {
    switch (kind) {
        case Kind::Sum: return Vexa::MetricAggregation::SUM;
        case Kind::Mean: return Vexa::MetricAggregation::RATIO;
        case Kind::Min: return Vexa::MetricAggregation::MIN;
        case Kind::Max: return Vexa::MetricAggregation::MAX;
    }
    VEXA_UNREACHABLE();
}

std::string RaggedReductionMetric::getType() {
    switch (kind) {
        case Kind::Sum: return "RaggedSum";
        case Kind::Mean: return "RaggedMean";
        case Kind::Min: return "RaggedMin";
        case Kind::Max: return "RaggedMax";
    }
    VEXA_UNREACHABLE();
}

// The two inputs may be connected in either order. Each path compares placement with the other
// input if that one is already present, so whichever comes second makes the check.
std::optional<Tensor> RaggedReductionMetric::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> tensor,
                                                                    Stream stream, bool backPropagateError,
                                                                    int connectionType) {
    if (connectionType == predictionsConnectionType)
        return connectToFeatureInputLayer(previousLayer, tensor, stream, backPropagateError);
    if (connectionType == offsetsConnectionType) return connectToLabelsInputLayer(previousLayer, tensor, stream);
    throw std::invalid_argument("Ragged reduction metric received an unsupported connection type.");
}

// The back-propagation flag is ignored and false is passed on, so this metric never asks for
// gradients.
std::optional<Tensor> RaggedReductionMetric::connectToFeatureInputLayer(Layer *valuesLayer, std::optional<Tensor> values,
                                                                        Stream stream, bool) {
    if (!values.has_value()) throw std::invalid_argument("Ragged reduction metric requires packed values.");
    if (featureInput.has_value()) throw std::logic_error("Ragged reduction metric values are already connected.");
    const std::vector<uint64_t> dims = values->getDimensions();
    if (dims.empty() || dims[0] != maxTotalValues)
        throw std::invalid_argument("Ragged reduction metric values must use max_total_values as the packed leading dimension.");
    ReductionMetricDType::validateValueDType("ragged reduction metric", "values", values->getDataType());
    if (labelsInput.has_value() && labelsInput->getPlacement() != values->getPlacement())
        throw std::invalid_argument("Ragged reduction metric values and offsets must share placement.");
    // Done after the checks, so a rejected tensor leaves no connection behind.
    Layer::connectToPreviousLayer(valuesLayer, values, stream, false, 0);
    return std::nullopt;
}

std::optional<Tensor> RaggedReductionMetric::connectToLabelsInputLayer(Layer *, std::optional<Tensor> offsets, Stream stream) {
    if (!offsets.has_value()) throw std::invalid_argument("Ragged reduction metric requires structural offsets.");
    if (labelsInput.has_value()) throw std::logic_error("Ragged reduction metric offsets are already connected.");
    // Rebuilds the expected offsets shape from the metric's own batch size and capacity, the same
    // test the expression builder makes, so a mismatch fails at connection time.
    const RowPartitionDescriptor partition(batchSize, maxTotalValues, maxTotalValues, offsets->getDataType());
    const TensorDescriptor canonical = partition.getOffsetsDescriptor();
    if (canonical.getDataType() != offsets->getDataType() || canonical.getDimensions() != offsets->getDimensions())
        throw std::invalid_argument("Ragged reduction metric offsets must have canonical shape [batch_size + 1].");
    if (featureInput.has_value() && featureInput->getPlacement() != offsets->getPlacement())
        throw std::invalid_argument("Ragged reduction metric values and offsets must share placement.");
    labelsInput = offsets;
    labelsStream = stream;
    return std::nullopt;
}

// Called once for each connected input, and both calls of a batch must name the same row count.
void RaggedReductionMetric::forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    if (!input.has_value()) throw std::invalid_argument("Ragged reduction metric forward requires a connected input tensor.");
    // Zero stands for a full batch. With a batch size of 32, a first call with 0 records 32, and a
    // second call with 20 is then rejected.
    const uint64_t count = validExampleCount == 0 ? batchSize : validExampleCount;
    if (count > batchSize)
        throw std::invalid_argument("Ragged reduction metric valid example count exceeds logical batch size.");
    if (batchCardinalitySet && currentValidExampleCount != count)
        throw std::invalid_argument("Ragged reduction metric inputs disagreed on valid logical example count.");
    currentValidExampleCount = static_cast<uint32_t>(count);
    batchCardinalitySet = true;
    // Set before the input is passed on, because that may start the computation whose hook reads
    // it.
    runtimeState->validRowCount = count;
    if (featureInput.has_value() && *input == *featureInput)
        forwardFeatures(*input, validationPass);
    else if (labelsInput.has_value() && *input == *labelsInput)
        forwardLabels(*input, validationPass);
    else
        throw std::invalid_argument("Ragged reduction metric received an unconnected input tensor.");
}

// The expression is already bound to the connected tensors, so the arguments serve only to confirm
// that the caller means those same tensors.
void RaggedReductionMetric::computeMetric(Tensor offsets, Tensor values, Tensor metricValue, Stream stream,
                                          uint32_t validExampleCount) {
    VEXA_CHECK(labelsInput.has_value() && offsets == labelsInput.value());
    VEXA_CHECK(featureInput.has_value() && values == featureInput.value());
    VEXA_CHECK(featureOutput.has_value() && metricValue == featureOutput.value());
    VEXA_CHECK(validExampleCount >= 1);
    VEXA_CHECK(validExampleCount <= batchSize);
    // Must precede the run: the hook throws on a row count of 0 or above the batch size.
    runtimeState->validRowCount = validExampleCount;
    runPreparedMetricExpression(stream);
    // Follows the run, whose hook has just enqueued the count on this stream. The next batch
    // overwrites that count.
    if (isExtrema()) captureContributionStatistic();
}

// Slots are only ever added: with 2 present, a request for 5 creates 3 and a later request for 1
// changes nothing. Sum and mean stop after the base class call.
void RaggedReductionMetric::preallocateMetricStatisticSlots(uint32_t numSlots) {
    allocateRatioStatisticSlots(numSlots);
    if (!isExtrema()) return;
    VEXA_CHECK(numSlots >= 1);
    VEXA_CHECK(runtimeState->activeScalarCount.isInitialized());
    const Tensor &count = runtimeState->activeScalarCount;
    // Chosen once and shared by all slots, on the device that holds the count.
    if (!contributionStatisticDownloadStream.has_value())
        contributionStatisticDownloadStream = Stream::getNextDownloadStream(count.getPlacement().getDeviceNum());
    while (contributionStatisticSlots.size() < numSlots) {
        ContributionStatisticSlot slot;
        slot.hostCount = Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU, 0), count.getDescriptor());
        slot.deviceCount = Tensor(count.getPlacement(), count.getDescriptor());
        contributionStatisticSlots.push_back(std::move(slot));
    }
}

void RaggedReductionMetric::requireContributionSlot(uint32_t slot) const {
    const uint32_t slotIndex = slot;
    VEXA_CHECK(slotIndex < contributionStatisticSlots.size());
}

// The mean is routed to the base class. A sum, or a min or max without slots yet, ignores the
// call, so it may come before preallocation.
void RaggedReductionMetric::setActiveMetricStatisticSlot(uint32_t slot) {
    if (isRatioMetric()) {
        CustomMetric::setActiveMetricStatisticSlot(slot);
        return;
    }
    if (!isExtrema() || contributionStatisticSlots.empty()) return;
    requireContributionSlot(slot);
    activeContributionStatisticSlot = slot;
}

// The event tells when the slot's host count may be overwritten; the next capture into this slot
// makes its download wait for it.
void RaggedReductionMetric::extendMetricStatisticWritableEventForSlot(uint32_t slot, Event event) {
    if (isRatioMetric()) {
        CustomMetric::extendMetricStatisticWritableEventForSlot(slot, std::move(event));
        return;
    }
    if (!isExtrema() || contributionStatisticSlots.empty()) return;
    requireContributionSlot(slot);
    contributionStatisticSlots[slot].writableEvent = std::move(event);
}

// Unlike the setters above, a min or max without slots fails the check here. The host count is
// valid only after readyEvent, and a count of 0 means that the metric's 0 stands for an empty
// batch, not a real extremum.
std::optional<MetricBatchStatisticTensors> RaggedReductionMetric::getMetricBatchStatisticTensorsForSlot(uint32_t slot) const {
    if (!isExtrema()) return CustomMetric::getMetricBatchStatisticTensorsForSlot(slot);
    requireContributionSlot(slot);
    MetricBatchStatisticTensors statistics;
    statistics.aggregation = aggregation;
    statistics.readyEvent = contributionStatisticSlots[slot].downloadFinished;
    statistics.contributionCount = contributionStatisticSlots[slot].hostCount;
    return statistics;
}

// The same ordering as the ratio slots (Note [Ratio statistic slots]), for the one count.
void RaggedReductionMetric::captureContributionStatistic() {
    if (contributionStatisticSlots.empty()) return;
    VEXA_CHECK(isExtrema());
    VEXA_CHECK(activeContributionStatisticSlot < contributionStatisticSlots.size());
    VEXA_CHECK(contributionStatisticDownloadStream.has_value());
    VEXA_CHECK(runtimeState->activeScalarCount.isInitialized());
    ContributionStatisticSlot &slot = contributionStatisticSlots[activeContributionStatisticSlot];
    Stream &download = *contributionStatisticDownloadStream;
    // The slot's previous download may still be reading deviceCount, so the compute stream waits
    // before overwriting it.
    if (slot.downloadFinished.isInitialized()) stream.waitEvent(slot.downloadFinished);
    // A private device copy frees the shared count for the next batch while the slower transfer to
    // the host runs on the other stream.
    slot.deviceCount.copyFromAsync(runtimeState->activeScalarCount, stream);
    stream.putEvent(slot.deviceCopyReady, false, false);
    download.waitEvent(slot.deviceCopyReady);
    // Holds back only the download, not the compute stream, until the reader of the slot's earlier
    // host value is done.
    if (slot.writableEvent.isInitialized()) download.waitEvent(slot.writableEvent);
    slot.hostCount.copyFromAsync(slot.deviceCount, download);
    slot.downloadFinished = download.putEvent(false, true);
    // Until a reader supplies a later event, the slot counts as writable once its own download has
    // finished.
    slot.writableEvent = slot.downloadFinished;
}

// The download stream belongs to this class, so without adding it a caller that synchronizes could
// miss a count still in transfer.
std::vector<Stream> RaggedReductionMetric::getSynchronizeStreams() {
    std::vector<Stream> streams = CustomMetric::getSynchronizeStreams();
    if (contributionStatisticDownloadStream.has_value())
        streams.push_back(*contributionStatisticDownloadStream);
    return streams;
}

// Releases the slots and the shared count before the base class cleans up. Initialization is
// tested first because a sum or mean never publishes a count.
void RaggedReductionMetric::cleanup() {
    for (ContributionStatisticSlot &slot : contributionStatisticSlots)
        for (Tensor *tensor : {&slot.hostCount, &slot.deviceCount})
            if (tensor->isInitialized()) tensor->dropReference();
    contributionStatisticSlots.clear();
    contributionStatisticDownloadStream.reset();
    if (runtimeState != nullptr && runtimeState->activeScalarCount.isInitialized())
        runtimeState->activeScalarCount.dropReference();
    CustomMetric::cleanup();
}

}  // namespace VexaImplementation
