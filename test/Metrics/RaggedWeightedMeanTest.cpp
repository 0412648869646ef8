// The ragged weighted mean's three ports: joined in any arrival order from three producer streams,
// one run per batch, and the refusals of mismatched or repeated inputs.
#include "DeepLearning/Implementation/Layers/Metrics/RaggedWeightedMean.h"
#include "MetricGraph.h"
#include "Support/ThrownText.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace MetricTest;
using VexaTest::thrownText;

namespace {

// Drives a three-port weighted mean metric with a small hand-written expression and checks when it
// runs, what it computes and which inputs it turns away. ThreePortGraph feeds values, weights and
// offsets from separate source layers, each with its own stream, into the metric, whose result
// goes to a reader layer. A shared run counter and a shared runtime state let a test observe a run
// from outside the metric. All three ports must be connected before compile, and compile and
// initialize come before the first forward.
constexpr uint64_t kRaggedWeightedMeanBatch = 3, kRaggedWeightedMeanMaxValues = 6;

/// The weighted mean over every packed value (the test gives inactive values zero weight); the
/// offsets only reach the run hook, which records that it ran.
DynamicExpression packedWeightedMean(std::shared_ptr<int> hookRuns) {
    return DynamicExpression(
        {"values", "weights", "offsets"},
        {"metric", Vexa::METRIC_AGGREGATION_NUMERATOR_NAME, Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME},
        [hookRuns](const auto &inputs, const auto &outputs, Stream &stream) {
            const Expression v = Expression::input("values", DataType::FP32, DataType::FP32);
            const Expression w = Expression::input("weights", DataType::FP32, DataType::FP32);
            // Both axes are summed, so the packed {6, 2} tensors of the graph below shrink to a
            // single element each.
            const Expression numerator = (v * w).reduce_sum({0, 1}, {0});
            const Expression denominator = w.reduce_sum({0, 1}, {0});
            const Expression zero(0.0);
            DynamicExpressionBuild build = DynamicExpressionBuild::compiled(
                Expression::outputs({{"metric", Expression::where(denominator == zero, zero, numerator / denominator)},
                                     {Vexa::METRIC_AGGREGATION_NUMERATOR_NAME, numerator},
                                     {Vexa::METRIC_AGGREGATION_DENOMINATOR_NAME, denominator}})
                    .physicalOutputs(),
                {{"values", inputs.at("values")}, {"weights", inputs.at("weights")}}, outputs, stream);
            // The compiled expression binds values and weights alone, so the third declared input
            // has to be handed over separately.
            build.preForwardOnlyInputs.emplace("offsets", inputs.at("offsets"));
            build.preForwardHook = [hookRuns](Stream &) { ++*hookRuns; };
            return build;
        });
}

// Members are initialized in declaration order, so the log must precede the probe layers, and
// hookRuns and state must precede the metric that is built from them.
struct ThreePortGraph {
    VexaTest::CallLog log;
    Stream valuesStream{0}, weightsStream{0}, offsetsStream{0};
    VexaTest::ProbeLayer values{"values", log}, weights{"weights", log}, offsets{"offsets", log}, reader{"reader", log};
    std::shared_ptr<int> hookRuns = std::make_shared<int>(0);
    std::shared_ptr<ReductionMetricDetail::RaggedWeightedMeanRuntimeState> state =
        std::make_shared<ReductionMetricDetail::RaggedWeightedMeanRuntimeState>();
    RaggedWeightedMean metric{packedWeightedMean(hookRuns), kRaggedWeightedMeanBatch, kRaggedWeightedMeanMaxValues,
                              state};

