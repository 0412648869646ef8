// The multi-run reporter's engine: run states, the event queue, the smoothing of losses and metrics
// across epochs, and the worker that folds events and prints rate-limited summaries.
#include "DeepLearning/Api/Training/TrainingRunsStatsReporter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Vexa {

std::string_view displayStatusName(DisplayStatus status) {
    switch (status) {
        case DisplayStatus::NOT_STARTED: return "not_started";
        case DisplayStatus::STARTING: return "starting";
        case DisplayStatus::WAITING_TO_START: return "waiting_to_start";
        case DisplayStatus::WAITING_FOR_MEMORY: return "waiting_for_memory";
        case DisplayStatus::RUNNING: return "running";
        case DisplayStatus::COMPLETED: return "completed";
        case DisplayStatus::FAILED: return "failed";
        case DisplayStatus::CANCELLED: return "cancelled";
        case DisplayStatus::INTERRUPTED: return "interrupted";
        case DisplayStatus::OOM: return "oom";
    }
    return "unknown";
}

DisplayStatus displayStatusFromRunStatus(TrainingRunStatus status) {
    static constexpr DisplayStatus byRunStatus[] = {
        DisplayStatus::NOT_STARTED, DisplayStatus::RUNNING,   DisplayStatus::COMPLETED,   DisplayStatus::FAILED,
        DisplayStatus::CANCELLED,   DisplayStatus::INTERRUPTED, DisplayStatus::OOM,       DisplayStatus::STARTING,
        DisplayStatus::WAITING_TO_START, DisplayStatus::WAITING_FOR_MEMORY};
    const auto index = static_cast<uint32_t>(status);
    return index < std::size(byRunStatus) ? byRunStatus[index] : DisplayStatus::FAILED;
}

namespace {

bool isFiniteAtLeastZero(double value) { return std::isfinite(value) && value >= 0.0; }

// Note [Fading in a new epoch]
// A new epoch's running mean over its first few batches is noisy and jumps away from where the last
// epoch ended. The shown value starts at the previous epoch's mean and moves linearly to the new
// running mean over one epoch's worth of batches.
void blendDisplayed(std::optional<double> &displayed, double mean, const std::optional<double> &previous,
                    BatchPosition position, uint64_t count) {
    if (!previous.has_value()) {
        displayed = mean;
        return;
    }
    if (position.batchesPerEpoch == 0) {
        displayed = 1.0 * mean + 0.0 * *previous;
        return;
    }
    const uint64_t progress = position.batch != 0 ? position.batch : count;
    if (progress >= position.batchesPerEpoch) {
        displayed = mean;
        return;
    }
    const double w = std::min(1.0, double(progress) / double(position.batchesPerEpoch));
    displayed = w * mean + (1.0 - w) * *previous;
}

BatchPosition positionOf(const TrainingStatsSnapshot &snapshot) { return {snapshot.batch, snapshot.batchesPerEpoch}; }

/// `count` values of one epoch with the given sum, the last of them taken at `position`.
void addToSmoothedScalarState(SmoothedScalarState &state, uint64_t epoch, uint64_t count, double sum,
                              BatchPosition position) {
    if (state.epoch == epoch && state.count != 0) {
        state.count += count;
        state.sum += sum;
    } else {
        if (state.epoch != epoch && state.epoch != 0 && state.count != 0)
            state.previousEpochMean = state.sum / double(state.count);
        state.epoch = epoch;
        state.count = count;
        state.sum = sum;
    }
    blendDisplayed(state.displayed, state.sum / double(state.count), state.previousEpochMean, position, state.count);
}

/// A new epoch keeps the finished epoch's value for the fade and starts a fresh accumulator.
void startMetricEpoch(SmoothedMetricState &state, uint64_t epoch, MetricAggregation aggregation) {
    if (state.epoch == epoch && state.accumulator.has_value())
        return;
    if (state.epoch != epoch) {
        if (state.epoch != 0 && state.accumulator.has_value())
            state.previousEpochValue = state.accumulator->value();
        state.epoch = epoch;
        state.contributingCount = 0;
    }
    state.accumulator.emplace(aggregation);
}

void showMetricEpochValue(SmoothedMetricState &state, BatchPosition position) {
    const std::optional<double> epochValue = state.accumulator->value();
    if (epochValue.has_value())
        blendDisplayed(state.displayed, *epochValue, state.previousEpochValue, position, state.contributingCount);
}

/// The statistics of a batch event: first what earlier events folded into it contributed, then its own.
void updateSmoothedStates(SmoothedScalarState &loss, std::unordered_map<std::string, SmoothedMetricState> &metrics,
                          const FoldedBatchStatistics &folded, const TrainingStatsSnapshot &snapshot) {
    if (folded.lossCount != 0)
        addToSmoothedScalarState(loss, snapshot.epoch, folded.lossCount, folded.lossSum, folded.lastLossPosition);
    for (const auto &[name, metric] : folded.metrics) {
        SmoothedMetricState &state = metrics[name];
        startMetricEpoch(state, snapshot.epoch, metric.accumulator.getAggregation());
        state.accumulator->addAccumulated(metric.accumulator);
        state.contributingCount += metric.contributingCount;
        showMetricEpochValue(state, metric.lastPosition);
    }
    updateSmoothedLossState(loss, snapshot);
    updateSmoothedMetricStates(metrics, snapshot);
}

}  // namespace

