// Folding the batch statistics of a metric into its epoch value, checking on the way that every
// batch statistic agrees with itself and with the value reported for the batch.
#pragma once

#include "DeepLearning/Api/Training/MetricBatchStat.h"
#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace Vexa {

/// The epoch value of one metric. Sums are kept in extended precision so that long epochs of small
/// contributions keep their digits; they are rounded to double only when read.
class MetricEpochAccumulator {
   public:
    explicit MetricEpochAccumulator(MetricAggregation aggregation) : aggregation(aggregation) {}

    /// Adds one batch statistic. An inconsistent statistic is a failed check and leaves the
    /// accumulator as it was (a RATIO accumulator may have recorded the statistic's zero-denominator
    /// flag).
    void add(const MetricBatchStat &statistic);
    /// Adds everything another accumulator of the same aggregation holds, as if its statistics had
    /// been added here one by one.
    void addAccumulated(const MetricEpochAccumulator &other);
    /// Empty until a batch contributed (and for a RATIO whose batches all had no contribution).
    std::optional<double> value() const;
    /// The epoch value as a statistic that another accumulator can add; empty with value().
    std::optional<MetricBatchStat> statistic() const;

    MetricAggregation getAggregation() const { return aggregation; }
    uint64_t getValidExamples() const { return validExamples; }

   private:
    MetricAggregation aggregation;
    bool hasContribution = false;
    uint64_t validExamples = 0;
    long double accumulatedNumerator = 0.0L;
    long double accumulatedDenominator = 0.0L;
    double extremum = 0.0;
    std::optional<bool> ratioZeroDenominatorMeansNoContribution;
};

/// One accumulator per metric name.
class MetricEpochAccumulatorMap {
   public:
    /// Inserts an empty accumulator; the name must be new and not empty (failed checks).
    void registerMetric(const std::string &metricName, MetricAggregation aggregation);
    /// Adds to the named accumulator, creating it with the statistic's aggregation when unknown.
    void add(const std::string &metricName, const MetricBatchStat &statistic);
    std::optional<double> value(const std::string &metricName) const;
    std::optional<MetricBatchStat> statistic(const std::string &metricName) const;
    /// Exactly the metrics that have a value.
    std::unordered_map<std::string, double> values() const;
    /// Exactly the metrics that have a statistic.
    std::unordered_map<std::string, MetricBatchStat> statistics() const;

    std::unordered_map<std::string, MetricEpochAccumulator> accumulators;
};

/// The snapshot's statistic record for the metric (which must report `reportedValue`), or, when the
/// metric delivered none, an example-weighted mean over the snapshot's valid examples.
MetricBatchStat resolveMetricBatchStat(const TrainingStatsSnapshot &snapshot, const std::string &metricName,
                                       double reportedValue);

/// The outputs a metric of that aggregation must produce: its own, and for RATIO the numerator and
/// denominator outputs.
std::set<std::string> expectedMetricOutputNames(const std::string &outputName, MetricAggregation aggregation);

/// The names of the numerator and denominator outputs of a RATIO metric.
inline constexpr const char *metricAggregationNumeratorOutputName = "__vexa_metric_aggregation_numerator";
inline constexpr const char *metricAggregationDenominatorOutputName = "__vexa_metric_aggregation_denominator";

}  // namespace Vexa
