// The outcome of a parallel fit of training runs: one result per run (TrainingRunResult), one per
// ensemble group, and the queries over them.
#pragma once

#include "DeepLearning/Api/Training/TrainingRunResult.h"
#include "DeepLearning/Api/Training/TrainingRunSignatures.h"
#include "DeepLearning/Api/Training/TrainingRunStatus.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexa {

/// "not_started", "running", "completed", "failed", "cancelled", "interrupted", "oom", "starting",
/// "waiting_to_start", "waiting_for_memory"; "unknown" for any other value.
std::string_view trainingRunStatusName(TrainingRunStatus status);
/// Failed, interrupted and out of memory.
bool isFailedLikeStatus(TrainingRunStatus status);
/// Status name to the number of statuses with that name; names with no status are absent.
std::map<std::string, uint64_t> countStatusNames(const std::vector<TrainingRunStatus> &statuses);

/// One reported loss or metric of an ensemble, measured on the training population and on test data.
struct TrainingNamedMetricResult {
    std::string name;
    std::optional<double> trainingValue;
    std::optional<double> testValue;
};

/// One member run of an ensemble.
struct TrainingEnsembleMember {
    std::string runName;
    double weight = 1.0;
    TrainingRunStatus status = TrainingRunStatus::NOT_STARTED;
    std::optional<double> trainingLoss;
    std::optional<double> validationLoss;
    std::optional<double> testLoss;
    std::map<std::string, double> values;
};

/// The members of one ensemble group and what their composed evaluator reported.
struct TrainingEnsembleResult {
    std::string name;
    std::vector<TrainingEnsembleMember> members;
    std::vector<TrainingRunInputSignature> inputSignature;
    std::vector<TrainingRunOutputSignature> outputSignature;
    std::optional<double> ensembleTrainingLoss;
    std::optional<double> ensembleTestLoss;
    std::vector<TrainingNamedMetricResult> namedLossResults;
    std::vector<TrainingNamedMetricResult> namedMetricResults;
    std::vector<std::string> reportOrder;
    /// 0: every member must succeed.
    uint64_t minSuccessfulModels = 0;
    /// Why evaluating the ensemble failed, one entry per failed evaluation; its values stay empty.
    std::vector<std::string> evaluationErrors;

    /// False without members; else whether every member completed.
    bool allCompleted() const;
    bool anyFailed() const;
    uint64_t successfulModels() const;
    bool hasEnoughSuccessfulModels() const;
    double totalWeight() const;
    std::map<std::string, uint64_t> statusCounts() const;
};

/// What a parallel fit returns: the runs in the order they were given, the ensembles by group name.
struct TrainingRunsResult {
    std::vector<TrainingRunResult> runs;
    std::vector<TrainingEnsembleResult> ensembles;

    /// True for no runs.
    bool allCompleted() const;
    bool anyFailed() const;
    bool anyCancelled() const;
    std::map<std::string, uint64_t> statusCounts() const;
    /// std::out_of_range "TrainingRunsResult index is out of range.".
    const TrainingRunResult &at(size_t index) const;
    /// The first run of that name; std::out_of_range naming it when there is none.
    const TrainingRunResult &at(const std::string &name) const;
    /// The first ensemble of that group; std::out_of_range naming it when there is none.
    const TrainingEnsembleResult &ensemble(const std::string &name) const;
    /// Saves the group's completed members as one network archive in `directory` and returns it:
    /// their mean or weighted mean ("auto" picks by the weights; "" means "auto"), or the one
    /// member's own layers. Blocking; std::runtime_error before the target is changed on any fault.
    std::string saveEnsemble(std::string_view groupName, const std::string &directory, std::string aggregation,
                             bool overwrite) const;
};

}  // namespace Vexa
