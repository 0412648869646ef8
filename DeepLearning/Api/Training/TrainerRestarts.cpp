/*
 * Repeats a fit until an attempt makes enough progress or its restarts are used up.
 * fitWithRestartConditions runs each attempt on a copy of the trainer and listens through a
 * RestartAttemptObserver, which compares the loss at a checkpoint epoch with the first loss of the
 * attempt. Too little progress is thrown as TrainingRestartRequested from inside the event
 * callback, unwinds the run and is caught by the attempt loop, which records it and either tries
 * again or gives up. The state of a passing attempt is then copied back to the trainer.
 */
#include "DeepLearning/Api/Training/TrainerRestarts.h"

#include "DeepLearning/Api/Training/Trainer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace Vexa {

// Eight significant digits in the stream's default notation: 0.123456789 prints as 0.12345679, and
// a tiny loss such as 1e-9 stays readable as 1e-09, where std::to_string would show 0.000000.
std::string formatDoubleForRestartMessage(double value) {
    std::ostringstream text;
    text.precision(8);
    text << value;
    return text.str();
}

std::string restartAttemptProgressToString(const RestartAttemptProgress &progress) {
    return "attempt " + std::to_string(progress.attempt) +
           ": first_step_loss=" + formatDoubleForRestartMessage(progress.firstStepLoss) +
           " check_epoch=" + std::to_string(progress.checkEpoch) +
           " check_loss=" + formatDoubleForRestartMessage(progress.checkLoss) +
           " required_loss<=" + formatDoubleForRestartMessage(progress.requiredLoss) +
           " observed_progress=" + formatDoubleForRestartMessage(progress.observedProgress) + "%";
}

// Holds pointers to the conditions, not copies, so the list they point into must outlive the
// observer and must not be resized meanwhile. epochOffset is the number of epochs the trainer had
// completed before this attempt.
RestartAttemptObserver::RestartAttemptObserver(TrainingObserver &wrapped, uint64_t attempt, uint64_t epochOffset,
                                               const std::vector<const TrainingRestartPolicy *> &activeConditions)
    : ForwardingTrainingObserver(wrapped), attempt(attempt), epochOffset(epochOffset) {
    for (const TrainingRestartPolicy *condition : activeConditions)
        states.push_back({condition});
}

void RestartAttemptObserver::onTrainingEvent(const TrainingEvent &event) {
    const TrainingStatsSnapshot &stats = event.stats;
    const bool trainingBatch =
        event.kind == TrainingEventKind::BATCH_COMPLETED && stats.phase == TrainingEventPhase::TRAIN;
    if (trainingBatch)
        lastTrainingStats = trainingAccumulator.update(stats);
    // Forwarded before any check, so the wrapped observer still receives the batch on which the
    // attempt is stopped.
    ForwardingTrainingObserver::onTrainingEvent(event);
    if (!trainingBatch || states.empty() || !stats.loss.has_value())
        return;
    // The baseline is the first training batch of this attempt that carries a loss. Later batches
    // leave it alone.
    for (ConditionState &state : states)
        if (!state.firstStepLoss.has_value())
            state.firstStepLoss = stats.loss;
    const uint64_t epoch = stats.epoch;
    // Counts epochs from the start of the attempt: with an offset of 5, epoch 7 is attempt epoch
    // 2. The comparison keeps the unsigned subtraction from wrapping.
    const uint64_t attemptEpoch = epoch > epochOffset ? epoch - epochOffset : 0;
    // When batchesPerEpoch is 0 there is no end to wait for, so each batch counts as the last one
    // and the check falls on the first batch of the checkpoint epoch.
    const bool lastBatchOfEpoch = stats.batchesPerEpoch == 0 || stats.batch >= stats.batchesPerEpoch;
    for (ConditionState &state : states) {
        if (state.checked || epoch <= epochOffset || attemptEpoch < state.condition->progress_check_epochs ||
            !lastBatchOfEpoch)
            continue;
        // Set before the check, so a condition is judged once per attempt, even when the check
        // returns early for want of a loss.
        state.checked = true;
        check(state, attemptEpoch);
    }
}

// Throws when the accumulated training loss has not fallen far enough below the first step's loss.
// With 10 percent required and a first loss of 2.0, the limit is 1.8: a loss of 1.7 passes, while
// 1.9 fails with an observed progress of 5 percent.
void RestartAttemptObserver::check(const ConditionState &state, uint64_t attemptEpoch) const {
    if (!lastTrainingStats.has_value() || !lastTrainingStats->loss.has_value() || !state.firstStepLoss.has_value())
        return;
    const double first = *state.firstStepLoss;
    const double epochLoss = *lastTrainingStats->loss;
    const double required = (1.0 - state.condition->progress_improvement_min_percentage / 100.0) * first;
    double progress;
    // A first loss of zero would make the division meaningless, so progress is then reported as
    // 100 percent for a loss at or below zero and as minus infinity otherwise.
    if (first != 0.0)
        progress = (first - epochLoss) / first * 100.0;
    else
        progress = epochLoss <= 0.0 ? 100.0 : -std::numeric_limits<double>::infinity();
    // The finiteness tests make a NaN or infinite loss on either side count as a failed check.
    if (std::isfinite(first) && std::isfinite(epochLoss) && epochLoss <= required)
        return;
    const RestartAttemptProgress seen{attempt, first, epochLoss, required, progress, attemptEpoch};
    throw TrainingRestartRequested(state.condition, seen,
                                   "training loss did not improve enough by restart progress checkpoint: " +
                                       restartAttemptProgressToString(seen));
}

