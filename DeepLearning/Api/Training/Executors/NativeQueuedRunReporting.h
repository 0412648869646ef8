// The reporting pieces of a native queued run: a popped batch's statistics as snapshot fields, and
// the wall-clock throughput of a phase.
#pragma once

#include "DeepLearning/Api/Training/Executors/NativeQueuedSegmentScheduler.h"
#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"

#include <cstdint>

namespace Vexa {

/// Sets the batch's phase, valid examples, scalar statistics and metric statistics; a validation
/// batch of a named population also carries the population when `namedPopulations` is set.
void assignPoppedBatchStatistics(TrainingStatsSnapshot &snapshot, const BatchPopResult &popped,
                                 const NativeQueuedRunState &runState, bool namedPopulations);

/// Smoothed example, batch and logical-work rates of one phase (or validation population), measured
/// over the wall time between a pass's preparation and its batches' completions.
class PhaseWallThroughputTracker {
   public:
    /// Counts one batch completed at `endNs` of a pass prepared at `startNs`; `lastOfPass` lets the
    /// rates be recomputed on less than 0.25 s of accumulated time.
    void update(int64_t startNs, int64_t endNs, uint64_t validExamples, const LogicalWork &logicalWork, bool lastOfPass);
    /// Copies the current rates into the snapshot.
    void assignTo(TrainingStatsSnapshot &snapshot) const;

   private:
    bool started = false;
    bool examplesRateValid = false;
    bool workRateValid = false;
    int64_t intervalStart = 0;
    int64_t lastEnd = 0;
    double seconds = 0.0;
    double batches = 0.0;
    double examples = 0.0;
    double flops = 0.0;
    double bytes = 0.0;
    bool workValid = true;
    double examplesPerSecond = 0.0;
    double batchesPerSecond = 0.0;
    double logicalFlopsPerSecond = 0.0;
    double logicalBytesPerSecond = 0.0;
    double logicalArithmeticIntensity = 0.0;
};

}  // namespace Vexa
