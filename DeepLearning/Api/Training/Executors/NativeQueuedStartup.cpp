// Start-up of a native queued run with memory-admission retry.
#include "DeepLearning/Api/Training/Executors/NativeQueuedStartup.h"

#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Api/Training/Executors/EpochLossAccumulator.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedPlacementReuse.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedRunReporting.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedSegmentScheduler.h"
#include "DeepLearning/Api/Training/Executors/TrainingArtifactManager.h"
#include "DeepLearning/Api/Training/Programs/ExecutableTrainingPlan.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "DeepLearning/Implementation/Training/DeviceStartupCoordinator.h"
#include "DeepLearning/Implementation/Training/DeviceStartupMemoryChecks.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DeviceStartupGuard;
using VexaImplementation::DeviceStartupReservation;

namespace {

// The GPU whose start-up turn, CUDA error state and drains are handled here. Each attempt also
// checks that its single stamp was placed on this device.
constexpr int32_t startupDeviceNum = 0;

/// A failure probe for each GPU that `streams` belong to.
std::vector<VexaImplementation::DeviceFailureProbe> probesOfGpus(const std::vector<VexaImplementation::Stream> &streams) {
    std::vector<VexaImplementation::DeviceFailureProbe> probes;
    std::set<int32_t> gpus;
    // The set's insert reports true on the first sight of a GPU number, so streams on GPUs 0, 0, 1
    // give two probes, in the order the GPUs first appear.
    for (const VexaImplementation::Stream &stream : streams)
        if (gpus.insert(stream.getGpuNum()).second)
            probes.emplace_back(stream.getGpuNum());
    return probes;
}

/// Thrown out of a model-release wait whose deadline passed; the memory failure is rethrown instead.
struct ModelReleaseWaitDeadlinePassed {};

/// Marks a failure of the initial model-selection evaluation, which start-up never retries.
struct InitialEvaluationFailure {
    // The original exception, kept so that the retry loop can rethrow it with its own type instead
    // of this wrapper.
    std::exception_ptr failure;
};

// An empty callback is accepted. The callback runs on the starting thread, so start-up goes on
// when it returns.
void reportStatus(const TrainingRunRequest &request, TrainingRunStatus status) {
    if (request.statusCallback)
        request.statusCallback(status);
}

// Cancels by throwing. Inside an attempt the exception reaches the attempt's catch block, which
// releases the partly built state before passing it on.
void checkCancelled(const TrainingRunRequest &request) {
    request.cancellationToken.throwIfCancellationRequested("Training cancelled.");
}

// Without a sequencer the turn is reserved directly. With one, the sequencer decides when the
// reservation is made, but it must run the callback exactly once and before it returns, because
// the callback writes to locals of this call.
DeviceStartupReservation reserveStartupTurn(const TrainingRunRequest &request) {
    if (!request.initialDeviceStartupSequencer)
        return VexaImplementation::reserveDeviceStartupTurn(startupDeviceNum);
    // The reservation is created inside the callback, so it needs a slot that can start empty.
    std::optional<DeviceStartupReservation> reservation;
    bool called = false;
    request.initialDeviceStartupSequencer([&] {
        if (called)
            throw std::logic_error("Initial device startup sequencer invoked its reservation callback more than once.");
        // Set before reserving, so a call whose reservation throws still counts as the one
        // permitted call.
        called = true;
        reservation.emplace(VexaImplementation::reserveDeviceStartupTurn(startupDeviceNum));
    });
    // Both conditions matter: a sequencer may never have made the call, or may have made it and
    // swallowed an exception from the reservation, which leaves the slot empty.
    if (!called || !reservation.has_value())
        throw std::logic_error("Initial device startup sequencer did not invoke its reservation callback.");
    return std::move(*reservation);
}

// Zeroes the window cache figures, so the report does not describe a cache that a run on the
// source sessions will not use. A report whose cache was already off keeps its status text.
void switchOffWindowCache(DeviceDatasetStorageReport &report) {
    if (!report.windowL2Enabled)
        return;
    report.windowL2Enabled = false;
    report.windowL2Sources = report.windowL2EnabledSources = 0;
    report.windowL2SourceBytes = report.windowL2BudgetBytes = report.windowL2MaxWindowBytes = 0;
    report.windowL2ActiveHotBytes = 0;
    report.windowL2Status = "device_dataset_fallback";
}

/// Step 14: where every network input's batches come from, merged over the plan's steps.
std::map<std::string, BatchFieldSourceDescription> mergedBatchInputSources(const ExecutableTrainingPlan &plan,
                                                                          const std::shared_ptr<BatchSession> &session) {
    std::map<std::string, BatchFieldSourceDescription> merged;
    for (const StepExecutable &step : plan.getSteps()) {
        for (const TrainingInputBinding &binding : step.getResolvedInputBindings()) {
            const std::string &name = binding.getNetworkInputName();
            // A null session gives each input the default description, so the merge still yields
            // an entry for each bound name.
            const BatchFieldSourceDescription description = session != nullptr
                                                                ? session->getBatchFieldSourceDescription(binding.getBatchInputName())
                                                                : BatchFieldSourceDescription{};
            // The first binding of a name sets its entry; later bindings of the same name, from
            // this step or another, are only compared with it, since the placed network takes one
            // source per input.
            const auto [it, inserted] = merged.emplace(name, description);
            if (inserted)
                continue;
            BatchFieldSourceDescription &existing = it->second;
            if (existing.kind != description.kind)
                throw std::runtime_error("NetworkInput '" + name +
                                         "' is bound to both materialized-tensor and device-reference batch fields "
                                         "across training steps.");
            // Two absent placements do not count as the same: both must be present and equal.
            const bool samePlacement = existing.placement.has_value() && description.placement.has_value() &&
                                       *existing.placement == *description.placement;
            // For this kind the destination has to be known and common to the bindings, so a
            // second binding that lacks a placement is refused just like one with a different
            // placement.
            if (existing.kind == 1 && !samePlacement)
                throw std::runtime_error("NetworkInput '" + name +
                                         "' is bound to device-reference fields with differing destination placements.");
            // For other kinds a disagreement drops the placement instead of failing, and it stays
            // dropped. With placements A, A, B, A the entry keeps A after the second binding,
            // loses it at the third, and the fourth cannot bring it back.
            if (!samePlacement)
                existing.placement.reset();
        }
    }
    return merged;
}

/// Opens fresh sessions after the first window consumed the old ones.
void reopenSessions(const TrainingRunRequest &request, uint64_t batchSize, std::shared_ptr<BatchSession> &source,
                    std::vector<NamedValidationSession> &populations) {
    // The replacements are built and checked in full before the caller's variables change, so an
    // exception from here leaves `source` and `populations` as they were.
    if (!request.batchSessionFactory)
        throw std::runtime_error("Native queued startup consumed the BatchSession before a retryable GPU out-of-memory "
                                 "failure, but no batchSessionFactory was supplied to open a fresh session.");
    std::shared_ptr<BatchSession> fresh = request.batchSessionFactory();
    if (fresh == nullptr)
        throw std::runtime_error(
            "TrainingRunRequest batchSessionFactory returned null while retrying GPU startup after an out-of-memory "
            "failure.");
    // The next attempt places the network with the batch size of the original call, so a session
    // of another size would not fit it.
    if (fresh->getBatchSize() != batchSize)
        throw std::runtime_error(
            "TrainingRunRequest batchSessionFactory returned a session with a different batch size while retrying GPU "
            "startup.");
    std::vector<NamedValidationSession> reopened;
    for (const NamedValidationSession &population : populations) {
        if (!population.batchSessionFactory)
            throw std::runtime_error("Native queued startup consumed named validation population '" + population.name +
                                     "' before a retryable GPU out-of-memory failure, but no batchSessionFactory was "
                                     "supplied for that population.");
        std::shared_ptr<BatchSession> session = population.batchSessionFactory();
        if (session == nullptr)
            throw std::runtime_error("Named validation batchSessionFactory returned null for population '" +
                                     population.name + "' while retrying GPU startup.");
        if (session->getBatchSize() != batchSize)
            throw std::runtime_error(
                "Named validation batchSessionFactory returned a different batch size while retrying GPU startup for "
                "population '" +
                population.name + "'.");
        // The factory is carried along because a later attempt may consume this session too and
        // need yet another one.
        reopened.push_back(NamedValidationSession{population.name, std::move(session), population.batchSessionFactory});
    }
    // Both assignments come last, after the last check that can throw.
    source = std::move(fresh);
    populations = std::move(reopened);
}

}  // namespace

