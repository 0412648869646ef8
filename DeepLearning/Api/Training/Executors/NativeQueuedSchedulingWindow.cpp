// Scheduling windows of a native queued run.
#include "DeepLearning/Api/Training/Executors/NativeQueuedSchedulingWindow.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/TrainingCancellation.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "DeepLearning/Implementation/Training/DeviceStartupMemoryChecks.h"

#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

// Sets only what identifies the pass. The population and batch limit stay empty for the caller to
// fill in, and the segment starts unprepared with zero counters.
std::shared_ptr<QueuedWorkSegmentState> makeSegment(const std::shared_ptr<BatchSession> &session, ExampleType exampleType,
                                                    TrainingEventPhase phase, uint64_t epoch, uint64_t reportedEpoch) {
    auto segment = std::make_shared<QueuedWorkSegmentState>();
    segment->batchSession = session;
    segment->exampleType = exampleType;
    segment->phase = phase;
    segment->epoch = epoch;
    segment->reportedEpoch = reportedEpoch;
    return segment;
}

}  // namespace

// Lays out the segments epoch by epoch, hands them to the worker and returns without waiting for
// any batch. The worker runs them in vector order, so the order built here is the order of
// training and validation. A cancellation or failed check while building throws before anything is
// submitted.
NativeQueuedSchedulingWindowExecution launchNativeQueuedSchedulingWindow(
    const TrainingRunRequest &request, const std::shared_ptr<NativeQueuedSchedulerWorker> &schedulerWorker,
    const std::shared_ptr<BatchSession> &batchSession, uint64_t startEpoch, bool evaluationOnly,
    const std::optional<QueuedValidationPopulationMetadata> &populationMetadata,
    std::optional<uint64_t> firstReportedEpoch, uint32_t epochsToSchedule,
    const std::vector<NamedValidationSession> *validationSessions) {
    VEXA_CHECK(schedulerWorker != nullptr);
    VEXA_CHECK(epochsToSchedule >= 1);
    if (evaluationOnly)
        VEXA_CHECK(epochsToSchedule == 1);
    const std::shared_ptr<NativeQueuedSchedulerResources> &schedulerResources = schedulerWorker->getResources();
    const std::shared_ptr<NativeQueuedRunState> &runState = schedulerWorker->getRunState();
    VEXA_CHECK(schedulerResources != nullptr);
    VEXA_CHECK(runState != nullptr);
    {
        std::lock_guard<std::mutex> lock(runState->mutex);
        // A window may start only when the previous one has left no batch in flight and no failure
        // or cancellation. Otherwise the worker would skip the new command, or old batches would
        // mix with new ones in the ring.
        VEXA_CHECK(runState->inFlightBatches == 0);
        VEXA_CHECK(runState->failure == nullptr);
        VEXA_CHECK(!runState->cancelRequested);
    }
    const std::size_t namedCount = validationSessions == nullptr ? 0 : validationSessions->size();
    std::vector<std::shared_ptr<QueuedWorkSegmentState>> segments;
    // For example, 3 training epochs with 2 named populations need 3 * (2 + 2) = 12 segments; an
    // evaluation needs 1 + 2 = 3.
    segments.reserve(static_cast<std::size_t>(epochsToSchedule) * ((evaluationOnly ? 1 : 2) + namedCount));
    for (uint32_t k = 0; k < epochsToSchedule; ++k) {
        const uint64_t epoch = startEpoch + k;
        // Without an explicit first number the reported epoch is one above the zero-based one:
        // startEpoch 4 is reported as 5, and the next epoch of the window as 6.
        const uint64_t reportedEpoch = firstReportedEpoch.value_or(startEpoch + 1) + k;
        auto checked = [&]() {
            request.cancellationToken.throwIfCancellationRequested("Training cancelled.");
        };
        checked();
        VEXA_CHECK(batchSession != nullptr);
        if (evaluationOnly) {
            auto segment = makeSegment(batchSession, request.evaluationExampleType, request.evaluationPhase, epoch,
                                       reportedEpoch);
            // Only a validation phase names a population; an evaluation in another phase keeps an
            // empty name and is not primary.
            if (request.evaluationPhase == TrainingEventPhase::VALIDATE) {
                segment->populationName = populationMetadata.has_value() ? populationMetadata->populationName
                                                                         : request.defaultValidationPopulation;
                segment->primaryPopulation = populationMetadata.has_value() ? populationMetadata->primaryPopulation : true;
            }
            segments.push_back(std::move(segment));
        } else {
            auto training = makeSegment(batchSession, ExampleType::TRAIN, TrainingEventPhase::TRAIN, epoch, reportedEpoch);
            // The batch limit applies to training only; the validation segments are left without
            // one.
            training->batchLimit = request.maxTrainingBatchesPerEpoch;
            segments.push_back(std::move(training));
            checked();
            // Shares the training segment's batch session, so it depends on running after it. This
            // sharing is also why an abort filters out repeated sessions before cancelling.
            auto validation =
                makeSegment(batchSession, ExampleType::VALIDATE, TrainingEventPhase::VALIDATE, epoch, reportedEpoch);
            validation->populationName = request.defaultValidationPopulation;
            validation->primaryPopulation = true;
            segments.push_back(std::move(validation));
        }
        // Named populations follow the main segments in every epoch, each on its own session.
        for (std::size_t n = 0; n < namedCount; ++n) {
            checked();
            const NamedValidationSession &named = (*validationSessions)[n];
            VEXA_CHECK(named.session != nullptr);
            auto segment =
                makeSegment(named.session, ExampleType::VALIDATE, TrainingEventPhase::VALIDATE, epoch, reportedEpoch);
            segment->populationName = named.name;
            segment->primaryPopulation = false;
            segments.push_back(std::move(segment));
        }
    }
    NativeQueuedSchedulingWindowExecution execution;
    // The window state, the returned execution and the command hold the same segment objects, so
    // the counters written during the run are visible through all three.
    execution.state = std::make_shared<NativeQueuedSchedulingWindowState>(runState, segments);
    execution.segments = segments;
    // Taken before the submit, so the launch time cannot fall after the worker has begun.
    execution.launchedAt = std::chrono::system_clock::now();
    NativeQueuedSchedulerCommand command;
    command.state = execution.state;
    command.cancellationToken = request.cancellationToken;
    command.segments = segments;
    // Throws if the worker is stopping or still has a command. The worker clears its busy mark
    // before it signals completion, so a caller that has waited for the previous command can
    // submit again.
    execution.schedulerCommandCompletion = schedulerWorker->submit(std::move(command));
    updateNativeQueuedSchedulerDiagnostics([&](NativeQueuedSchedulerResourceDiagnostics &d) {
        ++d.windowsLaunched;
        // Must compare before the pointer is overwritten below; the stored pointer serves only for
        // this comparison.
        if (d.lastWindowRunState == runState.get())
            ++d.windowsReusingRunState;
        d.lastWindowRunState = runState.get();
    });
    return execution;
}

