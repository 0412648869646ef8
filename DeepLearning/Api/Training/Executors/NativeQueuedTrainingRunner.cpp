// The run driver of native queued training.
#include "DeepLearning/Api/Training/Executors/NativeQueuedTrainingRunner.h"

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Training/Executors/EpochLossAccumulator.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedRunReporting.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedSigint.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedStartup.h"
#include "DeepLearning/Api/Training/Executors/NsightSystemsEpochCapture.h"
#include "DeepLearning/Api/Training/Executors/ScalarTrainingStats.h"
#include "DeepLearning/Api/Training/Executors/TrainingArtifactManager.h"
#include "DeepLearning/Api/Training/TrainerControlExceptions.h"
#include "DeepLearning/Api/Training/TrainingCancellation.h"
#include "DeepLearning/Api/Training/TrainingObserver.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

// A missing score, a NaN and an infinity all count as no score; callers test this before they
// report a score or hand it to a policy.
bool isFiniteScore(const std::optional<double> &score) {
    return score.has_value() && std::isfinite(*score);
}

// An unset time point comes out as 0, which is what the throughput trackers receive for a batch
// without a stamp.
int64_t nanosecondsOf(SystemTimePoint time) {
    if (time == SystemTimePoint{})
        return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Holds the preconditions the rest of the run leans on without testing again, such as a non-null
// batch session. The network may be null as long as a training program is given, so code that
// reads request.network has to check it first.
void checkRequest(const TrainingRunRequest &request, const NativeQueuedTrainingOptions &options) {
    VEXA_CHECK(request.network != nullptr || request.trainingProgram != nullptr);
    VEXA_CHECK(request.batchSession != nullptr);
    VEXA_CHECK(request.epochs > 0);
    VEXA_CHECK(options.maxInFlightBatches >= 1);
    VEXA_CHECK(request.executionMode == TrainingRunExecutionMode::FIT ||
               request.executionMode == TrainingRunExecutionMode::EVALUATE);
    request.cancellationToken.throwIfCancellationRequested("Training cancelled.");
}

// Checks the settings that can be judged before anything is placed or compiled. It dereferences
// request.batchSession, so checkRequest must have passed first.
void checkSettings(const TrainingRunRequest &request, bool isEvaluation) {
    // The policies are consulted just inside the model-selection block of run(), which an interval
    // of 0 switches off; they would be accepted and then not asked. An evaluation makes no such
    // decisions and is let through.
    if (!isEvaluation && request.checkBestModelEveryEpochs == 0 && !request.earlyCompletionPolicies.empty())
        throw std::runtime_error("Trainer early_completion_policies require check_best_model_every_epochs > 0.");
    // An unset limit means whole epochs, so 0 is refused rather than read as "no limit".
    if (request.maxTrainingBatchesPerEpoch.has_value() && *request.maxTrainingBatchesPerEpoch == 0)
        throw std::runtime_error("Trainer max_training_batches_per_epoch must be >= 1 or None.");
    if (request.defaultValidationPopulation.empty())
        throw std::runtime_error("TrainingRunRequest default validation population must not be empty.");
    // The set starts with the default population's name, so an extra session cannot take it
    // either: with default "validate", a session also named "validate" is reported as a duplicate.
    // Loss totals and throughput are kept by these names, and two populations sharing one would be
    // mixed.
    std::set<std::string> names{request.defaultValidationPopulation};
    for (const NamedValidationSession &population : request.validationSessions) {
        if (population.name.empty())
            throw std::runtime_error("TrainingRunRequest validation population names must not be empty.");
        if (!names.insert(population.name).second)
            throw std::runtime_error("TrainingRunRequest contains duplicate validation population '" + population.name +
                                     "'.");
        if (population.session == nullptr)
            throw std::runtime_error("TrainingRunRequest validation population '" + population.name +
                                     "' has a null BatchSession.");
        // The run keeps one batchSize, read from the main session and put in each snapshot, so
        // every population has to share it.
        if (population.session->getBatchSize() != request.batchSession->getBatchSize())
            throw std::runtime_error("TrainingRunRequest validation population '" + population.name +
                                     "' uses a different batch size.");
    }
}

// Note [A broken model is not trained]: a run whose losses all stayed finite can still end with a
// NaN or an infinity in a weight (an overflowing gradient on the last step, or predictions that no
// loss reads). Such a model is not handed out as trained: the run fails the way a non-finite loss
// fails it, so the trainer's restart policies and failed result apply alike, and it fails before
// anything is finalized, so the earlier artifact stays in place, a reused placement gets back the
// state the fit before left it, and the caller's placed network slot keeps what it held.
void refuseNonFiniteParameters(PlacedNetwork &placed, uint64_t epoch) {
    const std::optional<std::string> broken = placed.describeFirstNonFiniteParameter();
    if (broken.has_value())
        throw TrainingNonFiniteLossDetected("non-finite parameters detected after epoch " + std::to_string(epoch) +
                                            ": " + *broken +
                                            ". Check the training data for NaN or infinite values, or lower the "
                                            "learning rate.");
}

/// One run's state on the caller's thread.
class NativeQueuedRun {
   public:
    // The request, observer, options and signal scope are kept by reference and must outlive the
    // run. Members are initialized in declaration order, so isEvaluation has to stay declared
    // before capture, whose constructor reads it.
    NativeQueuedRun(const TrainingRunRequest &request, TrainingObserver &observer,
                    const NativeQueuedTrainingOptions &options, const NativeQueuedSigintScope &sigint)
        : request(request), observer(observer), options(options), sigint(sigint),
          isEvaluation(request.executionMode == TrainingRunExecutionMode::EVALUATE),
          capture(request, isEvaluation) {}

    void run();

   private:
    void prepareNames(Network &network, bool composed);
    double elapsedSeconds() const;
    TrainingStatsSnapshot baseSnapshot(TrainingEventPhase phase, uint64_t epoch, uint64_t batchesPerEpoch,
                                       bool withWindowState) const;
    void send(TrainingEventKind kind, TrainingStatsSnapshot snapshot, std::string text = {},
              std::optional<TrainingModelSelectionContext> context = std::nullopt);
    void processBatch(BatchPopResult &popped);
    void emitDuePhaseEvents();
    TrainingStatsSnapshot segmentSnapshot(const QueuedWorkSegmentState &segment) const;
    void runEpoch(uint64_t reportedEpoch);
    uint64_t examplesPerEpoch(const QueuedWorkSegmentState &segment) const;
    void cancelSessions();
    void writeOutputSlots(uint64_t selectedEpoch);
    void handBackInterruptedPlacement();
    void finish(uint64_t lastReportedEpoch);

    const TrainingRunRequest &request;
    TrainingObserver &observer;
    const NativeQueuedTrainingOptions &options;
    const NativeQueuedSigintScope &sigint;
    const bool isEvaluation;
    bool modelSelectionEnabled = false;
    uint64_t batchSize = 0;
    bool namedValidationPopulations = false;
    // Sorted and free of duplicates, since prepareNames fills it from a set. It is fixed before
    // startup, which takes it as an argument.
    std::vector<std::string> statNames;
    std::vector<std::string> lossNames;
    std::unique_ptr<TrainingArtifactManager> artifacts;
    NsightSystemsEpochCapture capture;
    NativeQueuedStartupState startup;
    // The scheduling window in progress. It can span several epochs, so it outlives one runEpoch
    // call and is empty just between windows.
    std::optional<NativeQueuedSchedulingWindowExecution> window;
    // Epochs finished before the one now running, counting those of earlier fits. It stays one
    // behind during an epoch and is not advanced after the call's last one, which is why an
    // interrupted run can report it as its whole epochs.
    uint64_t completedEpochs = 0;
    // The current epoch's part of the window, in the window's order; phaseCursor and the two sent
    // flags index into it.
    std::vector<std::shared_ptr<QueuedWorkSegmentState>> epochSegments;
    bool windowHasLaterEpoch = false;
    std::size_t phaseCursor = 0;
    std::vector<bool> phaseStartedSent;
    std::vector<bool> phaseCompletedSent;
    EpochLossAccumulator lossAccumulator;
    std::optional<TrainingModelSelectionContext> latestContext;
    std::optional<TrainingModelSelectionContext> earlyCompletionContext;
    // These trackers live for the whole run and are not reset between epochs, unlike
    // lossAccumulator.
    std::map<TrainingEventPhase, PhaseWallThroughputTracker> phaseTrackers;
    std::map<std::string, PhaseWallThroughputTracker> populationTrackers;
    bool maxTrainingBatchesLimited = false;
    // Running totals for this call, used in place of the epoch arithmetic when the batch limit
    // cuts training epochs short.
    uint64_t limitedTrainingSteps = 0;
    uint64_t limitedTrainingExamples = 0;
    std::optional<double> latestScore;
    bool earlyCompleted = false;
    uint64_t earlyCompletedEpoch = 0;
    SystemTimePoint startTime{};
    double elapsedOffset = 0.0;
};

// Settles which statistics the run asks for, starting from the requested names. It must run before
// startup and after modelSelectionEnabled is set, because both name lists go into startup and the
// flag adds names here.
void NativeQueuedRun::prepareNames(Network &network, bool composed) {
    lossNames = outputBackedReportableLossNames(network);
    const std::set<std::string> outputs = networkOutputNames(network);
    const bool hasLossOutput = outputs.count("loss") != 0;
    std::set<std::string> names = request.runtimeConfig.requestedStatNames;
    // A composed network may lack outputs that were requested by name, so those are dropped here,
    // while the loss and optimizer values in the kept list stay whether or not an output bears
    // their name.
    if (composed) {
        static const std::set<std::string> kept{"loss", "learning_rate", "learningRate", "lr", "momentum"};
        for (auto it = names.begin(); it != names.end();)
            it = kept.count(*it) == 0 && outputs.count(*it) == 0 ? names.erase(it) : std::next(it);
    }
    // Saving, early completion and model selection need the loss even if the caller did not
    // request it. Model selection also takes each reportable loss, so that a score can be built
    // from the single losses.
    if (!isEvaluation && (request.saveModelDir.has_value() || !request.earlyCompletionPolicies.empty() ||
                          modelSelectionEnabled)) {
        if (!lossNames.empty() || hasLossOutput)
            names.insert("loss");
        if (modelSelectionEnabled)
            names.insert(lossNames.begin(), lossNames.end());
    }
    // "loss" can come from an output of that name or from the reportable losses. With neither
    // there is nothing to read it from, so even an explicit request for it is dropped.
    if (names.count("loss") != 0 && !hasLossOutput && lossNames.empty())
        names.erase("loss");
    statNames.assign(names.begin(), names.end());
}

// Meaningful once run() has set startTime. A fit resumed with 120 seconds on record whose first
// window launched 5 seconds ago reports 125.
double NativeQueuedRun::elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::system_clock::now() - startTime).count() + elapsedOffset;
}

