/*
 * Checks how the statistics of single batches fold into one value for an epoch, first in an
 * accumulator for one aggregation, then in a map of accumulators by metric name, and last in the
 * helpers that pick a batch statistic and supply names. Small builders make the statistics, which
 * are added in batch order and read back as a value or as a statistic that another accumulator can
 * take in turn. Inconsistent input has to throw std::logic_error. The tests look for the text of
 * the failed condition in the message, so rewording a condition in the tested code breaks them.
 */
#include "DeepLearning/Api/Training/MetricEpochAccumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace Vexa;

namespace {

constexpr double quietNan = std::numeric_limits<double>::quiet_NaN();

// Leaves the numerator and denominator unset, which is what every aggregation but RATIO requires.
MetricBatchStat contributing(MetricAggregation aggregation, double value, uint64_t examples = 1) {
    MetricBatchStat statistic;
    statistic.aggregation = aggregation;
    statistic.value = value;
    statistic.validExamples = examples;
    statistic.hasContribution = true;
    return statistic;
}

// The value is given apart from the numerator and denominator, so a test can make them disagree. A
// statistic that does not contribute is valid only with zeroMeansNone set and both parts zero.
MetricBatchStat ratio(double value, double numerator, double denominator, bool zeroMeansNone = false,
                      bool contributes = true) {
    MetricBatchStat statistic = contributing(MetricAggregation::RATIO, value);
    statistic.numerator = numerator;
    statistic.denominator = denominator;
    statistic.zeroDenominatorMeansNoContribution = zeroMeansNone;
    statistic.hasContribution = contributes;
    return statistic;
}

// The result is empty when no added statistic contributed, which is different from a value of
// zero.
std::optional<double> fold(MetricAggregation aggregation, const std::vector<MetricBatchStat> &statistics) {
    MetricEpochAccumulator accumulator(aggregation);
    for (const MetricBatchStat &statistic : statistics)
        accumulator.add(statistic);
    return accumulator.value();
}

// Matches part of the message, since the condition is only one piece of it. FAIL returns from this
// helper alone, so the calling test goes on with its next check. Exceptions of other types are not
// caught and fail the test.
void expectFailedCheck(const std::function<void()> &action, const std::string &condition) {
    try {
        action();
        FAIL() << "expected the failed check " << condition;
    } catch (const std::logic_error &error) {
        EXPECT_NE(std::string(error.what()).find(condition), std::string::npos) << error.what();
    }
}

}  // namespace

