// The dense built-in metrics against host references with padding rows masked out, and the input
// checks of the accuracies and the weighted mean.
#include "DeepLearning/Implementation/Layers/Metrics/AccuracyMetrics.h"
#include "DeepLearning/Implementation/Layers/Metrics/CategoricalAccuracyExpression.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDetail.h"
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetrics.h"
#include "MetricGraph.h"
#include "Support/ThrownText.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

using namespace VexaImplementation;
using namespace MetricTest;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using Aggregation = Vexa::MetricAggregation;

namespace {

// Twelve values in all, of which the first eight belong to valid rows.
constexpr uint64_t kRows = 6, kCols = 2;
constexpr uint32_t kValidRows = 4;

/// Valid rows hold small values; the two padding rows hold values that would win every reduction.
std::vector<float> valuesWithPadding() {
    std::vector<float> values(kRows * kCols);
    // i / kCols is the row. Valid entries cycle through -1.5 to 2.5, and the padding entries
    // alternate between -1e6 and 1e6, so a padding row that slipped through would spoil the
    // minimum as well as the maximum.
    for (uint64_t i = 0; i < values.size(); ++i) values[i] = i / kCols < kValidRows ? static_cast<float>(i % 5) - 1.5f : 1e6f * (i % 2 ? 1 : -1);
    return values;
}

// The expected values come from the first eight entries alone: the sum is 1.0, the mean 0.125, the
// minimum -1.5 and the maximum 2.5. Dividing by all twelve entries would give a different mean, so
// the mask must reach the divisor too.
TEST(ReductionMetrics, MatchTheHostReductionOfTheValidRows) {
    const std::vector<float> values = valuesWithPadding();
    const std::vector<float> valid(values.begin(), values.begin() + kValidRows * kCols);
    const double sum = std::accumulate(valid.begin(), valid.end(), 0.0);
    // The aggregation is stored beside the operation because it states how results of several
    // batches combine, which the reduction within one batch does not determine.
    const std::vector<std::tuple<ExprOp, std::string, Aggregation, double>> cases = {
        {ExprOp::RSUM, "Sum", Aggregation::SUM, sum},
        {ExprOp::RAVG, "Mean", Aggregation::MEAN_BY_EXAMPLE, sum / valid.size()},
        {ExprOp::RMIN, "Min", Aggregation::MIN, *std::min_element(valid.begin(), valid.end())},
        {ExprOp::RMAX, "Max", Aggregation::MAX, *std::max_element(valid.begin(), valid.end())},
    };
    for (const auto &[op, name, aggregation, expected] : cases) {
        SCOPED_TRACE(name);
        ReductionMetricDetail::UnaryReductionMetric metric(ReductionMetricDetail::makeUnaryReductionExpression(op), name,
                                                           aggregation);
        // These metrics take a single input, so the graph is built without a labels tensor.
        MetricGraph graph(metric, gpuTensor(DataType::FP32, {kRows, kCols}), std::nullopt);
        upload(graph.predictionsTensor, values);
        // The tensor has six rows, but the run is told that four are valid; that number is what
        // excludes the padding.
        EXPECT_NEAR(graph.run(kValidRows)[0], expected, 1e-5);
        // The statistic is read after the run and must carry the aggregation given to the
        // constructor.
        EXPECT_EQ(metric.getMetricBatchStatisticTensorsForSlot(0)->aggregation, aggregation);
    }
}

// The refusal comes while the graph is being built, before data is uploaded or a batch is run, so
// a wrong type surfaces at setup time.
TEST(ReductionMetrics, ValuesOfAnUnsupportedTypeAreRefused) {
    ReductionMetricDetail::UnaryReductionMetric metric(ReductionMetricDetail::makeUnaryReductionExpression(ExprOp::RSUM),
                                                       "Sum", Aggregation::SUM);
    EXPECT_EQ(thrownText([&] { MetricGraph graph(metric, gpuTensor(DataType::INT32, {4, 1}), std::nullopt); }),
              "Unsupported reduction metric values dtype: int32. Supported dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, "
              "and fp32. Reduction metric arithmetic and output use fp32.");
}

// The values travel through the predictions connection and the weights through the labels
// connection. For the valid rows the weighted sum is 1.5 and the weights add up to 15, so the
// expected mean is 0.1.
TEST(WeightedMean, MatchesTheHostRatioAndIsZeroWithoutWeight) {
    const std::vector<float> values = valuesWithPadding();
    for (const bool zeroWeights : {false, true}) {
        SCOPED_TRACE(zeroWeights ? "zero weights" : "weights");
        std::vector<float> weights(kRows * kCols);
        double numerator = 0, denominator = 0;
        for (uint64_t i = 0; i < weights.size(); ++i) {
            // Padding rows get weights as well. With zeros there, the weights would hide the
            // padding values and the test could not tell whether the mask was applied.
            weights[i] = zeroWeights ? 0.0f : static_cast<float>(1 + i % 3);
            // The comma keeps both sums under the same condition, so the host reference skips
            // padding in the numerator and the denominator alike.
            if (i / kCols < kValidRows) numerator += values[i] * weights[i], denominator += weights[i];
        }
        WeightedMean metric(ReductionMetricDetail::makeWeightedMeanExpression());
        MetricGraph graph(metric, gpuTensor(DataType::FP32, {kRows, kCols}), gpuTensor(DataType::FP32, {kRows, kCols}));
        upload(graph.predictionsTensor, values);
        upload(graph.labelsTensor, weights);
        // With zero weights the host ratio would be 0 / 0, which is NaN, so the expected zero is
        // written out. The metric has to guard this division itself.
        EXPECT_NEAR(graph.run(kValidRows)[0], zeroWeights ? 0.0 : numerator / denominator, 1e-5);
        EXPECT_EQ(metric.getType(), "WeightedMean");
    }
}

// Three of the four valid rows are right, so the expected accuracy is 0.75. Counting the two
// correct padding rows as well would give 5 / 6.
TEST(CategoricalAccuracy, MatchesTheHostCountOverValidRows) {
    constexpr uint64_t rows = 6, classes = 3;
    std::vector<float> predictions(rows * classes);
    // Within a row the three scores are always distinct, for example 0, 2, 4 in the first, so the
    // argmax does not depend on how ties are broken.
    for (uint64_t i = 0; i < predictions.size(); ++i) predictions[i] = static_cast<float>((i * 7) % 5);
    // Row r predicts argmax; labels match rows 0, 2 and 3 of the four valid ones, and both padding rows.
    std::vector<int32_t> labels(rows);
    uint32_t correct = 0;
    for (uint64_t r = 0; r < rows; ++r) {
        const auto row = predictions.begin() + r * classes;
        const int32_t best = static_cast<int32_t>(std::max_element(row, row + classes) - row);
        // Row 1 gets the class after its best one; the modulo keeps the label below the number of
        // classes when the best is the last.
        labels[r] = (r == 1) ? (best + 1) % classes : best;
        if (r < kValidRows && labels[r] == best) ++correct;
    }
    CategoricalAccuracy metric(CategoricalAccuracyDetail::makeExpression());
    // Labels of shape {rows, 1} with an integer type hold one class index per row.
    MetricGraph graph(metric, gpuTensor(DataType::FP32, {rows, classes}), gpuTensor(DataType::INT32, {rows, 1}));
    upload(graph.predictionsTensor, predictions);
    upload(graph.labelsTensor, labels);
    EXPECT_NEAR(graph.run(kValidRows)[0], static_cast<double>(correct) / kValidRows, 1e-6);
    EXPECT_EQ(metric.getType(), "CategoricalAccuracy");
}

/// "metric" = the number of valid rows; reads every input a binary accuracy binds.
DynamicExpression countOfValidRows() {
    // The names listed here must match those used inside the function, since the inputs and the
    // output are bound by name.
    return DynamicExpression({"predictions", "labels", "__vexa_batch_validity_mask"}, {"metric"},
                             [](const auto &inputs, const auto &outputs, Stream &stream) {
                                 const Expression mask = Expression::input("__vexa_batch_validity_mask", DataType::FP32, DataType::FP32);
                                 const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
                                 const Expression l = Expression::input("labels", DataType::FP32, DataType::FP32);
                                 // For finite inputs p - p and l - l are zero, so the result is
                                 // the sum of the mask while predictions and labels remain part of
                                 // the expression.
                                 const Expression count = (mask + (p - p) + (l - l)).reduce_sum({0, 1}, {0});
                                 return DynamicExpressionBuild::compiled(
                                     Expression::outputs({{"metric", count}}).physicalOutputs(), inputs, outputs, stream);
                             });
}

// Connects each metric without running it, so tensor shapes and types alone decide the outcome.
// Binary accuracy wants one label column and a restricted set of types; categorical accuracy takes
// either one label per class or one class index per row.
TEST(AccuracyMetrics, InputsAreCheckedBeforeTheOutputIsMade) {
    using Shape = std::vector<uint64_t>;
    struct Case {
        bool categorical;
        Shape predictions;
        DataType predictionsType;
        Shape labels;
        DataType labelsType;
        std::string failedCheck;  // empty: accepted
    };
    // The expected strings repeat the source text of the checks, so an edited check needs the same
    // edit here. The exclusive-or fails when labels fit neither form: {8, 1} as FP32 has the shape
    // of indices but not an integer type, and {4, 1} has the wrong number of rows for 8
    // predictions.
    const std::vector<Case> cases = {
        {false, {64, 1}, DataType::FP32, {64, 1}, DataType::UINT8, ""},
        {false, {64, 2}, DataType::FP32, {64, 2}, DataType::UINT8, "labelDimensions[1] == 1"},
        {false, {64, 1}, DataType::FP32, {64, 1}, DataType::INT64, "labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 || labelsDataType == DataType::UINT32 || labelsDataType == DataType::INT8 || labelsDataType == DataType::INT16 || labelsDataType == DataType::INT32 || labelsDataType == DataType::FP16 || labelsDataType == DataType::FP32"},
        {false, {64, 1}, DataType::BF16, {64, 1}, DataType::UINT8,
         "predictionsDataType == DataType::FP16 || predictionsDataType == DataType::FP32"},
        {true, {8, 10}, DataType::FP16, {8, 10}, DataType::FP32, ""},
        {true, {8, 10}, DataType::FP16, {8, 1}, DataType::INT32, ""},
        {true, {8, 10}, DataType::FP16, {8, 1}, DataType::FP32, "perClassLabels ^ classIndexLabels"},
        {true, {8, 10}, DataType::FP16, {4, 1}, DataType::INT32, "perClassLabels ^ classIndexLabels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.categorical ? "categorical" : "binary") + " expecting " + c.failedCheck);
        std::unique_ptr<Metric> metric;
        if (c.categorical)
            metric = std::make_unique<CategoricalAccuracy>(CategoricalAccuracyDetail::makeExpression());
        else
            metric = std::make_unique<BinaryAccuracy>(countOfValidRows());
        // One log is shared by the three probes and is declared first, so it outlives the layers
        // that refer to it.
        VexaTest::CallLog log;
        VexaTest::ProbeLayer predictions("predictions", log), labels("labels", log), reader("reader", log);
        predictions.makeSource(gpuTensor(c.predictionsType, c.predictions), Stream(0));
        labels.makeSource(gpuTensor(c.labelsType, c.labels), Stream(0));
        // This connection stays outside the captured block because it has to succeed in each case,
        // including those whose prediction type is refused later.
        predictions.connectToNextLayer(metric.get(), 0, Metric::predictionsConnectionType);
        // The labels connection compares shapes only when they must match; the metric's own check runs
        // when its output is made.
        const std::string text = thrownText([&] {
            // The order matters: both inputs must be connected before the metric is joined to the
            // reader, because that last step makes the output and triggers the metric's own
            // checks.
            labels.connectToNextLayer(metric.get(), 0, Metric::labelsConnectionType);
            metric->connectToNextLayer(&reader);
        });
        // An accepted case is judged by the absence of a failed check in the text, and a refused
        // one by the exact condition that failed.
        if (c.failedCheck.empty())
            EXPECT_FALSE(VexaTest::startsWith(text, "Vexa check failed:")) << text;
        else
            EXPECT_TRUE(isFailedCheck(text, c.failedCheck)) << text;
    }
}

}  // namespace
