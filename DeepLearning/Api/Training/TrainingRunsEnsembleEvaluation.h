// The helpers of ensemble evaluation: a fit's completed members by group, the named reports an
// evaluator could compute, and the members' own test statistics.
#pragma once

#include "DeepLearning/Api/Training/TrainingRuns.h"
#include "DeepLearning/Api/Training/TrainingRunsComposedArtifacts.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// The completed runs of each group, in run order.
std::map<std::string, std::vector<EnsembleMemberSpecRef>> completedEnsembleMembersByGroup(
    const std::vector<TrainingRunsSpec> &specs, const std::vector<TrainingRunResult> &results);

/// Drops the named results the loaded evaluator does not report; the rest keep their order.
void retainNamedLossesAvailableInArtifacts(TrainingEnsembleResult &ensemble, const std::vector<ResolvedEnsembleLoss> &losses);
void retainNamedGraphMetricsAvailableInArtifacts(TrainingEnsembleResult &ensemble,
                                                 const std::vector<ResolvedEnsembleMetric> &metrics);

/// The mean of the members' values weighted by their evaluated examples; missing unless every member
/// has a value and a finite weight above 0.
std::optional<double> weightedMeanOverMembers(const std::vector<std::optional<double>> &values,
                                              const std::vector<double> &weights);

/// Writes each member's test pass into its result's test snapshot (started empty when absent).
void applyGraphEvaluationMemberTestStats(std::vector<TrainingRunResult> &results,
                                         const std::vector<EnsembleMemberSpecRef> &members, const TrainingData &testData,
                                         const std::vector<ComposedEnsembleEvaluationMetrics> &memberMetrics);

}  // namespace Vexa
