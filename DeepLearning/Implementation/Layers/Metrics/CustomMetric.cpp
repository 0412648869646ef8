// The custom metric: construction rules, output inference, compilation, the per-batch run and the
// ratio statistic slots (Note [Ratio statistic slots]).
#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"

#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/PreparedDynamicExpression.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/TensorOperations/Masking/BatchValidity.h"

#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Multiplies the dimensions with an overflow check. An empty list gives 1, so a rank-0 output
// counts as a scalar just as [1] or [1, 1] does.
uint64_t checkedElementCount(const std::vector<uint64_t> &dims) {
    uint64_t count = 1;
    for (uint64_t d : dims) {
        // Tested by division before multiplying, because the wrapped product could look like a
        // valid small count. For 2^33 times 2^31 the limit is 2^33 - 1, so the product 2^64 is
        // refused instead of becoming 0. The zero test also keeps the division defined.
        if (d != 0 && count > std::numeric_limits<uint64_t>::max() / d)
            throw std::overflow_error("CustomMetric output element count overflow.");
        count *= d;
    }
    return count;
}

// Going through a set sorts the names and drops duplicates, so both lists in the mismatch message
// can be compared directly whatever order the expression reports.
std::string joinedSet(const std::vector<std::string> &names) {
    return DynamicExpression::joinNames(std::set<std::string>(names.begin(), names.end()));
}

}  // namespace

// The body reads the members through this-> because the parameters of the same names have already
// been moved from. An empty labels name is legal and means that the metric takes no labels;
// requiresLabelsInput derives from it.
CustomMetric::CustomMetric(DynamicExpression expression, std::string predictionsInputName, std::string labelsInputName,
                           std::string metricOutputName, std::string displayName, Vexa::MetricAggregation aggregation,
                           std::optional<std::string> batchValidityMaskInputName)
    : expression(std::move(expression)),
      predictionsInputName(std::move(predictionsInputName)),
      labelsInputName(std::move(labelsInputName)),
      metricOutputName(std::move(metricOutputName)),
      displayName(std::move(displayName)),
      aggregation(aggregation),
      batchValidityMaskInputName(std::move(batchValidityMaskInputName)) {
    if (this->predictionsInputName.empty())
        throw std::invalid_argument("CustomMetric predictions input name cannot be empty.");
    if (this->metricOutputName.empty()) throw std::invalid_argument("CustomMetric metric output name cannot be empty.");
    if (!this->labelsInputName.empty() && this->labelsInputName == this->predictionsInputName)
        throw std::invalid_argument("CustomMetric predictions and labels input names must be distinct.");
    if (this->displayName.empty()) this->displayName = "Metric";
    if (this->batchValidityMaskInputName.has_value()) {
        const std::string &mask = *this->batchValidityMaskInputName;
        if (mask.empty()) throw std::invalid_argument("CustomMetric batch-validity mask input name cannot be empty.");
        // An empty labels name cannot clash here, since the mask name is already known to be
        // non-empty.
        if (mask == this->predictionsInputName || mask == this->labelsInputName)
            throw std::invalid_argument("CustomMetric batch-validity mask input name must be distinct.");
    }
}

CustomMetric::~CustomMetric() = default;

// The base call comes first because the mask is sized from the connected featureInput. The mask
// has to exist before buildMetricInputs is called, which output inference and compilation both do.
std::optional<Tensor> CustomMetric::connectToFeatureInputLayer(Layer *predictionsLayer, std::optional<Tensor> featureInput,
                                                               Stream stream, bool backPropagateError) {
    std::optional<Tensor> result = Metric::connectToFeatureInputLayer(predictionsLayer, featureInput, stream, backPropagateError);
    if (batchValidityMaskInputName.has_value()) {
        VEXA_CHECK(this->featureInput.has_value());
        std::vector<uint64_t> dims = this->featureInput->getDimensions();
        // Keeps the batch axis and the rank but sets the other axes to 1, so one value covers a
        // whole example: predictions of [32, 10] get a mask of [32, 1]. compileImpl checks this
        // same shape.
        for (size_t axis = 1; axis < dims.size(); ++axis) dims[axis] = 1;
        batchValidityMask = Tensor(this->featureInput->getPlacement(), TensorDescriptor(DataType::FP32, dims));
    }
    return result;
}

