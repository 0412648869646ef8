// One pass of a placed composed evaluator over every batch of a session: each batch's losses
// weighted by its valid examples, its metrics folded by the trainer's epoch accumulator.
#include "DeepLearning/Api/Training/TrainingRunsComposedArtifacts.h"

#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Training/MetricEpochAccumulator.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/Stream.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace Vexa {

namespace {

using VexaImplementation::DataType;
using VexaImplementation::TensorPlacement;

// Measures an ensemble by running its single placed network over one epoch of a session and
// reducing the outputs to host-side doubles. The pass first settles the session's tail mode, then
// for each batch renames dataset fields to network inputs, infers, and reduces each report to a
// mean over the valid rows. Losses are summed here with example weights, while metrics become
// MetricBatchStat records that an accumulator folds. Device outputs are copied to the CPU before
// elements are read, and metric statistics are read only after their ready event. A broken
// expectation throws, so a partial result is not returned.
[[noreturn]] void failTrainingRunsComposedEvaluation(const std::string &message) { throw std::runtime_error(message); }

const std::string TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR = "TrainingRuns composed ensemble evaluator";

bool onHost(const VexaImplementation::Tensor &tensor) {
    return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU;
}

// Returns a tensor whose elements the CPU can read. A host tensor is returned directly, while a
// device tensor is downloaded into a new CPU tensor with the same descriptor, so shape and data
// type are kept.
VexaImplementation::Tensor hostCopy(const VexaImplementation::Tensor &tensor) {
    if (onHost(tensor))
        return tensor;
    VexaImplementation::Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU), tensor.getDescriptor());
    // The download stream is chosen by the number of the device that holds the source tensor.
    Stream stream = Stream::getNextDownloadStream(static_cast<uint32_t>(tensor.getPlacement().getDeviceNum()));
    host.copyFromAsync(tensor, stream);
    // The copy is asynchronous, so the host memory holds the data only after this wait. Returning
    // earlier would let the caller read elements that have not arrived.
    stream.synchronize();
    return host;
}

/// Element i as a double; nullopt for a type that is not floating point.
std::optional<double> floatingElement(const VexaImplementation::Tensor &host, uint64_t i) {
    // The cast is there to reach getMemPtr; the elements are only read through it. The tensor must
    // already be in CPU memory, and the caller keeps i below the element count, since neither is
    // tested here.
    VexaImplementation::Tensor &tensor = const_cast<VexaImplementation::Tensor &>(host);
    switch (host.getDescriptor().getDataType()) {
        case DataType::FP64:
            return tensor.getMemPtr<double>()[i];
        case DataType::FP32:
            return tensor.getMemPtr<float>()[i];
        case DataType::FP16:
            // Both 16-bit types are widened through float, which represents each of their values
            // exactly, so no precision is lost on the way to double.
            return static_cast<double>(__half2float(tensor.getMemPtr<__half>()[i]));
        case DataType::BF16:
            return static_cast<double>(__bfloat162float(tensor.getMemPtr<__nv_bfloat16>()[i]));
        default:
            // Integer and other types are left to the callers, which turn the empty result into an
            // error carrying their own label.
            return std::nullopt;
    }
}

}  // namespace