namespace {

/// The trainer's data, or, when its training split is smaller than one batch, the same data with
/// the batch size lowered to the split (announced on standard error).
std::shared_ptr<const TrainingData> batchClampedTrainingData(const std::shared_ptr<const TrainingData> &data) {
    const uint64_t examples = data->getSplitManifest().getTrain().size();
    const BatchPolicy &policy = data->getBatchPolicy();
    const uint64_t batchSize = policy.getBatchSize();
    // An empty split is returned unchanged, since clamping to it would ask for a batch size of 0;
    // fitInternal checks for an empty training partition later. With 10 examples and a batch size
    // of 32, the run uses 10.
    if (examples == 0 || examples >= batchSize)
        return data;
    std::cerr << "Vexa warning: Trainer requested batch size " << batchSize << " for dataset '"
              << data->getDatasetName() << "', but the training split contains only " << examples
              << (examples == 1 ? " example. " : " examples. ") << "Using batch size " << examples
              << " for this training run." << std::endl;
    // Only the batch size differs. The split, shuffling, seed and access policy carry over, and
    // the trainer's own data object is left alone.
    return std::make_shared<TrainingData>(data->getDataset(), data->getSplitManifest(),
                                          BatchPolicy(examples, policy.getRandomizeTrain(), policy.getRandomSeed()),
                                          data->getAccessPolicy(), data->getDatasetName());
}

std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

// The history holds the failures of this one condition, so the attempt count in the text can be
// lower than the number of attempts the run made.
std::string conditionExceededMessage(const std::string &runName, const TrainingRestartPolicy &condition,
                                     const std::vector<RestartAttemptProgress> &history) {
    const std::string epochs = std::to_string(condition.progress_check_epochs);
    const std::string percentage = formatDoubleForRestartMessage(condition.progress_improvement_min_percentage);
    const std::string restarts = std::to_string(condition.max_restarts);
    std::string message = "run '" + runName + "' failed restart_condition (progress_check_epochs=" + epochs +
                          " progress_improvement_min_percentage=" + percentage + " max_restarts=" + restarts +
                          "): training loss did not improve by at least " + percentage + "% by epoch " + epochs +
                          " across " + std::to_string(history.size()) + " attempt" + plural(history.size()) +
                          " (max_restarts=" + restarts + ").";
    if (!history.empty()) {
        message += " Progress by failed attempt: ";
        for (std::size_t i = 0; i < history.size(); ++i)
            message += (i == 0 ? "" : "; ") + restartAttemptProgressToString(history[i]);
    }
    return message;
}

}  // namespace

