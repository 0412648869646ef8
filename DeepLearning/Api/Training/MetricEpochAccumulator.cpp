// Epoch values of metrics from their batch statistics.
#include "DeepLearning/Api/Training/MetricEpochAccumulator.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Vexa {

// Checks batch statistics and folds them into epoch values. MetricEpochAccumulatorMap routes a
// statistic by metric name to a MetricEpochAccumulator, whose add validates it before changing any
// total; value and statistic then read the result without altering it. MEAN_BY_EXAMPLE and RATIO
// share the numerator and denominator sums, SUM uses the numerator alone, and MIN and MAX use the
// extremum. The hasContribution flag separates an epoch without data from one whose value is 0.
// resolveMetricBatchStat supplies a statistic for metrics that delivered only a plain value.
const char *metricAggregationName(MetricAggregation aggregation) {
    switch (aggregation) {
        case MetricAggregation::MEAN_BY_EXAMPLE:
            return "mean_by_example";
        case MetricAggregation::SUM:
            return "sum";
        case MetricAggregation::MIN:
            return "min";
        case MetricAggregation::MAX:
            return "max";
        case MetricAggregation::RATIO:
            return "ratio";
    }
    throw std::invalid_argument("Unknown MetricAggregation value.");
}

namespace {

// A reported ratio matches numerator / denominator within 2^-18 relative: the statistic and the value
// are computed separately on the device in single precision or better. A value stored in a narrower
// floating-point type has been rounded to it, which alone exceeds 2^-18, so it also matches within
// one unit in the last place of that type at the magnitude of the two values.
struct NarrowFloatFormat {
    // Stored fraction bits, without the implicit leading one; one unit in the last place at
    // exponent e is 2^(e - mantissaBits).
    int mantissaBits;
    // Exponent of the smallest normal value. Below it the spacing of representable values stops
    // shrinking.
    int minNormalExponent;
};

// Empty for single precision and any type not listed, in which case only the 2^-18 tolerance
// applies.
std::optional<NarrowFloatFormat> narrowFloatFormat(const std::optional<VexaImplementation::DataType> &storageType) {
    using VexaImplementation::DataType;
    switch (storageType.value_or(DataType::FP32)) {
        case DataType::FP16:
            return NarrowFloatFormat{10, -14};
        case DataType::BF16:
            return NarrowFloatFormat{7, -126};
        case DataType::FP8_E4M3:
            return NarrowFloatFormat{3, -6};
        case DataType::FP8_E5M2:
            return NarrowFloatFormat{2, -14};
        default:
            return std::nullopt;
    }
}

bool ratioValuesMatch(double value, double expected, const std::optional<VexaImplementation::DataType> &storageType) {
    // NaN compares unequal to itself, so a ratio that is NaN on both sides needs its own test to
    // match.
    if (std::isnan(value) && std::isnan(expected))
        return true;
    // Infinities are settled before the subtraction below, since infinity minus infinity is NaN
    // and would never be within tolerance.
    if (std::isinf(value))
        return std::isinf(expected) && std::signbit(value) == std::signbit(expected);
    if (!std::isfinite(value) || !std::isfinite(expected))
        return false;
    const double magnitude = std::max(std::fabs(value), std::fabs(expected));
    // The floor of 1.0 makes the tolerance absolute for small values: at a magnitude of 0.01 it is
    // still 2^-18, about 0.0000038.
    double tolerance = 0x1p-18 * std::max(1.0, magnitude);
    if (const std::optional<NarrowFloatFormat> format = narrowFloatFormat(storageType)) {
        // Zero has no usable exponent from ilogb, so it takes the smallest normal one; subnormal
        // magnitudes are raised to the same exponent.
        const int exponent = magnitude == 0.0 ? format->minNormalExponent : std::max(std::ilogb(magnitude), format->minNormalExponent);
        // For FP16 near 0.333 the exponent is -2, so the unit is 2^(-2 - 10), about 0.000244,
        // which replaces the smaller 2^-18.
        tolerance = std::max(tolerance, std::ldexp(1.0, exponent - format->mantissaBits));
    }
    return std::fabs(value - expected) <= tolerance;
}

}  // namespace