// The result counts epochs from the start of this request, not cumulative ones. Zero for the first
// epoch means that the first decision comes after one full interval.
uint64_t firstTrainedModelSelectionEpochForRequest(const TrainingRunRequest &request) {
    VEXA_CHECK(request.checkBestModelEveryEpochs > 0);
    return request.firstModelSelectionEpoch != 0 ? request.firstModelSelectionEpoch : request.checkBestModelEveryEpochs;
}

// With 10 initial epochs, a first decision at 5 and an interval of 3, the decision epochs are 15,
// 18 and 21: epoch 18 gives relative 8, and (8 - 5) % 3 is 0.
bool isTrainedModelSelectionDecisionEpoch(const TrainingRunRequest &request, uint64_t cumulativeEpoch) {
    // Zero disables the decisions; leaving here also keeps the interval check and the modulo below
    // from seeing a zero.
    if (request.checkBestModelEveryEpochs == 0)
        return false;
    // The subtraction is unsigned and would wrap to a huge number for an epoch before the start.
    VEXA_CHECK(cumulativeEpoch >= request.initialCompletedEpochs);
    const uint64_t relative = cumulativeEpoch - request.initialCompletedEpochs;
    const uint64_t first = firstTrainedModelSelectionEpochForRequest(request);
    // The comparison must come first, because relative - first would wrap when relative is
    // smaller.
    return relative >= first && (relative - first) % request.checkBestModelEveryEpochs == 0;
}