// Walks the epoch once, keeping a running loss sum and example count per loss and one accumulator
// entry per metric, and divides only at the end. The session must be positioned at the start of
// its epoch, because batches are expected in the order 0, 1, 2 and so on.
ComposedEnsembleEvaluationMetrics evaluateComposedEnsembleReportsOnSession(
    const TrainingRunsComposedEvaluatorArtifacts &artifacts, const std::shared_ptr<BatchSession> &session,
    ExampleType exampleType, const std::vector<TrainingInputBinding> &bindings) {
    ComposedEnsembleEvaluationMetrics result;
    // This test comes before the null check below because a record without reports legitimately
    // has no placed evaluator. Such a record yields an empty result instead of an error.
    if (artifacts.losses.empty() && artifacts.metrics.empty())
        return result;
    if (artifacts.placedEvaluator == nullptr)
        failTrainingRunsComposedEvaluation(TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR + " is not placed.");
    VEXA_CHECK(session != nullptr);
    // The evaluator was placed for one batch size, so a session that delivers another size is
    // rejected before any batch is leased.
    if (session->getBatchSize() != artifacts.batchSize)
        failTrainingRunsComposedEvaluation("TrainingRuns composed ensemble evaluation requires session batch_size=" +
                                           std::to_string(artifacts.batchSize) + ", got " +
                                           std::to_string(session->getBatchSize()) + ".");
    // The tail mode is settled before the batch count is read and the first batch is leased, so
    // the whole pass runs under one mode.
    configureComposedEvaluatorTailMode(artifacts, *session);

    std::vector<double> lossSums(artifacts.losses.size(), 0.0);
    std::vector<uint64_t> lossExamples(artifacts.losses.size(), 0);
    MetricEpochAccumulatorMap accumulators;
    for (const ResolvedEnsembleMetric &metric : artifacts.metrics) {
        // Accumulators are keyed by metric name, so two metrics sharing a name would fold their
        // batches into the same entry.
        if (accumulators.accumulators.count(metric.metricName) != 0)
            failTrainingRunsComposedEvaluation(TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR +
                                               " has duplicate metric report name '" + metric.metricName + "'.");
        accumulators.registerMetric(metric.metricName, metric.aggregation);
    }

    const std::string batchLabel = "TrainingRuns composed ensemble evaluation batch";
    const std::vector<std::string> &inputNames = artifacts.evaluator.sharedInputNames;
    const uint64_t batches = session->getNumBatchesPerEpoch(exampleType);
    for (uint64_t i = 0; i < batches; ++i) {
        uint64_t batchNum = 0;
        // The lease fills batchNum with the number of the batch it hands out. It lives until the
        // end of the iteration, so the leased batch stays held while its values are bound,
        // inferred and reduced.
        BatchLease lease = session->leaseBatch(exampleType, batchNum);
        // A mismatch means the session was already partway through an epoch or skipped a batch.
        // Continuing would count some examples twice or miss others, so the pass stops.
        if (batchNum != i)
            failTrainingRunsComposedEvaluation(
                "TrainingRuns composed ensemble evaluation session did not return requested batch " +
                std::to_string(i) + " for full-population evaluation.");
        // After this step values are stored under network input names rather than dataset field
        // names, which is why the row count below can be looked up by input name.
        const ::Batch batch = inferenceBatchForInputBindings(inputNames, bindings, lease.get(), batchLabel);
        const uint64_t rows = batchRowsForEvaluatorInputs(batch, inputNames, batchLabel);
        // A batch without an explicit count is taken as full. With 8 physical rows and a count of
        // 3, valid is 3; with no count it is 8.
        const uint64_t valid = batch.getValidExampleCount().has_value() ? *batch.getValidExampleCount() : rows;
        if (valid < 1 || valid > rows)
            failTrainingRunsComposedEvaluation(batchLabel + " has invalid valid-example count " +
                                               std::to_string(valid) + " for physical batch capacity " +
                                               std::to_string(rows) + ".");
        // Inference and the statistics lookup both use slot 0, so the statistics fetched next
        // belong to the batch just inferred.
        const auto outputs = artifacts.placedEvaluator->infer(batch, 0);
        const auto statistics = artifacts.placedEvaluator->getMetricBatchStatisticTensorsForSlot(0, 0);
        // Only the valid rows of a partial tail count: the padding rows hold no examples.
        const std::pair<uint64_t, uint64_t> validRows{valid, rows};
        for (size_t l = 0; l < artifacts.losses.size(); ++l) {
            const std::string &name = artifacts.losses[l].lossName;
            const auto output = outputs.find(name);
            if (output == outputs.end())
                failTrainingRunsComposedEvaluation(TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR +
                                                   " did not produce reported loss '" + name + "'.");
            const double mean = tensorMeanAsDouble(
                output->second, TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR + " reported loss '" + name + "'",
                validRows);
            // Weighting by valid examples keeps a short tail from counting as much as a full
            // batch. With means 1.0 over 4 examples and 4.0 over 2, the sum is 12 over 6 examples,
            // giving 2.0, where a plain mean of batches would give 2.5.
            lossSums[l] += static_cast<double>(valid) * mean;
            lossExamples[l] += valid;
        }
        for (const ResolvedEnsembleMetric &metric : artifacts.metrics) {
            const auto output = outputs.find(metric.metricName);
            if (output == outputs.end())
                failTrainingRunsComposedEvaluation(TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR +
                                                   " did not produce reported metric '" + metric.metricName + "'.");
            const double mean = tensorMeanAsDouble(
                output->second,
                TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR + " reported metric '" + metric.metricName + "'",
                validRows);
            // The mean is passed along even when the metric has its own statistics;
            // composedMetricBatchStat decides what else the accumulator receives.
            accumulators.add(metric.metricName, composedMetricBatchStat(metric, mean, valid, statistics));
        }
        ++result.batchCount;
        result.exampleCount += valid;
    }

    // Starting from false when there are no losses keeps totalLoss absent for a metrics-only
    // record, rather than reporting a total of zero.
    bool allFinite = !artifacts.losses.empty();
    double total = 0.0;
    for (size_t l = 0; l < artifacts.losses.size(); ++l) {
        std::optional<double> value;
        // An epoch with no batches leaves the count at zero. The loss then keeps its entry in the
        // map, but with no value, and the division by zero is avoided.
        if (lossExamples[l] > 0)
            value = lossSums[l] / static_cast<double>(lossExamples[l]);
        result.lossValues[artifacts.losses[l].lossName] = value;
        allFinite = allFinite && value.has_value() && std::isfinite(*value);
        if (value.has_value())
            total += *value;
    }
    // The total is the plain sum of the loss values and is published only if each of them is
    // present and finite. The sum is tested as well, because finite terms can still overflow when
    // added.
    if (allFinite && std::isfinite(total))
        result.totalLoss = total;
    for (const ResolvedEnsembleMetric &metric : artifacts.metrics) {
        // Values are read after the last batch has been folded. Each metric gets an entry in
        // metricValues, but one in metricStatistics only when the accumulator has a statistic for
        // it.
        result.metricValues[metric.metricName] = accumulators.value(metric.metricName);
        if (const std::optional<MetricBatchStat> statistic = accumulators.statistic(metric.metricName))
            result.metricStatistics.emplace(metric.metricName, *statistic);
    }
    return result;
}

