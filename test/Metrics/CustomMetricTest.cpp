// The custom metric: construction rules, ratio statistic slots read on the host per batch, partial
// batches with and without a mask, and display.
#include "DeepLearning/Implementation/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDetail.h"
#include "MetricGraph.h"
#include "Support/ThrownText.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace VexaImplementation;
using namespace MetricTest;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

/// "metric" = the sum of every prediction; no labels, no mask.
DynamicExpression sumOfPredictions() {
    // The two name lists are the contract the tests below rely on: "predictions" is the only
    // input, and "metric" is the only output, so this expression offers no numerator or
    // denominator.
    return DynamicExpression({"predictions"}, {"metric"},
                             [](const auto &inputs, const auto &outputs, Stream &stream) {
                                 // The rank comes from the tensor bound at build time, so the same
                                 // expression serves the {4, 3} and {32, 1} inputs used below.
                                 const uint64_t rank = inputs.at("predictions").getDimensions().size();
                                 const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
                                 const Expression sum = p.reduce_sum(ReductionMetricDetail::allAxes(rank),
                                                                     ReductionMetricDetail::squeezeAllButOneAxis(rank));
                                 return DynamicExpressionBuild::compiled(
                                     Expression::outputs({{"metric", sum}}).physicalOutputs(), inputs, outputs, stream);
                             });
}

using Aggregation = Vexa::MetricAggregation;

// Each refused case differs from a valid set of names in one respect, and the exact message shows
// which rule fired. The second half covers what an empty labels name means.
TEST(CustomMetric, ConstructionRefusesClashingNames) {
    const std::optional<std::string> none;
    // Tuple order: predictions name, labels name, output name, optional mask name, expected
    // message. An absent mask is allowed, while a mask that is present but empty is refused.
    const std::vector<std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::string>> cases = {
        {"", "l", "m", none, "CustomMetric predictions input name cannot be empty."},
        {"p", "l", "", none, "CustomMetric metric output name cannot be empty."},
        {"p", "p", "m", none, "CustomMetric predictions and labels input names must be distinct."},
        {"p", "l", "m", std::string(), "CustomMetric batch-validity mask input name cannot be empty."},
        {"p", "l", "m", std::string("l"), "CustomMetric batch-validity mask input name must be distinct."},
    };
    for (const auto &[predictions, labels, output, mask, message] : cases)
        EXPECT_EQ(thrownText([&] { CustomMetric(sumOfPredictions(), predictions, labels, output, "", Aggregation::SUM, mask); }),
                  message);
    // Unlike the predictions name, the labels name may be empty: the metric then asks for no
    // labels. With no mask name it also reports that it cannot take partial batches.
    CustomMetric unlabelled(sumOfPredictions(), "predictions", "", "metric", "", Aggregation::SUM);
    EXPECT_FALSE(unlabelled.requiresLabelsInput());
    EXPECT_FALSE(unlabelled.supportsPartialBatches());
    Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {1}));
    *host.getMemPtr<float>() = 0.5f;
    // The display name passed above is empty, so the text falls back to the prefix "Metric".
    EXPECT_EQ(unlabelled.toDisplayString(host), "Metric: 0.500000");
}