void MetricEpochAccumulator::add(const MetricBatchStat &statistic) {
    // The sums mean different things per aggregation, so mixing kinds would corrupt them
    // unnoticed.
    VEXA_CHECK(statistic.aggregation == aggregation);
    VEXA_CHECK(statistic.validExamples > 0);
    const bool hasNumerator = statistic.numerator.has_value();
    const bool hasDenominator = statistic.denominator.has_value();
    VEXA_CHECK(hasNumerator == hasDenominator);

    if (aggregation == MetricAggregation::RATIO) {
        VEXA_CHECK(hasNumerator);
        // The first RATIO statistic fixes this flag and later ones must agree, because value()
        // uses a single flag to interpret a zero total denominator.
        if (ratioZeroDenominatorMeansNoContribution.has_value())
            VEXA_CHECK(ratioZeroDenominatorMeansNoContribution.value() == statistic.zeroDenominatorMeansNoContribution);
        else
            ratioZeroDenominatorMeansNoContribution = statistic.zeroDenominatorMeansNoContribution;
        const double numerator = statistic.numerator.value();
        const double denominator = statistic.denominator.value();
        // A batch without contribution must also have a zero numerator. Its examples are counted,
        // but the sums and hasContribution stay untouched and its value is not compared.
        if (statistic.zeroDenominatorMeansNoContribution && denominator == 0.0) {
            VEXA_CHECK(!statistic.hasContribution);
            VEXA_CHECK(statistic.numerator.value() == 0.0);
            validExamples += statistic.validExamples;
            return;
        }
        // Flagged statistics with a zero denominator have already returned, so one that still
        // claims no contribution fails the check here. The unflagged branch rejects such a claim
        // outright.
        if (statistic.zeroDenominatorMeansNoContribution) {
            if (!statistic.hasContribution)
                VEXA_CHECK(statistic.denominator.value() == 0.0);
        } else if (!statistic.hasContribution) {
            VEXA_CHECK(statistic.zeroDenominatorMeansNoContribution);
        }
        // A zero denominator gets this far only when unflagged, and the batch must then report 0.
        const double expected = denominator == 0.0 ? 0.0 : numerator / denominator;
        const bool valuesMatch =
            ratioValuesMatch(statistic.value, expected, statistic.valueStorageType);
        VEXA_CHECK(valuesMatch);
        // Summing the parts weights batches by their denominators: 1/2 and 3/4 give 4/6, about
        // 0.667, not the 0.625 that averaging the ratios would give.
        accumulatedNumerator += numerator;
        accumulatedDenominator += denominator;
        validExamples += statistic.validExamples;
        hasContribution = true;
        return;
    }

    VEXA_CHECK(!statistic.zeroDenominatorMeansNoContribution);
    // Only MIN and MAX accept a batch without contribution here; it adds its examples and leaves
    // the extremum alone.
    if (!statistic.hasContribution) {
        if (aggregation != MetricAggregation::MIN && aggregation != MetricAggregation::MAX)
            throw std::logic_error("Non-contributing batch statistic is unsupported for this aggregation.");
        VEXA_CHECK(!hasNumerator);
        validExamples += statistic.validExamples;
        return;
    }
    VEXA_CHECK(!hasNumerator);
    switch (aggregation) {
        case MetricAggregation::MEAN_BY_EXAMPLE:
            // Widened before the multiplication to keep the digits. 30 examples at 2.0 and 10 at
            // 4.0 sum to 100 over 40, an epoch mean of 2.5.
            accumulatedNumerator += static_cast<long double>(statistic.validExamples) * statistic.value;
            accumulatedDenominator += static_cast<long double>(statistic.validExamples);
            break;
        case MetricAggregation::SUM:
            accumulatedNumerator += statistic.value;
            break;
        case MetricAggregation::MIN:
        case MetricAggregation::MAX: {
            // NaN is sticky: once an extreme is NaN the epoch value is NaN.
            const bool takeValue = aggregation == MetricAggregation::MIN ? statistic.value < extremum : statistic.value > extremum;
            // The first contributing batch replaces the initial 0.0 unconditionally; otherwise a
            // MIN over positive values would stay at 0.
            if (!hasContribution)
                extremum = statistic.value;
            else if (!std::isnan(extremum) && (std::isnan(statistic.value) || takeValue))
                extremum = statistic.value;
            break;
        }
        // RATIO has returned above, so it does not reach this switch.
        default:
            VEXA_UNREACHABLE();
    }
    validExamples += statistic.validExamples;
    hasContribution = true;
}