// Makes a window as long as possible while ending it on a decision epoch, so the host can decide
// between windows. With no initial epochs, an interval of 3 and 4 epochs completed, the window is
// 2 epochs long and ends at epoch 6. The completed count must be cumulative, including the initial
// epochs.
uint32_t schedulingWindowEpochCountThroughNextHostDecision(const TrainingRunRequest &request, bool singleEpoch,
                                                           uint64_t completedEpochs, uint32_t remainingEpochs) {
    VEXA_CHECK(remainingEpochs >= 1);
    if (singleEpoch)
        return 1;
    if (request.checkBestModelEveryEpochs == 0)
        return remainingEpochs;
    for (uint32_t j = 1; j <= remainingEpochs; ++j)
        if (isTrainedModelSelectionDecisionEpoch(request, completedEpochs + j))
            return j;
    // No decision falls within the remaining epochs, so one window covers them all.
    return remainingEpochs;
}

bool queuedSegmentsFullyPopped(const std::shared_ptr<NativeQueuedSchedulingWindowState> &state,
                               const std::vector<std::shared_ptr<QueuedWorkSegmentState>> &segments) {
    VEXA_CHECK(state != nullptr);
    std::lock_guard<std::mutex> lock(state->runState->mutex);
    for (const auto &segment : segments) {
        VEXA_CHECK(segment != nullptr);
        // An unprepared segment still has zero for both counts and would look finished, so the
        // prepared flag is tested first.
        if (!segment->prepared || segment->poppedBatches < segment->batchesPerEpoch)
            return false;
    }
    return true;
}

// Returns once the worker is done submitting, not when the batches have completed or been popped.
// It also returns normally after a skipped or failed command, so the failure has to be checked
// separately.
void waitForSchedulerCommandCompletion(const NativeQueuedSchedulingWindowExecution &execution) {
    VEXA_CHECK(execution.schedulerCommandCompletion != nullptr);
    execution.schedulerCommandCompletion->wait();
}

void throwIfSchedulingWindowStateFailed(const std::shared_ptr<NativeQueuedSchedulingWindowState> &state) {
    VEXA_CHECK(state != nullptr);
    VEXA_CHECK(state->runState != nullptr);
    // Copied under the lock and thrown after it is released. A recorded failure comes first, then
    // an interrupt, then a plain cancellation, which a worker shutdown can request without
    // recording a failure.
    std::exception_ptr failure;
    bool cancelled, interrupted;
    {
        std::lock_guard<std::mutex> lock(state->runState->mutex);
        failure = state->runState->failure;
        cancelled = state->runState->cancelRequested;
        interrupted = state->runState->interruptRequested;
    }
    if (failure != nullptr)
        std::rethrow_exception(failure);
    if (interrupted)
        throw TrainingInterrupted("Native queued trainer interrupted by SIGINT.");
    if (cancelled)
        throw TrainingCancelled("Native queued trainer was cancelled.");
}

// Takes no lock itself, so it is meant for a segment whose counters have stopped changing.
void validateFullEpochPhaseCompletion(const std::shared_ptr<QueuedWorkSegmentState> &segment) {
    VEXA_CHECK(segment != nullptr);
    VEXA_CHECK(segment->batchSession != nullptr);
    if (!segment->fullEpoch)
        return;
    // Both counts must match exactly. With 1000 expected, 1000 completed and 936 popped, it
    // throws, because the last results never reached the consumer.
    if (segment->completedValidExamples == segment->epochValidExamples &&
        segment->poppedValidExamples == segment->epochValidExamples)
        return;
    throw std::runtime_error("Native queued " + phaseName(segment->phase) + " epoch completed/popped " +
                             std::to_string(segment->completedValidExamples) + "/" +
                             std::to_string(segment->poppedValidExamples) + " valid examples, but the segment expected " +
                             std::to_string(segment->epochValidExamples) + ".");
}

// True means that the network synchronized, or that there is no network to wait for; false means
// that queued GPU work may still be running.
bool drainQueuedTrainingWorkAfterFailure(const std::shared_ptr<PlacedNetwork> &placedNetwork, int32_t deviceNum) noexcept {
    if (placedNetwork == nullptr)
        return true;
    try {
        placedNetwork->synchronize();
        return true;
    } catch (...) {
        // Only a device startup memory failure gets a second attempt, after the error state is
        // cleared; any other error gives up at once.
        if (!VexaImplementation::isDeviceStartupMemoryFailure(std::current_exception()))
            return false;
    }
    try {
        VexaImplementation::clearDeviceStartupCudaErrorState(deviceNum);
        placedNetwork->synchronize();
        return true;
    } catch (...) {
        return false;
    }
}

