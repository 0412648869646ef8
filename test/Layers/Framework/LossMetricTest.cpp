/*
 * Drives a loss and a metric with probe layers as neighbours, and checks when they compute, what
 * they pass on and which inputs they refuse. Forward calls on the chain heads push a batch in; a
 * layer with two inputs holds back until both have arrived, then hands its result to a reader
 * probe, and the loss also sends a gradient to the predictions head. The doubles copy or count
 * their inputs, so the values read back show which tensor was used. Layers are connected first,
 * then compiled and initialized, and only then run.
 */
#include "LayerTestDoubles.h"
#include "LossMetricDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

/// predictions head -> loss <- labels head, both [8, 2] fp32.
struct LossGraph {
    // Declared before the probes, which keep a reference to it, so that it is built first and
    // destroyed last.
    CallLog log;
    Stream predictionsStream{0}, labelsStream{0};
    ProbeLayer predictions{"predictions", log}, labels{"labels", log}, rawLossReader{"rawLossReader", log};
    CopyingLoss loss;

    explicit LossGraph(bool withLabels = true) {
        predictions.makeSource(deviceTensor<float>(DataType::FP32, {8, 2}, std::vector<float>(16, 3.0f)), predictionsStream);
        // A head has no previous layer to pass a gradient to; with this flag isBackPropStub
        // returns false all the same, so the loss has somewhere to send its gradient.
        predictions.wantsGradient = true;
        predictions.connectToNextLayer(&loss, 0, Loss::predictionsConnectionType);
        if (withLabels) {
            std::vector<float> rows(16);
            // Row r holds 10 + 2r and 11 + 2r, so row 4 is 18, 19. No label equals the 3.0 of the
            // predictions, which tells the two sources apart.
            for (size_t i = 0; i < rows.size(); ++i)
                rows[i] = 10.0f + i;
            labels.makeSource(deviceTensor<float>(DataType::FP32, {8, 2}, rows), labelsStream);
            labels.connectToNextLayer(&loss, 0, Loss::labelsConnectionType);
        }
        loss.connectToNextLayer(&rawLossReader);
        // The casts give the list a single element type. Without labels the labels probe is still
        // compiled and initialized, though it is connected to nothing.
        for (Layer *layer : {(Layer *)&predictions, (Layer *)&labels, (Layer *)&loss, (Layer *)&rawLossReader}) {
            layer->compile();
            layer->initialize();
        }
    }
    // A head gets no input tensor, so its infer copies nothing and the preset values stay in
    // place.
    void sendPredictions(uint32_t validExamples) { predictions.forward(std::nullopt, false, validExamples); }
    void sendLabels(uint32_t validExamples) { labels.forward(std::nullopt, false, validExamples); }
};

// Expected content of an [8, 2] tensor whose rows past validExamples are zeroed. For (5, 10, 1)
// the first ten values are 10 to 19 and the last six are 0. validExamples must not exceed 8, or
// the loop writes past the 16 values.
std::vector<float> expectedRows(uint32_t validExamples, float first, float step) {
    std::vector<float> values(16, 0.0f);
    for (uint32_t i = 0; i < validExamples * 2; ++i)
        values[i] = first + step * i;
    return values;
}

}  // namespace

TEST(Loss, EitherArrivalOrderComputesOnTheSecondAndMasksThePartialTail) {
    for (const bool labelsFirst : {false, true}) {
        SCOPED_TRACE(labelsFirst ? "labels first" : "predictions first");
        // A new graph for each order starts the call count and the log from empty.
        LossGraph graph;
        // Both sides share one tensor, so what the loss writes as its gradient is what the
        // predictions head reads.
        EXPECT_TRUE(graph.predictions.getErrorInput().value() == graph.loss.getErrorOutput().value());
        if (labelsFirst)
            graph.sendLabels(5);
        else
            graph.sendPredictions(5);
        EXPECT_EQ(graph.loss.backPropCalls, 0);
        if (labelsFirst)
            graph.sendPredictions(5);
        else
            graph.sendLabels(5);
        EXPECT_EQ(graph.loss.backPropCalls, 1);
        EXPECT_EQ(readTensor<float>(graph.loss.getLossOutput().value()), expectedRows(5, 10.0f, 1.0f));
        // The gradient double copies the predictions, so the five valid rows hold 3.0; the three
        // rows after them must be zero here too, not just in the raw loss.
        EXPECT_EQ(readTensor<float>(graph.predictions.getErrorInput().value()), expectedRows(5, 3.0f, 0.0f));
        EXPECT_EQ(graph.log.entries.back(), "predictions.backProp") << "the gradient went back";
        EXPECT_EQ(std::count(graph.log.entries.begin(), graph.log.entries.end(), "rawLossReader.infer"), 1);
    }
}