// Fills the fields shared by all events. With withWindowState it locks the run state's mutex,
// which is not recursive, so a caller must not already hold that lock.
TrainingStatsSnapshot NativeQueuedRun::baseSnapshot(TrainingEventPhase phase, uint64_t epoch, uint64_t batchesPerEpoch,
                                                    bool withWindowState) const {
    TrainingStatsSnapshot snapshot;
    snapshot.networkName = startup.placedNetwork != nullptr ? startup.placedNetwork->getNetworkName() : std::string();
    snapshot.datasetName = startup.batchSession != nullptr ? startup.batchSession->getDatasetName() : std::string();
    snapshot.phase = phase;
    snapshot.epoch = epoch;
    // The total spans earlier fits: 3 epochs already completed plus 5 requested gives 8.
    snapshot.epochs = request.initialCompletedEpochs + request.epochs;
    snapshot.batchesPerEpoch = batchesPerEpoch;
    snapshot.batchSize = batchSize;
    snapshot.elapsedSeconds = elapsedSeconds();
    if (withWindowState && startup.runState != nullptr) {
        std::lock_guard<std::mutex> lock(startup.runState->mutex);
        snapshot.inFlightBatches = startup.runState->inFlightBatches;
    }
    snapshot.deviceDatasetStorage = startup.deviceDatasetStorageReport;
    return snapshot;
}

