// Which of a network's reportable losses and metrics a training run or an ensemble reports: the
// selection by report name, with the messages that say what was asked for and what exists.
#pragma once

#include "DeepLearning/Api/Network/NetworkReports.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// A graph loss a report name resolved to.
using ResolvedEnsembleLoss = NetworkLossReference;
/// A graph metric a report name resolved to.
using ResolvedEnsembleMetric = NetworkMetricReference;

/// Absent: report every graph loss (metric); present and empty: none; otherwise exactly these.
struct TrainingRunsReportNameSelections {
    std::optional<std::vector<std::string>> lossReportNames;
    std::optional<std::vector<std::string>> metricReportNames;
};

/// The losses by report name; same-named losses must be compatible (the first is kept), else
/// std::runtime_error starting with `context`.
std::map<std::string, NetworkLossReference> trainingRunsReportableLossesByName(
    const std::vector<NetworkLossReference> &losses, const std::string &context);
std::map<std::string, NetworkMetricReference> trainingRunsReportableMetricsByName(
    const std::vector<NetworkMetricReference> &metrics, const std::string &context);

/// No names: every loss in ascending name order; otherwise the named ones in request order.
std::vector<ResolvedEnsembleLoss> resolveTrainingRunsReportedLosses(const std::vector<NetworkLossReference> &losses,
                                                                    const std::vector<std::string> &requested,
                                                                    const std::string &context);
std::vector<ResolvedEnsembleMetric> resolveTrainingRunsReportedMetrics(
    const std::vector<NetworkMetricReference> &metrics, const std::vector<std::string> &requested,
    const std::string &context);

/// One field of a selection: present and empty resolves nothing (without looking at the graph).
std::vector<ResolvedEnsembleLoss> resolveTrainingRunsSelectedLossReports(
    const std::vector<NetworkLossReference> &losses, const std::optional<std::vector<std::string>> &names,
    const std::string &context);
std::vector<ResolvedEnsembleMetric> resolveTrainingRunsSelectedMetricReports(
    const std::vector<NetworkMetricReference> &metrics, const std::optional<std::vector<std::string>> &names,
    const std::string &context);

/// Sorts requested names into losses and metrics; every name must be exactly one of them.
TrainingRunsReportNameSelections splitTrainingRunsRequestedReportsByKind(
    const std::vector<NetworkLossReference> &losses, const std::vector<NetworkMetricReference> &metrics,
    const std::vector<std::string> &requested, const std::string &context);

/// The requested names that some loss or metric carries, in request order; never fails.
std::vector<std::string> filterRequestedReportNamesToAvailable(const std::vector<NetworkLossReference> &losses,
                                                               const std::vector<NetworkMetricReference> &metrics,
                                                               const std::vector<std::string> &requested);

}  // namespace Vexa
