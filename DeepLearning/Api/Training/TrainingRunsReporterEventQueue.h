// The multi-run reporter's event queue: first in first out, and, once it grows long, a run's
// consecutive batch statistics of one phase pass folded into one event that keeps what the
// reporter's smoothing of losses and metrics needs (Note [Coalescing queued statistics]).
#pragma once

#include "DeepLearning/Api/Training/MetricEpochAccumulator.h"
#include "DeepLearning/Api/Training/TrainingRunResult.h"
#include "DeepLearning/Api/Training/TrainingRunStatus.h"
#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace Vexa {

/// Where in its epoch a batch statistic was taken: what the fade of a displayed value reads.
struct BatchPosition {
    uint64_t batch = 0;
    uint64_t batchesPerEpoch = 0;
};

/// The smoothing contributions of batch-statistics events that were folded into a later event of
/// the same run, phase pass and epoch; the later event's own statistics are not included.
struct FoldedBatchStatistics {
    struct Metric {
        MetricEpochAccumulator accumulator;
        uint64_t contributingCount = 0;
        BatchPosition lastPosition;
    };

    /// Events folded in.
    uint64_t events = 0;
    uint64_t lossCount = 0;
    double lossSum = 0.0;
    BatchPosition lastLossPosition;
    std::unordered_map<std::string, Metric> metrics;

    /// Adds the smoothed contributions of `snapshot` (a training or validation batch); all or
    /// nothing: false, and no change, when a metric statistic is inconsistent.
    bool fold(const TrainingStatsSnapshot &snapshot);
};

/// One input of the multi-run reporter.
struct TrainingRunsReporterEvent {
    enum class Kind : uint32_t { STATUS = 0, STATS = 1, FINISHED = 2 };
    Kind kind = Kind::STATUS;
    std::string runName;
    TrainingRunStatus status = TrainingRunStatus::NOT_STARTED;
    TrainingStatsEvent statsEvent;
    TrainingRunResult result;
    /// STATS only: earlier batch statistics that this event stands for as well.
    FoldedBatchStatistics folded;
};

/// Not thread-safe: the reporter guards it with its mutex.
class TrainingRunsReporterEventQueue {
   public:
    /// At this many queued events, batch statistics start to fold into their run's last event.
    static constexpr size_t defaultCoalescingLength = 64;

    explicit TrainingRunsReporterEventQueue(size_t coalescingLength = defaultCoalescingLength)
        : coalescingLength(coalescingLength) {}

    /// Appends the event, or folds it into its run's last queued event when the queue is long and
    /// both are batch statistics of the same phase pass and epoch.
    void push(TrainingRunsReporterEvent event);
    /// Takes the first event out; the queue must not be empty.
    TrainingRunsReporterEvent pop();
    bool empty() const { return events.empty(); }
    size_t size() const { return events.size(); }

   private:
    size_t coalescingLength;
    std::deque<TrainingRunsReporterEvent> events;
    /// Events taken out so far: the sequence number of the first queued event.
    uint64_t popped = 0;
    /// Sequence number of each run's last queued event.
    std::unordered_map<std::string, uint64_t> lastSequenceByRun;
};

}  // namespace Vexa
