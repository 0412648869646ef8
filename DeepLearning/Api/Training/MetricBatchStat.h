// How one batch's value of a metric combines into the epoch value: the aggregation and the batch's
// own statistic record.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <optional>

namespace Vexa {

/// The epoch value of a metric: the example-weighted mean, the sum, the smallest or largest batch
/// value, or the sum of batch numerators over the sum of batch denominators.
enum class MetricAggregation : uint32_t { MEAN_BY_EXAMPLE = 0, SUM = 1, MIN = 2, MAX = 3, RATIO = 4 };

/// "mean_by_example", "sum", "min", "max", "ratio"; std::invalid_argument for any other value.
const char *metricAggregationName(MetricAggregation aggregation);

/// The statistic a batch delivers beside its displayed value.
struct MetricBatchStat {
    MetricAggregation aggregation = MetricAggregation::MEAN_BY_EXAMPLE;
    /// The value reported for the batch.
    double value = 0.0;
    /// Examples the statistic covers; always positive.
    uint64_t validExamples = 0;
    /// RATIO only.
    std::optional<double> numerator;
    /// RATIO only.
    std::optional<double> denominator;
    bool hasContribution = false;
    /// RATIO only: a zero denominator marks a batch without contribution instead of a ratio of 0.
    bool zeroDenominatorMeansNoContribution = false;
    /// The element type the device stored `value` in, when narrower than single precision matters:
    /// a RATIO value is checked against numerator / denominator at that type's precision. Empty
    /// means single precision or wider.
    std::optional<VexaImplementation::DataType> valueStorageType;
};

}  // namespace Vexa
