// The multi-run reporter's event queue and the folding of a run's queued batch statistics.
#include "DeepLearning/Api/Training/TrainingRunsReporterEventQueue.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <exception>
#include <utility>
#include <vector>

namespace Vexa {

namespace {

bool isBatchStatistics(const TrainingRunsReporterEvent &event) {
    return event.kind == TrainingRunsReporterEvent::Kind::STATS &&
           event.statsEvent.kind == TrainingEventKind::BATCH_COMPLETED && !event.runName.empty();
}

/// Both feed the same smoothed states of the same epoch, so folding them keeps the epoch boundary.
bool sameEpochPass(const TrainingStatsSnapshot &a, const TrainingStatsSnapshot &b) {
    return a.phase == b.phase && a.epoch == b.epoch && a.populationName == b.populationName &&
           a.primaryPopulation == b.primaryPopulation;
}

}  // namespace

bool FoldedBatchStatistics::fold(const TrainingStatsSnapshot &snapshot) {
    // Only training and validation batches are smoothed; the reporter keeps nothing else of them
    // but the latest event.
    if (snapshot.phase != TrainingEventPhase::TRAIN && snapshot.phase != TrainingEventPhase::VALIDATE) {
        ++events;
        return true;
    }
    const BatchPosition position{snapshot.batch, snapshot.batchesPerEpoch};
    std::vector<std::pair<const std::string *, Metric>> updated;
    updated.reserve(snapshot.scalars.size());
    try {
        for (const auto &[name, value] : snapshot.scalars) {
            const MetricBatchStat statistic = resolveMetricBatchStat(snapshot, name, value);
            const auto found = metrics.find(name);
            Metric metric = found != metrics.end() ? found->second : Metric{MetricEpochAccumulator(statistic.aggregation)};
            metric.accumulator.add(statistic);
            if (statistic.hasContribution)
                ++metric.contributingCount;
            metric.lastPosition = position;
            updated.emplace_back(&name, std::move(metric));
        }
    } catch (const std::exception &) {
        return false;
    }
    for (auto &[name, metric] : updated)
        metrics.insert_or_assign(*name, std::move(metric));
    if (snapshot.loss.has_value()) {
        ++lossCount;
        lossSum += *snapshot.loss;
        lastLossPosition = position;
    }
    ++events;
    return true;
}

// Note [Coalescing queued statistics]
// The worker folds events under the reporter's lock and writes outside it; while a slow terminal
// holds the write, every run keeps reporting every batch and the queue grows by one full snapshot
// per batch. Once it is long, a batch statistic of a run whose last queued event is a batch
// statistic of the same phase pass and epoch replaces that event's snapshot, after the replaced
// snapshot's loss and metric statistics are folded into the event's running sums and accumulators.
// Processing the folded event then leaves every run state as processing the events one by one
// would (up to the rounding of the regrouped sums): the latest statistics are the newest event's,
// the smoothing sees every batch. Summaries inside one drain were never printed anyway; the one a
// finishing run forces mid-drain may show another run a few batches further on than it would have.
// Only the run's last queued event is a candidate, so a run's own events keep their order; a new
// epoch or phase starts a new event, so the fade from the previous epoch's mean still sees the
// boundary.
void TrainingRunsReporterEventQueue::push(TrainingRunsReporterEvent event) {
    if (events.size() >= coalescingLength && isBatchStatistics(event)) {
        const auto last = lastSequenceByRun.find(event.runName);
        if (last != lastSequenceByRun.end()) {
            TrainingRunsReporterEvent &queued = events[last->second - popped];
            if (isBatchStatistics(queued) && sameEpochPass(queued.statsEvent.stats, event.statsEvent.stats) &&
                queued.folded.fold(queued.statsEvent.stats)) {
                queued.statsEvent = std::move(event.statsEvent);
                return;
            }
        }
    }
    if (!event.runName.empty())
        lastSequenceByRun[event.runName] = popped + events.size();
    events.push_back(std::move(event));
}

TrainingRunsReporterEvent TrainingRunsReporterEventQueue::pop() {
    VEXA_CHECK(!events.empty());
    TrainingRunsReporterEvent event = std::move(events.front());
    events.pop_front();
    const auto last = lastSequenceByRun.find(event.runName);
    if (last != lastSequenceByRun.end() && last->second == popped)
        lastSequenceByRun.erase(last);
    ++popped;
    return event;
}

}  // namespace Vexa