// Leaves the session untouched when each layer accepts partial batches. Otherwise it switches the
// session to wrapped tails, and the session stays in that mode after the call returns.
void configureComposedEvaluatorTailMode(const TrainingRunsComposedEvaluatorArtifacts &artifacts, BatchSession &session) {
    if (artifacts.placedEvaluator == nullptr)
        VexaImplementation::VexaError::throwFailedCheck("artifacts.placedEvaluator != nullptr", __FILE__, __LINE__,
                                                       "configureComposedEvaluatorTailMode");
    const std::vector<VexaImplementation::PartialBatchIncompatibility> incompatibilities =
        artifacts.placedEvaluator->getPartialBatchIncompatibilities();
    if (incompatibilities.empty())
        return;
    // The switch is skipped when the mode is already set. A refusal by the session is rethrown
    // with the dataset name added, since the evaluator cannot run on partial batches.
    if (session.getBatchTailMode() != VexaImplementation::BatchTailMode::LEGACY_WRAPPED) {
        try {
            session.setBatchTailModeForRuntime(VexaImplementation::BatchTailMode::LEGACY_WRAPPED);
        } catch (const std::exception &error) {
            failTrainingRunsComposedEvaluation(
                "TrainingRuns composed evaluator cannot fall back to legacy wrapped-tail batching for dataset '" +
                session.getDatasetName() + "': " + error.what());
        }
    }
    // The flag belongs to the artifacts record, not the session. Later sessions evaluated with the
    // same record are still switched above, but without repeating the message.
    if (artifacts.tailModeWarningPrinted)
        return;
    artifacts.tailModeWarningPrinted = true;
    std::string warning =
        "Vexa warning: exact partial tail batches are not compatible with a composed TrainingRuns evaluator.\n"
        "The following layers/metrics require full batches:\n";
    for (const VexaImplementation::PartialBatchIncompatibility &incompatibility : incompatibilities)
        warning += "  - layer " + std::to_string(incompatibility.layerId) + " '" +
                   (incompatibility.layerName.empty() ? std::string("<unnamed>") : incompatibility.layerName) + "' (" +
                   incompatibility.layerType + ")\n";
    warning +=
        "Vexa is reverting this evaluator to legacy wrapped full-batch epochs; the next epoch continues after any "
        "examples consumed to fill the wrapped tail, and wrapped examples participate fully in reported losses and "
        "metrics.\n";
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    std::fflush(stderr);
}