// Calls the observer directly on the run's thread, so a slow observer holds up the popping of
// batches and an exception it throws travels out through the run.
void NativeQueuedRun::send(TrainingEventKind kind, TrainingStatsSnapshot snapshot, std::string text,
                           std::optional<TrainingModelSelectionContext> context) {
    TrainingEvent event;
    event.kind = kind;
    event.stats = std::move(snapshot);
    event.text = std::move(text);
    event.modelSelectionContext = std::move(context);
    observer.onTrainingEvent(event);
}

// In the wrapped tail mode the last batch is counted full, so 10 batches of 32 count as 320
// examples whatever the dataset holds. In the other modes the session's own example count is used.
uint64_t NativeQueuedRun::examplesPerEpoch(const QueuedWorkSegmentState &segment) const {
    BatchSession &session = *segment.batchSession;
    if (session.getBatchTailMode() == VexaImplementation::BatchTailMode::LEGACY_WRAPPED)
        return session.getNumBatchesPerEpoch(segment.exampleType) * session.getBatchSize();
    return session.getNumExamples(segment.exampleType);
}

// Turns one popped batch into a BATCH_COMPLETED event and feeds the epoch's losses. The
// accumulators are updated before the event goes out, because sending moves the snapshot away.
void NativeQueuedRun::processBatch(BatchPopResult &popped) {
    VEXA_CHECK(popped.segment != nullptr);
    const QueuedWorkSegmentState &segment = *popped.segment;
    TrainingStatsSnapshot snapshot = baseSnapshot(popped.phase, popped.reportedEpoch, popped.batchesPerEpoch, true);
    // Replaces the live count from baseSnapshot with the one recorded at the pop, since the count
    // may have changed in between.
    snapshot.inFlightBatches = popped.inFlightAfterPop;
    // Has to precede the total below, which reads epochExamplesThroughBatch from the snapshot.
    assignPoppedBatchStatistics(snapshot, popped, *startup.runState, namedValidationPopulations);
    VEXA_CHECK(static_cast<uint32_t>(segment.phase) < 4);
    snapshot.batch = popped.epochBatchNum + 1;
    // Under a batch limit the session's full epoch size would overstate the work done, so steps
    // and valid examples are counted one batch at a time.
    if (popped.phase == TrainingEventPhase::TRAIN && maxTrainingBatchesLimited) {
        snapshot.step = ++limitedTrainingSteps;
        limitedTrainingExamples += popped.validExampleCount;
        snapshot.totalExamples = limitedTrainingExamples;
    } else {
        // With 2 epochs completed and 100 batches per epoch, the third batch is step 3 + 2 * 100 =
        // 203.
        snapshot.step = snapshot.batch + completedEpochs * popped.batchesPerEpoch;
        snapshot.totalExamples = completedEpochs * examplesPerEpoch(segment) + snapshot.epochExamplesThroughBatch;
    }
    // Each named validation population gets its own throughput tracker, so populations that run
    // one after another do not blend into one rate. Indexing the map creates the tracker on first
    // use.
    const bool namedPopulation = popped.phase == TrainingEventPhase::VALIDATE && segment.populationName.has_value();
    PhaseWallThroughputTracker &tracker =
        namedPopulation ? populationTrackers[*segment.populationName] : phaseTrackers[popped.phase];
    // The last argument turns true on the batch that completes the phase.
    tracker.update(nanosecondsOf(popped.preparedAt), nanosecondsOf(popped.completedAt), popped.validExampleCount,
                   popped.logicalWork, popped.poppedBatches >= popped.batchesPerEpoch);
    tracker.assignTo(snapshot);
    if (popped.phase == TrainingEventPhase::TRAIN) {
        VEXA_CHECK(snapshot.validExamplesInBatch > 0);
        lossAccumulator.train.update(snapshot);
    } else if (popped.phase == TrainingEventPhase::VALIDATE) {
        // A segment without a population name is booked under "validate".
        lossAccumulator.validation[segment.populationName.value_or("validate")].update(snapshot);
    } else if (popped.phase == TrainingEventPhase::TEST) {
        lossAccumulator.test.update(snapshot);
    }
    send(TrainingEventKind::BATCH_COMPLETED, std::move(snapshot));
}