void updateSmoothedScalarState(SmoothedScalarState &state, const TrainingStatsSnapshot &snapshot, double value) {
    addToSmoothedScalarState(state, snapshot.epoch, 1, value, positionOf(snapshot));
}

void updateSmoothedLossState(SmoothedScalarState &state, const TrainingStatsSnapshot &snapshot) {
    if (snapshot.loss.has_value())
        updateSmoothedScalarState(state, snapshot, *snapshot.loss);
}

void updateSmoothedMetricState(SmoothedMetricState &state, const TrainingStatsSnapshot &snapshot,
                               const std::string &name, double value) {
    const MetricBatchStat stat = resolveMetricBatchStat(snapshot, name, value);
    startMetricEpoch(state, snapshot.epoch, stat.aggregation);
    state.accumulator->add(stat);
    if (stat.hasContribution)
        state.contributingCount += 1;
    showMetricEpochValue(state, positionOf(snapshot));
}

void updateSmoothedMetricStates(std::unordered_map<std::string, SmoothedMetricState> &states,
                                const TrainingStatsSnapshot &snapshot) {
    for (const auto &[name, value] : snapshot.scalars)
        updateSmoothedMetricState(states[name], snapshot, name, value);
}

TrainingRunsStatsReporter::TrainingRunsStatsReporter(FILE *output, LineStatsColorMode colorMode,
                                                     double maxSummaryLogsPerSecond)
    : output(output), colorMode(colorMode), maxSummaryLogsPerSecond(maxSummaryLogsPerSecond) {
    if (output == nullptr)
        throw std::runtime_error("TrainingRunsStatsReporter requires a non-null output file.");
    if (!isFiniteAtLeastZero(maxSummaryLogsPerSecond))
        throw std::runtime_error("TrainingRunsStatsReporter maxSummaryLogsPerSecond must be finite and >= 0.");
    worker = std::thread([this] { workerLoop(); });
}

TrainingRunsStatsReporter::~TrainingRunsStatsReporter() { close(); }

void TrainingRunsStatsReporter::configureRun(const std::string &runName, RunConfig config) {
    if (runName.empty())
        throw std::runtime_error("TrainingRunsStatsReporter run name must not be empty.");
    if (!isFiniteAtLeastZero(config.intervalSeconds))
        throw std::runtime_error("TrainingRunsStatsReporter intervalSeconds must be finite and >= 0.");
    if (config.ensembleGroup.has_value() && config.ensembleGroup->empty())
        throw std::runtime_error("TrainingRunsStatsReporter ensembleGroup must not be empty when specified.");
    if (!std::isfinite(config.ensembleWeight) || !(config.ensembleWeight > 0.0))
        throw std::runtime_error("TrainingRunsStatsReporter ensembleWeight must be finite and > 0.");
    std::lock_guard lock(mutex);
    if (closed)
        throw std::runtime_error("TrainingRunsStatsReporter cannot configure runs after close.");
    if (runIndexByName.count(runName) != 0)
        throw std::runtime_error("TrainingRunsStatsReporter run '" + runName + "' has already been configured.");
    RunState state;
    state.name = runName;
    state.intervalSeconds = config.intervalSeconds;
    state.ensembleGroup = std::move(config.ensembleGroup);
    state.ensembleWeight = config.ensembleWeight;
    state.reportedScalarTensorNames = std::move(config.reportedScalarTensorNames);
    runIndexByName.emplace(runName, runs.size());
    runs.push_back(std::move(state));
}

void TrainingRunsStatsReporter::markRunStatus(const std::string &runName, TrainingRunStatus status) {
    ReporterEvent event;
    event.kind = ReporterEvent::Kind::STATUS;
    event.runName = runName;
    event.status = status;
    enqueueEvent(std::move(event));
}

void TrainingRunsStatsReporter::onStatsEvent(const TrainingStatsEvent &statsEvent) {
    ReporterEvent event;
    event.kind = ReporterEvent::Kind::STATS;
    event.runName = statsEvent.runLabel;
    event.statsEvent = statsEvent;
    enqueueEvent(std::move(event));
}

