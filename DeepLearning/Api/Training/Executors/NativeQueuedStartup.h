// Start-up of a native queued run: take GPU 0's start-up turn, place the network, compile the plan,
// choose where the dataset lives, build the scheduler, evaluate the initial model when model
// selection needs it, and launch the first window; out-of-memory failures are retried under a fixed
// ladder of remedies.
#pragma once

#include "DeepLearning/Api/Network/PlacedNetworkStateBackup.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedRunState.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedSchedulerWorker.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedSchedulingWindow.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedTrainingPrograms.h"
#include "DeepLearning/Api/Training/TrainingModelSelection.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

class TrainingArtifactManager;

/// What start-up hands the run. Releasing it stops the worker and drops the placement.
struct NativeQueuedStartupState {
    std::shared_ptr<PlacedNetwork> placedNetwork;
    std::shared_ptr<const ExecutableTrainingPlan> plan;
    std::shared_ptr<NativeQueuedSchedulerResources> schedulerResources;
    std::shared_ptr<NativeQueuedRunState> runState;
    std::shared_ptr<NativeQueuedSchedulerWorker> schedulerWorker;
    /// The request's session, or a fresh one from its factory.
    std::shared_ptr<BatchSession> sourceBatchSession;
    /// The source session, or a device-resident session over it.
    std::shared_ptr<BatchSession> batchSession;
    std::vector<NamedValidationSession> validationSessions;
    DeviceDatasetStorageReport deviceDatasetStorageReport;
    std::optional<NativeQueuedSchedulingWindowExecution> firstSchedulingWindowExecution;
    std::optional<double> initialModelSelectionScore;
    /// Set when the run trains on the previous fit's placement: its training state as that fit left
    /// it, written back by release() unless the run hands the placement out.
    std::optional<PlacedNetworkStateBackup> reusedPlacementBackup;

    /// The run hands its placement out: what it trained stays.
    void keepReusedPlacementState() noexcept { reusedPlacementBackup.reset(); }

    /// Releases the window, the worker (joined), the run state, resources, sessions and plan, then
    /// synchronises the placement, writes a reused placement's backed-up state back and drops it,
    /// ignoring errors (a reused placement whose state cannot be written back releases its GPU
    /// resources, so nothing runs on half a run's training).
    void release() noexcept;
};

/// Starts the run; see the file comment. `artifactManager` is given only when the initial model is
/// evaluated for model selection.
NativeQueuedStartupState startNativeQueuedTrainingWithMemoryAdmissionRetry(
    const TrainingRunRequest &request, const NativeQueuedExecutionGraph &graph, bool isEvaluation, uint64_t batchSize,
    const NativeQueuedTrainingOptions &options, const std::vector<std::string> &statNames,
    const std::vector<std::string> &lossNames, uint64_t completedEpochs, TrainingArtifactManager *artifactManager);

/// Evaluates the placed model on every validation population with the run's worker and returns the
/// model-selection context of `completedEpochs`.
TrainingModelSelectionContext evaluateInitialModelSelectionState(
    const TrainingRunRequest &request, const std::shared_ptr<NativeQueuedSchedulerWorker> &schedulerWorker,
    const std::shared_ptr<BatchSession> &batchSession, const std::vector<NamedValidationSession> &validationSessions,
    uint64_t completedEpochs);

/// Switches every session to wrapped full-batch epochs when some layer cannot run a partial batch,
/// warning once per start-up (`warned`).
void configureWrappedTailFallback(const std::shared_ptr<PlacedNetwork> &placedNetwork,
                                  const std::shared_ptr<BatchSession> &sourceSession,
                                  std::vector<NamedValidationSession> &validationSessions, bool &warned);

}  // namespace Vexa