// Shared by output inference and compilation, so both see the same bindings. It is virtual so that
// a subclass can add inputs of its own, as RaggedAccuracyMetric does with its partition carrier.
std::unordered_map<std::string, Tensor> CustomMetric::buildMetricInputs() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(!requiresLabelsInput() || labelsInput.has_value());
    std::unordered_map<std::string, Tensor> inputs = {{predictionsInputName, *featureInput}};
    if (requiresLabelsInput()) inputs.emplace(labelsInputName, *labelsInput);
    if (batchValidityMaskInputName.has_value()) {
        VEXA_CHECK(batchValidityMask.isInitialized());
        inputs.emplace(*batchValidityMaskInputName, batchValidityMask);
    }
    return inputs;
}

// Needs the tensors made by createFeatureOutputTensor: the metric value and, for RATIO, the two
// statistic scalars. The names must agree with expectedMetricOutputNames, which validates the
// compiled plan.
std::unordered_map<std::string, Tensor> CustomMetric::buildMetricOutputs() {
    VEXA_CHECK(featureOutput.has_value());
    std::unordered_map<std::string, Tensor> outputs = {{metricOutputName, *featureOutput}};
    if (isRatioMetric()) {
        VEXA_CHECK(ratioNumerator.isInitialized());
        VEXA_CHECK(ratioDenominator.isInitialized());
        outputs.emplace(Vexa::METRIC_AGGREGATION_NUMERATOR_NAME, ratioNumerator);
        outputs.emplace(Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME, ratioDenominator);
    }
    return outputs;
}

std::vector<std::string> CustomMetric::expectedMetricOutputNames() const {
    std::vector<std::string> names = {metricOutputName};
    if (isRatioMetric()) {
        names.emplace_back(Vexa::METRIC_AGGREGATION_NUMERATOR_NAME);
        names.emplace_back(Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME);
    }
    return names;
}

// Compares as sets, so order does not matter, but a missing name and an extra one are both errors.
// A RATIO expression that leaves out the two reserved outputs fails here, as does another kind of
// metric that produces them.
void CustomMetric::validateMetricOutputNames(const std::vector<std::string> &names) const {
    const std::vector<std::string> expected = expectedMetricOutputNames();
    if (std::set<std::string>(names.begin(), names.end()) == std::set<std::string>(expected.begin(), expected.end()))
        return;
    throw std::runtime_error("CustomMetric expression output name mismatch. Expected {" + joinedSet(expected) +
                             "}, got {" + joinedSet(names) + "}.");
}

// Asks the expression what it would produce, before any output tensor exists. Predictions, the
// labels if required, the mask if used and the stream must already be in place.
std::unordered_map<std::string, std::pair<std::vector<uint64_t>, DataType>> CustomMetric::inferMetricOutputDescriptors() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(!requiresLabelsInput() || labelsInput.has_value());
    VEXA_CHECK(stream.isInitialized());
    // Built with no outputs bound, so the shapes and types come from the expression alone.
    // compileImpl builds again with the real output tensors.
    const DynamicExpressionBuild build = expression.build(buildMetricInputs(), {}, stream);
    validateMetricOutputNames(build.equation->getOutputNames());
    const auto shapes = build.equation->getOutputShapes(build.stampInputs, build.tensorScalarInputs);
    const auto types = build.equation->getOutputDataTypes(build.stampInputs, build.tensorScalarInputs);
    std::unordered_map<std::string, std::pair<std::vector<uint64_t>, DataType>> descriptors;
    for (const std::string &name : expectedMetricOutputNames()) {
        const auto shape = shapes.find(name);
        if (shape == shapes.end())
            throw std::runtime_error("CustomMetric expression did not infer output shape for '" + name + "'.");
        const auto type = types.find(name);
        if (type == types.end())
            throw std::runtime_error("CustomMetric expression did not infer output dtype for '" + name + "'.");
        descriptors.emplace(name, std::make_pair(shape->second, type->second));
    }
    return descriptors;
}

