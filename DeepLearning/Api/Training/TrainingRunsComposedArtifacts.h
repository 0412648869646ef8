// An ensemble group ready for evaluation: its completed members reloaded from their saved models,
// checked to report the same losses and metrics, composed into one evaluator network that also
// computes those reports on the averaged predictions, and placed for inference at one batch size;
// and one pass of that evaluator over every batch of a session.
#pragma once

#include "DeepLearning/Api/Data/TrainingInputBinding.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/MetricBatchStat.h"
#include "DeepLearning/Api/Training/TrainingRunsComposedEvaluator.h"
#include "DeepLearning/Implementation/Layers/MetricBatchStatisticTensors.h"
#include "Utilities/Data/Storage/ExampleType.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Batch;

namespace Vexa {

class BatchSession;
struct TrainingRunResult;
struct TrainingRunsSpec;

/// One completed member of a group; not owning.
struct EnsembleMemberSpecRef {
    size_t runIndex = 0;
    const TrainingRunsSpec *spec = nullptr;
    const TrainingRunResult *result = nullptr;
};

/// Everything one evaluation pass needs; owned by value by its caller.
struct TrainingRunsComposedEvaluatorArtifacts {
    uint64_t batchSize = 0;
    std::vector<std::shared_ptr<Network>> memberNetworks;
    std::vector<double> memberWeights;
    /// The reports the evaluator exposes, in report order.
    std::vector<ResolvedEnsembleLoss> losses;
    std::vector<ResolvedEnsembleMetric> metrics;
    /// The composed network and its tensors (see TrainingRunsComposedEnsembleEvaluator).
    TrainingRunsComposedEnsembleEvaluator evaluator;
    /// Null when there is nothing to report.
    std::shared_ptr<PlacedNetwork> placedEvaluator;
    /// Set the first time a pass prints the tail-mode warning for this record.
    mutable bool tailModeWarningPrinted = false;
};

/// Loads the members' saved models and places their composed evaluator for `batchSize`; every
/// message starts with `label`.
TrainingRunsComposedEvaluatorArtifacts loadTrainingRunsComposedEvaluatorArtifacts(
    const std::vector<EnsembleMemberSpecRef> &members, uint64_t batchSize,
    const std::vector<std::string> &requestedReportNames, const std::string &label);

/// The composed evaluator with one output per report it can compute; `losses` and `metrics` keep
/// only those reports.
TrainingRunsComposedEnsembleEvaluator buildTrainingRunsComposedEnsembleEvaluatorForReports(
    const std::vector<std::shared_ptr<Network>> &memberNetworks, const std::vector<double> &memberWeights,
    std::vector<ResolvedEnsembleLoss> &losses, std::vector<ResolvedEnsembleMetric> &metrics);

/// What one pass over a session measured.
struct ComposedEnsembleEvaluationMetrics {
    /// The example-weighted mean loss; absent when no example was counted.
    std::map<std::string, std::optional<double>> lossValues;
    std::map<std::string, std::optional<double>> metricValues;
    std::map<std::string, MetricBatchStat> metricStatistics;
    std::optional<double> totalLoss;
    uint64_t batchCount = 0;
    uint64_t exampleCount = 0;
};

/// Runs the placed evaluator once over every batch of `exampleType`, blocking.
ComposedEnsembleEvaluationMetrics evaluateComposedEnsembleReportsOnSession(
    const TrainingRunsComposedEvaluatorArtifacts &artifacts, const std::shared_ptr<BatchSession> &session,
    ExampleType exampleType, const std::vector<TrainingInputBinding> &bindings);

/// Selects full-batch tails when the evaluator cannot run partial batches (warning once).
void configureComposedEvaluatorTailMode(const TrainingRunsComposedEvaluatorArtifacts &artifacts, BatchSession &session);

/// The evaluator's inputs, taken from the session batch through the bindings.
::Batch inferenceBatchForInputBindings(const std::vector<std::string> &inputNames,
                                       const std::vector<TrainingInputBinding> &bindings, const ::Batch &batch,
                                       const std::string &label);
/// The physical rows of the batch, from its first evaluator input.
uint64_t batchRowsForEvaluatorInputs(const ::Batch &batch, const std::vector<std::string> &inputNames,
                                     const std::string &label);
/// The mean of the first `validRows` rows of a tensor whose first dimension is `rows`, else of
/// every element; the tensor may live on a GPU.
double tensorMeanAsDouble(const VexaImplementation::Tensor &tensor, const std::string &label,
                          std::optional<std::pair<uint64_t, uint64_t>> validRowsOfRows = std::nullopt);
/// The value of a one-element host tensor.
double tensorScalarAsDoubleForMetricStatistic(const VexaImplementation::Tensor &tensor, const std::string &label);
/// One batch's statistic of a reported metric, from its statistic tensors when it has any.
MetricBatchStat composedMetricBatchStat(const ResolvedEnsembleMetric &metric, double value, uint64_t validExamples,
                                        const std::map<std::string, VexaImplementation::MetricBatchStatisticTensors> &statistics);

}  // namespace Vexa
