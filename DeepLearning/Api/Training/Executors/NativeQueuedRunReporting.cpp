// Snapshot statistics of popped batches and phase throughput.
#include "DeepLearning/Api/Training/Executors/NativeQueuedRunReporting.h"

namespace Vexa {

// Fills a batch's snapshot from its popped result and measures throughput in wall time per phase.
// The tracker gathers time, batches, examples and logical work over a window that can span several
// batches, then folds the window's rates into smoothed ones and starts the next. Snapshots receive
// the smoothed rates, so a batch that closes no window repeats the earlier values.
void assignPoppedBatchStatistics(TrainingStatsSnapshot &snapshot, const BatchPopResult &popped,
                                 const NativeQueuedRunState &runState, bool namedPopulations) {
    snapshot.phase = popped.phase;
    snapshot.validExamplesInBatch = popped.validExampleCount;
    snapshot.epochExamplesThroughBatch = popped.validExamplesInEpoch;
    if (popped.logicalWork.has_value()) {
        snapshot.batchLogicalFlops = popped.logicalWork->first;
        snapshot.batchLogicalBytes = popped.logicalWork->second;
    }
    snapshot.metricBatchStats = popped.metricBatchStats;
    // Without a named population the snapshot's name is left alone; if it is empty,
    // EpochLossAccumulator files the batch under "validate".
    if (popped.phase == TrainingEventPhase::VALIDATE && popped.segment != nullptr &&
        popped.segment->populationName.has_value() && namedPopulations) {
        snapshot.populationName = *popped.segment->populationName;
        snapshot.primaryPopulation = popped.segment->primaryPopulation;
    }
    assignScalarStatsToSnapshot(snapshot, runState.scalarTensorNames, popped.scalarStats, runState.outputBackedLossNames);
}

void PhaseWallThroughputTracker::update(int64_t startNs, int64_t endNs, uint64_t validExamples,
                                        const LogicalWork &logicalWork, bool lastOfPass) {
    if (startNs == 0 || endNs == 0 || validExamples == 0)
        return;
    // A different start time marks a new pass. Moving lastEnd to it keeps the gap between passes
    // out of the measured time, while sums of an unfinished window carry over.
    if (!started || intervalStart != startNs) {
        started = true;
        intervalStart = lastEnd = startNs;
    }
    // Batches may overlap, so only time past the latest end counts. From a start at 100 ms, ends
    // at 300 ms and then 250 ms add 0.2 s and nothing, yet both batches are counted.
    if (endNs > lastEnd) {
        seconds += static_cast<double>(endNs - lastEnd) / 1e9;
        lastEnd = endNs;
    }
    batches += 1.0;
    examples += static_cast<double>(validExamples);
    const bool countedWork = logicalWork.has_value() && workValid;
    if (countedWork) {
        flops += static_cast<double>(logicalWork->first);
        bytes += static_cast<double>(logicalWork->second);
    } else if (!logicalWork.has_value()) {
        // One batch without logical work spoils the work rates of the whole window, as the sums
        // would cover fewer batches than the time does.
        workValid = false;
    }
    // Short windows stay open and keep summing, except that the last batch of a pass closes one
    // with any measured time. This also rules out dividing by zero below.
    if (!(seconds >= 0.25 || (lastOfPass && seconds > 0.0)))
        return;
    const double newExamples = examples / seconds, newBatches = batches / seconds;
    // The first window is taken as it is, later ones weigh a quarter: after 400, a window at 800
    // gives 0.25 * 800 + 0.75 * 400 = 500.
    examplesPerSecond = examplesRateValid ? 0.25 * newExamples + 0.75 * examplesPerSecond : newExamples;
    batchesPerSecond = examplesRateValid ? 0.25 * newBatches + 0.75 * batchesPerSecond : newBatches;
    examplesRateValid = true;
    // Holds only if every batch of the window had logical work; otherwise the previous work rates
    // stay.
    if (countedWork) {
        const double newFlops = flops / seconds, newBytes = bytes / seconds;
        logicalFlopsPerSecond = workRateValid ? 0.25 * newFlops + 0.75 * logicalFlopsPerSecond : newFlops;
        logicalBytesPerSecond = workRateValid ? 0.25 * newBytes + 0.75 * logicalBytesPerSecond : newBytes;
        workRateValid = true;
        logicalArithmeticIntensity = logicalBytesPerSecond > 0.0 ? logicalFlopsPerSecond / logicalBytesPerSecond : 0.0;
    }
    seconds = batches = examples = flops = bytes = 0.0;
    workValid = true;
}

void PhaseWallThroughputTracker::assignTo(TrainingStatsSnapshot &snapshot) const {
    snapshot.examplesPerSecond = examplesPerSecond;
    snapshot.batchesPerSecond = batchesPerSecond;
    snapshot.logicalFlopsPerSecond = logicalFlopsPerSecond;
    snapshot.logicalBytesPerSecond = logicalBytesPerSecond;
    snapshot.logicalArithmeticIntensity = logicalArithmeticIntensity;
}

}  // namespace Vexa