// Takes an attempt apart from its users down to what they use: window, worker, run state,
// resources, sessions, plan, and last the placed network. It works on a state filled only in part,
// since unset members are skipped or reset to no effect. The storage report and the initial score
// are not touched, so the next attempt must set them itself.
void NativeQueuedStartupState::release() noexcept {
    firstSchedulingWindowExecution.reset();
    // The worker is stopped before the run state and the resources it was built with are dropped.
    // The explicit call does not depend on this being the last reference to the worker.
    if (schedulerWorker != nullptr)
        schedulerWorker->shutdown();
    schedulerWorker.reset();
    runState.reset();
    schedulerResources.reset();
    for (NamedValidationSession &population : validationSessions)
        population.session.reset();
    validationSessions.clear();
    batchSession.reset();
    sourceBatchSession.reset();
    plan.reset();
    if (placedNetwork != nullptr) {
        // This function is noexcept, so an escaping exception would end the process. A failed
        // synchronize is swallowed, and the restore below is still tried.
        try {
            placedNetwork->synchronize();
        } catch (...) {
        }
        // Set only when the attempt borrowed the previous fit's network. That network outlives
        // this attempt, so its training state must go back to what it was before the attempt
        // changed it.
        if (reusedPlacementBackup.has_value()) {
            try {
                reusedPlacementBackup->restore();
            } catch (const std::exception &e) {
                std::fprintf(stderr,
                             "Vexa: the placed network could not be put back as the previous fit left it (%s); its "
                             "GPU resources are released.\n",
                             e.what());
                // Without a successful restore the network may hold a mix of old and new state.
                // Its GPU resources are given up so that it cannot pass for the previous fit's
                // result.
                try {
                    placedNetwork->releaseGpuResources();
                } catch (...) {
                }
            }
            // The backup was made from this network, so it goes before the reference to the
            // network does.
            reusedPlacementBackup.reset();
        }
        placedNetwork.reset();
    }
}

