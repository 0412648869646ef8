// What report discovery returns: one record per reportable loss or metric and the output that
// reports it, with the names a training executor feeds and fetches for it.
#pragma once

#include "DeepLearning/Api/Training/MetricBatchStat.h"

#include <optional>
#include <string>
#include <vector>

namespace Vexa {

struct NetworkLossReference {
    /// The external NetworkOutput that reports the loss.
    std::string lossName;
    /// An external NetworkOutput that exports the loss's predictions, or empty.
    std::string predictionOutputName;
    /// The logical input the labels come from.
    std::string targetInputName;
    std::optional<std::string> weightInputName;
    /// The network inputs that computing `lossName` needs, sorted.
    std::vector<std::string> requiredInputNames;
    std::string lossLayerType;
    double lossWeight = 1.0;
    /// The quantile of a quantile loss; empty for every other loss.
    std::optional<double> quantile;

    bool operator==(const NetworkLossReference &) const = default;
};

struct NetworkMetricReference {
    /// The external NetworkOutput that reports the metric.
    std::string metricName;
    /// The external outputs that export the metric's predictions, sorted.
    std::vector<std::string> predictionOutputNames;
    /// The single entry of predictionOutputNames when it has exactly one; else empty.
    std::string predictionOutputName;
    /// The input the labels come from; only for metrics that need labels.
    std::optional<std::string> targetInputName;
    /// The input the predictions come from, when no output exports them.
    std::optional<std::string> inputSourceName;
    std::vector<std::string> requiredInputNames;
    std::string metricLayerType;
    MetricAggregation aggregation = MetricAggregation::MEAN_BY_EXAMPLE;

    bool operator==(const NetworkMetricReference &) const = default;
};

/// What one validation of the training graph collects.
struct TrainingGraphReports {
    std::vector<NetworkLossReference> losses;
    std::vector<NetworkMetricReference> metrics;
};

}  // namespace Vexa