void TrainingRunsStatsReporter::markRunFinished(const TrainingRunResult &result) {
    ReporterEvent event;
    event.kind = ReporterEvent::Kind::FINISHED;
    event.runName = result.runName;
    event.result = result;
    enqueueEvent(std::move(event));
}

void TrainingRunsStatsReporter::enqueueEvent(ReporterEvent event) {
    {
        std::lock_guard lock(mutex);
        if (closed)
            return;
        queue.push(std::move(event));
    }
    wakeCondition.notify_one();
}

TrainingRunsStatsReporter::RunState &TrainingRunsStatsReporter::stateForRun(const std::string &runName) {
    const auto found = runIndexByName.find(runName);
    if (found != runIndexByName.end())
        return runs[found->second];
    RunState state;
    state.name = runName;
    runIndexByName.emplace(runName, runs.size());
    runs.push_back(std::move(state));
    return runs.back();
}

void TrainingRunsStatsReporter::processEvent(const ReporterEvent &event) {
    if (event.runName.empty())
        return;
    RunState &run = stateForRun(event.runName);
    switch (event.kind) {
        case ReporterEvent::Kind::STATUS:
            run.displayStatus = displayStatusFromRunStatus(event.status);
            run.dirty = summaryDirty = true;
            return;
        case ReporterEvent::Kind::STATS: {
            const TrainingStatsSnapshot &snapshot = event.statsEvent.stats;
            if (event.statsEvent.kind == TrainingEventKind::PHASE_STARTED) {
                if (snapshot.phase != TrainingEventPhase::TRAIN)
                    return;
                const auto latest = snapshot.scalars.find("latest_score");
                const auto bestEpoch = snapshot.scalars.find("best_epoch");
                const auto best = snapshot.scalars.find("best_score");
                const bool complete = latest != snapshot.scalars.end() && bestEpoch != snapshot.scalars.end() &&
                                      best != snapshot.scalars.end() && std::isfinite(latest->second) &&
                                      std::isfinite(bestEpoch->second) && std::isfinite(best->second) &&
                                      bestEpoch->second >= 0.0 && bestEpoch->second < 18446744073709551616.0;
                // An epoch of 2^64 or more has no unsigned 64-bit value: it is not shown.
                if (complete) {
                    run.latestScore = latest->second;
                    run.bestEpoch = static_cast<uint64_t>(bestEpoch->second);
                    run.bestScore = best->second;
                    run.scoreEpoch = snapshot.epoch;
                } else {
                    run.latestScore.reset();
                    run.bestEpoch.reset();
                    run.bestScore.reset();
                    run.scoreEpoch.reset();
                }
                return;
            }
            if (event.statsEvent.kind != TrainingEventKind::BATCH_COMPLETED)
                return;
            run.latestStats = event.statsEvent;
            switch (snapshot.phase) {
                case TrainingEventPhase::VALIDATE:
                    if (snapshot.populationName.empty() || snapshot.primaryPopulation)
                        updateSmoothedStates(run.validationLoss, run.validationMetrics, event.folded, snapshot);
                    else
                        updateSmoothedStates(run.populationValidationLoss[snapshot.populationName],
                                             run.populationValidationMetrics[snapshot.populationName], event.folded,
                                             snapshot);
                    run.validationSinceSummary = true;
                    break;
                case TrainingEventPhase::TEST:
                    run.latestTestStats = event.statsEvent;
                    break;
                case TrainingEventPhase::TRAIN:
                    run.latestTrainStats = event.statsEvent;
                    updateSmoothedStates(run.trainLoss, run.trainMetrics, event.folded, snapshot);
                    break;
                default:
                    break;
            }
            if (run.displayStatus <= DisplayStatus::WAITING_FOR_MEMORY)
                run.displayStatus = DisplayStatus::RUNNING;
            run.dirty = summaryDirty = true;
            return;
        }
        case ReporterEvent::Kind::FINISHED: {
            // The last validation figures go out before the line turns into the run's result.
            if (run.displayStatus == DisplayStatus::RUNNING && run.validationSinceSummary)
                maybeEmitSummary(Clock::now(), true);
            // maybeEmitSummary may not grow `runs`, so the reference still holds.
            TrainingRunResult result = event.result;
            if (!result.ensembleGroup.has_value() && run.ensembleGroup.has_value()) {
                result.ensembleGroup = run.ensembleGroup;
                result.ensembleWeight = run.ensembleWeight;
            }
            run.displayStatus = displayStatusFromRunStatus(result.status);
            run.result = std::move(result);
            run.dirty = summaryDirty = true;
            return;
        }
    }
}

std::chrono::nanoseconds TrainingRunsStatsReporter::summaryInterval() const {
    if (maxSummaryLogsPerSecond <= 0.0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<int64_t>((1.0 / maxSummaryLogsPerSecond) * 1e9));
}

