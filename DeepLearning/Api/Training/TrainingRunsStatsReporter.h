// The terminal reporter of many training runs at once: the runs' statistics and status changes
// become events in a queue, and a worker thread of the reporter's own folds them into one state per
// run and prints, at a bounded rate, a summary block of one line per run; the caller asks it for the
// closing final, history and ensemble reports.
#pragma once

#include "DeepLearning/Api/Training/LineStatsModes.h"
#include "DeepLearning/Api/Training/MetricEpochAccumulator.h"
#include "DeepLearning/Api/Training/TrainingRunsReporterEventQueue.h"
#include "DeepLearning/Api/Training/TrainingRunsResult.h"
#include "DeepLearning/Api/Training/TrainingStatsSink.h"
#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Vexa {

/// The status a run line shows.
enum class DisplayStatus : uint32_t {
    NOT_STARTED = 0,
    STARTING = 1,
    WAITING_TO_START = 2,
    WAITING_FOR_MEMORY = 3,
    RUNNING = 4,
    COMPLETED = 5,
    FAILED = 6,
    CANCELLED = 7,
    INTERRUPTED = 8,
    OOM = 9,
};

/// The lower-case name of the status ("waiting_to_start", "oom"), "unknown" beyond the table.
std::string_view displayStatusName(DisplayStatus status);
/// Run statuses above the table show as FAILED.
DisplayStatus displayStatusFromRunStatus(TrainingRunStatus status);

/// Counts of each run status, in the order the counts lines print them.
struct TrainingRunStatusCounts {
    uint64_t notStarted = 0;
    uint64_t waitingToStart = 0;
    uint64_t starting = 0;
    uint64_t waitingForMemory = 0;
    uint64_t running = 0;
    uint64_t completed = 0;
    uint64_t failed = 0;
    uint64_t cancelled = 0;
    uint64_t interrupted = 0;
    uint64_t outOfMemory = 0;

    void add(TrainingRunStatus status);
};
TrainingRunStatusCounts countTrainingRunStatuses(const std::vector<TrainingRunResult> &results);
/// prefix + " total=<n> not_started=<n> ... oom=<n>", all ten counts always present.
std::string formatStatusCountsLine(const std::string &prefix, uint64_t total, const TrainingRunStatusCounts &counts);

/// A loss smoothed across epochs: the running mean of the current epoch, faded in from the previous
/// epoch's mean over the first epoch's worth of batches.
struct SmoothedScalarState {
    uint64_t epoch = 0;
    double sum = 0.0;
    uint64_t count = 0;
    std::optional<double> previousEpochMean;
    std::optional<double> displayed;
};

/// A metric smoothed the same way, its epoch value folded by the metric's own aggregation.
struct SmoothedMetricState {
    uint64_t epoch = 0;
    uint64_t contributingCount = 0;
    std::optional<MetricEpochAccumulator> accumulator;
    std::optional<double> previousEpochValue;
    std::optional<double> displayed;
};

void updateSmoothedScalarState(SmoothedScalarState &state, const TrainingStatsSnapshot &snapshot, double value);
void updateSmoothedLossState(SmoothedScalarState &state, const TrainingStatsSnapshot &snapshot);
void updateSmoothedMetricState(SmoothedMetricState &state, const TrainingStatsSnapshot &snapshot,
                               const std::string &name, double value);
void updateSmoothedMetricStates(std::unordered_map<std::string, SmoothedMetricState> &states,
                                const TrainingStatsSnapshot &snapshot);

/// Thread-safe: callers only enqueue; all folding and formatting happens on the reporter's worker or
/// in the report calls, under one mutex, and the formatted lines are written in order after it is
/// released, so lines of one reporter never interleave.
class TrainingRunsStatsReporter : public TrainingStatsSink {
   public:
    struct RunConfig {
        double intervalSeconds = 10.0;
        std::optional<std::string> ensembleGroup;
        double ensembleWeight = 1.0;
        /// The order of the metric columns of this run's lines.
        std::vector<std::string> reportedScalarTensorNames;
    };

    using ReporterEvent = TrainingRunsReporterEvent;

