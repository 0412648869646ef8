// The observer through which the trainer learns how a run ended: the final epoch statistics of
// every phase, the model-selection outcome of the completion event, and the result built from them.
#pragma once

#include "DeepLearning/Api/Training/FinalEpochStatsAccumulator.h"
#include "DeepLearning/Api/Training/ForwardingTrainingObserver.h"
#include "DeepLearning/Api/Training/TrainingRunResult.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>

namespace Vexa {

/// Captures, then forwards every event. Lives for one fit or evaluation and sees the events of all
/// its attempts, so a later attempt's events replace what an earlier one left.
class ResultCapturingTrainingObserver : public ForwardingTrainingObserver {
   public:
    /// Does not own `wrapped`.
    explicit ResultCapturingTrainingObserver(TrainingObserver &wrapped);
    void onTrainingEvent(const TrainingEvent &event) override;

    /// A completed run with everything captured.
    TrainingRunResult completedResult(std::string runName, std::optional<std::string> artifactDirectory,
                                      std::optional<std::string> trainedArtifactNetworkName) const;
    /// A failed run stopped by one of the trainer's own checks: the snapshots captured so far, the
    /// given type and message, no completion or selection data.
    TrainingRunResult failedResult(std::string runName, std::optional<std::string> artifactDirectory,
                                   std::optional<std::string> trainedArtifactNetworkName, std::string exceptionType,
                                   std::string message) const;
    /// A run ended by `exception`, classified by TrainingRunResult::fromException.
    TrainingRunResult resultFromException(std::string runName, std::exception_ptr exception,
                                          std::optional<std::string> artifactDirectory,
                                          std::optional<std::string> trainedArtifactNetworkName) const;

    const std::optional<TrainingStatsSnapshot> &getTraining() const { return training; }
    const std::optional<TrainingStatsSnapshot> &getValidation() const { return validation; }
    const std::optional<TrainingStatsSnapshot> &getTest() const { return test; }
    const std::map<std::string, TrainingStatsSnapshot> &getValidationPhases() const { return validationPhases; }

   private:
    void captureCompletion(const TrainingEvent &event);

    std::optional<TrainingStatsSnapshot> training;
    std::optional<TrainingStatsSnapshot> validation;
    std::optional<TrainingStatsSnapshot> test;
    std::map<std::string, TrainingStatsSnapshot> validationPhases;
    int32_t completionKind = 0;
    std::optional<uint64_t> completedEpoch;
    std::optional<uint64_t> selectedEpoch;
    std::optional<uint64_t> bestEpoch;
    std::optional<double> bestScore;
    std::optional<double> latestScore;
    std::optional<TrainingModelSelectionContext> selectionContext;
    FinalEpochStatsAccumulator trainingAccumulator;
    FinalEpochStatsAccumulator testAccumulator;
    std::map<std::string, FinalEpochStatsAccumulator> validationAccumulators;
};

}  // namespace Vexa