// Asks the placed network which layers cannot take a partial batch. One such layer is enough to
// switch the source session and each validation session to wrapped tails; with none, the sessions
// stay as they are. The caller runs this before selecting device storage, so that selection starts
// from sessions whose tail mode is settled.
void configureWrappedTailFallback(const std::shared_ptr<PlacedNetwork> &placedNetwork,
                                  const std::shared_ptr<BatchSession> &sourceSession,
                                  std::vector<NamedValidationSession> &validationSessions, bool &warned) {
    VEXA_CHECK(placedNetwork != nullptr);
    VEXA_CHECK(sourceSession != nullptr);
    const std::vector<VexaImplementation::PartialBatchIncompatibility> incompatibilities =
        placedNetwork->getPartialBatchIncompatibilities();
    if (incompatibilities.empty())
        return;
    auto wrap = [](BatchSession &session, const std::string &label) {
        try {
            // A retry may come back with the same session objects, already switched by the attempt
            // before; those are left alone.
            if (session.getBatchTailMode() != VexaImplementation::BatchTailMode::LEGACY_WRAPPED)
                session.setBatchTailModeForRuntime(VexaImplementation::BatchTailMode::LEGACY_WRAPPED);
        } catch (const std::exception &e) {
            // Adds the dataset or population to the message, because the session's own error need
            // not say which of several sessions refused.
            throw std::runtime_error("Vexa cannot fall back to legacy wrapped-tail batching for " + label + ": " +
                                     e.what());
        }
    };
    wrap(*sourceSession, "dataset '" + sourceSession->getDatasetName() + "'");
    for (NamedValidationSession &population : validationSessions) {
        VEXA_CHECK(population.session != nullptr);
        wrap(*population.session, "validation population '" + population.name + "'");
    }
    // The flag belongs to the caller and outlives an attempt. It silences the text only: the
    // sessions above are switched on each attempt, as a retry may have opened fresh ones.
    if (warned)
        return;
    warned = true;
    std::string text = "Vexa warning: exact partial tail batches are not compatible with this network.\n"
                       "The following layers/metrics require full batches:\n";
    for (const auto &incompatibility : incompatibilities)
        text += "  - layer " + std::to_string(incompatibility.layerId) + " '" +
                (incompatibility.layerName.empty() ? std::string("<unnamed>") : incompatibility.layerName) + "' (" +
                incompatibility.layerType + ")\n";
    text += "Vexa is reverting this run to legacy wrapped full-batch epochs. The final batch may consume examples from "
            "the beginning of the next dataset traversal; the next epoch continues from there. Those wrapped examples "
            "participate fully in losses, metrics, and optimizer updates. Make every listed layer partial-batch "
            "compatible to restore exact epoch semantics.\n";
    std::fputs(text.c_str(), stderr);
}