void MetricEpochAccumulator::addAccumulated(const MetricEpochAccumulator &other) {
    VEXA_CHECK(other.aggregation == aggregation);
    // The flag is adopted even when the other side has no contribution, so later RATIO statistics
    // are still held to it.
    if (other.ratioZeroDenominatorMeansNoContribution.has_value()) {
        if (ratioZeroDenominatorMeansNoContribution.has_value())
            VEXA_CHECK(ratioZeroDenominatorMeansNoContribution.value() == other.ratioZeroDenominatorMeansNoContribution.value());
        else
            ratioZeroDenominatorMeansNoContribution = other.ratioZeroDenominatorMeansNoContribution;
    }
    // Added before the contribution test, so examples from batches without contribution survive a
    // merge, as they do in add.
    validExamples += other.validExamples;
    if (!other.hasContribution)
        return;
    if (aggregation == MetricAggregation::MIN || aggregation == MetricAggregation::MAX) {
        // The same choice as add's, NaN staying sticky.
        const bool takeOther =
            aggregation == MetricAggregation::MIN ? other.extremum < extremum : other.extremum > extremum;
        if (!hasContribution)
            extremum = other.extremum;
        else if (!std::isnan(extremum) && (std::isnan(other.extremum) || takeOther))
            extremum = other.extremum;
    } else {
        // Serves mean, sum and ratio alike; for SUM both denominators are zero and stay so.
        accumulatedNumerator += other.accumulatedNumerator;
        accumulatedDenominator += other.accumulatedDenominator;
    }
    hasContribution = true;
}

std::optional<double> MetricEpochAccumulator::value() const {
    if (!hasContribution)
        return std::nullopt;
    switch (aggregation) {
        case MetricAggregation::MEAN_BY_EXAMPLE:
            // Holds because add takes only statistics with positive validExamples, and these form
            // the denominator of a mean.
            VEXA_CHECK(accumulatedDenominator > 0.0L);
            return static_cast<double>(accumulatedNumerator / accumulatedDenominator);
        case MetricAggregation::SUM:
            return static_cast<double>(accumulatedNumerator);
        case MetricAggregation::MIN:
        case MetricAggregation::MAX:
            return extremum;
        case MetricAggregation::RATIO:
            // Follows the batch rule for a zero denominator: no value when flagged, otherwise 0.
            // With the flag set and a contribution present, this takes denominators that cancel,
            // such as 2 and -2.
            if (accumulatedDenominator == 0.0L) {
                if (ratioZeroDenominatorMeansNoContribution.value_or(false))
                    return std::nullopt;
                return 0.0;
            }
            return static_cast<double>(accumulatedNumerator / accumulatedDenominator);
    }
    VEXA_UNREACHABLE();
}

// A mean needs no numerator or denominator here, since its value and example count are enough to
// rebuild the sums: 2.5 over 40 examples adds 100 and 40 elsewhere.
std::optional<MetricBatchStat> MetricEpochAccumulator::statistic() const {
    const std::optional<double> epochValue = value();
    if (!epochValue.has_value())
        return std::nullopt;
    MetricBatchStat result;
    result.aggregation = aggregation;
    result.value = epochValue.value();
    result.validExamples = validExamples;
    result.hasContribution = true;
    // RATIO carries its sums so that another accumulator can add them rather than average ratios.
    // The storage type stays empty, so that accumulator applies the 2^-18 tolerance.
    if (aggregation == MetricAggregation::RATIO) {
        result.numerator = static_cast<double>(accumulatedNumerator);
        result.denominator = static_cast<double>(accumulatedDenominator);
        result.zeroDenominatorMeansNoContribution = ratioZeroDenominatorMeansNoContribution.value_or(false);
    }
    return result;
}