// Builds the snapshot for phase start and end events. It goes through baseSnapshot and so takes
// the run state's lock; call it with that lock released.
TrainingStatsSnapshot NativeQueuedRun::segmentSnapshot(const QueuedWorkSegmentState &segment) const {
    VEXA_CHECK(segment.batchSession != nullptr);
    TrainingStatsSnapshot snapshot = baseSnapshot(segment.phase, segment.reportedEpoch, segment.batchesPerEpoch, true);
    // A training phase shows the standing from before it: the score of the last decision, or the
    // initial one from startup. Without a finite score and a best candidate the three values are
    // left out together.
    if (segment.phase == TrainingEventPhase::TRAIN && isFiniteScore(latestScore) && artifacts != nullptr &&
        artifacts->bestCandidate().has_value()) {
        snapshot.scalars["latest_score"] = *latestScore;
        snapshot.scalars["best_epoch"] = static_cast<double>(artifacts->bestCandidate()->epoch);
        snapshot.scalars["best_score"] = artifacts->bestCandidate()->score;
    }
    if (segment.phase == TrainingEventPhase::VALIDATE && segment.populationName.has_value() && namedValidationPopulations) {
        snapshot.populationName = *segment.populationName;
        snapshot.primaryPopulation = segment.primaryPopulation;
    }
    return snapshot;
}

// Sends the phase events that are due, in segment order, and returns at the first phase still
// lacking batches. With 100 training batches followed by validation, the call after batch 100
// reports training completed, waits for validation to be prepared and reports its start. It is
// called again after each batch and continues from phaseCursor.
void NativeQueuedRun::emitDuePhaseEvents() {
    NativeQueuedRunState &runState = *startup.runState;
    while (phaseCursor < epochSegments.size()) {
        const std::shared_ptr<QueuedWorkSegmentState> &segment = epochSegments[phaseCursor];
        VEXA_CHECK(segment != nullptr);
        bool prepared;
        uint64_t popped;
        {
            std::unique_lock<std::mutex> lock(runState.mutex);
            // The wait also ends on failure, cancellation or a stopped window, as the segment
            // might then stay unprepared. The 50 ms bound makes the conditions be read again even
            // if no notification comes.
            while (!segment->prepared && runState.failure == nullptr && !runState.cancelRequested &&
                   !(window.has_value() && window->state->stopRequested))
                runState.progress.wait_for(lock, std::chrono::milliseconds(50));
            prepared = segment->prepared;
            popped = segment->poppedBatches;
        }
        // Reached when the wait ended for one of the other reasons. No event is sent; runEpoch
        // finds and throws the failure.
        if (!prepared)
            return;
        // The flags keep a phase from being announced twice, since the cursor rests on it across
        // many calls. A phase with zero batches is started and completed in the same pass.
        if (!phaseStartedSent[phaseCursor]) {
            phaseStartedSent[phaseCursor] = true;
            send(TrainingEventKind::PHASE_STARTED, segmentSnapshot(*segment));
        }
        if (popped < segment->batchesPerEpoch)
            return;
        if (!phaseCompletedSent[phaseCursor]) {
            phaseCompletedSent[phaseCursor] = true;
            send(TrainingEventKind::PHASE_COMPLETED, segmentSnapshot(*segment));
        }
        ++phaseCursor;
    }
}

