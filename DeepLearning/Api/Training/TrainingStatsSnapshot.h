// Every report of a training run to its observer: one event carrying a self-contained snapshot of
// where the run stands and of the statistics of the batch or phase the event is about.
#pragma once

#include "DeepLearning/Api/Training/MetricBatchStat.h"
#include "DeepLearning/Api/Training/TrainingModelSelection.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetStorageSelection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace Vexa {

/// The phase an event belongs to; UNKNOWN for run-level events.
enum class TrainingEventPhase : uint32_t { UNKNOWN = 0, TRAIN = 1, VALIDATE = 2, TEST = 3 };

/// "train", "validate", "test", and "unknown" for any other value. The text is static.
const char *trainingPhaseName(TrainingEventPhase phase);

/// The same texts as a new string, for the executor's messages and keys.
inline std::string phaseName(TrainingEventPhase phase) { return trainingPhaseName(phase); }

/// Event order of a run: one RUN_STARTED; per epoch and work segment PHASE_STARTED, one
/// BATCH_COMPLETED per batch, PHASE_COMPLETED; one RUN_COMPLETED.
enum class TrainingEventKind : uint32_t {
    RUN_STARTED = 0,
    PHASE_STARTED = 1,
    /// The only kind whose snapshot holds batch statistics.
    BATCH_COMPLETED = 2,
    PHASE_COMPLETED = 3,
    RUN_COMPLETED = 4,
};

/// A plain value; copies are deep. Counters are cumulative over the run unless said otherwise.
struct TrainingStatsSnapshot {
    std::string networkName;
    std::string datasetName;
    TrainingEventPhase phase = TrainingEventPhase::UNKNOWN;
    /// The validation population of a named population's event; empty otherwise.
    std::string populationName;
    /// The population is the run's own (default) validation population.
    bool primaryPopulation = false;
    /// Cumulative epoch, from 1; 0 for the run-started event.
    uint64_t epoch = 0;
    /// The cumulative epoch at which the run ends.
    uint64_t epochs = 0;
    /// Batch number over the whole run.
    uint64_t step = 0;
    /// Batch number within the epoch's phase pass.
    uint64_t batch = 0;
    uint64_t batchesPerEpoch = 0;
    uint64_t batchSize = 0;
    /// Valid (non-padding) examples of the batch; positive in every accumulated snapshot.
    uint64_t validExamplesInBatch = 0;
    uint64_t epochExamplesThroughBatch = 0;
    uint64_t totalExamples = 0;
    uint64_t inFlightBatches = 0;
    double elapsedSeconds = 0.0;
    double examplesPerSecond = 0.0;
    double batchesPerSecond = 0.0;
    uint64_t batchLogicalFlops = 0;
    uint64_t batchLogicalBytes = 0;
    double logicalFlopsPerSecond = 0.0;
    double logicalBytesPerSecond = 0.0;
    /// logicalFlopsPerSecond / logicalBytesPerSecond, 0 when the divisor is not positive.
    double logicalArithmeticIntensity = 0.0;
    std::optional<double> loss;
    /// Left empty by the native queued executor: an accuracy metric reports in `scalars` under its
    /// name.
    std::optional<double> accuracy;
    std::optional<double> learningRate;
    std::optional<double> momentum;
    /// Each output-backed reportable loss, by loss name.
    std::unordered_map<std::string, double> losses;
    /// Every other named scalar of the batch (reportable losses included) and run-level values.
    std::unordered_map<std::string, double> scalars;
    std::unordered_map<std::string, MetricBatchStat> metricBatchStats;
    DeviceDatasetStorageReport deviceDatasetStorage;
};

/// What an observer receives.
struct TrainingEvent {
    TrainingEventKind kind = TrainingEventKind::RUN_STARTED;
    TrainingStatsSnapshot stats;
    /// Empty except for RUN_COMPLETED: "completed" or "early_completed".
    std::string text;
    /// Set on RUN_COMPLETED when a best candidate exists: a copy of its context.
    std::optional<TrainingModelSelectionContext> modelSelectionContext;
};

/// An event as it reaches the reporters' statistics sink, labelled with its run.
struct TrainingStatsEvent {
    std::string runLabel;
    TrainingEventKind kind = TrainingEventKind::RUN_STARTED;
    TrainingStatsSnapshot stats;
    std::string text;
};

}  // namespace Vexa