    ThreePortGraph() {
        values.makeSource(gpuTensor(DataType::FP32, {kRaggedWeightedMeanMaxValues, 2}), valuesStream);
        weights.makeSource(gpuTensor(DataType::FP32, {kRaggedWeightedMeanMaxValues, 2}), weightsStream);
        offsets.makeSource(gpuTensor(DataType::UINT64, {kRaggedWeightedMeanBatch + 1}), offsetsStream);
        // Offsets are attached first, although they are neither the predictions nor the labels
        // port, so the graph also shows that the metric accepts its ports in this order.
        offsets.connectToNextLayer(&metric, 0, RaggedWeightedMean::offsetsConnectionType);
        values.connectToNextLayer(&metric, 0, Metric::predictionsConnectionType);
        weights.connectToNextLayer(&metric, 0, Metric::labelsConnectionType);
        metric.connectToNextLayer(&reader);
        // The casts give the braced list one element type, without which the loop would not
        // compile. Sources come before the metric and the metric before its reader.
        for (Layer *layer : {(Layer *)&values, (Layer *)&weights, (Layer *)&offsets, (Layer *)&metric, (Layer *)&reader}) {
            layer->compile();
            layer->initialize();
        }
    }
};

TEST(RaggedWeightedMean, RunsOnceWhenTheLastOfThreePortsArrives) {
    ThreePortGraph graph;
    std::vector<float> values(kRaggedWeightedMeanMaxValues * 2), weights(kRaggedWeightedMeanMaxValues * 2);
    double numerator = 0, denominator = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i) - 4.0f;
        // Offsets 0, 2, 4, 6 give two packed values per row, and two rows are forwarded, so packed
        // values 0 to 3 are active. With two columns these are the first 8 floats, and the rest
        // get weight 0. The numerator is -4 and the denominator 12, so the expected mean is -1/3.
        weights[i] = i < 8 ? static_cast<float>(1 + i % 2) : 0.0f;
        numerator += values[i] * weights[i], denominator += weights[i];
    }
    upload(graph.values.getFeatureOutput().value(), values);
    upload(graph.weights.getFeatureOutput().value(), weights);
    upload(graph.offsets.getFeatureOutput().value(), std::vector<uint64_t>{0, 2, 4, 6});
    graph.offsets.forward(std::nullopt, false, 2);
    graph.weights.forward(std::nullopt, false, 2);
    // Two of three ports have arrived, so nothing may have run yet; the values delivered next
    // complete the batch.
    EXPECT_EQ(*graph.hookRuns, 0);
    graph.values.forward(std::nullopt, false, 2);
    EXPECT_EQ(*graph.hookRuns, 1);
    // This is the batch size of 2 passed to forward, not the capacity of 3 rows.
    EXPECT_EQ(graph.state->validRowCount, 2u);
    EXPECT_NEAR(VexaTest::readTensor<float>(graph.metric.getFeatureOutput().value())[0], numerator / denominator, 1e-5);
    const auto statistics = graph.metric.getMetricBatchStatisticTensorsForSlot(0);
    EXPECT_TRUE(statistics->zeroDenominatorMeansNoContribution);

    // The finished run must have cleared the arrival marks, so offsets for a new batch are
    // accepted. A second delivery before values and weights arrive is refused.
    graph.offsets.forward(std::nullopt, false, 2);
    EXPECT_EQ(thrownText([&] { graph.offsets.forward(std::nullopt, false, 2); }),
              "Ragged WeightedMean structural offsets were delivered twice for one batch.");
}

TEST(RaggedWeightedMean, PortsMustAgree) {
    const auto state = std::make_shared<ReductionMetricDetail::RaggedWeightedMeanRuntimeState>();
    RaggedWeightedMean metric(packedWeightedMean(std::make_shared<int>(0)), kRaggedWeightedMeanBatch,
                              kRaggedWeightedMeanMaxValues, state);
    const auto connect = [&](int type, Tensor tensor) {
        // No previous layer is needed to test the checks, so the tensor and the connection type
        // are all that vary.
        return thrownText([&] { metric.connectToPreviousLayer(nullptr, tensor, Stream(0), false, type); });
    };
    // This first connection succeeds and fixes the {6, 4} shape that the weights are compared
    // with.
    EXPECT_EQ(connect(Metric::predictionsConnectionType, gpuTensor(DataType::FP32, {kRaggedWeightedMeanMaxValues, 4})),
              "<no exception>");
    EXPECT_EQ(connect(Metric::labelsConnectionType, gpuTensor(DataType::FP32, {kRaggedWeightedMeanMaxValues, 1})),
              "Ragged WeightedMean packed values and weights dimensions must match.");
    // The shape now matches the values, so the dtype is the sole reason for refusal.
    EXPECT_EQ(connect(Metric::labelsConnectionType, gpuTensor(DataType::INT8, {kRaggedWeightedMeanMaxValues, 4})),
              "Unsupported WeightedMean weights dtype: int8. Supported dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, and "
              "fp32. Reduction metric arithmetic and output use fp32.");
    EXPECT_EQ(
        connect(RaggedWeightedMean::offsetsConnectionType, gpuTensor(DataType::UINT64, {kRaggedWeightedMeanBatch})),
        "Ragged WeightedMean offsets must have canonical shape [batch_size + 1].");
    EXPECT_EQ(connect(Metric::predictionsConnectionType, gpuTensor(DataType::FP32, {kRaggedWeightedMeanMaxValues, 4})),
              "Ragged WeightedMean values are already connected.");
    // Neither weights nor offsets were ever accepted above, so compile must still refuse although
    // values are connected.
    EXPECT_EQ(thrownText([&] { metric.compile(); }), "Ragged WeightedMean requires values, weights, and structural offsets.");
}

}  // namespace
