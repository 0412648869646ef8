// Scheduling windows: the segments of the epochs up to the next host decision, handed to the
// scheduler worker as one command; their launch, checks and abort.
#pragma once

#include "DeepLearning/Api/Training/Executors/NativeQueuedRunState.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedSchedulerWorker.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// The name and role of the validation population an evaluation window reports.
struct QueuedValidationPopulationMetadata {
    std::string populationName;
    bool primaryPopulation = false;
};

/// A launched window, owned by the run's thread.
struct NativeQueuedSchedulingWindowExecution {
    std::shared_ptr<NativeQueuedSchedulingWindowState> state;
    std::shared_ptr<NativeQueuedSchedulerCommandCompletion> schedulerCommandCompletion;
    std::vector<std::shared_ptr<QueuedWorkSegmentState>> segments;
    SystemTimePoint launchedAt{};
};

/// Builds the window's segments and hands them to the worker. Nothing may be in flight, failed or
/// cancelled (failed checks); an evaluation window holds exactly one epoch.
NativeQueuedSchedulingWindowExecution launchNativeQueuedSchedulingWindow(
    const TrainingRunRequest &request, const std::shared_ptr<NativeQueuedSchedulerWorker> &schedulerWorker,
    const std::shared_ptr<BatchSession> &batchSession, uint64_t startEpoch, bool evaluationOnly,
    const std::optional<QueuedValidationPopulationMetadata> &populationMetadata,
    std::optional<uint64_t> firstReportedEpoch, uint32_t epochsToSchedule,
    const std::vector<NamedValidationSession> *validationSessions);

/// The epochs of the next window: through the next model-selection decision epoch.
uint32_t schedulingWindowEpochCountThroughNextHostDecision(const TrainingRunRequest &request, bool singleEpoch,
                                                           uint64_t completedEpochs, uint32_t remainingEpochs);

/// The first decision epoch after initialCompletedEpochs, counted from it.
uint64_t firstTrainedModelSelectionEpochForRequest(const TrainingRunRequest &request);
/// Whether cumulative epoch `cumulativeEpoch` takes a model-selection decision.
bool isTrainedModelSelectionDecisionEpoch(const TrainingRunRequest &request, uint64_t cumulativeEpoch);

/// Every segment is prepared and fully popped.
bool queuedSegmentsFullyPopped(const std::shared_ptr<NativeQueuedSchedulingWindowState> &state,
                               const std::vector<std::shared_ptr<QueuedWorkSegmentState>> &segments);

/// Blocks until the worker has finished the window's command.
void waitForSchedulerCommandCompletion(const NativeQueuedSchedulingWindowExecution &execution);

/// Rethrows a recorded failure; else TrainingInterrupted when interrupted; else TrainingCancelled
/// when cancelled.
void throwIfSchedulingWindowStateFailed(const std::shared_ptr<NativeQueuedSchedulingWindowState> &state);

/// A full segment must have completed and popped exactly its epoch's valid examples.
void validateFullEpochPhaseCompletion(const std::shared_ptr<QueuedWorkSegmentState> &segment);

/// Stops the window (recording `error` unless a failure is recorded), cancels its sessions, waits for
/// the worker, drains the GPU and resets the run state for the next window. Returns false, leaving
/// the run state untouched, when the GPU could not be drained while a completion may still run.
bool abortNativeQueuedSchedulingWindowExecution(NativeQueuedSchedulingWindowExecution &execution,
                                                const std::shared_ptr<PlacedNetwork> &placedNetwork,
                                                std::exception_ptr error, int32_t deviceNum);

/// Waits for the placed network's work after a failure; true when it finished. Never throws.
bool drainQueuedTrainingWorkAfterFailure(const std::shared_ptr<PlacedNetwork> &placedNetwork, int32_t deviceNum) noexcept;

/// Counts a host decision barrier in the scheduler diagnostics.
void recordNativeQueuedHostDecisionBarrierForTests();

/// Aborts the host's current window when it still holds one at destruction.
class PendingNativeQueuedSchedulingWindowGuard {
   public:
    PendingNativeQueuedSchedulingWindowGuard(std::optional<NativeQueuedSchedulingWindowExecution> &execution,
                                             std::shared_ptr<PlacedNetwork> placedNetwork, int32_t deviceNum)
        : execution(execution), placedNetwork(std::move(placedNetwork)), deviceNum(deviceNum) {}
    ~PendingNativeQueuedSchedulingWindowGuard();
    PendingNativeQueuedSchedulingWindowGuard(const PendingNativeQueuedSchedulingWindowGuard &) = delete;
    PendingNativeQueuedSchedulingWindowGuard &operator=(const PendingNativeQueuedSchedulingWindowGuard &) = delete;

   private:
    std::optional<NativeQueuedSchedulingWindowExecution> &execution;
    std::shared_ptr<PlacedNetwork> placedNetwork;
    int32_t deviceNum;
};

}  // namespace Vexa