// Works on startup's sessions, the ones the run is fed from. runEpoch calls it again on each turn
// of its loop while a cancellation or interrupt stands, so it has to bear repetition.
void NativeQueuedRun::cancelSessions() {
    if (startup.batchSession != nullptr)
        startup.batchSession->cancel();
    for (const NamedValidationSession &population : startup.validationSessions)
        if (population.session != nullptr)
            population.session->cancel();
}

// Consumes one epoch of the current window: it gathers the epoch's segments, pops and reports
// their batches until none are left, then checks that each phase was complete. It leaves by
// exception on failure, cancellation or interrupt, and run() then aborts the window.
void NativeQueuedRun::runEpoch(uint64_t reportedEpoch) {
    const std::shared_ptr<NativeQueuedSchedulingWindowState> &state = window->state;
    epochSegments.clear();
    windowHasLaterEpoch = false;
    // Segments of earlier epochs are passed over, as they were consumed by previous calls on the
    // same window. Later ones are just noted, because they decide whether the window must be kept.
    for (const auto &segment : window->segments) {
        VEXA_CHECK(segment != nullptr);
        if (segment->reportedEpoch == reportedEpoch)
            epochSegments.push_back(segment);
        else if (segment->reportedEpoch > reportedEpoch)
            windowHasLaterEpoch = true;
    }
    if (epochSegments.empty())
        throw std::runtime_error("Native queued scheduling window does not contain requested epoch " +
                                 std::to_string(reportedEpoch) + ".");
    phaseCursor = 0;
    phaseStartedSent.assign(epochSegments.size(), false);
    phaseCompletedSent.assign(epochSegments.size(), false);

    request.cancellationToken.throwIfCancellationRequested("Training cancelled.");
    emitDuePhaseEvents();
    NativeQueuedRunState &runState = *startup.runState;
    while (true) {
        if (queuedSegmentsFullyPopped(state, epochSegments))
            break;
        // A request does not leave the loop at once: it is passed on to the window and the
        // sessions, and the loop keeps popping until the window's state reports the failure.
        if (request.cancellationToken.isCancellationRequested()) {
            requestQueuedTrainingCancellation(state);
            cancelSessions();
        }
        if (sigint.interruptRequested()) {
            {
                // Both flags are set under one lock, so a reader holding it cannot see the
                // cancellation without also seeing that it was an interrupt.
                std::lock_guard<std::mutex> lock(runState.mutex);
                runState.cancelRequested = true;
                runState.interruptRequested = true;
            }
            runState.notifyAll();
            cancelSessions();
        }
        BatchPopResult popped = popBatchData(state, reportedEpoch);
        if (popped.popped) {
            VEXA_CHECK(popped.segment != nullptr);
            {
                std::lock_guard<std::mutex> lock(runState.mutex);
                // A batch popped after the run has failed is dropped without being reported or
                // added to the losses. The lock is released as the exception unwinds.
                if (runState.failure != nullptr)
                    std::rethrow_exception(runState.failure);
            }
            processBatch(popped);
            emitDuePhaseEvents();
            continue;
        }
        // No batch came back, which has three readings, tested in this order: the window failed,
        // the epoch is in fact finished, or the window moved on to a later epoch too early. A
        // failure has to come first so that its own exception is the one thrown.
        throwIfSchedulingWindowStateFailed(state);
        if (queuedSegmentsFullyPopped(state, epochSegments))
            break;
        throw std::runtime_error(
            "Native queued scheduling window reached a later epoch before the current epoch was fully consumed.");
    }
    // While a later epoch remains, the window is still in use, so the wait for the scheduler's
    // commands and the closing failure check are left to its last epoch.
    if (!windowHasLaterEpoch) {
        waitForSchedulerCommandCompletion(*window);
        throwIfSchedulingWindowStateFailed(state);
    }
    for (const auto &segment : epochSegments)
        validateFullEpochPhaseCompletion(segment);
    emitDuePhaseEvents();
}

// Hands the result to the caller; slots left null are skipped. It must run before the guard in
// run() releases the startup state, so that a reused placement is first marked to keep what it now
// holds.
void NativeQueuedRun::writeOutputSlots(uint64_t selectedEpoch) {
    startup.keepReusedPlacementState();
    if (request.placedNetworkOut != nullptr)
        *request.placedNetworkOut = startup.placedNetwork;
    if (request.selectedEpochOut != nullptr)
        *request.selectedEpochOut = selectedEpoch;
    if (request.elapsedSecondsOut != nullptr)
        *request.elapsedSecondsOut = elapsedSeconds();
}