// Besides returning the metric tensor, this allocates ratioNumerator and ratioDenominator as
// members. It must therefore run before compileImpl, which checks them and binds them as outputs.
std::optional<Tensor> CustomMetric::createFeatureOutputTensor() {
    const auto descriptors = inferMetricOutputDescriptors();
    VEXA_CHECK(featureInput.has_value());
    const TensorPlacement placement = featureInput->getPlacement();
    const auto &[metricDims, metricType] = descriptors.at(metricOutputName);
    if (isRatioMetric()) {
        // RATIO accepts any shape with a single element, such as [1] or [1, 1]. Other aggregations
        // may have a metric output of any shape.
        if (checkedElementCount(metricDims) != 1)
            throw std::runtime_error("CustomMetric ratio metric output '" + metricOutputName + "' must be scalar.");
        for (const char *name : {Vexa::METRIC_AGGREGATION_NUMERATOR_NAME, Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME}) {
            const auto &[dims, type] = descriptors.at(name);
            if (checkedElementCount(dims) != 1)
                throw std::runtime_error(std::string("CustomMetric ratio statistic output '") + name + "' must be scalar.");
            // The statistics must be fp32 whatever type the metric value has; compileImpl checks
            // the allocated tensors for this once more.
            if (type != DataType::FP32)
                throw std::runtime_error(std::string("CustomMetric ratio statistic output '") + name + "' must be FP32.");
        }
        const auto &numerator = descriptors.at(Vexa::METRIC_AGGREGATION_NUMERATOR_NAME);
        const auto &denominator = descriptors.at(Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME);
        ratioNumerator = Tensor(placement, TensorDescriptor(numerator.second, numerator.first));
        ratioDenominator = Tensor(placement, TensorDescriptor(denominator.second, denominator.first));
    }
    return Tensor(placement, TensorDescriptor(metricType, metricDims));
}