    struct RunState {
        std::string name;
        double intervalSeconds = 10.0;
        std::optional<std::string> ensembleGroup;
        double ensembleWeight = 1.0;
        std::vector<std::string> reportedScalarTensorNames;
        DisplayStatus displayStatus = DisplayStatus::NOT_STARTED;
        std::optional<TrainingStatsEvent> latestStats;
        std::optional<TrainingStatsEvent> latestTrainStats;
        std::optional<TrainingStatsEvent> latestTestStats;
        SmoothedScalarState trainLoss;
        SmoothedScalarState validationLoss;
        std::unordered_map<std::string, SmoothedMetricState> trainMetrics;
        std::unordered_map<std::string, SmoothedMetricState> validationMetrics;
        std::unordered_map<std::string, SmoothedScalarState> populationValidationLoss;
        std::unordered_map<std::string, std::unordered_map<std::string, SmoothedMetricState>>
            populationValidationMetrics;
        std::optional<double> latestScore;
        std::optional<uint64_t> bestEpoch;
        std::optional<double> bestScore;
        std::optional<uint64_t> scoreEpoch;
        std::optional<TrainingRunResult> result;
        bool validationSinceSummary = false;
        bool dirty = false;
    };

    struct HistoricalRunResult {
        TrainingRunResult result;
        std::vector<std::string> reportOrder;
    };
    struct TrainingPhaseReport {
        std::string label;
        std::vector<HistoricalRunResult> runs;
    };

    /// std::runtime_error for a null output or a rate that is not finite and >= 0 (0: no limit).
    TrainingRunsStatsReporter(FILE *output, LineStatsColorMode colorMode, double maxSummaryLogsPerSecond);
    ~TrainingRunsStatsReporter() override;
    TrainingRunsStatsReporter(const TrainingRunsStatsReporter &) = delete;
    TrainingRunsStatsReporter &operator=(const TrainingRunsStatsReporter &) = delete;

    /// Adds a run before its events arrive; std::runtime_error for bad settings, a known name or a
    /// closed reporter, which then stays unchanged.
    void configureRun(const std::string &runName, RunConfig config);
    void markRunStatus(const std::string &runName, TrainingRunStatus status);
    void markRunStarting(const std::string &runName) { markRunStatus(runName, TrainingRunStatus::STARTING); }
    void onStatsEvent(const TrainingStatsEvent &event) override;
    void markRunFinished(const TrainingRunResult &result);
    /// Returns once every event enqueued before the call is processed and printed.
    void flush() override;
    /// Drains the queue, prints a last summary and joins the worker; later events are dropped.
    void close() override;

    void emitFinalReport(const std::vector<TrainingRunResult> &results);
    void emitEnsembleReport(const std::vector<TrainingEnsembleResult> &ensembles);
    void emitTrainingHistoryReport(const std::vector<TrainingPhaseReport> &phases);

   private:
    using Clock = std::chrono::steady_clock;

    void enqueueEvent(ReporterEvent event);
    RunState &stateForRun(const std::string &runName);
    void processEvent(const ReporterEvent &event);
    void workerLoop();
    void maybeEmitSummary(Clock::time_point now, bool force);
    void emitSummaryLocked(Clock::time_point now);
    std::chrono::nanoseconds summaryInterval() const;
    bool anyDirtyLocked() const;
    void clearDirtyLocked();
    /// Appends a line to the pending output (Note [Writing outside the reporter lock]).
    void emitLineLocked(const std::string &line);
    /// Asks the next write to flush the stream.
    void flushOutputLocked();
    /// Writes the pending output with `lock` (on `mutex`) released meanwhile; returns it held.
    void writePendingOutput(std::unique_lock<std::mutex> &lock);

    // Lines (TrainingRunsStatsReporterLines.cpp).
    bool shouldUseColorLocked() const;
    size_t runPrefixWidthLocked() const;
    const std::vector<std::string> &reportOrderOfRunLocked(const std::string &runName) const;
    void writeRunLineLocked(const RunState &run, size_t width);
    void writeResultLineLocked(const TrainingRunResult &result, size_t width, const std::vector<std::string> &reportOrder);
    void writeEnsembleLineLocked(const TrainingEnsembleResult &ensemble, size_t width);
    void writeSummaryHeaderLocked(const std::string &label);

    FILE *output;
    LineStatsColorMode colorMode;
    double maxSummaryLogsPerSecond;
    mutable std::mutex mutex;
    std::condition_variable wakeCondition;
    std::condition_variable idleCondition;
    TrainingRunsReporterEventQueue queue;
    bool closed = false;
    bool processing = false;
    std::thread worker;
    std::vector<RunState> runs;
    std::unordered_map<std::string, size_t> runIndexByName;
    bool summaryDirty = false;
    bool summaryEmitted = false;
    Clock::time_point lastSummaryTime{};
    std::string pendingOutput;
    bool pendingFlush = false;
    /// Held while pending output is written; taken before `mutex` is released.
    std::mutex outputMutex;
};

}  // namespace Vexa
