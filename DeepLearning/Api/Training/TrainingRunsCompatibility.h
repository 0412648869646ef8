// What the training-runs layer asks before it combines runs: whether their reportable losses and
// metrics are the same quantities, and the texts it prints and names saved ensembles with.
#pragma once

#include "DeepLearning/Api/Network/NetworkReports.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vexa {

/// What the training-runs layer does with the other runs when one fails.
enum class TrainingRunsFailurePolicy : uint32_t { CONTINUE = 0, CANCEL_SIBLINGS = 1 };

/// "continue", "cancel_siblings", or "unknown" for any other value.
const char *trainingRunsFailurePolicyName(TrainingRunsFailurePolicy policy);
/// Same loss, weight and quantile within 1e-6, same ports, inputs (in order) and layer type.
bool trainingRunsReportableLossesCompatible(const NetworkLossReference &a, const NetworkLossReference &b);
/// Every field equal, without tolerance.
bool trainingRunsReportableMetricsCompatible(const NetworkMetricReference &a, const NetworkMetricReference &b);
/// The loss's fields as "loss_name='...', ..." for error messages.
std::string trainingRunsReportableLossDescription(const NetworkLossReference &loss);
/// The metric's fields as "metric_name='...', ..." for error messages; the aggregation in capitals.
std::string trainingRunsReportableMetricDescription(const NetworkMetricReference &metric);
/// "['a','b']"; "[]" for no names.
std::string inputNameBoundaryDescription(const std::vector<std::string> &names);
/// "ensemble_" + the name with every byte but ASCII letters, digits, '-', '.' and '_' made '_';
/// "ensemblemodel" for an empty name.
std::string safeNetworkNameForSavedEnsemble(std::string_view name);

}  // namespace Vexa