// NaN sticks for MIN and MAX wherever it comes in the order. With 3, NaN, 1 the minimum stays NaN,
// although a plain comparison could let the later 1 replace it.
TEST(MetricEpochAccumulator, EpochValuesOfEachAggregation) {
    using A = MetricAggregation;
    struct Case {
        const char *name;
        A aggregation;
        std::vector<MetricBatchStat> statistics;
        std::optional<double> expected;
    };
    // The mean weighs by examples: (1 * 3 + 2 * 1) / 4 = 1.25, while the sum ignores the counts:
    // 1.5 + 2 = 3.5. The ratio divides the sums, (1 + 3) / (2 + 3) = 0.8, and is not the average
    // 0.75 of the batch ratios. Denominators 0, -1 and 1 add up to zero; without the flag that
    // gives 0.0, whereas batches that all opt out through the flag give no value.
    const std::vector<Case> cases = {
        {"mean weighted by examples", A::MEAN_BY_EXAMPLE, {contributing(A::MEAN_BY_EXAMPLE, 1.0, 3), contributing(A::MEAN_BY_EXAMPLE, 2.0, 1)}, 1.25},
        {"sum", A::SUM, {contributing(A::SUM, 1.5, 3), contributing(A::SUM, 2.0, 9)}, 3.5},
        {"min", A::MIN, {contributing(A::MIN, 3.0), contributing(A::MIN, 1.0), contributing(A::MIN, 2.0)}, 1.0},
        {"max", A::MAX, {contributing(A::MAX, 3.0), contributing(A::MAX, 5.0), contributing(A::MAX, 2.0)}, 5.0},
        {"min of a NaN in the middle", A::MIN, {contributing(A::MIN, 3.0), contributing(A::MIN, quietNan), contributing(A::MIN, 1.0)}, quietNan},
        {"max of a NaN first", A::MAX, {contributing(A::MAX, quietNan), contributing(A::MAX, 7.0)}, quietNan},
        {"ratio of sums", A::RATIO, {ratio(0.5, 1.0, 2.0), ratio(1.0, 3.0, 3.0)}, 0.8},
        {"ratio, all zero denominators meaning no contribution", A::RATIO, {ratio(0.0, 0.0, 0.0, true, false), ratio(0.0, 0.0, 0.0, true, false)}, std::nullopt},
        {"ratio, denominators summing to zero without the flag", A::RATIO, {ratio(0.0, 0.0, 0.0), ratio(-1.0, 1.0, -1.0), ratio(-1.0, -1.0, 1.0)}, 0.0},
        {"nothing added", A::SUM, {}, std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<double> value = fold(c.aggregation, c.statistics);
        // Has to be a fatal check, because the lines below read both optionals and would throw if
        // only one were filled.
        ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.name;
        if (!value.has_value())
            continue;
        // NaN is not equal to itself, so an expected NaN needs its own test.
        if (std::isnan(c.expected.value()))
            EXPECT_TRUE(std::isnan(value.value())) << c.name;
        else
            EXPECT_DOUBLE_EQ(value.value(), c.expected.value()) << c.name;
    }
}

// The reported value must agree with numerator / denominator once that quotient is rounded to the
// storage type. An fp16 result for 1/3 is off by about 0.00008, which is too much without a
// storage type but exact after rounding. The bf16 value is refused when fp16 is named, so the type
// really matters. For plain values 0.5000001 is close enough to 1/2 and 0.51 is not.
TEST(MetricEpochAccumulator, RatioValueMatchesAtThePrecisionOfItsStorage) {
    struct Case {
        double reported;
        std::optional<VexaImplementation::DataType> storage;
        bool accepted;
    };
    // 1/3 rounded to fp16 is 0.333251953125 and to bf16 0.333984375: both beyond 2^-18 of 1/3.
    const std::vector<Case> cases = {
        {0.5, std::nullopt, true},
        {0.5000001, std::nullopt, true},
        {0.51, std::nullopt, false},
        {0.333251953125, VexaImplementation::DataType::FP16, true},
        {0.333251953125, std::nullopt, false},
        {0.333984375, VexaImplementation::DataType::BF16, true},
        {0.333984375, VexaImplementation::DataType::FP16, false},
        {0.34, VexaImplementation::DataType::FP16, false},
    };
    for (const Case &c : cases) {
        // Picks the quotient to compare with: reported values below 0.4 are tested against 1/3,
        // the rest against 1/2.
        const bool half = c.reported < 0.4;
        MetricBatchStat statistic = ratio(c.reported, 1.0, half ? 3.0 : 2.0);
        statistic.valueStorageType = c.storage;
        MetricEpochAccumulator accumulator(MetricAggregation::RATIO);
        if (c.accepted)
            EXPECT_NO_THROW(accumulator.add(statistic)) << c.reported;
        else
            expectFailedCheck([&] { accumulator.add(statistic); }, "valuesMatch");
    }
    // A NaN quotient matches a reported NaN, although the two do not compare equal.
    EXPECT_NO_THROW(MetricEpochAccumulator(MetricAggregation::RATIO).add(ratio(quietNan, quietNan, 1.0)));
    // 1 / 1e-320 is too large for a double and becomes positive infinity. A reported infinity
    // matches only with the same sign, so the negative one below is refused.
    EXPECT_NO_THROW(MetricEpochAccumulator(MetricAggregation::RATIO).add(ratio(INFINITY, 1.0, 1e-320)));
    expectFailedCheck([] { MetricEpochAccumulator(MetricAggregation::RATIO).add(ratio(-INFINITY, 1.0, 1e-320)); }, "valuesMatch");
}

TEST(MetricEpochAccumulator, InconsistentStatisticsAreRefused) {
    using A = MetricAggregation;
    // Each of these statistics breaks one rule: a numerator and denominator on a SUM, a ratio with
    // only one of its two parts, a count of zero examples, and the ratio flag on a MAX.
    MetricBatchStat withNumerator = contributing(A::SUM, 1.0);
    withNumerator.numerator = 1.0;
    withNumerator.denominator = 1.0;
    MetricBatchStat halfRatio = ratio(0.5, 1.0, 2.0);
    halfRatio.denominator.reset();
    MetricBatchStat noExamples = contributing(A::SUM, 1.0, 0);
    MetricBatchStat flagged = contributing(A::MAX, 1.0);
    flagged.zeroDenominatorMeansNoContribution = true;

    // A fresh accumulator for each check keeps an earlier refusal from affecting the next, and the
    // single fault in each statistic decides which condition is reported.
    expectFailedCheck([&] { MetricEpochAccumulator(A::MIN).add(contributing(A::MAX, 1.0)); }, "statistic.aggregation == aggregation");
    expectFailedCheck([&] { MetricEpochAccumulator(A::SUM).add(noExamples); }, "statistic.validExamples > 0");
    expectFailedCheck([&] { MetricEpochAccumulator(A::RATIO).add(halfRatio); }, "hasNumerator == hasDenominator");
    expectFailedCheck([&] { MetricEpochAccumulator(A::SUM).add(withNumerator); }, "!hasNumerator");
    expectFailedCheck([&] { MetricEpochAccumulator(A::MAX).add(flagged); }, "!statistic.zeroDenominatorMeansNoContribution");
    // A ratio that does not contribute must have a zero denominator, a zero numerator and the flag
    // set. These three checks break one of those at a time.
    expectFailedCheck([&] { MetricEpochAccumulator(A::RATIO).add(ratio(0.0, 0.0, 1.0, true, false)); }, "statistic.denominator.value() == 0.0");
    expectFailedCheck([&] { MetricEpochAccumulator(A::RATIO).add(ratio(0.0, 1.0, 0.0, true, false)); }, "statistic.numerator.value() == 0.0");
    expectFailedCheck([&] { MetricEpochAccumulator(A::RATIO).add(ratio(0.0, 0.0, 1.0, false, false)); }, "statistic.zeroDenominatorMeansNoContribution");

    // The first statistic fixes the flag for the whole accumulator, because the meaning of a zero
    // total would be unclear if batches disagreed about it.
    MetricEpochAccumulator mixedFlags(A::RATIO);
    mixedFlags.add(ratio(0.5, 1.0, 2.0, true));
    expectFailedCheck([&] { mixedFlags.add(ratio(0.5, 1.0, 2.0, false)); },
                      "ratioZeroDenominatorMeansNoContribution.value() == statistic.zeroDenominatorMeansNoContribution");
    // The accumulator can still be read after a refused add.
    EXPECT_DOUBLE_EQ(mixedFlags.value().value(), 0.5);

    // SUM has no way to take a batch without a contribution and says so in a message of its own.
    // The full text is compared, so the helper for failed conditions is not used.
    MetricBatchStat none = contributing(A::SUM, 1.0, 4);
    none.hasContribution = false;
    MetricEpochAccumulator sum(A::SUM);
    try {
        sum.add(none);
        FAIL();
    } catch (const std::logic_error &error) {
        EXPECT_STREQ(error.what(), "Non-contributing batch statistic is unsupported for this aggregation.");
    }
    // The same statistic is accepted once it is marked as MAX. Its 4 examples are counted, but
    // with no contribution there is still no value.
    none.aggregation = A::MAX;
    MetricEpochAccumulator max(A::MAX);
    max.add(none);
    EXPECT_EQ(max.getValidExamples(), 4u);
    EXPECT_FALSE(max.value().has_value());
}

// The statistic of a ratio carries its summed numerator and denominator, so joining two runs gives
// (1 + 3) / (2 + 4) = 0.667. Averaging the two values 0.5 and 0.75 would give 0.625 instead.
TEST(MetricEpochAccumulator, EpochStatisticsCombineAcrossRuns) {
    MetricEpochAccumulator first(MetricAggregation::RATIO), second(MetricAggregation::RATIO);
    first.add(ratio(0.5, 1.0, 2.0));
    second.add(ratio(0.75, 3.0, 4.0));
    MetricEpochAccumulator combined(MetricAggregation::RATIO);
    combined.add(first.statistic().value());
    combined.add(second.statistic().value());
    EXPECT_DOUBLE_EQ(combined.value().value(), 4.0 / 6.0);
    EXPECT_EQ(combined.statistic()->validExamples, 2u);

    MetricEpochAccumulator mean(MetricAggregation::MEAN_BY_EXAMPLE);
    mean.add(contributing(MetricAggregation::MEAN_BY_EXAMPLE, 2.0, 3));
    // A mean needs no numerator or denominator: its value together with the count of 3 examples is
    // enough to weigh it when it is added elsewhere.
    const MetricBatchStat meanStatistic = mean.statistic().value();
    EXPECT_FALSE(meanStatistic.numerator.has_value());
    EXPECT_EQ(meanStatistic.validExamples, 3u);
}

TEST(MetricEpochAccumulatorMap, RegistersOnceCreatesOnAddAndReportsOnlyValues) {
    MetricEpochAccumulatorMap map;
    map.registerMetric("top1", MetricAggregation::MAX);
    // A second registration is refused even though the aggregation is the same.
    expectFailedCheck([&] { map.registerMetric("top1", MetricAggregation::MAX); },
                      "accumulators.try_emplace(metricName, aggregation).second");
    expectFailedCheck([&] { map.registerMetric("", MetricAggregation::MAX); }, "!metricName.empty()");
    expectFailedCheck([&] { map.add("", contributing(MetricAggregation::SUM, 1.0)); }, "!metricName.empty()");

    // This name was never registered. The first add creates its accumulator with the aggregation
    // of the statistic, and the second add goes into the same one: 2 + 3 = 5.
    map.add("count", contributing(MetricAggregation::SUM, 2.0));
    map.add("count", contributing(MetricAggregation::SUM, 3.0));
    EXPECT_EQ(map.value("count"), 5.0);
    // A registered metric without data and an unknown name both answer with no value, so value()
    // cannot tell them apart.
    EXPECT_FALSE(map.value("top1").has_value());
    EXPECT_FALSE(map.value("unknown").has_value());
    // The registered but empty "top1" is left out, both here and in statistics(), so a reader of
    // the results never meets a metric without a value.
    EXPECT_EQ(map.values(), (std::unordered_map<std::string, double>{{"count", 5.0}}));
    EXPECT_EQ(map.statistics().size(), 1u);
}

TEST(ResolveMetricBatchStat, UsesTheRecordOrFallsBackToAnExampleMean) {
    TrainingStatsSnapshot snapshot;
    snapshot.validExamplesInBatch = 6;
    snapshot.metricBatchStats["hits"] = contributing(MetricAggregation::SUM, 4.0, 6);

    // A record stored under the name takes precedence and brings its own aggregation. Its value
    // must equal the reported one exactly, so 4.5 against 4.0 is refused.
    EXPECT_EQ(resolveMetricBatchStat(snapshot, "hits", 4.0).aggregation, MetricAggregation::SUM);
    expectFailedCheck([&] { resolveMetricBatchStat(snapshot, "hits", 4.5); }, "statistic.value == reportedValue");
    // Two NaN values count as equal here, or a metric that became NaN would fail the check.
    snapshot.metricBatchStats["hits"].value = quietNan;
    EXPECT_NO_THROW(resolveMetricBatchStat(snapshot, "hits", quietNan));

    // No record exists for this name, so the reported value is taken as a mean over the 6 valid
    // examples of the batch.
    const MetricBatchStat fallback = resolveMetricBatchStat(snapshot, "accuracy", 0.25);
    EXPECT_EQ(fallback.aggregation, MetricAggregation::MEAN_BY_EXAMPLE);
    EXPECT_EQ(fallback.value, 0.25);
    EXPECT_EQ(fallback.validExamples, 6u);
    EXPECT_TRUE(fallback.hasContribution);

    // The fallback uses this count as its weight, and a mean over zero examples has no meaning, so
    // it is refused.
    snapshot.validExamplesInBatch = 0;
    expectFailedCheck([&] { resolveMetricBatchStat(snapshot, "accuracy", 0.25); }, "snapshot.validExamplesInBatch > 0");
}

TEST(MetricAggregationNames, NamesAndExpectedOutputs) {
    EXPECT_STREQ(metricAggregationName(MetricAggregation::RATIO), "ratio");
    // A number outside the enumeration throws here, while trainingPhaseName below answers
    // "unknown" for such a number.
    EXPECT_THROW(metricAggregationName(static_cast<MetricAggregation>(9)), std::invalid_argument);
    // A ratio expects two more outputs beside its own name, one for the numerator and one for the
    // denominator, while a SUM expects just its name.
    EXPECT_EQ(expectedMetricOutputNames("acc", MetricAggregation::RATIO),
              (std::set<std::string>{"__vexa_metric_aggregation_denominator", "__vexa_metric_aggregation_numerator", "acc"}));
    EXPECT_EQ(expectedMetricOutputNames("acc", MetricAggregation::SUM), std::set<std::string>{"acc"});
    EXPECT_STREQ(trainingPhaseName(TrainingEventPhase::UNKNOWN), "unknown");
    EXPECT_STREQ(trainingPhaseName(static_cast<TrainingEventPhase>(7)), "unknown");
    EXPECT_STREQ(trainingPhaseName(TrainingEventPhase::TEST), "test");
}
