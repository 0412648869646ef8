/*
 * Decides whether two runs report the same loss or metric, and turns such reports, name lists and
 * ensemble names into text. The functions keep no state and work on their arguments alone. A
 * caller first compares two references and, when they differ, uses the description functions to
 * show both sides in its error. The loss description prints the same fields that the loss
 * comparison reads, so a field added to one belongs in the other too.
 */
#include "DeepLearning/Api/Training/TrainingRunsCompatibility.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace Vexa {

namespace {

/// Not further apart than 1e-6; a NaN on either side does not count as a difference.
bool withinTolerance(double a, double b) { return !(std::fabs(a - b) > 1e-6); }

}  // namespace

const char *trainingRunsFailurePolicyName(TrainingRunsFailurePolicy policy) {
    switch (policy) {
        case TrainingRunsFailurePolicy::CONTINUE:
            return "continue";
        case TrainingRunsFailurePolicy::CANCEL_SIBLINGS:
            return "cancel_siblings";
    }
    // Reached by a value outside the enumerators, such as a cast integer.
    return "unknown";
}

bool trainingRunsReportableLossesCompatible(const NetworkLossReference &a, const NetworkLossReference &b) {
    // Presence is compared first, so that when a has a quantile, b has one too and both can be
    // dereferenced below. Quantiles 0.5 and 0.5000005 then match, being 5e-7 apart, while 0.5 and
    // 0.50001 do not.
    if (a.quantile.has_value() != b.quantile.has_value())
        return false;
    return a.lossName == b.lossName && withinTolerance(a.lossWeight, b.lossWeight) &&
           a.predictionOutputName == b.predictionOutputName && a.targetInputName == b.targetInputName &&
           a.weightInputName == b.weightInputName && a.requiredInputNames == b.requiredInputNames &&
           a.lossLayerType == b.lossLayerType && (!a.quantile.has_value() || withinTolerance(*a.quantile, *b.quantile));
}

bool trainingRunsReportableMetricsCompatible(const NetworkMetricReference &a, const NetworkMetricReference &b) {
    return a == b;
}

std::string trainingRunsReportableLossDescription(const NetworkLossReference &loss) {
    std::ostringstream text;
    text << "loss_name='" << loss.lossName << "'";
    // An empty prediction output name is left out of the text, whereas the target input name is
    // printed even when empty.
    if (!loss.predictionOutputName.empty())
        text << ", prediction_output_name='" << loss.predictionOutputName << "'";
    text << ", target_input_name='" << loss.targetInputName << "'";
    if (loss.weightInputName.has_value())
        text << ", weight_input_name='" << *loss.weightInputName << "'";
    if (loss.quantile.has_value())
        text << ", quantile=" << *loss.quantile;
    text << ", required_input_names=" << inputNameBoundaryDescription(loss.requiredInputNames);
    text << ", loss_layer_type='" << loss.lossLayerType << "'";
    // Streamed with the default format, so a weight of 1.0 appears as 1.
    text << ", loss_weight=" << loss.lossWeight;
    return text.str();
}

std::string trainingRunsReportableMetricDescription(const NetworkMetricReference &metric) {
    std::string text = "metric_name='" + metric.metricName + "'";
    // One output uses the singular key and a bare name, several use the plural key and a bracketed
    // list, and none leaves the key out.
    if (metric.predictionOutputNames.size() == 1)
        text += ", prediction_output_name='" + metric.predictionOutputNames[0] + "'";
    else if (metric.predictionOutputNames.size() > 1)
        text += ", prediction_output_names=" + inputNameBoundaryDescription(metric.predictionOutputNames);
    if (metric.targetInputName.has_value())
        text += ", target_input_name='" + *metric.targetInputName + "'";
    if (metric.inputSourceName.has_value())
        text += ", input_source_name='" + *metric.inputSourceName + "'";
    text += ", required_input_names=" + inputNameBoundaryDescription(metric.requiredInputNames);
    text += ", metric_layer_type='" + metric.metricLayerType + "'";
    std::string aggregation = metricAggregationName(metric.aggregation);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    std::transform(aggregation.begin(), aggregation.end(), aggregation.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text + ", aggregation='" + aggregation + "'";
}

std::string inputNameBoundaryDescription(const std::vector<std::string> &names) {
    std::string text = "[";
    // The parentheses make the choice cover the opening quote alone; without them the first name
    // would be dropped and just a quote added.
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "'" : ",'") + names[i] + "'";
    return text + "]";
}

// Replacement can make different names equal: "a/b" and "a b" both give "ensemble_a_b", so the
// result is no unique key.
std::string safeNetworkNameForSavedEnsemble(std::string_view name) {
    if (name.empty())
        return "ensemblemodel";
    std::string safe = "ensemble_";
    for (const char c : name) {
        // Explicit ranges keep the outcome independent of the locale. The test works on bytes, so
        // a two-byte UTF-8 letter becomes two underscores.
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        safe += kept ? c : '_';
    }
    return safe;
}

}  // namespace Vexa
