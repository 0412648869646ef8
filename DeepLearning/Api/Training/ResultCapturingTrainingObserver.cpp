/*
 * Records how a run went while its events pass through to another observer, then turns the record
 * into a result. Batch events feed accumulators whose latest output is kept per phase, and the
 * run-completed event supplies the epochs, scores and selection context. The result builders are
 * const and copy the captured fields, so they do not use up the record. They report whatever has
 * arrived by the time they are called, and a phase without batch events stays empty.
 */
#include "DeepLearning/Api/Training/ResultCapturingTrainingObserver.h"

#include <cmath>

namespace Vexa {

namespace {

// Note [Epoch scalars of the completion event]
// The run reports its epochs as doubles among the completion scalars. A value is an epoch only when
// it is finite, not negative and below 2^64: anything else (a user score function can put 1e30
// there) cannot be converted to an unsigned 64-bit integer at all, so it is dropped like a negative
// one instead of being cast.
std::optional<uint64_t> epochScalar(const TrainingStatsSnapshot &stats, const char *name) {
    // A missing name and an unusable value give the same empty result, so callers cannot tell them
    // apart.
    const auto found = stats.scalars.find(name);
    // 2^64 is exactly representable as a double while 2^64 - 1 is not, so the bound is compared
    // with >= against the power itself.
    constexpr double twoToThe64 = 18446744073709551616.0;
    if (found == stats.scalars.end() || !std::isfinite(found->second) || found->second < 0.0 ||
        found->second >= twoToThe64)
        return std::nullopt;
    // The cast drops any fraction, so 3.9 becomes 3.
    return static_cast<uint64_t>(found->second);
}

// Scores may be negative or very large, so only missing, infinite and NaN values are dropped.
std::optional<double> scoreScalar(const TrainingStatsSnapshot &stats, const char *name) {
    const auto found = stats.scalars.find(name);
    if (found == stats.scalars.end() || !std::isfinite(found->second))
        return std::nullopt;
    return found->second;
}

}  // namespace

ResultCapturingTrainingObserver::ResultCapturingTrainingObserver(TrainingObserver &wrapped)
    : ForwardingTrainingObserver(wrapped) {}

// Only completed batches and the completed run are captured; other kinds go straight to the
// forwarding call.
void ResultCapturingTrainingObserver::onTrainingEvent(const TrainingEvent &event) {
    if (event.kind == TrainingEventKind::BATCH_COMPLETED) {
        const TrainingStatsSnapshot &stats = event.stats;
        if (stats.phase == TrainingEventPhase::TRAIN) {
            // The accumulator returns its current snapshot, which replaces the previous one, so
            // the field is up to date after each training batch.
            training = trainingAccumulator.update(stats);
        } else if (stats.phase == TrainingEventPhase::VALIDATE) {
            // Batches without a population name share the key "validate", as would a population
            // actually given that name. Each key has its own accumulator, created on first use, so
            // the statistics of different populations do not mix.
            const std::string key = stats.populationName.empty() ? "validate" : stats.populationName;
            TrainingStatsSnapshot epochStats = validationAccumulators[key].update(stats);
            // The single validation snapshot follows the unnamed or primary population, while the
            // map keeps all of them. This copy must be made before epochStats is moved into the
            // map below.
            if (stats.populationName.empty() || stats.primaryPopulation)
                validation = epochStats;
            validationPhases[key] = std::move(epochStats);
        } else if (stats.phase == TrainingEventPhase::TEST) {
            test = testAccumulator.update(stats);
        }
    } else if (event.kind == TrainingEventKind::RUN_COMPLETED) {
        captureCompletion(event);
    }
    // Forwarding comes last, so the capture is already done if the wrapped observer throws.
    ForwardingTrainingObserver::onTrainingEvent(event);
}

void ResultCapturingTrainingObserver::captureCompletion(const TrainingEvent &event) {
    // 1 marks a run whose event text is exactly "early_completed"; other texts give 0.
    completionKind = event.text == "early_completed" ? 1 : 0;
    const TrainingStatsSnapshot &stats = event.stats;
    // These assignments also store empty values, so a scalar absent from this event clears what an
    // earlier completion left behind.
    completedEpoch = epochScalar(stats, "completed_epoch");
    bestEpoch = epochScalar(stats, "best_epoch");
    bestScore = scoreScalar(stats, "best_score");
    selectedEpoch = epochScalar(stats, "selected_epoch");
    latestScore = scoreScalar(stats, "latest_score");
    // Falls back to the snapshot's epoch, with 0 taken as not set. With no usable scalar and epoch
    // 7 the result is 7, while a scalar of 0 counts as present and stays 0.
    if (!completedEpoch.has_value() && stats.epoch != 0)
        completedEpoch = stats.epoch;
    selectionContext = event.modelSelectionContext;
}

// Does not check that a completion event was seen. Without one, completionKind is 0 and the
// epochs, scores and selection context are empty.
TrainingRunResult ResultCapturingTrainingObserver::completedResult(
    std::string runName, std::optional<std::string> artifactDirectory,
    std::optional<std::string> trainedArtifactNetworkName) const {
    TrainingRunResult result;
    result.runName = std::move(runName);
    result.status = TrainingRunStatus::COMPLETED;
    result.completionKind = completionKind;
    result.completedEpoch = completedEpoch;
    result.selectedEpoch = selectedEpoch;
    result.bestEpoch = bestEpoch;
    result.bestScore = bestScore;
    result.latestScore = latestScore;
    result.selectionContext = selectionContext;
    result.artifactDirectory = std::move(artifactDirectory);
    result.trainedArtifactNetworkName = std::move(trainedArtifactNetworkName);
    result.training = training;
    result.validation = validation;
    result.validationPhases = validationPhases;
    result.test = test;
    return result;
}

TrainingRunResult ResultCapturingTrainingObserver::failedResult(std::string runName,
                                                                std::optional<std::string> artifactDirectory,
                                                                std::optional<std::string> trainedArtifactNetworkName,
                                                                std::string exceptionType, std::string message) const {
    // The completion and selection fields are left at their defaults, even if a completion event
    // was captured earlier.
    TrainingRunResult result;
    result.runName = std::move(runName);
    result.status = TrainingRunStatus::FAILED;
    result.artifactDirectory = std::move(artifactDirectory);
    result.trainedArtifactNetworkName = std::move(trainedArtifactNetworkName);
    result.training = training;
    result.validation = validation;
    result.validationPhases = validationPhases;
    result.test = test;
    result.exceptionType = std::move(exceptionType);
    result.errorMessage = std::move(message);
    return result;
}

TrainingRunResult ResultCapturingTrainingObserver::resultFromException(
    std::string runName, std::exception_ptr exception, std::optional<std::string> artifactDirectory,
    std::optional<std::string> trainedArtifactNetworkName) const {
    // The three snapshots go in before the artifact arguments, and the per-population map goes
    // last. Captured completion data is not passed.
    return TrainingRunResult::fromException(std::move(runName), std::move(exception), training, validation, test,
                                            std::move(artifactDirectory), std::move(trainedArtifactNetworkName),
                                            validationPhases);
}

}  // namespace Vexa
