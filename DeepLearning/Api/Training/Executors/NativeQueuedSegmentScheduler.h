// The batch road of a native queued run: the segment scheduler that leases, binds and submits the
// batches of one work segment, the completion host function that harvests a finished batch, and the
// pop that hands finished batches to the run's thread in submission order.
#pragma once

#include "DeepLearning/Api/Training/Executors/NativeQueuedRunState.h"

#include <memory>
#include <optional>

namespace Vexa {

class StepExecutable;

/// Sets `cancelRequested` of the window's run state and wakes both of its conditions; a null window
/// state is ignored.
void requestQueuedTrainingCancellation(const std::shared_ptr<NativeQueuedSchedulingWindowState> &state);

/// Fixes the segment's batch range from its session's position and publishes it (`prepared`).
void prepareQueuedWorkSegmentForScheduling(const std::shared_ptr<NativeQueuedSchedulingWindowState> &state,
                                           const std::shared_ptr<QueuedWorkSegmentState> &segment);

/// The valid examples of a split before epoch batch `batchNum`: batchNum × batch size, capped at
/// the split's examples (not capped in wrapped tail mode).
uint64_t validExamplesBeforeBatch(BatchSession &session, ExampleType exampleType, uint64_t batchNum);

/// Runs on the scheduler worker: turns segments into GPU work, at most maxInFlightBatches at a time.
class NativeQueuedSegmentScheduler {
   public:
    NativeQueuedSegmentScheduler(NativeQueuedSchedulerResources &resources,
                                 std::shared_ptr<NativeQueuedSchedulingWindowState> state,
                                 TrainingCancellationToken cancellationToken);

    /// Schedules the whole segment; returns when every batch is submitted with its completion
    /// enqueued, or earlier on cancellation or a recorded failure. Exceptions propagate.
    void operator()(const std::shared_ptr<QueuedWorkSegmentState> &segment);

   private:
    bool cancellationRaised() const;
    /// Claims, leases, binds, submits and enqueues batch i; `validThrough` counts the segment's valid
    /// examples so far. Sets `stop` when a failure or cancel was recorded before the claim.
    void scheduleBatch(const std::shared_ptr<QueuedWorkSegmentState> &segment, uint64_t i, uint64_t &validThrough,
                       bool &stop);

    NativeQueuedSchedulerResources &resources;
    std::shared_ptr<NativeQueuedSchedulingWindowState> state;
    TrainingCancellationToken cancellationToken;
};

/// The host function of a slot's completion stream (Note [Batch leases end on the run's thread]);
/// `userData` is a NativeQueuedCompletionCall. Never throws.
void completeNativeQueuedBatch(void *userData);

/// One finished batch taken off the ring. Dropping it returns its lease to the session.
struct BatchPopResult {
    bool popped = false;
    std::optional<BatchLease> batchLease;
    std::shared_ptr<QueuedWorkSegmentState> segment;
    ExampleType exampleType = ExampleType::TRAIN;
    TrainingEventPhase phase = TrainingEventPhase::TRAIN;
    uint64_t reportedEpoch = 0;
    uint64_t epochBatchNum = 0;
    uint64_t slotIndex = 0;
    uint64_t inFlightAfterPop = 0;
    uint64_t completionOrdinal = 0;
    uint64_t poppedBatches = 0;
    uint64_t batchesPerEpoch = 0;
    uint64_t validExampleCount = 0;
    LogicalWork logicalWork;
    uint64_t validExamplesInEpoch = 0;
    SystemTimePoint preparedAt{};
    SystemTimePoint completedAt{};
    std::vector<ScalarStatSlot> scalarStats;
    std::unordered_map<std::string, MetricBatchStat> metricBatchStats;
};

/// Waits (in 50 ms slices) for the oldest batch in flight and takes it; an empty result when nothing
/// is in flight after a cancel or stop, or when the oldest batch belongs to an epoch after
/// `maxReportedEpoch`. A recorded failure is rethrown once the completed batches ahead of it have
/// been delivered.
BatchPopResult popBatchData(const std::shared_ptr<NativeQueuedSchedulingWindowState> &state,
                            std::optional<uint64_t> maxReportedEpoch);

/// The batch one plan step sends: the leased batch's fields under the step's network input names.
Batch bindBatchInputs(const StepExecutable &step, const Batch &leasedBatch);

}  // namespace Vexa