TEST(Loss, FullBatchAndValidationPass) {
    LossGraph graph;
    // A count of 0 stands for the full batch: all eight rows are expected unmasked below.
    graph.predictions.forward(std::nullopt, true, 0);
    graph.labels.forward(std::nullopt, true, 0);
    EXPECT_EQ(graph.loss.backPropCalls, 0) << "a validation pass runs no backward";
    EXPECT_EQ(readTensor<float>(graph.loss.getLossOutput().value()), expectedRows(8, 10.0f, 1.0f));
    // The first arrival fixes the batch's count at 5, and the second is refused because it brings
    // 6.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  graph.sendPredictions(5);
                                  graph.sendLabels(6);
                              }),
                              "currentValidExampleCount == resolvedValidExampleCount"));
}

TEST(Loss, RepeatedArrivalAndBadConnections) {
    LossGraph graph;
    graph.sendPredictions(0);
    // The labels have not come yet, so the first predictions are still pending and a second set
    // may not replace them.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.sendPredictions(0); }), "featureInputReceived == false"));
    EXPECT_TRUE(isFailedCheck(thrownText([] { CopyingLoss(DataType::INT32); }),
                              "lossDataType == DataType::FP16 || lossDataType == DataType::FP32"));
    EXPECT_TRUE(startsWith(thrownText([&] { graph.loss.connectToPreviousLayer(&graph.labels, std::nullopt, graph.labelsStream, false, 7); }),
                           "Vexa reached code that should be unreachable"));
}

// With no labels connected the predictions are the only input to wait for, so one arrival triggers
// both the loss and its gradient. CopyingLoss then copies the predictions, hence 3.0 throughout.
TEST(Loss, WithoutLabelsItRunsOnThePredictionsAlone) {
    LossGraph graph(false);
    graph.sendPredictions(8);
    EXPECT_EQ(graph.loss.backPropCalls, 1);
    EXPECT_EQ(readTensor<float>(graph.loss.getLossOutput().value()), std::vector<float>(16, 3.0f));
}

TEST(Loss, PruningAnInactivePathWithdrawsTheGradientOnce) {
    LossGraph graph;
    graph.loss.pruneTrainingBackpropPathIfInactive();
    EXPECT_FALSE(graph.loss.isTrainingBackpropPathPruned()) << "an active path stays";
    graph.loss.setTrainingBackpropPathActive(false);
    // The first of these two calls withdraws the gradient by replacing the head's error input with
    // none; the second must change nothing, which the single recorded replacement confirms.
    graph.loss.pruneTrainingBackpropPathIfInactive();
    graph.loss.pruneTrainingBackpropPathIfInactive();
    EXPECT_TRUE(graph.loss.isTrainingBackpropPathPruned());
    ASSERT_EQ(graph.predictions.replacementsSeen.size(), 1u);
    EXPECT_FALSE(graph.predictions.getErrorInput().has_value());
    // Forward passes still work after pruning, but the second arrival no longer starts a backward
    // pass.
    graph.sendPredictions(8);
    graph.sendLabels(8);
    EXPECT_EQ(graph.loss.backPropCalls, 0);
}

// Zero and negative weights are accepted; only NaN and infinity are tried as refused values.
TEST(Loss, WeightsMustBeFinite) {
    for (const float weight : {0.0f, -1.0f, 2.5f})
        EXPECT_NO_THROW(validateLossWeight(weight));
    for (const float weight : {std::nanf(""), std::numeric_limits<float>::infinity()})
        EXPECT_EQ(thrownText([&] { validateLossWeight(weight); }), "Loss weight must be finite.");
}

namespace {

struct MetricGraph {
    CallLog log;
    Stream stream{0}, labelsStream{0};
    ProbeLayer predictions{"predictions", log}, labels{"labels", log}, valueReader{"valueReader", log};
    CountingMetric metric;