::Batch inferenceBatchForInputBindings(const std::vector<std::string> &inputNames,
                                       const std::vector<TrainingInputBinding> &bindings, const ::Batch &batch,
                                       const std::string &label) {
    // Bindings are indexed by network input name. Repeating the same pair is harmless, while one
    // input bound to two different fields is an error. Bindings for inputs the evaluator does not
    // use are checked too, then ignored.
    std::map<std::string, std::string> fieldByInput;
    for (const TrainingInputBinding &binding : bindings) {
        if (!binding.isInitialized())
            failTrainingRunsComposedEvaluation(label + " received an uninitialized dataset input binding.");
        const auto [found, inserted] = fieldByInput.emplace(binding.getNetworkInputName(), binding.getBatchInputName());
        if (!inserted && found->second != binding.getBatchInputName())
            failTrainingRunsComposedEvaluation(label +
                                               " received conflicting dataset input bindings for NetworkInput '" +
                                               binding.getNetworkInputName() + "'.");
    }
    ::Batch inference;
    // The valid count must travel with the new batch, because the pass reads it from there;
    // without it, padding rows would be averaged as examples.
    if (batch.getValidExampleCount().has_value())
        inference.setValidExampleCount(*batch.getValidExampleCount());
    for (const std::string &input : inputNames) {
        const auto binding = fieldByInput.find(input);
        if (binding == fieldByInput.end())
            failTrainingRunsComposedEvaluation(label + " has no dataset binding for inference input '" + input + "'.");
        // Several inputs may name the same field, in which case its value is inserted once under
        // each input name.
        const std::string &field = binding->second;
        if (!batch.contains(field))
            failTrainingRunsComposedEvaluation(label + " is missing dataset field '" + field +
                                               "' bound to inference input '" + input + "'.");
        const BatchValue &value = batch.at(field);
        // The three stored forms are tried in turn and inserted with their own type, so a ragged
        // or device-resident value is not converted to a dense tensor.
        if (const auto *dense = std::get_if<VexaImplementation::Tensor>(&value))
            inference.insert(input, *dense);
        else if (const auto *ragged = std::get_if<VexaImplementation::RaggedTensor>(&value))
            inference.insert(input, *ragged);
        else if (const auto *device = std::get_if<DeviceBatchReference>(&value))
            inference.insert(input, *device);
        else
            failTrainingRunsComposedEvaluation(label + " dataset field '" + field + "' bound to input '" + input +
                                               "' has an unsupported value type.");
        // A source reference is recorded per field, so it has to be attached again under the input
        // name.
        if (const BatchSourceReference *reference = batch.findSourceReference(field))
            inference.setSourceReference(input, *reference);
    }
    return inference;
}