// Stops the window in a fixed order: record the failure, cancel the sessions, wait for the worker,
// drain the GPUs, then clear the shared state. The result tells whether the drain succeeded, and
// can be false even when the state was cleared.
bool abortNativeQueuedSchedulingWindowExecution(NativeQueuedSchedulingWindowExecution &execution,
                                                const std::shared_ptr<PlacedNetwork> &placedNetwork,
                                                std::exception_ptr error, int32_t deviceNum) {
    if (execution.state == nullptr)
        return true;
    NativeQueuedRunState &runState = *execution.state->runState;
    {
        std::lock_guard<std::mutex> lock(runState.mutex);
        // Also requests cancellation. An earlier failure is kept, and a cancellation already
        // requested replaces this error.
        runState.recordFailureLocked(error);
        execution.state->stopRequested = true;
    }
    runState.notifyAll();
    std::set<BatchSession *> cancelled;
    for (const auto &segment : execution.segments) {
        if (segment == nullptr || segment->batchSession == nullptr || !cancelled.insert(segment->batchSession.get()).second)
            continue;
        try {
            // Has to come before the wait below, since the worker may be blocked reading from a
            // session. An error from one session must not keep the others from being cancelled.
            segment->batchSession->cancel();
        } catch (...) {
        }
    }
    if (execution.schedulerCommandCompletion != nullptr) {
        // After this the worker submits nothing more for the window, so the synchronize that
        // follows covers all of its batches.
        execution.schedulerCommandCompletion->wait();
        execution.schedulerCommandCompletion.reset();
    }
    const bool drained = drainQueuedTrainingWorkAfterFailure(placedNetwork, deviceNum);
    std::vector<std::optional<BatchLease>> leases;
    {
        std::unique_lock<std::mutex> lock(runState.mutex);
        auto pendingCompletion = [&] {
            // An enqueued record that has not completed is still to be used by its host function,
            // so it must not be cleared yet.
            for (const NativeQueuedCompletionParams &params : runState.completionParams)
                if (params.enqueued && !params.completed)
                    return true;
            return false;
        };
        if (drained) {
            // The wait releases the mutex so the host functions can finish; the 50 ms limit
            // rechecks the records even without a notification.
            while (pendingCompletion())
                runState.progress.wait_for(lock, std::chrono::milliseconds(50));
        } else if (pendingCompletion()) {
            // The GPUs could not be drained and completions are outstanding, so leases, records
            // and the failure stay as they are: queued work may still read the buffers.
            return false;
        }
        for (NativeQueuedCompletionParams &params : runState.completionParams) {
            // Moving from an optional leaves it engaged, hence the explicit reset on the next
            // line. With the lease taken out first, the record's own reset does not end it under
            // the mutex.
            leases.push_back(std::move(params.batchLease));
            params.batchLease.reset();
            params.reset();
        }
        runState.resetSlotsLocked();
        // The failure travels with the caller's exception; the next window starts on a clean state.
        runState.failure = nullptr;
        // The next launch checks that no failure or cancellation is left, so these flags must be
        // cleared with the failure for the run state to be reused.
        runState.failedBatchPopped = false;
        runState.cancelRequested = false;
        runState.interruptRequested = false;
    }
    runState.slotFree.notify_all();
    // The leases end here, outside the mutex, on the run's thread.
    leases.clear();
    return drained;
}

void recordNativeQueuedHostDecisionBarrierForTests() {
    updateNativeQueuedSchedulerDiagnostics([](NativeQueuedSchedulerResourceDiagnostics &d) { ++d.hostDecisionBarriers; });
}

// Covers every exit that leaves an execution unconsumed, including an exception. Code that has
// consumed its window must empty the optional first, or the window is aborted here. Errors are
// swallowed because a destructor must not throw while another exception is in flight.
PendingNativeQueuedSchedulingWindowGuard::~PendingNativeQueuedSchedulingWindowGuard() {
    if (!execution.has_value())
        return;
    try {
        abortNativeQueuedSchedulingWindowExecution(
            *execution, placedNetwork,
            std::make_exception_ptr(
                std::runtime_error("Native queued training exited before consuming its active scheduling window.")),
            deviceNum);
    } catch (...) {
    }
    execution.reset();
}

}  // namespace Vexa