    // Only connects the layers and leaves compiling to the test, because a dimension mismatch
    // already throws here, while connecting.
    MetricGraph(std::vector<uint64_t> predictionDims, std::vector<uint64_t> labelDims, bool labelsFirst) {
        predictions.makeSource(gpuTensor(DataType::FP32, predictionDims), stream);
        labels.makeSource(gpuTensor(DataType::FP32, labelDims), labelsStream);
        if (labelsFirst)
            labels.connectToNextLayer(&metric, 0, Metric::labelsConnectionType);
        predictions.connectToNextLayer(&metric, 0, Metric::predictionsConnectionType);
        if (!labelsFirst)
            labels.connectToNextLayer(&metric, 0, Metric::labelsConnectionType);
        metric.connectToNextLayer(&valueReader);
    }
};

}  // namespace

TEST(Metric, ValueOnTheLastArrivalAndMatchingCounts) {
    MetricGraph graph({8, 3}, {8, 3}, false);
    EXPECT_FALSE(graph.predictions.getErrorInput().has_value()) << "a metric sends no gradient";
    for (Layer *layer : {(Layer *)&graph.predictions, (Layer *)&graph.labels, (Layer *)&graph.metric,
                         (Layer *)&graph.valueReader}) {
        layer->compile();
        layer->initialize();
    }
    EXPECT_EQ(graph.metric.getSynchronizeEvents().size(), 2u);
    graph.labels.forward(std::nullopt, false, 6);
    graph.predictions.forward(std::nullopt, false, 6);
    EXPECT_EQ(readTensor<float>(graph.metric.getFeatureOutput().value()), std::vector<float>{6.0f});
    // Starts a new batch with 5 valid examples; the mismatch shows only when the labels arrive
    // with 6.
    graph.predictions.forward(std::nullopt, false, 5);
    EXPECT_EQ(thrownText([&] { graph.labels.forward(std::nullopt, false, 6); }),
              "Metric inputs for one batch must carry the same valid-example count.");
    EXPECT_FALSE(graph.metric.getMetricBatchStatisticTensorsForSlot(0).has_value());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.metric.preallocateMetricStatisticSlots(0); }), "numSlots >= 1"));
    EXPECT_TRUE(startsWith(thrownText([&] { graph.metric.backward(std::nullopt, 1); }),
                           "Vexa reached code that should be unreachable"));
}

// Whichever input is connected second has to be compared with the one already there, so 3 against
// 4 columns must fail in both orders.
TEST(Metric, DimensionCheckHoldsInEitherConnectionOrder) {
    for (const bool labelsFirst : {false, true}) {
        const std::string text = thrownText([&] { MetricGraph graph({8, 3}, {8, 4}, labelsFirst); });
        EXPECT_TRUE(startsWith(text, "Vexa check failed: ")) << (labelsFirst ? "labels first: " : "predictions first: ") << text;
    }
    EXPECT_TRUE(isFailedCheck(thrownText([] { MetricGraph graph({8}, {8}, false); }),
                              "featureInput.value().getDescriptor().getDimensions().size() >= 2"));
}

TEST(Metric, WithoutLabelsItComputesOnThePredictions) {
    CallLog log;
    Stream stream(0);
    ProbeLayer predictions("predictions", log), labels("labels", log), valueReader("valueReader", log);
    CountingMetric metric(false);
    predictions.makeSource(gpuTensor(DataType::FP32, {4, 2}), stream);
    labels.makeSource(gpuTensor(DataType::FP32, {4, 2}), stream);
    predictions.connectToNextLayer(&metric, 0, Metric::predictionsConnectionType);
    // A metric that needs no labels refuses the connection itself, so the labels probe stays out
    // of the compile loop below.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { labels.connectToNextLayer(&metric, 0, Metric::labelsConnectionType); }),
                              "requiresLabelsInput()"));
    metric.connectToNextLayer(&valueReader);
    for (Layer *layer : {(Layer *)&predictions, (Layer *)&metric, (Layer *)&valueReader}) {
        layer->compile();
        layer->initialize();
    }
    predictions.forward(std::nullopt, false, 0);
    // The count of 0 was resolved to the batch dimension before computeMetric saw it: 4 for a [4,
    // 2] input.
    EXPECT_EQ(readTensor<float>(metric.getFeatureOutput().value()), std::vector<float>{4.0f});
}