// Note [Attempts start from the trainer as it was]
// Every attempt runs on a copy of the trainer taken before the first attempt, so a failed attempt
// leaves nothing behind: the trainer takes the placed network, artifact and counters of the
// attempt that passed, and only of that one (or of the attempt a SIGINT ended, which keeps what it
// trained: Note [An interrupted fit keeps what it trained]). Before the first attempt a saved artifact, when there
// is one, replaces the placed network for good: every attempt then starts from the artifact.
void Trainer::fitWithRestartConditions(const TrainerFitOptions &options, TrainingObserver &observer,
                                       const TrainingCancellationToken &cancellationToken,
                                       const std::vector<TrainingRestartPolicy> &extraRestartConditions,
                                       const std::vector<TrainingEarlyCompletionPolicy> &extraEarlyCompletionPolicies,
                                       const std::string &runName, const std::set<std::string> &extraStatNames,
                                       const DeviceStartupSequencer &startHook,
                                       const std::function<void(TrainingRunStatus)> &statusCallback) {
    validateFitOptions(options);
    if (trainingData == nullptr)
        throw std::runtime_error("Trainer::fit requires TrainingData.");
    // Done once, ahead of the loop, so all attempts share the same data and the warning is printed
    // a single time.
    const std::shared_ptr<const TrainingData> data = batchClampedTrainingData(trainingData);
    std::vector<TrainingRestartPolicy> conditions = options.restartConditions;
    conditions.insert(conditions.end(), extraRestartConditions.begin(), extraRestartConditions.end());
    validateRestartConditions(conditions);
    // Without conditions there is no copy: the fit works on the trainer itself, and a non-finite
    // loss is not retried.
    if (conditions.empty()) {
        fitInternal(options, data, observer, cancellationToken, extraEarlyCompletionPolicies, extraStatNames, startHook,
                    statusCallback);
        return;
    }

    const std::optional<std::string> recordedArtifactDirectory = trainedArtifactModelDirectory;
    const std::optional<std::string> recordedArtifactNetworkName = trainedArtifactNetworkName;
    const uint64_t recordedSelectedEpoch = selectedEpoch;
    const double recordedElapsedSeconds = elapsedTrainingSeconds;
    const bool recordedArtifact = recordedArtifactDirectory.has_value() && recordedArtifactNetworkName.has_value();
    if (recordedArtifact)
        releasePlacedNetworkAfterLastFit();
    // A non-finite loss belongs to no particular condition, so it is allowed the largest budget of
    // them all: limits of 1 and 3 permit three restarts after such losses.
    uint32_t maxAll = 0;
    for (const TrainingRestartPolicy &condition : conditions)
        maxAll = std::max(maxAll, condition.max_restarts);
    // One history per condition, in the order of conditions, so a condition's position also finds
    // its history.
    std::vector<std::vector<RestartAttemptProgress>> histories(conditions.size());
    std::vector<std::string> nonFiniteFailures;

    for (uint64_t attempt = 1;; ++attempt) {
        cancellationToken.throwIfCancellationRequested("Training cancelled.");
        // The copy lives for one iteration, so continuing after a failure discards whatever the
        // attempt wrote to its fields.
        Trainer copy(*this);
        // The progress check needs the loss in the batch statistics, even if the trainer's user
        // did not ask for it.
        copy.runtimeConfig.requestedStatNames.insert("loss");
        copy.selectedEpoch = recordedSelectedEpoch;
        copy.elapsedTrainingSeconds = recordedElapsedSeconds;
        if (recordedArtifact) {
            copy.trainedArtifactModelDirectory = recordedArtifactDirectory;
            copy.trainedArtifactNetworkName = recordedArtifactNetworkName;
        } else if (recordedSelectedEpoch == 0 && placedNetwork == nullptr) {
            copy.placedNetwork = nullptr;
            copy.trainedArtifactModelDirectory.reset();
            copy.trainedArtifactNetworkName.reset();
        }
        std::vector<const TrainingRestartPolicy *> active;
        // A checkpoint beyond the end of the fit can never be reached: one at epoch 5 is skipped
        // when only 3 epochs are requested. The skipped condition still counts towards maxAll.
        for (const TrainingRestartPolicy &condition : conditions)
            if (condition.progress_check_epochs > 0 && condition.progress_check_epochs <= options.epochs)
                active.push_back(&condition);
        RestartAttemptObserver attemptObserver(observer, attempt, recordedSelectedEpoch, active);
        try {
            // The start hook goes to the first attempt only; later ones receive an empty
            // sequencer.
            copy.fitInternal(options, data, attemptObserver, cancellationToken, extraEarlyCompletionPolicies,
                             extraStatNames, attempt == 1 ? startHook : DeviceStartupSequencer(), statusCallback);
        } catch (const TrainingRestartRequested &restart) {
            observer.flush();
            // Compares addresses, not values, so two conditions with equal settings keep separate
            // histories. A pointer from outside this list is not ours to handle and is thrown on.
            const auto found = std::find_if(conditions.begin(), conditions.end(),
                                            [&](const TrainingRestartPolicy &c) { return &c == restart.getCondition(); });
            if (found == conditions.end())
                throw;
            std::vector<RestartAttemptProgress> &history = histories[found - conditions.begin()];
            history.push_back(restart.getProgress());
            // The failure just recorded is already counted: with max_restarts at 2, the first and
            // second failures start again and the third throws.
            if (found->max_restarts >= history.size())
                continue;
            throw TrainingRestartConditionExceeded(conditionExceededMessage(runName, *found, history));
        } catch (const TrainingNonFiniteLossDetected &stop) {
            observer.flush();
            nonFiniteFailures.emplace_back(stop.what());
            const std::size_t failures = nonFiniteFailures.size();
            // Non-finite failures have their own count, separate from the progress histories, so a
            // failure of one kind does not use up the budget of the other.
            if (maxAll >= failures)
                continue;
            throw TrainingNonFiniteLossDetected(std::string(stop.what()) + " Restart policy exhausted after " +
                                                std::to_string(failures) + " failed attempt" + plural(failures) +
                                                " (max_restarts=" + std::to_string(maxAll) + ").");
        } catch (const TrainingInterruptedKeepingPlacement &) {
            // Note [An interrupted fit keeps what it trained]: the interrupted attempt's placement
            // is the trainer's now, as a completed attempt's would be.
            takeStateOf(copy);
            observer.flush();
            throw;
        } catch (...) {
            // Covers cancellation, interruptions that kept nothing, and unexpected errors: none is
            // retried, and the trainer does not take over the copy's state.
            observer.flush();
            throw;
        }
        takeStateOf(copy);
        observer.flush();
        return;
    }
}

// Takes only what training produced. The copy's settings, including the added "loss" statistic,
// stay behind with it.
void Trainer::takeStateOf(const Trainer &attempt) {
    placedNetwork = attempt.placedNetwork;
    trainedArtifactModelDirectory = attempt.trainedArtifactModelDirectory;
    trainedArtifactNetworkName = attempt.trainedArtifactNetworkName;
    selectedEpoch = attempt.selectedEpoch;
    elapsedTrainingSeconds = attempt.elapsedTrainingSeconds;
}

}  // namespace Vexa