// Three batches go through two slots, so the third batch reuses slot 0 while slot 1 must still
// hold the second batch's statistics.
TEST(CustomMetric, RatioSlotsHoldEachBatchsNumeratorAndDenominator) {
    // The expression's values and weights arrive through the predictions and labels ports. The
    // mask name is what allows the last batch to run with 3 valid rows of 4.
    CustomMetric metric(ReductionMetricDetail::makeWeightedMeanExpression(), "values", "weights", "metric", "Mean",
                        Aggregation::RATIO, "__vexa_batch_validity_mask");
    MetricGraph graph(metric, gpuTensor(DataType::FP32, {4, 2}), gpuTensor(DataType::FP32, {4, 2}));
    // One slot exists before any are requested; the call below raises the count to 2.
    EXPECT_EQ(metric.getNumStatisticSlots(), 1u);
    metric.preallocateMetricStatisticSlots(2);
    EXPECT_EQ(metric.getNumStatisticSlots(), 2u);

    // Batch b: values v_i = i + b, weights w_i = 1 + (i % 3); the last batch has 3 valid rows of 4.
    const std::vector<uint32_t> validRows = {4, 4, 3};
    // Indexed by slot, not by batch: each entry is the numerator and denominator last written to
    // that slot.
    std::vector<std::pair<double, double>> expected;
    for (uint32_t b = 0; b < validRows.size(); ++b) {
        std::vector<float> values(8), weights(8);
        double numerator = 0, denominator = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            values[i] = static_cast<float>(i + b);
            weights[i] = static_cast<float>(1 + i % 3);
            // Each row has two columns, so i / 2 is the row. Batch 0 counts all 8 elements: 54 /
            // 15 = 3.6. Batch 2 counts only i = 0 to 5: 58 / 12, about 4.833.
            if (i / 2 < validRows[b]) numerator += values[i] * weights[i], denominator += weights[i];
        }
        upload(graph.predictionsTensor, values);
        upload(graph.labelsTensor, weights);
        // Select the slot before the run, because the run writes its statistics into the active
        // one. Batches 0, 1 and 2 use slots 0, 1 and 0.
        metric.setActiveMetricStatisticSlot(b % 2);
        const std::vector<float> value = graph.run(validRows[b]);
        EXPECT_NEAR(value[0], numerator / denominator, 1e-5) << "batch " << b;

        // Each slot keeps the statistics of the last batch written into it while the other one fills.
        expected.resize(2);
        expected[b % 2] = {numerator, denominator};
        // After batch 0 only slot 0 has been written, so the bound is min(0, 1) = 0; from batch 1
        // on both slots are checked.
        for (uint32_t slotIndex = 0; slotIndex <= std::min(b, 1u); ++slotIndex) {
            const std::optional<MetricBatchStatisticTensors> slot = metric.getMetricBatchStatisticTensorsForSlot(slotIndex);
            ASSERT_TRUE(slot.has_value());
            EXPECT_EQ(slot->aggregation, Aggregation::RATIO);
            // The numerator and denominator are read directly from host memory below, so the
            // slot's event has to complete first; otherwise the read could see an earlier batch's
            // numbers or a half-finished write.
            Event ready = slot->readyEvent;
            ready.synchronize();
            EXPECT_FLOAT_EQ(*slot->numerator->getMemPtr<float>(), static_cast<float>(expected[slotIndex].first))
                << "batch " << b << " slot " << slotIndex;
            EXPECT_FLOAT_EQ(*slot->denominator->getMemPtr<float>(), static_cast<float>(expected[slotIndex].second))
                << "batch " << b << " slot " << slotIndex;
        }
    }

    // Preallocation only grows the slots: asking for 2 after 4 leaves 4. Valid indices are then 0
    // to 3, which makes 4 the first one refused.
    metric.preallocateMetricStatisticSlots(4);
    metric.preallocateMetricStatisticSlots(2);
    EXPECT_EQ(metric.getNumStatisticSlots(), 4u);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { metric.setActiveMetricStatisticSlot(4); }),
                              "slotIndex < ratioStatisticSlots.size()"));
}

// With SUM the slot calls are accepted but have nothing to store. The request for zero slots is
// still refused, so that argument check does not depend on the aggregation.
TEST(CustomMetric, OtherAggregationsKeepNoSlots) {
    CustomMetric metric(sumOfPredictions(), "predictions", "", "metric", "Sum", Aggregation::SUM);
    MetricGraph graph(metric, gpuTensor(DataType::FP32, {4, 3}), std::nullopt);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { metric.preallocateMetricStatisticSlots(0); }), "numSlots >= 1"));
    metric.preallocateMetricStatisticSlots(3);
    // Index 7 here and index 5 below both exceed the 3 slots requested, yet neither throws:
    // without ratio slots there is no range to check. The returned record carries the aggregation
    // but no numerator.
    metric.setActiveMetricStatisticSlot(7);
    const std::optional<MetricBatchStatisticTensors> slot = metric.getMetricBatchStatisticTensorsForSlot(5);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->aggregation, Aggregation::SUM);
    EXPECT_FALSE(slot->numerator.has_value());
    EXPECT_EQ(metric.getType(), "CustomMetric");
}

TEST(CustomMetric, PartialBatchesNeedAMask) {
    CustomMetric unmasked(sumOfPredictions(), "predictions", "", "metric", "Sum", Aggregation::SUM);
    // The leading dimension, 32, is the batch size, so run(32) is a full batch and run(30) a
    // partial one.
    MetricGraph graph(unmasked, gpuTensor(DataType::FP32, {32, 1}), std::nullopt);
    upload(graph.predictionsTensor, std::vector<float>(32, 1.0f));
    EXPECT_FLOAT_EQ(graph.run(32)[0], 32.0f);
    // Catching std::logic_error checks the exception's type as well as its text; ADD_FAILURE
    // covers the case where nothing is thrown.
    try {
        graph.run(30);
        ADD_FAILURE() << "a partial batch without a mask ran";
    } catch (const std::logic_error &error) {
        EXPECT_STREQ(error.what(), "CustomMetric does not define exact partial-batch semantics.");
    }
}

TEST(CustomMetric, OutputNamesMustMatchTheAggregation) {
    // A RATIO metric over an expression without the numerator and denominator outputs.
    CustomMetric metric(sumOfPredictions(), "predictions", "", "metric", "Sum", Aggregation::RATIO);
    // The constructor above accepts the mismatch. The names are compared only while the graph is
    // being connected and compiled, which is why the graph is built inside the lambda.
    EXPECT_EQ(thrownText([&] { MetricGraph graph(metric, gpuTensor(DataType::FP32, {4, 3}), std::nullopt); }),
              "CustomMetric expression output name mismatch. Expected {__vexa_metric_aggregation_denominator, "
              "__vexa_metric_aggregation_numerator, metric}, got {metric}.");
}

}  // namespace