// Note [An interrupted fit keeps what it trained]
// Ctrl-C ends a fit, but it does not break what the fit trained. Once the interrupted window is
// drained, every batch that was submitted has run its whole step (the worker submits a batch whole
// or not at all) and nothing is left in flight, so the weights are those after the last finished
// step. The run hands that placement out through the output slots as a completed fit does, its
// whole epochs as the selected epoch, so that the caller can save it or train on from it. Nothing
// else of a completed fit happens: no artifact is finalized (the earlier one stays as it was) and
// no model-selection decision is taken for the unfinished epoch. A cancellation by token is the
// caller's own decision to drop the run and keeps the failed-run rule; an evaluation trains
// nothing to keep.
void NativeQueuedRun::handBackInterruptedPlacement() {
    if (isEvaluation || startup.placedNetwork == nullptr)
        return;
    writeOutputSlots(completedEpochs);
    if (request.interruptedPlacementKeptOut != nullptr)
        *request.interruptedPlacementKeptOut = true;
}

// Ends a run whose epochs are done. The worker is shut down first, and the cancellation and
// parameter checks come before any artifact or output slot is touched, so a run refused here
// leaves both as they were.
void NativeQueuedRun::finish(uint64_t lastReportedEpoch) {
    startup.schedulerWorker->shutdown();
    request.cancellationToken.throwIfCancellationRequested("Training cancelled.");
    const uint64_t finalEpoch = earlyCompleted ? earlyCompletedEpoch : lastReportedEpoch;
    if (!isEvaluation)
        refuseNonFiniteParameters(*startup.placedNetwork, finalEpoch);
    // Offers the final weights as a candidate even when the last epoch was not a decision epoch.
    // The threshold counts epochs since the initial ones: with 10 completed before, a final epoch
    // of 14 and a first selection epoch of 5, 4 is below 5 and nothing is offered.
    if (modelSelectionEnabled) {
        VEXA_CHECK(request.checkBestModelEveryEpochs > 0);
        const uint64_t first = firstTrainedModelSelectionEpochForRequest(request);
        const std::optional<TrainingModelSelectionContext> &context = earlyCompleted ? earlyCompletionContext : latestContext;
        if (finalEpoch - request.initialCompletedEpochs >= first && context.has_value())
            artifacts->maybeSnapshotBestCandidate(*startup.placedNetwork, *context,
                                                  request.modelSelectionScore.evaluate(*context));
    }
    const std::string status = earlyCompleted ? "early_completed" : "completed";
    const std::optional<TrainingArtifactManager::BestCandidate> &best = artifacts->bestCandidate();
    uint64_t selectedEpoch = finalEpoch;
    {
        // Writes the output slots on leaving the block, also when finalizing or synchronizing
        // throws, so a failed save does not cost the caller the trained placement. It holds
        // selectedEpoch by reference and so sees the value as last set. As a destructor it must
        // not let an exception out, which would end the process.
        struct WriteOutputs {
            NativeQueuedRun &run;
            uint64_t &selectedEpoch;
            ~WriteOutputs() { run.writeOutputSlots(selectedEpoch); }
        } writeOutputs{*this, selectedEpoch};
        if (!isEvaluation) {
            TrainingSelectionMetadata metadata;
            metadata.completionReason = status;
            metadata.checkBestModelEveryEpochs = request.checkBestModelEveryEpochs;
            metadata.firstModelSelectionEpoch = request.firstModelSelectionEpoch;
            metadata.completedEpoch = finalEpoch;
            metadata.latestEpoch = finalEpoch;
            metadata.latestScore = latestScore;
            if (latestContext.has_value()) {
                metadata.latestTrainingLoss = latestContext->training.loss;
                metadata.latestValidationLoss = latestContext->validation.loss;
            }
            const bool savedBest = best.has_value() && best->snapshotPath.has_value();
            if (best.has_value()) {
                metadata.bestEpoch = best->epoch;
                metadata.bestScore = best->score;
            }
            // The best epoch is selected just when its snapshot was saved; a candidate without one
            // appears in the metadata, but the selected epoch stays the final one.
            if (savedBest)
                selectedEpoch = best->epoch;
            // The last argument is false when a best snapshot was saved and early-completion
            // policies were given, and true in the other cases.
            artifacts->finalize(*startup.placedNetwork, metadata,
                                !(savedBest && !request.earlyCompletionPolicies.empty()));
            startup.placedNetwork->synchronize();
        }
    }
    // Built after the block above has closed, so the output slots are already filled when the
    // observer hears of completion.
    TrainingStatsSnapshot snapshot = baseSnapshot(TrainingEventPhase::UNKNOWN, finalEpoch, 0, false);
    snapshot.scalars["completed_epoch"] = static_cast<double>(finalEpoch);
    snapshot.scalars["first_model_selection_epoch"] = static_cast<double>(request.firstModelSelectionEpoch);
    if (!isEvaluation)
        snapshot.scalars["selected_epoch"] = static_cast<double>(selectedEpoch);
    if (isFiniteScore(latestScore))
        snapshot.scalars["latest_score"] = *latestScore;
    std::optional<TrainingModelSelectionContext> bestContext;
    if (best.has_value()) {
        snapshot.scalars["best_epoch"] = static_cast<double>(best->epoch);
        snapshot.scalars["best_score"] = best->score;
        bestContext = best->context;
    }
    send(TrainingEventKind::RUN_COMPLETED, std::move(snapshot), status, std::move(bestContext));
}

