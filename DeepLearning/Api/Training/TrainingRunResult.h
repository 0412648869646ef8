// The record of one finished (or failed) training or evaluation run, as the trainer hands it to the
// training-runs layer and the run reporters.
#pragma once

#include "DeepLearning/Api/Training/TrainingModelSelection.h"
#include "DeepLearning/Api/Training/TrainingRunStatus.h"
#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>

namespace Vexa {

/// Copyable and movable member by member.
struct TrainingRunResult {
    std::string runName;
    /// Printed after the run name, separated by "|"; the trainer leaves it empty.
    std::optional<std::string> runLabelSuffix;
    std::optional<std::string> ensembleGroup;
    double ensembleWeight = 1.0;
    TrainingRunStatus status = TrainingRunStatus::NOT_STARTED;
    /// For COMPLETED: 0 completed, 1 completed early.
    int32_t completionKind = 0;
    std::optional<uint64_t> completedEpoch;
    std::optional<uint64_t> selectedEpoch;
    std::optional<uint64_t> bestEpoch;
    std::optional<double> bestScore;
    std::optional<double> latestScore;
    std::optional<TrainingModelSelectionContext> selectionContext;
    std::optional<std::string> artifactDirectory;
    std::optional<std::string> trainedArtifactNetworkName;
    /// Each phase's figures over its last epoch: `loss` and `losses` are example-weighted means over
    /// the epoch's batches and every metric is its epoch value by name in `scalars` (a classifier's
    /// accuracy is `scalars.at("accuracy")`; the `accuracy` field stays empty); counters, rates and
    /// positions are those of the phase's last batch.
    std::optional<TrainingStatsSnapshot> training;
    /// The primary validation population's final statistics.
    std::optional<TrainingStatsSnapshot> validation;
    std::map<std::string, TrainingStatsSnapshot> validationPhases;
    std::optional<TrainingStatsSnapshot> test;
    std::string exceptionType;
    std::string errorMessage;

    /// A result for `exception` (null: a completed run). Cancellation gives CANCELLED, SIGINT
    /// INTERRUPTED, std::bad_alloc and any exception whose text names a memory failure (in any
    /// letter case) OUT_OF_MEMORY, anything else FAILED. The exception type is the stop exception's
    /// name, "std::bad_alloc", the encoded type name of another std::exception, or "unknown".
    static TrainingRunResult fromException(std::string runName, std::exception_ptr exception,
                                           std::optional<TrainingStatsSnapshot> training,
                                           std::optional<TrainingStatsSnapshot> validation,
                                           std::optional<TrainingStatsSnapshot> test,
                                           std::optional<std::string> artifactDirectory,
                                           std::optional<std::string> trainedArtifactNetworkName,
                                           std::map<std::string, TrainingStatsSnapshot> validationPhases);
};

}  // namespace Vexa
