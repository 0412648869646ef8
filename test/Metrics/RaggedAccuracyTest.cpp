// The ragged accuracy metric: construction limits, the label contract per kind and format, and its
// three arrivals (predictions, labels, row-partition carrier) in any order, one run per batch.
#include "DeepLearning/Implementation/Layers/Metrics/RaggedAccuracy.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "MetricGraph.h"
#include "Support/ThrownText.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace MetricTest;
using VexaTest::thrownText;
using Kind = RaggedAccuracyDetail::Kind;
using Format = RaggedCategoricalLabelFormat;

namespace {

// Four logical rows share eight packed tokens. Predictions and labels have kTokens as leading
// dimension, while the partition carrier has one entry more than there are rows, here 5.
constexpr uint64_t kRaggedAccuracyRows = 4, kTokens = 8;

/// numerator = the sum of predictions x labels, denominator = the sum of labels; the carrier only
/// reaches the run hook, which records the active example count it sees.
DynamicExpression ratioOfSums(std::shared_ptr<RaggedAccuracyDetail::RuntimeState> state, std::shared_ptr<uint64_t> seen) {
    // The carrier is declared as an input, so it must be supplied at build time even though no
    // arithmetic uses it. The three outputs are the ones a ratio needs: the value and its two
    // parts.
    return DynamicExpression(
        {"predictions", "labels", "partition_carrier"},
        {"metric", Vexa::METRIC_AGGREGATION_NUMERATOR_NAME, Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME},
        [state, seen](const auto &inputs, const auto &outputs, Stream &stream) {
            const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
            const Expression l = Expression::input("labels", DataType::FP32, DataType::FP32);
            // Both axes of the {kTokens, 1} tensors are reduced, so every packed token counts,
            // whatever the number of valid rows.
            const Expression numerator = (p * l).reduce_sum({0, 1}, {0});
            const Expression denominator = l.reduce_sum({0, 1}, {0});
            // Only predictions and labels are bound to the compiled expression, since it never
            // reads the carrier.
            DynamicExpressionBuild build = DynamicExpressionBuild::compiled(
                Expression::outputs({{"metric", numerator / denominator},
                                     {Vexa::METRIC_AGGREGATION_NUMERATOR_NAME, numerator},
                                     {Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME, denominator}})
                    .physicalOutputs(),
                {{"predictions", inputs.at("predictions")}, {"labels", inputs.at("labels")}}, outputs, stream);
            // The carrier is attached separately, as an input needed only before the forward step.
            build.preForwardOnlyInputs.emplace("partition_carrier", inputs.at("partition_carrier"));
            // The hook reads the count when it runs, not when it is built, so it records what the
            // metric put in the shared state for that batch. Capturing the shared pointers by
            // value keeps both objects alive as long as the hook.
            build.preForwardHook = [state, seen](Stream &) { *seen = state->activeExampleCount; };
            return build;
        });
}

// The expression and the metric must get the same state object, because the hook reads the count
// the metric stores there. The recorded count is discarded, as callers of this helper never run a
// batch.
std::unique_ptr<RaggedAccuracyMetric> makeMetric(Kind kind, uint64_t rows, uint64_t tokens, uint64_t classes,
                                                 Format format = Format::CLASS_INDEX) {
    auto state = std::make_shared<RaggedAccuracyDetail::RuntimeState>();
    return std::make_unique<RaggedAccuracyMetric>(ratioOfSums(state, std::make_shared<uint64_t>()), kind, rows, tokens,
                                                  classes, format, state);
}

TEST(RaggedAccuracy, ConstructionLimits) {
    // Tuple order: kind, rows, tokens, classes, expected message. The row limits are tested on
    // both sides: 2^32 is refused and 2^32 - 1 accepted. A class count of 0 is fine for BINARY,
    // while CATEGORICAL needs at least 2.
    const std::vector<std::tuple<Kind, uint64_t, uint64_t, uint64_t, std::string>> cases = {
        {Kind::BINARY, 0, 8, 0, "Ragged accuracy logical batch size must fit uint32 and be non-zero."},
        {Kind::BINARY, uint64_t{1} << 32, 8, 0, "Ragged accuracy logical batch size must fit uint32 and be non-zero."},
        {Kind::BINARY, 4, 0, 0, "Ragged accuracy max_total_values must be non-zero."},
        {Kind::CATEGORICAL, 4, 8, 1, "Ragged CategoricalAccuracy requires at least two classes."},
        {Kind::BINARY, 4, 8, 0, "<no exception>"},
        {Kind::BINARY, (uint64_t{1} << 32) - 1, 8, 0, "<no exception>"},
    };
    for (const auto &[kind, rows, tokens, classes, message] : cases)
        EXPECT_EQ(thrownText([&] { makeMetric(kind, rows, tokens, classes); }), message);
    EXPECT_EQ(makeMetric(Kind::CATEGORICAL, 4, 8, 3)->getType(), "RaggedCategoricalAccuracy");
}

TEST(RaggedAccuracy, LabelsFollowTheContract) {
    // The cases vary shape and dtype separately. Binary labels need width 1, class-index labels an
    // integer dtype, and per-class labels the prediction width: with 3 classes, {8, 4} is refused
    // and {8, 3} accepted, even as FP16.
    const std::vector<std::tuple<Kind, Format, std::vector<uint64_t>, DataType, std::string>> cases = {
        {Kind::BINARY, Format::CLASS_INDEX, {kTokens, 2}, DataType::FP32,
         "Ragged BinaryAccuracy labels must contain one scalar per packed token."},
        {Kind::BINARY, Format::CLASS_INDEX, {kTokens, 1}, DataType::INT64, "Ragged BinaryAccuracy labels use an unsupported dtype."},
        {Kind::CATEGORICAL, Format::CLASS_INDEX, {kTokens, 1}, DataType::FP32,
         "Ragged CategoricalAccuracy class-index labels must use an integer dtype."},
        {Kind::CATEGORICAL, Format::PER_CLASS, {kTokens, 4}, DataType::FP32,
         "Ragged CategoricalAccuracy per-class labels must match prediction class width."},
        {Kind::CATEGORICAL, Format::PER_CLASS, {kTokens, 3}, DataType::FP16, "<no exception>"},
    };
    for (const auto &[kind, format, dims, type, message] : cases) {
        // The class count is 3 throughout, binary cases included. validateLabels is called
        // directly, so no graph has to be connected.
        const auto metric = makeMetric(kind, kRaggedAccuracyRows, kTokens, 3, format);
        EXPECT_EQ(thrownText([&] { metric->validateLabels(gpuTensor(type, dims)); }), message);
    }
}

// Covers one batch whose inputs arrive as predictions, carrier, labels, with two bad deliveries in
// between, and then a second batch in another order.
TEST(RaggedAccuracy, RunsOnceAllThreeInputsArrived) {
    auto state = std::make_shared<RaggedAccuracyDetail::RuntimeState>();
    auto seen = std::make_shared<uint64_t>(0);
    RaggedAccuracyMetric metric(ratioOfSums(state, seen), Kind::BINARY, kRaggedAccuracyRows, kTokens, 0,
                                Format::CLASS_INDEX, state);
    VexaTest::CallLog log;
    VexaTest::ProbeLayer predictions("predictions", log), labels("labels", log), carrier("carrier", log), reader("reader", log);
    predictions.makeSource(gpuTensor(DataType::FP32, {kTokens, 1}), Stream(0));
    labels.makeSource(gpuTensor(DataType::FP32, {kTokens, 1}), Stream(0));
    // The carrier's contents are never uploaded: this expression does not read them, and only the
    // arrival matters here.
    carrier.makeSource(gpuTensor(DataType::UINT64, {kRaggedAccuracyRows + 1}), Stream(0));
    predictions.connectToNextLayer(&metric, 0, Metric::predictionsConnectionType);
    labels.connectToNextLayer(&metric, 0, Metric::labelsConnectionType);
    carrier.connectToNextLayer(&metric, 0, RaggedAccuracyMetric::partitionCarrierConnectionType);
    // Connect downstream last, after all three inputs, because the metric value is created at this
    // point.
    metric.connectToNextLayer(&reader);
    // The casts give the braced list one element type; pointers to different layer classes would
    // not deduce.
    for (Layer *layer : {(Layer *)&predictions, (Layer *)&labels, (Layer *)&carrier, (Layer *)&metric, (Layer *)&reader}) {
        layer->compile();
        layer->initialize();
    }
    // The products sum to 3 (tokens 0, 2 and 6) and the labels sum to 5, which gives the 3 / 5
    // expected below.
    upload(predictions.getFeatureOutput().value(), std::vector<float>{1, 0, 1, 1, 0, 0, 1, 0});
    upload(labels.getFeatureOutput().value(), std::vector<float>{1, 1, 1, 0, 0, 1, 1, 0});

    predictions.forward(std::nullopt, false, 3);
    carrier.forward(std::nullopt, false, 3);
    EXPECT_EQ(*seen, 0u) << "the batch waits for its labels";
    // A second carrier is refused while the batch is still waiting for labels. The pending batch
    // must survive this, since it is completed further down.
    EXPECT_EQ(thrownText([&] { carrier.forward(std::nullopt, false, 3); }),
              "Ragged accuracy partition carrier was delivered twice for one batch.");
    // Labels claiming 2 valid examples contradict the 3 already announced. The refused delivery
    // does not count as an arrival, so the correct one can follow.
    EXPECT_EQ(thrownText([&] { labels.forward(std::nullopt, false, 2); }),
              "Ragged accuracy inputs disagreed on valid logical example count.");
    // This is the third arrival, so it triggers the run, and the hook sees the agreed count of 3.
    labels.forward(std::nullopt, false, 3);
    EXPECT_EQ(*seen, 3u);
    EXPECT_NEAR(VexaTest::readTensor<float>(metric.getFeatureOutput().value())[0], 3.0 / 5.0, 1e-6);

    // The next batch may start with the carrier.
    carrier.forward(std::nullopt, false, 0);
    predictions.forward(std::nullopt, false, 0);
    labels.forward(std::nullopt, false, 0);
    // A delivered count of 0 stands for a full batch: the hook sees 4, not 0. The changed value
    // also shows that the first batch's arrivals were cleared.
    EXPECT_EQ(*seen, kRaggedAccuracyRows);
}

// The real expression's per-batch step refuses a valid-row count of 0 or above the batch before it
// enqueues anything, and its build refuses labels outside the contract.
TEST(RaggedAccuracy, ExpressionStepRefusesAnInvalidValidRowCount) {
    auto state = std::make_shared<RaggedAccuracyDetail::RuntimeState>();
    // The expression is built without a metric around it, so the test sets activeExampleCount
    // itself.
    const DynamicExpression expression = RaggedAccuracyDetail::makeExpression(Kind::CATEGORICAL, kRaggedAccuracyRows,
                                                                              kTokens, 3, Format::CLASS_INDEX, state);
    const Tensor predictions = gpuTensor(DataType::FP32, {kTokens, 3});
    const Tensor carrier = gpuTensor(DataType::UINT64, {kRaggedAccuracyRows + 1});
    // The offsets {0, 2, 2, 5, 5} describe rows of 2, 0, 3 and 0 tokens, so 5 of the 8 packed
    // places are in use and two rows are empty.
    RowPartitionRuntime::publishHostState(
        carrier, RowPartitionDescriptor(kRaggedAccuracyRows, kTokens, 0, DataType::UINT64), 7, {0, 2, 2, 5, 5});
    Stream stream(0);
    EXPECT_EQ(thrownText([&] {
                  expression.build({{"predictions", predictions}, {"labels", gpuTensor(DataType::FP32, {kTokens, 1})},
                                    {"partition_carrier", carrier}},
                                   {}, stream);
              }),
              "Ragged CategoricalAccuracy class-index labels must use an integer dtype.");
    // The same inputs with INT32 labels build successfully, so the dtype alone caused the refusal
    // above.
    DynamicExpressionBuild build = expression.build(
        {{"predictions", predictions}, {"labels", gpuTensor(DataType::INT32, {kTokens, 1})}, {"partition_carrier", carrier}}, {},
        stream);
    // Valid counts are 1 to 4, and the loop tries the neighbours 0 and 5. The hook takes 0
    // literally; the reading of 0 as a full batch happens earlier, when the metric receives its
    // inputs.
    for (const uint64_t count : {uint64_t{0}, kRaggedAccuracyRows + 1}) {
        state->activeExampleCount = count;
        EXPECT_EQ(thrownText([&] { build.preForwardHook(stream); }), "Ragged accuracy has invalid runtime valid-row count.");
    }
    // The same build accepts the full count after two refusals, because the hook reads the state
    // afresh on each call.
    state->activeExampleCount = kRaggedAccuracyRows;
    build.preForwardHook(stream);
    // Wait for the work the hook enqueued while the tensors it uses are still alive.
    stream.synchronize();
}

}  // namespace
