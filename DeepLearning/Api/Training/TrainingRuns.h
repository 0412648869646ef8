// Many trainers trained side by side: the run specifications and their validation, the parallel fit
// with its failure policy, and the ensembles that runs sharing a group form once they have finished.
#pragma once

#include "DeepLearning/Api/Network/NetworkReports.h"
#include "DeepLearning/Api/Training/SerializedInferenceStartup.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainingRunSignatures.h"
#include "DeepLearning/Api/Training/TrainingRunsCompatibility.h"
#include "DeepLearning/Api/Training/TrainingRunsResult.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexa {

class Network;
class TrainingData;
struct EnsembleMemberSpecRef;

/// One run: a name, the trainer that trains it, and optionally the ensemble it belongs to.
struct TrainingRunsSpec {
    std::string name;
    std::shared_ptr<Trainer> trainer;
    std::optional<std::string> ensemble_group;
    /// The run's weight inside its ensemble; finite and > 0.
    double ensemble_weight = 1.0;
};

/// Ends the selected run (or every run of the selected group) early when the condition holds;
/// exactly one selector is set.
struct TrainingRunsEarlyCompletionRule {
    TrainingEarlyCompletionPolicy completion_condition;
    std::optional<std::string> run_name;
    std::optional<std::string> ensemble_group;
};

/// What a fit evaluates after the runs have finished.
struct TrainingRunsEvaluationOptions {
    /// Members and ensembles are evaluated on its test partition when set.
    std::shared_ptr<const TrainingData> test_data;
    /// Evaluate each ensemble on its members' training populations.
    bool evaluate_ensembles = true;
};

/// The per-fit options; each fit replaces the previous fit's.
struct TrainingRunsSessionOptions {
    /// A condition selects a run, a group, or (with neither) every run.
    std::vector<TrainingRestartPolicy> restart_conditions;
    std::vector<TrainingRunsEarlyCompletionRule> early_completion_rules;
    /// Ensemble group name (or run name, for a run outside any group) -> the report names shown.
    std::map<std::string, std::vector<std::string>> requested_reports;
    TrainingRunsEvaluationOptions evaluation;
};

/// The runs are validated when constructed; fit trains them on threads of their own (at most
/// maxParallelRuns at once) and returns one result per run, in the order given. Not thread-safe:
/// one fit at a time.
class TrainingRuns {
   public:
    /// What validation learned about one run's networks.
    struct ValidatedRunMetadata {
        bool hasActiveNetwork = false;
        std::vector<TrainingRunInputSignature> activeInputSignature;
        std::vector<TrainingRunOutputSignature> activeOutputSignature;
        std::vector<NetworkLossReference> activeLosses;
        std::vector<NetworkMetricReference> activeMetrics;
        /// The union by name of every training-program network's signature.
        std::vector<TrainingRunInputSignature> programInputSignature;
        std::vector<TrainingRunOutputSignature> programOutputSignature;
        std::vector<NetworkLossReference> programLosses;
        std::vector<NetworkMetricReference> programMetrics;
    };

    /// Validates every run (std::runtime_error naming the first offending one); trains nothing.
    /// Progress lines go to standard error.
    TrainingRuns(std::vector<TrainingRunsSpec> specs, TrainingRunsFailurePolicy failurePolicy = TrainingRunsFailurePolicy::CONTINUE,
                 double maxSummaryLogsPerSecond = 1.0, std::optional<uint64_t> maxParallelRuns = std::nullopt,
                 std::map<std::string, uint64_t> min_successful_models = {});

    /// Validates the options, trains every run, evaluates the ensembles and prints the reports on
    /// standard output; blocking. A run's failure becomes its result.
    TrainingRunsResult fit(const TrainerFitOptions &options, const TrainingRunsSessionOptions &sessionOptions);
    TrainingRunsResult fit(const TrainerFitOptions &options);
    TrainingRunsResult fit(unsigned int epochs);
    TrainingRunsResult fit(const TrainerFitOptions &options, const TrainingRunsEvaluationOptions &evaluation);
    TrainingRunsResult fit(unsigned int epochs, std::shared_ptr<const TrainingData> testData);