void MetricEpochAccumulatorMap::registerMetric(const std::string &metricName, MetricAggregation aggregation) {
    VEXA_CHECK(!metricName.empty());
    // The insertion reports false for a name already present and leaves that accumulator
    // unchanged.
    VEXA_CHECK(accumulators.try_emplace(metricName, aggregation).second);
}

void MetricEpochAccumulatorMap::add(const std::string &metricName, const MetricBatchStat &statistic) {
    VEXA_CHECK(!metricName.empty());
    // For a known name the statistic's aggregation is not used to create anything; if it differs
    // from the registered one, the accumulator's own check fails.
    accumulators.try_emplace(metricName, statistic.aggregation).first->second.add(statistic);
}

std::optional<double> MetricEpochAccumulatorMap::value(const std::string &metricName) const {
    const auto found = accumulators.find(metricName);
    // An unknown name and a metric without contributions both come back empty, so callers cannot
    // tell them apart from this result.
    return found == accumulators.end() ? std::nullopt : found->second.value();
}

std::optional<MetricBatchStat> MetricEpochAccumulatorMap::statistic(const std::string &metricName) const {
    const auto found = accumulators.find(metricName);
    return found == accumulators.end() ? std::nullopt : found->second.statistic();
}

// Metrics that were registered but have no value yet are left out rather than reported as 0.
std::unordered_map<std::string, double> MetricEpochAccumulatorMap::values() const {
    std::unordered_map<std::string, double> result;
    for (const auto &[name, accumulator] : accumulators)
        if (const std::optional<double> epochValue = accumulator.value())
            result.emplace(name, epochValue.value());
    return result;
}

std::unordered_map<std::string, MetricBatchStat> MetricEpochAccumulatorMap::statistics() const {
    std::unordered_map<std::string, MetricBatchStat> result;
    for (const auto &[name, accumulator] : accumulators)
        if (std::optional<MetricBatchStat> epochStatistic = accumulator.statistic())
            result.emplace(name, std::move(epochStatistic.value()));
    return result;
}

MetricBatchStat resolveMetricBatchStat(const TrainingStatsSnapshot &snapshot, const std::string &metricName,
                                       double reportedValue) {
    const auto found = snapshot.metricBatchStats.find(metricName);
    if (found != snapshot.metricBatchStats.end()) {
        const MetricBatchStat &statistic = found->second;
        VEXA_CHECK(statistic.validExamples > 0);
        // Exact equality without tolerance, as both numbers should be the same reported value; two
        // NaNs count as equal.
        VEXA_CHECK(statistic.value == reportedValue || (std::isnan(statistic.value) && std::isnan(reportedValue)));
        return statistic;
    }
    // The example count becomes the weight of the mean, and add rejects a weight of zero.
    VEXA_CHECK(snapshot.validExamplesInBatch > 0);
    MetricBatchStat statistic;
    statistic.aggregation = MetricAggregation::MEAN_BY_EXAMPLE;
    statistic.value = reportedValue;
    statistic.validExamples = snapshot.validExamplesInBatch;
    statistic.hasContribution = true;
    return statistic;
}

// RATIO yields the metric's output plus the two fixed names, other aggregations just the output
// itself.
std::set<std::string> expectedMetricOutputNames(const std::string &outputName, MetricAggregation aggregation) {
    std::set<std::string> names{outputName};
    if (aggregation == MetricAggregation::RATIO) {
        names.insert(metricAggregationNumeratorOutputName);
        names.insert(metricAggregationDenominatorOutputName);
    }
    return names;
}

}  // namespace Vexa