bool TrainingRunsStatsReporter::anyDirtyLocked() const {
    if (summaryDirty)
        return true;
    for (const RunState &run : runs)
        if (run.dirty)
            return true;
    return false;
}

void TrainingRunsStatsReporter::clearDirtyLocked() {
    summaryDirty = false;
    for (RunState &run : runs)
        run.dirty = run.validationSinceSummary = false;
}

void TrainingRunsStatsReporter::maybeEmitSummary(Clock::time_point now, bool force) {
    if (runs.empty() || !anyDirtyLocked())
        return;
    if (!force && summaryEmitted && maxSummaryLogsPerSecond > 0.0 && now - lastSummaryTime < summaryInterval())
        return;
    emitSummaryLocked(now);
}

void TrainingRunsStatsReporter::emitSummaryLocked(Clock::time_point now) {
    const size_t width = runPrefixWidthLocked();
    writeSummaryHeaderLocked("summary");
    for (const RunState &run : runs)
        writeRunLineLocked(run, width);
    lastSummaryTime = now;
    summaryEmitted = true;
    clearDirtyLocked();
    flushOutputLocked();
}

// Note [Reporter worker]
// The worker sleeps until an event arrives or, when changes wait behind the rate limit, until the
// next summary is due, so changes that came in right after a summary are printed when the interval
// has passed without waiting for a further event. It drains the whole queue under the lock, then
// considers one summary; a burst of events therefore costs at most one summary per interval. An
// event that fails to fold (a metric statistic that contradicts itself) is reported and skipped:
// the reporter must outlive any one run's bad data.
void TrainingRunsStatsReporter::workerLoop() {
    std::unique_lock lock(mutex);
    while (true) {
        while (!closed && queue.empty()) {
            if (summaryDirty && summaryEmitted && maxSummaryLogsPerSecond > 0.0) {
                if (wakeCondition.wait_until(lock, lastSummaryTime + summaryInterval()) == std::cv_status::timeout)
                    break;
            } else if (summaryDirty) {
                break;
            } else {
                wakeCondition.wait(lock);
            }
        }
        while (!queue.empty()) {
            ReporterEvent event = queue.pop();
            processing = true;
            try {
                processEvent(event);
            } catch (const std::exception &error) {
                std::fprintf(stderr, "TrainingRunsStatsReporter skipped an event of run '%s': %s\n",
                             event.runName.c_str(), error.what());
            }
            processing = false;
        }
        try {
            maybeEmitSummary(Clock::now(), closed);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "TrainingRunsStatsReporter could not print a summary: %s\n", error.what());
            clearDirtyLocked();
        }
        writePendingOutput(lock);
        if (queue.empty()) {
            idleCondition.notify_all();
            if (closed)
                return;
        }
    }
}

void TrainingRunsStatsReporter::flush() {
    std::unique_lock lock(mutex);
    idleCondition.wait(lock, [this] { return queue.empty() && !processing; });
    maybeEmitSummary(Clock::now(), true);
    flushOutputLocked();
    writePendingOutput(lock);
}

void TrainingRunsStatsReporter::close() {
    std::thread joining;
    {
        std::lock_guard lock(mutex);
        if (closed && !worker.joinable())
            return;
        closed = true;
        joining = std::move(worker);
    }
    wakeCondition.notify_one();
    if (joining.joinable())
        joining.join();
    std::unique_lock lock(mutex);
    maybeEmitSummary(Clock::now(), true);
    flushOutputLocked();
    writePendingOutput(lock);
}

// Note [Writing outside the reporter lock]
// Lines are formatted under the reporter's mutex into a pending buffer and written after it is
// released, so a slow terminal stalls only the writer, never a training thread that enqueues an
// event. The output mutex is taken before the reporter's mutex is released (and before the next
// writer can take its own buffer), so buffers reach the output in the order they were formed; a
// writer with nothing pending still waits for a write in progress, so flush returns only once
// everything formed before it has been written.
void TrainingRunsStatsReporter::emitLineLocked(const std::string &line) {
    pendingOutput += line;
    pendingOutput += '\n';
}

void TrainingRunsStatsReporter::flushOutputLocked() { pendingFlush = true; }

void TrainingRunsStatsReporter::writePendingOutput(std::unique_lock<std::mutex> &lock) {
    std::string text = std::move(pendingOutput);
    pendingOutput.clear();
    const bool flushAfter = pendingFlush;
    pendingFlush = false;
    std::unique_lock writing(outputMutex);
    lock.unlock();
    if (output != nullptr) {
        if (!text.empty())
            std::fwrite(text.data(), 1, text.size(), output);
        if (flushAfter)
            std::fflush(output);
    }
    writing.unlock();
    lock.lock();
}

}  // namespace Vexa