    const std::vector<TrainingRunsSpec> &getSpecs() const { return specs; }
    /// The number of runs, capped by maxParallelRuns.
    size_t getEffectiveMaxParallelRuns() const;
    bool hasEnsembleGroups() const;
    /// The last fit's requested report names of that group (or run); empty when none.
    std::vector<std::string> reportOrderForGroup(std::string_view group) const;
    size_t minSuccessfulModelsForGroup(std::string_view group, size_t fallback) const;
    /// Whether the failed run at `runIndex` leaves its group unable to reach its minimum of
    /// successful models (always, for a run without a group or minimum).
    bool failedRunShouldTriggerCancellation(size_t runIndex, const std::vector<TrainingRunResult> &results) const;
    /// The last fit's restart conditions that apply to the run, selectors cleared.
    std::vector<TrainingRestartPolicy> restartConditionsForRun(const TrainingRunsSpec &spec) const;
    std::vector<TrainingEarlyCompletionPolicy> earlyCompletionPoliciesForRun(const TrainingRunsSpec &spec) const;

    /// Preflight checks of a fit; each throws std::runtime_error.
    void validateFitOptions(const TrainerFitOptions &options) const;
    void validateRestartConditions() const;
    void validateEarlyCompletionRules() const;
    void validateTestData(const TrainingData &testData) const;
    void validateEnsembleArtifactsForFit(const TrainingRunsEvaluationOptions &evaluation) const;
    /// Every member of a group reports the same losses (metrics), wired alike.
    void validateReportedLosses() const;
    void validateReportedMetrics() const;

    /// The scalar report names a run's lines show.
    std::vector<std::string> reportedScalarTensorNamesForSpec(const TrainingRunsSpec &spec) const;
    /// std::logic_error for a run that was not validated.
    const ValidatedRunMetadata &validatedMetadataForSpec(const TrainingRunsSpec &spec) const;
    /// The network the run trains: the trainer's, or the (joined) active phases of its program's step.
    std::shared_ptr<Network> validationNetworkForSpec(const TrainingRunsSpec &spec) const;
    /// Every phase network of the run's program (duplicates kept), else the active network.
    std::vector<std::shared_ptr<Network>> reportingValidationNetworksForSpec(const TrainingRunsSpec &spec) const;
    std::vector<NetworkLossReference> reportableLossesForSpec(const TrainingRunsSpec &spec) const;
    std::vector<NetworkMetricReference> reportableMetricsForSpec(const TrainingRunsSpec &spec) const;

    /// One entry per group a spec names, members in run order; nothing evaluated yet.
    std::map<std::string, TrainingEnsembleResult> buildEnsembleResultsByGroup(
        const std::vector<TrainingRunResult> &results) const;
    /// The same in ascending group-name order.
    std::vector<TrainingEnsembleResult> buildEnsembleResults(const std::vector<TrainingRunResult> &results) const;
    /// The group's reported losses with a prediction output, values empty.
    std::vector<TrainingNamedMetricResult> namedMetricResultsForGroup(std::string_view group) const;
    /// The group's reported graph metrics, values empty.
    std::vector<TrainingNamedMetricResult> namedGraphMetricResultsForGroup(std::string_view group) const;

    // Note [One failing ensemble]
    // A group whose evaluation fails (a member that no longer loads, a non-finite loss element, a
    // report mismatch) records the failure in its own result and leaves its values empty; the other
    // groups are still evaluated, and the fit still prints its reports and returns every result.

    /// Fills each group's training-population values from its completed members' saved models.
    void evaluateEnsembles(std::vector<TrainingRunResult> &results,
                           std::map<std::string, TrainingEnsembleResult> &ensembles) const;
    /// Fills each group's test values and its members' test statistics.
    void evaluateEnsemblesOnTestData(std::vector<TrainingRunResult> &results,
                                     std::map<std::string, TrainingEnsembleResult> &ensembles,
                                     const std::shared_ptr<const TrainingData> &testData) const;

   private:
    void evaluateEnsembleOnTrainingPopulations(const std::string &group, const std::vector<EnsembleMemberSpecRef> &members,
                                               TrainingEnsembleResult &ensemble) const;
    void evaluateEnsembleOnTestData(const std::string &group, const std::vector<EnsembleMemberSpecRef> &members,
                                    TrainingEnsembleResult &ensemble, std::vector<TrainingRunResult> &results,
                                    const TrainingData &testData) const;
    void validateRunSpecs();
    void validateMinSuccessfulModels() const;

    std::vector<TrainingRunsSpec> specs;
    TrainingRunsFailurePolicy failurePolicy;
    double maxSummaryLogsPerSecond;
    std::optional<uint64_t> maxParallelRuns;
    std::map<std::string, uint64_t> min_successful_models;
    std::vector<TrainingRestartPolicy> restart_conditions;
    std::vector<TrainingRunsEarlyCompletionRule> early_completion_rules;
    std::map<std::string, std::vector<std::string>> requested_reports;
    std::map<std::string, ValidatedRunMetadata> validatedMetadata;
};

}  // namespace Vexa