// Drives the run in a fixed order: settings, program, graph, statistic names, startup, then the
// epochs and finish(). Each step uses what the earlier ones stored in the members.
void NativeQueuedRun::run() {
    checkSettings(request, isEvaluation);
    const std::shared_ptr<TrainingProgram> program = defaultTrainingProgramForRequest(request);
    // Gives the caller's own network a default optimizer when it is trained directly, has none,
    // and some trainable parameter lacks one. The request's optimizer wins over that of a lone
    // program step. This precedes resolving the graph, so the graph is built from a network that
    // already has it.
    if (!isEvaluation && request.network != nullptr &&
        (!trainingProgramHasAnyPhase(*program) || isImplicitDefaultSingleNetworkProgram(*program, request.network)) &&
        request.network->getDefaultOptimizer() == nullptr && !request.network->allTrainingEnabledParametersHaveOptimizers()) {
        std::shared_ptr<Optimizer> optimizer = request.optimizer;
        if (optimizer == nullptr && program->getSteps().size() == 1)
            optimizer = program->getStep(0).getOptimizer();
        if (optimizer != nullptr)
            request.network->setDefaultOptimizer(optimizer);
    }
    const NativeQueuedExecutionGraph graph = resolveNativeQueuedExecutionGraph(request, program, isEvaluation);
    if (isEvaluation && request.evaluationPhase == TrainingEventPhase::UNKNOWN)
        throw std::runtime_error("Trainer evaluation requires a concrete evaluation phase.");
    batchSize = request.batchSession->getBatchSize();
    modelSelectionEnabled = !isEvaluation && request.checkBestModelEveryEpochs != 0;
    // True for a default population named, say, "holdout", and whenever extra sessions exist. A
    // plain "validate" run reports no population fields.
    namedValidationPopulations = request.defaultValidationPopulation != "validate" || !request.validationSessions.empty();
    prepareNames(*graph.network, graph.composed);
    artifacts = std::make_unique<TrainingArtifactManager>(request.saveModelDir, request.saveModelOverwrite);
    completedEpochs = isEvaluation ? 0 : request.initialCompletedEpochs;

    // The artifact manager is passed along just when selection may begin at epoch 0, before any
    // training.
    startup = startNativeQueuedTrainingWithMemoryAdmissionRetry(
        request, graph, isEvaluation, batchSize, options, statNames, lossNames, completedEpochs,
        modelSelectionEnabled && request.firstModelSelectionEpoch == 0 ? artifacts.get() : nullptr);
    // Releases the startup state on each way out of run(), exceptions included.
    struct ReleaseStartup {
        NativeQueuedStartupState &state;
        ~ReleaseStartup() { state.release(); }
    } releaseStartup{startup};
    VEXA_CHECK(startup.schedulerResources != nullptr);
    VEXA_CHECK(startup.runState != nullptr);
    VEXA_CHECK(startup.schedulerWorker != nullptr);
    VEXA_CHECK(startup.schedulerWorker->getResources().get() == startup.schedulerResources.get());
    VEXA_CHECK(startup.schedulerWorker->getRunState().get() == startup.runState.get());
    VEXA_CHECK(startup.schedulerResources->plan != nullptr);
    VEXA_CHECK(startup.firstSchedulingWindowExecution.has_value());
    startup.plan.reset();
    // Moving out of an optional leaves it engaged with a moved-from value, so it is reset
    // explicitly below.
    window = std::move(startup.firstSchedulingWindowExecution);
    startup.firstSchedulingWindowExecution.reset();
    // Declared after releaseStartup and therefore destroyed before it, while the startup state is
    // still there.
    PendingNativeQueuedSchedulingWindowGuard pendingWindow(window, startup.placedNetwork, 0);

    // The clock starts at the first window's launch, which leaves placing and compiling out of the
    // elapsed time. The offset is dropped for evaluations and for values that are not above zero.
    startTime = window->launchedAt;
    elapsedOffset = request.initialElapsedSeconds > 0.0 && !isEvaluation ? request.initialElapsedSeconds : 0.0;
    latestScore = startup.initialModelSelectionScore;
    // A limit counts just when it shortens the epoch: with 100 batches, 50 is a limit, while 100
    // or 200 leaves the usual step arithmetic in force.
    maxTrainingBatchesLimited = !isEvaluation && request.maxTrainingBatchesPerEpoch.has_value() &&
                                *request.maxTrainingBatchesPerEpoch <
                                    startup.batchSession->getNumBatchesPerEpoch(ExampleType::TRAIN);

    // Called inside a handler: stops and drains the current window, so nothing is left in flight;
    // false when the placement's work could not be drained.
    auto abortWindow = [&] {
        if (!window.has_value())
            return true;
        const bool drained = abortNativeQueuedSchedulingWindowExecution(
            *window, startup.placedNetwork, std::current_exception(),
            static_cast<int32_t>(startup.placedNetwork->getStampedNetwork(0).getGpuNum()));
        window.reset();
        return drained;
    };
    // The first window is already running here, so an observer that throws on this first event
    // still needs it drained.
    try {
        send(TrainingEventKind::RUN_STARTED, baseSnapshot(TrainingEventPhase::UNKNOWN, 0, 0, false));
    } catch (...) {
        abortWindow();
        throw;
    }

    uint64_t reportedEpoch = completedEpochs + 1;
    for (uint32_t epochsRun = 0; epochsRun < request.epochs;) {
        reportedEpoch = completedEpochs + 1;
        capture.startForEpoch(reportedEpoch);
        // A window covering three epochs serves three turns of the loop, and the fourth launches
        // the next. The count is capped by the epochs left in this call.
        if (!window.has_value()) {
            request.cancellationToken.throwIfCancellationRequested("Training cancelled.");
            const uint32_t epochs = schedulingWindowEpochCountThroughNextHostDecision(request, isEvaluation, completedEpochs,
                                                                                     request.epochs - epochsRun);
            window = launchNativeQueuedSchedulingWindow(request, startup.schedulerWorker, startup.batchSession,
                                                        completedEpochs, isEvaluation, std::nullopt, std::nullopt, epochs,
                                                        &startup.validationSessions);
        }
        try {
            runEpoch(reportedEpoch);
        } catch (const TrainingInterrupted &) {
            // Note [An interrupted fit keeps what it trained].
            if (abortWindow())
                handBackInterruptedPlacement();
            throw;
        } catch (...) {
            abortWindow();
            throw;
        }
        capture.stopAfterEpochIfDue(reportedEpoch);

        const bool lastEpochOfCall = epochsRun + 1 == request.epochs;
        if (modelSelectionEnabled && isTrainedModelSelectionDecisionEpoch(request, reportedEpoch)) {
            if (!lastEpochOfCall)
                recordNativeQueuedHostDecisionBarrierForTests();
            const TrainingModelSelectionContext context =
                lossAccumulator.modelSelectionContext(reportedEpoch, request.defaultValidationPopulation);
            latestScore = request.modelSelectionScore.evaluate(context);
            // The candidate is offered before the policies are asked, so on an epoch that becomes
            // the best a policy sees its score and epoch as both latest and best.
            artifacts->maybeSnapshotBestCandidate(*startup.placedNetwork, context, latestScore);
            if (isFiniteScore(latestScore) && artifacts->bestCandidate().has_value()) {
                // Empty policies are skipped, and the first one that agrees ends the run; the rest
                // are not called.
                for (const TrainingEarlyCompletionPolicy &policy : request.earlyCompletionPolicies) {
                    if (!policy)
                        continue;
                    if (policy(*latestScore, artifacts->bestCandidate()->score, reportedEpoch,
                               artifacts->bestCandidate()->epoch)) {
                        earlyCompleted = true;
                        earlyCompletedEpoch = reportedEpoch;
                        earlyCompletionContext = context;
                        break;
                    }
                }
            }
        }
        // Taken each epoch, before the accumulator is cleared below, because finish() needs the
        // last epoch's losses even if no decision fell on it.
        latestContext = lossAccumulator.modelSelectionContext(reportedEpoch, request.defaultValidationPopulation);
        // A window with later epochs is kept for the next turn; otherwise the empty optional makes
        // that turn launch a new one.
        if (!windowHasLaterEpoch)
            window.reset();
        lossAccumulator = EpochLossAccumulator();
        epochSegments.clear();
        phaseCursor = 0;
        phaseStartedSent.clear();
        phaseCompletedSent.clear();
        if (earlyCompleted)
            break;
        ++epochsRun;
        // Left unchanged after the last epoch; finish() is given reportedEpoch instead.
        if (epochsRun < request.epochs)
            completedEpochs = reportedEpoch;
    }
    finish(reportedEpoch);
    capture.stopNoThrow();
}

}  // namespace

void runNativeQueuedTraining(const TrainingRunRequest &request, TrainingObserver &observer,
                             const NativeQueuedTrainingOptions &options) {
    // One counted hold on the process's SIGINT disposition (Note [One SIGINT handler for all runs]):
    // restored by the last run to end, whichever path it ends by.
    NativeQueuedSigintScope sigint;
    // Runs before the run object is built, so an unusable request is refused before any state is
    // set up. The signal scope above is declared first and so outlives the run that refers to it.
    checkRequest(request, options);
    NativeQueuedRun run(request, observer, options, sigint);
    run.run();
}

}  // namespace Vexa
