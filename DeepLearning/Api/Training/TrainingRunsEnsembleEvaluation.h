// The helpers of ensemble evaluation: a fit's completed members by group, the named reports an
// evaluator could compute, and the members' own test statistics.
#pragma once

#include "DeepLearning/Api/Training/TrainingRuns.h"
#include "DeepLearning/Api/Training/TrainingRunsComposedArtifacts.h"

#include <map>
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

/// Writes each member's test pass into its result's test snapshot (started empty when absent).
void applyGraphEvaluationMemberTestStats(std::vector<TrainingRunResult> &results,
                                         const std::vector<EnsembleMemberSpecRef> &members, const TrainingData &testData,
                                         const std::vector<ComposedEnsembleEvaluationMetrics> &memberMetrics);

}  // namespace Vexa