// Scores the weights as they stand before training. Each population gets its own one-epoch
// evaluation window on the run's worker, and the finished batches feed one shared accumulator,
// from which the selection context is built. The windows run one after another: each is waited for
// and checked before the next is launched.
TrainingModelSelectionContext evaluateInitialModelSelectionState(
    const TrainingRunRequest &request, const std::shared_ptr<NativeQueuedSchedulerWorker> &schedulerWorker,
    const std::shared_ptr<BatchSession> &batchSession, const std::vector<NamedValidationSession> &validationSessions,
    uint64_t completedEpochs) {
    VEXA_CHECK(schedulerWorker != nullptr);
    const std::shared_ptr<NativeQueuedSchedulerResources> &schedulerResources = schedulerWorker->getResources();
    VEXA_CHECK(schedulerResources != nullptr);
    EpochLossAccumulator accumulator;
    // Works on a copy, so the caller's request keeps its own mode for the first training window.
    TrainingRunRequest evaluation = request;
    evaluation.executionMode = TrainingRunExecutionMode::EVALUATE;
    evaluation.evaluationExampleType = ExampleType::VALIDATE;
    evaluation.evaluationPhase = TrainingEventPhase::VALIDATE;
    struct Population {
        std::string name;
        std::shared_ptr<BatchSession> session;
        bool primary;
    };
    // The primary population comes first and uses the run's main session under the default
    // validation name; the named ones follow in their given order.
    std::vector<Population> populations{{request.defaultValidationPopulation, batchSession, true}};
    for (const NamedValidationSession &named : validationSessions)
        populations.push_back({named.name, named.session, false});
    for (const Population &population : populations) {
        if (population.session == nullptr)
            throw std::runtime_error("Initial model-selection validation population '" + population.name +
                                     "' has a null BatchSession.");
        // Declared outside the try block so the handler can abort it. If the launch itself throws,
        // the handler gets the default-constructed window.
        NativeQueuedSchedulingWindowExecution window;
        try {
            // The window covers one epoch and is given no validation sessions of its own, so an
            // evaluation does not start further evaluations.
            window = launchNativeQueuedSchedulingWindow(evaluation, schedulerWorker, population.session, completedEpochs,
                                                        true,
                                                        QueuedValidationPopulationMetadata{population.name, population.primary},
                                                        std::nullopt, 1, nullptr);
            while (true) {
                // Cancelling does not leave the loop. Batches already in flight are still popped,
                // and the loop ends when the pop returns an empty result because nothing is left
                // in flight.
                if (request.cancellationToken.isCancellationRequested()) {
                    requestQueuedTrainingCancellation(window.state);
                    population.session->cancel();
                }
                // No epoch limit is given, so an empty result here means that no more batches will
                // come. A recorded failure is thrown from this call after the completed batches
                // ahead of it were delivered.
                BatchPopResult popped = popBatchData(window.state, std::nullopt);
                if (!popped.popped)
                    break;
                TrainingStatsSnapshot snapshot;
                assignPoppedBatchStatistics(snapshot, popped, *window.state->runState, true);
                accumulator.update(snapshot);
            }
            // The ring being empty does not show that the scheduler's command has returned. It is
            // waited for first, so the failure check and the segment counts below see their final
            // values.
            waitForSchedulerCommandCompletion(window);
            throwIfSchedulingWindowStateFailed(window.state);
            for (const auto &segment : window.segments)
                validateFullEpochPhaseCompletion(segment);
        } catch (...) {
            // The window must be wound down before the exception leaves, because the caller's
            // clean-up goes on to release the worker and the network that the window uses.
            abortNativeQueuedSchedulingWindowExecution(window, schedulerResources->placedNetwork, std::current_exception(),
                                                       startupDeviceNum);
            throw;
        }
    }
    return accumulator.modelSelectionContext(completedEpochs, request.defaultValidationPopulation);
}