// Verifies the whole binding first, then builds, prepares and stamps the expression with fixed
// input and output tensors. The plan stays tied to these tensors, which is why computeMetric
// insists on receiving the same ones for every batch.
void CustomMetric::compileImpl() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(!requiresLabelsInput() || labelsInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(stream.isInitialized());
    VEXA_CHECK(!requiresLabelsInput() || labelsStream.isInitialized());
    VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    if (requiresLabelsInput()) {
        VEXA_CHECK(labelsInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        // Inputs, output and mask have to share one placement, because a single plan on a single
        // stream reads and writes them all.
        VEXA_CHECK(featureInput.value().getPlacement() == labelsInput.value().getPlacement());
    }
    VEXA_CHECK(featureOutput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(featureInput.value().getPlacement() == featureOutput.value().getPlacement());
    if (batchValidityMaskInputName.has_value()) {
        VEXA_CHECK(batchValidityMask.isInitialized());
        VEXA_CHECK(batchValidityMask.getDataType() == DataType::FP32);
        VEXA_CHECK(batchValidityMask.getPlacement() == featureInput.value().getPlacement());
        const std::vector<uint64_t> maskDimensions = batchValidityMask.getDimensions();
        const std::vector<uint64_t> inputDimensions = featureInput->getDimensions();
        VEXA_CHECK(maskDimensions.size() == inputDimensions.size());
        VEXA_CHECK(maskDimensions.front() == inputDimensions.front());
        for (size_t axis = 1; axis < maskDimensions.size(); ++axis) VEXA_CHECK(maskDimensions[axis] == 1);
    }
    if (isRatioMetric()) {
        VEXA_CHECK(ratioNumerator.isInitialized());
        VEXA_CHECK(ratioDenominator.isInitialized());
        VEXA_CHECK(ratioNumerator.getDataType() == DataType::FP32);
        VEXA_CHECK(ratioDenominator.getDataType() == DataType::FP32);
        VEXA_CHECK(ratioNumerator.getTotalNumElements() == 1);
        VEXA_CHECK(ratioDenominator.getTotalNumElements() == 1);
    }
    // A virtual call, so inputs added by a subclass reach the plan without a compileImpl of their
    // own.
    const std::unordered_map<std::string, Tensor> inputs = buildMetricInputs();
    const std::unordered_map<std::string, Tensor> outputs = buildMetricOutputs();
    preparedMetricExpression = std::make_shared<PreparedDynamicExpression>(expression.build(inputs, outputs, stream), stream);
    // Kept separately because it has to run before every batch, while stamping happens only here.
    // It may be empty, which runPreparedMetricExpression allows for.
    preparedRunHook = preparedMetricExpression->preForwardHook;
    metricStamped = std::make_shared<StampedExecutionPlan>(preparedMetricExpression->stamp(outputs, {}));
    std::vector<std::string> stampedNames;
    for (const auto &[name, tensor] : metricStamped->getOutputs()) stampedNames.push_back(name);
    // Checked again on the stamped plan, since the earlier check in inferMetricOutputDescriptors
    // saw a different build of the expression.
    validateMetricOutputNames(stampedNames);
    // One slot is enough for a run, as activeStatisticSlot starts at 0. An owner that wants
    // downloads to overlap later batches asks for more through preallocateMetricStatisticSlots.
    if (isRatioMetric()) allocateRatioStatisticSlots(1);
}

// The tensor arguments select nothing: the plan is already bound, so they are only compared with
// the connected tensors. Passing another tensor fails the check instead of silently scoring the
// wrong data.
void CustomMetric::computeMetric(Tensor labels, Tensor predictions, Tensor metricValue, Stream stream,
                                 uint32_t validExampleCount) {
    VEXA_CHECK(stream == this->stream);
    VEXA_CHECK(metricStamped != nullptr);
    VEXA_CHECK(!requiresLabelsInput() || labelsInput.has_value());
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    if (requiresLabelsInput()) VEXA_CHECK(labels == labelsInput.value());
    VEXA_CHECK(predictions == featureInput.value());
    VEXA_CHECK(metricValue == featureOutput.value());
    VEXA_CHECK(validExampleCount >= 1);
    VEXA_CHECK(validExampleCount <= getPhysicalBatchCapacity());
    // With a mask, the count is written into it on the metric stream ahead of the plan that reads
    // it. Without one the expression cannot tell padding from data, so only a full batch is
    // accepted: with a capacity of 32, a count of 20 throws.
    if (batchValidityMaskInputName.has_value())
        writeBatchValidityMask(batchValidityMask, validExampleCount, stream);
    else if (validExampleCount != getPhysicalBatchCapacity())
        throw std::logic_error("CustomMetric does not define exact partial-batch semantics.");
    runPreparedMetricExpression(stream);
}

// The part of a run shared with subclasses that handle the valid example count themselves. The
// order matters: the hook prepares the run, the plan writes the outputs, and only then can the
// ratio scalars be copied.
void CustomMetric::runPreparedMetricExpression(Stream runStream) {
    VEXA_CHECK(runStream == this->stream);
    VEXA_CHECK(metricStamped != nullptr);
    if (preparedRunHook) preparedRunHook(runStream);
    metricStamped->runOn(this->stream, RuntimeScalars{});
    if (isRatioMetric()) captureRatioStatistics();
}

// Queues two hops, device to device on the metric stream and device to host on the download
// stream. The intermediate copy frees ratioNumerator and ratioDenominator for the next batch
// without waiting for the slower host transfer.
void CustomMetric::captureRatioStatistics() {
    VEXA_CHECK(isRatioMetric());
    const uint32_t slotIndex = activeStatisticSlot;
    VEXA_CHECK(slotIndex < ratioStatisticSlots.size());
    VEXA_CHECK(ratioStatisticDownloadStream.has_value());
    RatioStatisticSlot &slot = ratioStatisticSlots[slotIndex];
    Stream &download = *ratioStatisticDownloadStream;
    // Protects the device tensors: the slot's previous download may still be reading them. On the
    // first use of a slot the event is uninitialized and there is nothing to wait for.
    if (slot.downloadFinished.isInitialized()) stream.waitEvent(slot.downloadFinished);
    slot.deviceNumerator.copyFromAsync(ratioNumerator, stream);
    slot.deviceDenominator.copyFromAsync(ratioDenominator, stream);
    stream.putEvent(slot.deviceCopyReady, false, false);
    // The download stream has no other ordering against the metric stream, so without this wait it
    // could read the device tensors before the copies above have filled them.
    download.waitEvent(slot.deviceCopyReady);
    // Protects the host tensors, which a reader may still be using. Only the download stream waits
    // here, but with a single slot the delay reaches the metric stream at the next batch, when it
    // waits for this download to finish.
    if (slot.writableEvent.isInitialized()) download.waitEvent(slot.writableEvent);
    slot.hostNumerator.copyFromAsync(slot.deviceNumerator, download);
    slot.hostDenominator.copyFromAsync(slot.deviceDenominator, download);
    // A fresh event each time: a reader may still hold the previous one as the ready event of the
    // batch it reads, and re-recording it would move that batch's readiness forward.
    slot.downloadFinished = download.putEvent(false, true);
    // Until a reader replaces it, the host tensors count as writable again once this download is
    // done.
    slot.writableEvent = slot.downloadFinished;
}

// Grows the pool and never shrinks it: after compilation made one slot, a request for 3 adds two
// and a later request for 2 adds none. Existing slots keep their tensors and events. It needs the
// ratio tensors, whose descriptors the slots copy.
void CustomMetric::allocateRatioStatisticSlots(uint32_t numSlots) {
    VEXA_CHECK(numSlots >= 1);
    if (!isRatioMetric()) return;
    VEXA_CHECK(ratioNumerator.isInitialized());
    VEXA_CHECK(ratioDenominator.isInitialized());
    // Chosen once and then shared by all slots, so their downloads are queued on one stream in
    // batch order.
    if (!ratioStatisticDownloadStream.has_value())
        ratioStatisticDownloadStream = Stream::getNextDownloadStream(ratioNumerator.getPlacement().getDeviceNum());
    const TensorPlacement host(TensorPlacement::MemDevices::CPU, 0);
    while (ratioStatisticSlots.size() < numSlots) {
        RatioStatisticSlot slot;
        slot.hostNumerator = Tensor(host, ratioNumerator.getDescriptor());
        slot.hostDenominator = Tensor(host, ratioDenominator.getDescriptor());
        slot.deviceNumerator = Tensor(ratioNumerator.getPlacement(), ratioNumerator.getDescriptor());
        slot.deviceDenominator = ratioDenominator.clone();
        ratioStatisticSlots.push_back(std::move(slot));
    }
}

void CustomMetric::requireRatioStatisticSlot(uint32_t slotIndex) const {
    VEXA_CHECK(isRatioMetric());
    VEXA_CHECK(slotIndex < ratioStatisticSlots.size());
}

// Must be called before the batch is computed, since captureRatioStatistics reads the index while
// queuing the copies. Metrics of other aggregations have no slots and ignore the call.
void CustomMetric::setActiveMetricStatisticSlot(uint32_t slot) {
    if (!isRatioMetric()) return;
    const uint32_t slotIndex = slot;
    VEXA_CHECK(slotIndex < ratioStatisticSlots.size());
    activeStatisticSlot = slot;
}

// For aggregations other than RATIO the result is still present but carries only the aggregation,
// with no tensors and no event.
std::optional<MetricBatchStatisticTensors> CustomMetric::getMetricBatchStatisticTensorsForSlot(uint32_t slot) const {
    MetricBatchStatisticTensors statistics;
    statistics.aggregation = aggregation;
    if (!isRatioMetric()) return statistics;
    requireRatioStatisticSlot(slot);
    const RatioStatisticSlot &ratioSlot = ratioStatisticSlots[slot];
    statistics.numerator = ratioSlot.hostNumerator;
    statistics.denominator = ratioSlot.hostDenominator;
    // This is the event of the slot's latest capture, so ask after the batch has been queued. The
    // host values may be read only once it has completed.
    statistics.readyEvent = ratioSlot.downloadFinished;
    return statistics;
}

// Replaces the stored event and does not add to it, so the next download into this slot waits for
// this event alone. Pass one that completes after the reader has finished with the host tensors,
// and set it before the slot is captured again.
void CustomMetric::extendMetricStatisticWritableEventForSlot(uint32_t slot, Event event) {
    if (!isRatioMetric()) return;
    requireRatioStatisticSlot(slot);
    ratioStatisticSlots[slot].writableEvent = std::move(event);
}

// The download stream is included because the last host copies may still be pending on it after
// the metric stream has drained.
std::vector<Stream> CustomMetric::getSynchronizeStreams() {
    std::vector<Stream> streams = Metric::getSynchronizeStreams();
    if (ratioStatisticDownloadStream.has_value()) streams.push_back(*ratioStatisticDownloadStream);
    return streams;
}

// Reads the value through a host pointer, so the tensor must be in CPU memory and its contents
// must already have arrived.
std::string CustomMetric::toDisplayString(Tensor metricValue) {
    VEXA_CHECK(metricValue.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU);
    if (metricValue.getDataType() != DataType::FP32 || metricValue.getTotalNumElements() != 1) return displayName;
    char text[64];
    // The buffer holds any float: the largest has 39 digits before the point, and with the sign,
    // the point and six decimals that makes 47 characters.
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(*metricValue.getMemPtr<float>()));
    return displayName + ": " + text;
}

// Releases the plan and the hook before the tensors they were built around, and the base state
// last. The metric has to be compiled again before it can run, as computeMetric checks for a
// stamped plan.
void CustomMetric::cleanup() {
    metricStamped.reset();
    preparedMetricExpression.reset();
    preparedRunHook = nullptr;
    // Tested one by one because which of them exist depends on the configuration: the mask only
    // with a mask name, the ratio tensors only for RATIO.
    for (Tensor *tensor : {&batchValidityMask, &ratioNumerator, &ratioDenominator})
        if (tensor->isInitialized()) tensor->dropReference();
    for (RatioStatisticSlot &slot : ratioStatisticSlots)
        for (Tensor *tensor : {&slot.hostNumerator, &slot.hostDenominator, &slot.deviceNumerator, &slot.deviceDenominator})
            if (tensor->isInitialized()) tensor->dropReference();
    ratioStatisticSlots.clear();
    ratioStatisticDownloadStream.reset();
    Metric::cleanup();
}

}  // namespace VexaImplementation