// Only the first input is consulted; agreement with the other inputs is not checked. The result is
// the physical capacity, including padding rows, and serves as the upper bound for the valid
// count.
uint64_t batchRowsForEvaluatorInputs(const ::Batch &batch, const std::vector<std::string> &inputNames,
                                     const std::string &label) {
    if (inputNames.empty())
        failTrainingRunsComposedEvaluation(label + " has no evaluator inputs from which to determine batch size.");
    const std::string &name = inputNames.front();
    if (!batch.contains(name))
        failTrainingRunsComposedEvaluation(label + " is missing evaluator input '" + name + "'.");
    const BatchValue &value = batch.at(name);
    if (const auto *dense = std::get_if<VexaImplementation::Tensor>(&value)) {
        const std::vector<uint64_t> dimensions = dense->getDimensions();
        if (dimensions.empty())
            failTrainingRunsComposedEvaluation(label + " evaluator input '" + name + "' has empty dimensions.");
        // Dense tensors keep the batch in their first dimension, so a shape of 8 by 3 gives 8
        // rows.
        return dimensions.front();
    }
    if (const auto *ragged = std::get_if<VexaImplementation::RaggedTensor>(&value))
        return ragged->getRowPartitionRuntime().getBatchSize();
    if (const auto *device = std::get_if<DeviceBatchReference>(&value))
        return device->getBatchCapacity();
    failTrainingRunsComposedEvaluation(label + " evaluator input '" + name + "' has an unsupported value type.");
}

// Sums on the host in double precision and divides by the number of elements actually summed. It
// throws on an empty tensor, a non-floating type or any non-finite element it visits, so one NaN
// in a valid row ends the pass.
double tensorMeanAsDouble(const VexaImplementation::Tensor &tensor, const std::string &label,
                          std::optional<std::pair<uint64_t, uint64_t>> validRowsOfRows) {
    const VexaImplementation::Tensor host = hostCopy(tensor);
    uint64_t count = host.getTotalNumElements();
    if (count == 0)
        failTrainingRunsComposedEvaluation(label + " produced an empty loss tensor.");
    const std::vector<uint64_t> dimensions = host.getDimensions();
    // Trimming applies only when the first dimension equals the physical row count; a scalar
    // report has no rows to drop and is used whole. Valid rows come first in memory, so a prefix
    // suffices: for shape 4 by 3 with 2 valid rows, 12 / 4 * 2 leaves the first 6 elements.
    // Padding after them is not even tested for finiteness.
    if (validRowsOfRows.has_value() && !dimensions.empty() && dimensions.front() == validRowsOfRows->second &&
        validRowsOfRows->first < validRowsOfRows->second)
        count = count / dimensions.front() * validRowsOfRows->first;
    double sum = 0.0;
    for (uint64_t i = 0; i < count; ++i) {
        const std::optional<double> element = floatingElement(host, i);
        if (!element.has_value())
            failTrainingRunsComposedEvaluation(label + " produced a non-floating-point loss tensor.");
        if (!std::isfinite(*element))
            failTrainingRunsComposedEvaluation(label + " produced a non-finite loss value.");
        sum += *element;
    }
    return sum / static_cast<double>(count);
}

// Unlike tensorMeanAsDouble, this does not download: a device tensor is an error. The caller must
// wait on the statistic's ready event first, because no synchronization happens here.
double tensorScalarAsDoubleForMetricStatistic(const VexaImplementation::Tensor &tensor, const std::string &label) {
    if (!onHost(tensor))
        failTrainingRunsComposedEvaluation(label + " is not resident on CPU.");
    if (tensor.getTotalNumElements() != 1)
        failTrainingRunsComposedEvaluation(label + " is not scalar.");
    const std::optional<double> value = floatingElement(tensor, 0);
    if (!value.has_value())
        failTrainingRunsComposedEvaluation(label + " produced a non-floating-point loss tensor.");
    if (!std::isfinite(*value))
        failTrainingRunsComposedEvaluation(label + " produced a non-finite value.");
    return *value;
}