// Takes the device's start-up turn once and keeps it over all attempts. An attempt places the
// network, brings in earlier state, compiles the plan, allocates the slots and launches the first
// window; it succeeds when the wait for that window ends without a failure or cancel. A failed
// attempt is released in full, and a memory failure may then lead to another try: without device
// dataset storage, after another model was released, or on an emptied device. Other failures are
// rethrown.
NativeQueuedStartupState startNativeQueuedTrainingWithMemoryAdmissionRetry(
    const TrainingRunRequest &request, const NativeQueuedExecutionGraph &graph, bool isEvaluation, uint64_t batchSize,
    const NativeQueuedTrainingOptions &options, const std::vector<std::string> &statNames,
    const std::vector<std::string> &lossNames, uint64_t completedEpochs, TrainingArtifactManager *artifactManager) {
    VEXA_CHECK(graph.network != nullptr);
    VEXA_CHECK(graph.program != nullptr);
    reportStatus(request, TrainingRunStatus::WAITING_TO_START);
    DeviceStartupReservation reservation = reserveStartupTurn(request);
    DeviceStartupGuard guard = reservation.acquire();
    reportStatus(request, TrainingRunStatus::STARTING);

    // Local copies, because a retry may replace consumed sessions with fresh ones while the
    // request stays const.
    std::shared_ptr<BatchSession> sourceSession = request.batchSession;
    std::vector<NamedValidationSession> populations = request.validationSessions;
    // These flags and the deadline live outside the loop, so each remedy is bounded over the whole
    // start-up and not per attempt. Once the storage fallback is applied, later attempts keep it.
    bool fallbackApplied = false;
    bool emptyRetryUsed = false;
    bool wrappedTailWarned = false;
    std::optional<std::chrono::steady_clock::time_point> modelReleaseDeadline;
    const bool bestEffortStorage =
        request.trainingData != nullptr &&
        request.trainingData->getAccessPolicy().deviceStorage == DeviceDatasetStorage::BestEffort;
    NativeQueuedStartupState state;

    while (true) {
        // Per attempt: it turns true when the first window has been launched. A failure before
        // that lets the next attempt use the same session objects again.
        bool sessionConsumed = false;
        auto checked = [&] { checkCancelled(request); };
        try {
            {
                checked();
                // Starts from a clean error state, so that the two checks further down report
                // errors of this attempt and not leftovers of the one before.
                VexaImplementation::clearDeviceStartupCudaErrorState(startupDeviceNum);
                // An earlier attempt may have snapshotted its starting weights and then run out of
                // memory while launching. That candidate must not compete with this attempt's.
                if (artifactManager != nullptr)
                    artifactManager->forgetBestCandidate();
                state.sourceBatchSession = sourceSession;
                // Starts out equal to the source session; device storage selection may replace it.
                // The failure handler compares the two to learn whether a fallback has anything to
                // undo.
                state.batchSession = sourceSession;
                state.validationSessions = populations;
                // Kept so that a selection that succeeds for some populations and fails for a
                // later one can be undone as a whole.
                const std::vector<NamedValidationSession> populationBackup = populations;
                // Releasing a failed attempt leaves the report alone, so it is set back here.
                state.deviceDatasetStorageReport = request.initialDeviceDatasetStorageReport;

                std::vector<VexaImplementation::Event> initializationEvents;
                // Note [A fit trains on the previous placement].
                const bool reusingPlacement = mayTrainOnPreviousPlacement(request, graph, isEvaluation, batchSize);
                if (reusingPlacement) {
                    checked();
                    state.placedNetwork = request.previousPlacedNetwork;
                    // Taken before anything writes to the borrowed network. If the backup itself
                    // runs out of memory, the optional stays empty and the release has nothing to
                    // restore, which is right because nothing was changed yet.
                    state.reusedPlacementBackup.emplace(*state.placedNetwork);
                } else {
                    // An evaluation reads the losses and metrics a loaded network's inference
                    // placement would leave out.
                    state.placedNetwork =
                        isEvaluation
                            ? graph.network->placeForEvaluation(static_cast<uint32_t>(batchSize), initializationEvents)
                            : graph.network->place(static_cast<uint32_t>(batchSize), initializationEvents, false, {}, 0,
                                                   false);
                    VEXA_CHECK(state.placedNetwork != nullptr);
                    if (!isEvaluation && !graph.composed) {
                        std::optional<std::string> signature =
                            trainingPlacementSignature(*graph.network, batchSize);
                        if (signature.has_value())
                            state.placedNetwork->setTrainingReuseSignature(std::move(*signature));
                    }
                }
                PlacedNetwork &placed = *state.placedNetwork;
                // The code below reads stamp 0 and handles errors on one device only, so it needs
                // exactly one stamp, on that device.
                if (placed.getNumStamps() != 1)
                    VexaImplementation::VexaError::throwFailedCheck("attempt.placedNetwork->getNumStamps() == 1", __FILE__, __LINE__,
                                                __func__);
                if (placed.getStampedNetwork(0).getGpuNum() != static_cast<uint32_t>(startupDeviceNum))
                    VexaImplementation::VexaError::throwFailedCheck("attempt.placedNetwork->getStampedNetwork(0).getGpuNum() == startupDeviceNum",
                                                __FILE__, __LINE__, __func__);
                // Initialization has to finish before earlier weights are copied or loaded, or it
                // could still write over them. A reused placement adds no events, so the loop is
                // then empty.
                for (VexaImplementation::Event &event : initializationEvents) {
                    checked();
                    event.synchronize();
                }
                configureWrappedTailFallback(state.placedNetwork, state.batchSession, state.validationSessions,
                                             wrappedTailWarned);
                // A reused placement already holds the previous state; a fresh one copies it, once
                // the previous network's queued work is done. A composed graph takes over just the
                // matching part.
                if (!isEvaluation && request.previousPlacedNetwork != nullptr && !reusingPlacement) {
                    checked();
                    request.previousPlacedNetwork->synchronize();
                    if (graph.composed)
                        placed.copyMatchingTrainingStateFrom(*request.previousPlacedNetwork);
                    else
                        placed.copyTrainingStateFrom(*request.previousPlacedNetwork);
                }
                // Runs after the copy above, so if both sources are given, the artifact is applied
                // on top of the copied state.
                if (!isEvaluation && request.previousModelArtifactDir.has_value()) {
                    checked();
                    if (!request.previousModelNetworkName.has_value() || request.previousModelNetworkName->empty())
                        throw std::runtime_error("Trainer artifact handoff requires previousModelNetworkName.");
                    if (graph.composed)
                        placed.loadMatchingTrainingStateFromArtifact(*request.previousModelArtifactDir,
                                                                     *request.previousModelNetworkName);
                    else
                        placed.loadTrainingStateFromSameNetworkArtifact(*request.previousModelArtifactDir,
                                                                        *request.previousModelNetworkName);
                }
                checked();
                // Slots are allocated up front, one per batch that may be in flight, so that a
                // lack of memory shows up inside this attempt, where it can be retried, and not in
                // the middle of training.
                placed.preallocateOutputSlots(static_cast<uint32_t>(options.maxInFlightBatches));
                checked();
                PlacedNetworkCompilationTarget compilationTarget(placed);
                auto plan = std::make_shared<ExecutableTrainingPlan>(
                    ExecutableTrainingPlan::compile(*graph.program, compilationTarget, !isEvaluation));
                plan->rebuildDerivedState();
                plan->validate();
                state.plan = plan;
                plan->validateNativeQueuedExecutorCompatible(
                    isEvaluation ? std::vector<ParameterReference>{} : graph.network->getTrainableParameterReferences(true));

                DeviceDatasetStorageReport &report = state.deviceDatasetStorageReport;
                // After a memory fallback no selection is made at all: the batches keep coming
                // from the source sessions, and the report gives the reason.
                if (fallbackApplied) {
                    report.used = false;
                    report.reason = "startup_memory_fallback";
                    switchOffWindowCache(report);
                } else if (!isEvaluation && request.trainingData != nullptr) {
                    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU,
                                                                  static_cast<int32_t>(placed.getStampedNetwork(0).getGpuNum()));
                    DeviceDatasetStorageSelection selection =
                        selectDeviceDatasetStorageSession(sourceSession, *request.trainingData,
                                                          request.trainingData->getSplitManifest(), gpu,
                                                          options.maxInFlightBatches);
                    state.batchSession = selection.session;
                    report = selection.report;
                    // Storage on the device is all or nothing. If the training session and two
                    // populations moved but the third could not, all of them go back to their
                    // source sessions.
                    for (NamedValidationSession &population : state.validationSessions) {
                        if (population.session == nullptr)
                            continue;
                        DeviceDatasetStorageSelection named = selectDeviceDatasetStorageSession(
                            population.session, *request.trainingData,
                            request.trainingData->getSplitManifest().withDefaultValidation(population.name), gpu,
                            options.maxInFlightBatches);
                        // Getting the same session back means that this population was not moved
                        // to the device.
                        if (named.session == population.session) {
                            const std::string reason =
                                named.report.reason.empty() ? "named_validation_residency_unavailable" : named.report.reason;
                            state.validationSessions = populationBackup;
                            state.batchSession = sourceSession;
                            report.used = false;
                            report.reason = "named_validation_population_fallback:" + reason;
                            switchOffWindowCache(report);
                            // The assignment above replaced the vector this loop walks, so its
                            // iterators and `population` are no longer valid. The loop must end
                            // here without touching them.
                            break;
                        }
                        population.session = named.session;
                    }
                }

                checked();
                // Reads the session chosen above, so it must come after the selection and any
                // reversal of it, and before the input slots are allocated.
                placed.configureBatchInputSources(mergedBatchInputSources(*plan, state.batchSession));
                placed.preallocateInputSlots(static_cast<uint32_t>(options.maxInFlightBatches));
                // Waits for the work queued so far, so that its errors have surfaced when the
                // check on the next line looks for them.
                placed.synchronize();
                VexaImplementation::requireCleanDeviceStartupCudaErrorState(startupDeviceNum);

                state.schedulerResources =
                    std::make_shared<NativeQueuedSchedulerResources>(state.placedNetwork, state.plan, options);
                state.runState = std::make_shared<NativeQueuedRunState>(options.maxInFlightBatches, statNames, lossNames);
                // The probes are stored before the worker receives the run state, so the worker
                // does not see it without them.
                state.runState->deviceProbes = probesOfGpus(state.schedulerResources->completionStreams);
                state.schedulerWorker =
                    std::make_shared<NativeQueuedSchedulerWorker>(state.schedulerResources, state.runState);

                // Runs before the first training window, so the score and the snapshot describe
                // the starting weights. Without an artifact manager there is nothing to keep a
                // candidate in, and the step is skipped.
                if (artifactManager != nullptr) {
                    try {
                        recordNativeQueuedHostDecisionBarrierForTests();
                        const TrainingModelSelectionContext context = evaluateInitialModelSelectionState(
                            request, state.schedulerWorker, state.batchSession, state.validationSessions, completedEpochs);
                        state.initialModelSelectionScore = request.modelSelectionScore.evaluate(context);
                        artifactManager->maybeSnapshotBestCandidate(placed, context, state.initialModelSelectionScore);
                    } catch (...) {
                        // Wraps any failure of this step, running out of memory included. The
                        // handler below then rethrows the original instead of trying again.
                        throw InitialEvaluationFailure{std::current_exception()};
                    }
                }

                // The first window stops at the next point where the host has to decide something,
                // which can be before the requested number of epochs.
                const uint32_t windowEpochs =
                    schedulingWindowEpochCountThroughNextHostDecision(request, isEvaluation, completedEpochs, request.epochs);
                state.firstSchedulingWindowExecution =
                    launchNativeQueuedSchedulingWindow(request, state.schedulerWorker, state.batchSession, completedEpochs,
                                                       isEvaluation, std::nullopt, std::nullopt, windowEpochs,
                                                       &state.validationSessions);
                // From here on the sessions have handed out batches, so a retry must open new
                // ones.
                sessionConsumed = true;

                NativeQueuedRunState &runState = *state.runState;
                const std::shared_ptr<NativeQueuedSchedulingWindowState> &window =
                    state.firstSchedulingWindowExecution->state;
                {
                    std::unique_lock<std::mutex> lock(runState.mutex);
                    // Allocation alone does not prove that the run fits. The start-up turn is kept
                    // until a first batch has completed, or until a failure, cancel or stop ends
                    // the wait. The 50 ms slices recheck the conditions even if no wake-up
                    // arrives.
                    while (runState.failure == nullptr && !runState.cancelRequested && window->completedBatchCallbacks == 0 &&
                           !window->stopRequested)
                        runState.progress.wait_for(lock, std::chrono::milliseconds(50));
                    // A failure takes precedence over a cancel recorded beside it. Throwing
                    // unwinds the lock, so the handler that aborts the window runs without holding
                    // the mutex.
                    if (runState.failure != nullptr)
                        std::rethrow_exception(runState.failure);
                    // Tested before the plain cancel, so a run with both flags set is reported as
                    // interrupted.
                    if (runState.interruptRequested)
                        throw TrainingInterrupted("Native queued trainer interrupted by SIGINT.");
                    if (runState.cancelRequested)
                        throw TrainingCancelled("Native queued trainer was cancelled.");
                }
                VexaImplementation::requireCleanDeviceStartupCudaErrorState(startupDeviceNum);
                // A reused placement is resident already and keeps its lease.
                if (guard.tracksPlacement(placed))
                    guard.complete(std::nullopt);
                else
                    guard.complete(placed, std::nullopt);
                reportStatus(request, TrainingRunStatus::RUNNING);
                // The state leaves with its window still running; from now on the caller has to
                // finish or release it.
                return state;
            }
        } catch (...) {
            std::exception_ptr failure;
            bool fromInitialEvaluation = false;
            try {
                // Rethrows the active exception just to sort it by type: a tagged evaluation
                // failure is unwrapped, anything else is taken as it is.
                throw;
            } catch (InitialEvaluationFailure &tagged) {
                failure = tagged.failure;
                fromInitialEvaluation = true;
            } catch (...) {
                failure = std::current_exception();
            }
            // Asked of the unwrapped exception, since the wrapper would hide the memory failure
            // inside it.
            const bool outOfMemory = VexaImplementation::isDeviceStartupMemoryFailure(failure);
            bool drained = true;
            // A launched window is aborted whatever the failure was. Without a window, draining
            // matters only for a memory failure, the one case that may be tried again.
            if (state.firstSchedulingWindowExecution.has_value())
                drained = abortNativeQueuedSchedulingWindowExecution(*state.firstSchedulingWindowExecution,
                                                                     state.placedNetwork, failure, startupDeviceNum);
            else if (outOfMemory)
                drained = drainQueuedTrainingWorkAfterFailure(state.placedNetwork, startupDeviceNum);
            // Worked out before the release, which resets both sessions compared here. Falling
            // back helps only if this attempt really used device storage and ran out of memory,
            // and only once.
            const bool fallbackApplies = !fallbackApplied && !isEvaluation && bestEffortStorage &&
                                         state.deviceDatasetStorageReport.used && state.batchSession != nullptr &&
                                         state.batchSession != state.sourceBatchSession && outOfMemory;
            // The request keeps this network alive during the whole call, so the plain pointer
            // stays valid through the waits below.
            const PlacedNetwork *previous = request.previousPlacedNetwork.get();
            // Comes before the decision on a retry, so the memory and the placement of this
            // attempt are given back before the loaded models are counted.
            state.release();
            if (fromInitialEvaluation || !outOfMemory)
                std::rethrow_exception(failure);
            if (!drained)
                throw std::runtime_error(
                    "Native queued startup encountered GPU out-of-memory and could not drain its submitted work safely; "
                    "refusing to retry with callback-owned device tensors still live.");
            // Tried before the other remedies because it needs nothing from other models: the next
            // attempt simply leaves the dataset off the device.
            if (fallbackApplies) {
                if (sessionConsumed)
                    reopenSessions(request, batchSize, sourceSession, populations);
                checkCancelled(request);
                fallbackApplied = true;
                continue;
            }
            // The choice depends on how many models are loaded, how many of them could make a
            // retry worthwhile, and whether the empty-device retry was already spent.
            const auto disposition = VexaImplementation::decideDeviceStartupMemoryFailureDisposition(
                guard.getLoadedModelCount(), guard.getRetryableLoadedModelCount(previous), emptyRetryUsed);
            if (disposition == VexaImplementation::DeviceStartupMemoryFailureDisposition::WaitForModelRelease) {
                // One deadline bounds all waits of this start-up: it holds GPU 0's turn meanwhile.
                if (!modelReleaseDeadline.has_value())
                    modelReleaseDeadline = std::chrono::steady_clock::now() +
                                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(request.runtimeConfig.modelReleaseWaitSeconds));
                reportStatus(request, TrainingRunStatus::WAITING_FOR_MEMORY);
                try {
                    // The wait calls this function while it lasts; throwing from it is the way
                    // out. A cancel leaves start-up altogether, while a passed deadline is caught
                    // just below.
                    guard.waitForModelRelease(
                        [&] {
                            checkCancelled(request);
                            if (std::chrono::steady_clock::now() >= *modelReleaseDeadline)
                                throw ModelReleaseWaitDeadlinePassed{};
                        },
                        previous);
                } catch (ModelReleaseWaitDeadlinePassed &) {
                    // Reports the memory failure that led to the wait, which tells the caller more
                    // than a timeout would.
                    std::rethrow_exception(failure);
                }
                reportStatus(request, TrainingRunStatus::STARTING);
                if (sessionConsumed)
                    reopenSessions(request, batchSize, sourceSession, populations);
                continue;
            }
            if (disposition == VexaImplementation::DeviceStartupMemoryFailureDisposition::RetryOnEmptyDevice) {
                VexaImplementation::prepareDeviceForEmptyStartupRetry(startupDeviceNum);
                if (sessionConsumed)
                    reopenSessions(request, batchSize, sourceSession, populations);
                checkCancelled(request);
                // Passed to the next decision, which can then tell that this retry has been spent.
                emptyRetryUsed = true;
                continue;
            }
            // No remedy is left, so the caller gets the original memory failure.
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace Vexa