// Starts from the mean of the metric's output and refines it by aggregation: MIN and MAX may carry
// a count of active contributions, RATIO must carry a numerator and a denominator, and other
// aggregations may carry neither. Statistics that do not fit the aggregation throw instead of
// being ignored.
MetricBatchStat composedMetricBatchStat(const ResolvedEnsembleMetric &metric, double value, uint64_t validExamples,
                                        const std::map<std::string, VexaImplementation::MetricBatchStatisticTensors> &statistics) {
    const std::string &name = metric.metricName;
    const std::string prefix = TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR + " metric '" + name;
    MetricBatchStat stat;
    stat.aggregation = metric.aggregation;
    stat.value = value;
    stat.validExamples = validExamples;
    // A batch counts as contributing unless a zero contribution count or a zero denominator below
    // says otherwise.
    stat.hasContribution = true;
    const auto found = statistics.find(name);
    if (found == statistics.end()) {
        // For other aggregations the mean is enough. A ratio needs its two parts, because ratios
        // of batches do not average to the ratio of the epoch: 1/2 and 3/10 combine to 4/12, not
        // to 0.4.
        if (metric.aggregation == MetricAggregation::RATIO)
            failTrainingRunsComposedEvaluation(TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR + " ratio metric '" + name +
                                               "' did not expose internal numerator and denominator statistics.");
        return stat;
    }
    const VexaImplementation::MetricBatchStatisticTensors &entry = found->second;
    if (entry.aggregation != metric.aggregation)
        failTrainingRunsComposedEvaluation(prefix + "' produced aggregation metadata '" +
                                           metricAggregationName(entry.aggregation) + "', expected '" +
                                           metricAggregationName(metric.aggregation) + "'.");
    if (entry.contributionCount.has_value()) {
        if (metric.aggregation != MetricAggregation::MIN && metric.aggregation != MetricAggregation::MAX)
            failTrainingRunsComposedEvaluation(prefix + "' unexpectedly exposed an active-contribution count.");
        if (!entry.readyEvent.isInitialized())
            failTrainingRunsComposedEvaluation(TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR + " extrema metric '" +
                                               name + "' exposed an active-contribution count without a ready event.");
        // The count is valid only once this event has completed, so the wait must come before the
        // read.
        const_cast<VexaImplementation::Event &>(entry.readyEvent).synchronize();
        const double count = tensorScalarAsDoubleForMetricStatistic(*entry.contributionCount,
                                                                     prefix + "' active-contribution count");
        if (count < 0.0)
            failTrainingRunsComposedEvaluation(prefix + "' produced a negative active-contribution count.");
        // With a count of 0 the batch is marked as having no contribution, although stat.value
        // still holds a number; any positive count keeps it.
        stat.hasContribution = count > 0.0;
    } else if (metric.aggregation == MetricAggregation::RATIO) {
        if (!entry.numerator.has_value() || !entry.denominator.has_value() || !entry.readyEvent.isInitialized())
            failTrainingRunsComposedEvaluation(TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR + " ratio metric '" + name +
                                               "' exposed incomplete internal sufficient statistics.");
        const_cast<VexaImplementation::Event &>(entry.readyEvent).synchronize();
        stat.numerator = tensorScalarAsDoubleForMetricStatistic(*entry.numerator, prefix + "' numerator");
        stat.denominator = tensorScalarAsDoubleForMetricStatistic(*entry.denominator, prefix + "' denominator");
        stat.zeroDenominatorMeansNoContribution = entry.zeroDenominatorMeansNoContribution;
        // Only when the metric asks for it does a zero denominator mark the batch as empty.
        // Otherwise the batch stays a contribution with denominator 0.
        if (stat.zeroDenominatorMeansNoContribution)
            stat.hasContribution = *stat.denominator != 0.0;
        // Ratios return here because the check below rejects the very fields they need.
        return stat;
    }
    // Only non-ratio metrics arrive here. A ready event is accepted just when it accompanies a
    // contribution count; a numerator, a denominator or the zero-denominator flag is rejected in
    // any case.
    if (entry.zeroDenominatorMeansNoContribution || entry.numerator.has_value() || entry.denominator.has_value() ||
        (entry.readyEvent.isInitialized() && !entry.contributionCount.has_value()))
        failTrainingRunsComposedEvaluation(TRAINING_RUNS_COMPOSED_EVALUATION_EVALUATOR + " non-ratio metric '" + name +
                                           "' unexpectedly exposed ratio statistics.");
    return stat;
}

}  // namespace Vexa
