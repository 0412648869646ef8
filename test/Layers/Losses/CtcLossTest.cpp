#include "DeepLearning/Implementation/Layers/Loss/CtcLoss.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "LossTestSupport.h"
#include "Support/CtcReference.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

constexpr uint32_t kExamples = 3, kSteps = 3, kCtcLossClasses = 3;

std::vector<float> scoreValues() {
    std::vector<float> values;
    for (uint32_t i = 0; i < kExamples * kSteps * kCtcLossClasses; ++i)
        values.push_back(std::sin(1.3f * i) + 0.2f * i);
    return values;
}

/// Four heads, each on its own stream, feeding one CTC loss whose raw loss goes to a reader.
struct CtcGraph {
    CallLog log;
    Stream scoresStream{0}, labelsStream{0}, offsetsStream{0}, lengthsStream{0};
    ProbeLayer scores{"scores", log}, labels{"labels", log}, offsets{"offsets", log}, lengths{"lengths", log},
        reader{"reader", log};

    CtcGraph(CtcLoss &loss, const std::vector<int32_t> &labelValues, const std::vector<uint32_t> &offsetValues,
             const std::vector<int32_t> &inputLengths) {
        scores.makeSource(uploadAs(DataType::FP32, {kExamples, kSteps, kCtcLossClasses}, scoreValues()), scoresStream);
        scores.wantsGradient = true;
        scores.connectToNextLayer(&loss, 0, Loss::predictionsConnectionType);
        labels.makeSource(deviceTensor<int32_t>(DataType::INT32, {labelValues.size()}, labelValues), labelsStream);
        labels.connectToNextLayer(&loss, 0, Loss::labelsConnectionType);
        offsets.makeSource(deviceTensor<uint32_t>(DataType::UINT32, {offsetValues.size()}, offsetValues), offsetsStream);
        offsets.connectToNextLayer(&loss, 0, CtcLoss::labelOffsetsConnectionType);
        lengths.makeSource(deviceTensor<int32_t>(DataType::INT32, {kExamples, 1}, inputLengths), lengthsStream);
        lengths.connectToNextLayer(&loss, 0, CtcLoss::inputLengthsConnectionType);
        loss.connectToNextLayer(&reader);
        for (Layer *layer : {(Layer *)&scores, (Layer *)&labels, (Layer *)&offsets, (Layer *)&lengths, (Layer *)&loss,
                             (Layer *)&reader}) {
            layer->compile();
            layer->initialize();
        }
    }
    void send(uint32_t validExamples) {
        for (ProbeLayer *head : {&lengths, &offsets, &labels, &scores})
            head->forward(std::nullopt, false, validExamples);
    }
};

}  // namespace

// Example 0 has labels {1, 2} over 3 steps, example 1 an empty label over 2 steps (repaired after
// cuDNN), example 2 label {1} over 3 steps. Weight 2 doubles the costs and gradients of the valid
// examples; rows past the valid count stay zero.
TEST(CtcLoss, MatchesTheHostReferenceWithAnEmptyLabelAWeightAndAPartialBatch) {
    const std::vector<std::vector<int>> sequences = {{1, 2}, {}, {1}};
    const std::vector<int32_t> inputLengths = {3, 2, 3};
    const std::vector<float> x = scoreValues();
    for (const uint32_t valid : {kExamples, 2u}) {
        for (const CtcLossOobGradientMode mode : {CtcLossOobGradientMode::Zero, CtcLossOobGradientMode::Skip}) {
            SCOPED_TRACE(::testing::Message() << "valid " << valid << " mode " << static_cast<int>(mode));
            CtcLoss loss(mode, 2.0f);
            CtcGraph graph(loss, {1, 2, 1}, {0, 2, 2, 3}, inputLengths);
            graph.send(valid);
            std::vector<float> expectedCosts(kExamples, 0.0f),
                expectedGradient(kExamples * kSteps * kCtcLossClasses, 0.0f);
            for (uint32_t b = 0; b < valid; ++b) {
                std::vector<double> probabilities(kSteps * kCtcLossClasses);
                for (uint32_t t = 0; t < kSteps; ++t) {
                    double sum = 0;
                    for (uint32_t c = 0; c < kCtcLossClasses; ++c)
                        sum += std::exp(x[(b * kSteps + t) * kCtcLossClasses + c]);
                    for (uint32_t c = 0; c < kCtcLossClasses; ++c)
                        probabilities[t * kCtcLossClasses + c] =
                            std::exp(x[(b * kSteps + t) * kCtcLossClasses + c]) / sum;
                }
                const CtcReference reference =
                    referenceCtc(probabilities, kSteps, kCtcLossClasses, sequences[b], inputLengths[b]);
                expectedCosts[b] = static_cast<float>(2.0 * reference.cost);
                for (uint32_t i = 0; i < kSteps * kCtcLossClasses; ++i)
                    expectedGradient[b * kSteps * kCtcLossClasses + i] =
                        static_cast<float>(2.0 * reference.gradient[i]);
            }
            expectNear(downloadAsFloat(loss.getLossOutput().value()), expectedCosts, 1e-4, "costs");
            expectNear(downloadAsFloat(graph.scores.getErrorInput().value()), expectedGradient, 1e-4, "gradient");
        }
    }
}

// Example 2's label {1, 2} cannot fit its single time step: skip mode leaves its gradient to the loss,
// which must not hand on what an earlier batch left there.
TEST(CtcLoss, SkipModeGivesAnOutOfBoundsExampleAZeroGradient) {
    CtcLoss loss(CtcLossOobGradientMode::Skip, std::nullopt);
    CtcGraph graph(loss, {1, 2, 1, 2}, {0, 2, 2, 4}, {3, 2, 1});
    graph.scores.getErrorInput()->fill(5.0, graph.scoresStream);
    graph.send(0);
    const std::vector<float> gradient = downloadAsFloat(graph.scores.getErrorInput().value());
    for (uint32_t i = 2 * kSteps * kCtcLossClasses; i < gradient.size(); ++i)
        EXPECT_EQ(gradient[i], 0.0f) << i;
}

// The offsets conversion flags a label longer than the time steps; the next wait on the loss stream
// refuses the batch instead of training it towards empty targets.
TEST(CtcLoss, MalformedLabelOffsetsAreRefusedAtTheNextWait) {
    CtcLoss loss(CtcLossOobGradientMode::Zero, std::nullopt);
    loss.setName("speech_ctc");
    CtcGraph graph(loss, {1, 2, 1, 2, 1}, {0, 4, 4, 5}, {3, 3, 3});
    graph.send(0);
    const std::string text = thrownText([&] { graph.scoresStream.synchronize(); });
    EXPECT_TRUE(startsWith(text, "CtcLoss \"speech_ctc\" refused a batch with malformed label offsets")) << text;
    EXPECT_EQ(thrownText([&] { graph.scoresStream.synchronize(); }), "<no exception>") << "reported once";
}

TEST(CtcLoss, GeometryAndRefusals) {
    EXPECT_EQ(CtcLoss::rawLossDimensionsForProbabilities({4, 7, 5}), (std::vector<uint64_t>{4}));
    EXPECT_TRUE(isFailedCheck(thrownText([] { CtcLoss::rawLossDimensionsForProbabilities({4, 7, 1}); }),
                              "probabilityDimensions[2] > 1"));
    EXPECT_EQ(thrownText([] { CtcLoss(CtcLossOobGradientMode::Zero, std::nanf("")); }), "Loss weight must be finite.");
    CtcLoss loss(CtcLossOobGradientMode::Zero, std::nullopt);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { CtcGraph graph(loss, {1, 2, 1}, {0, 2, 2}, {3, 2, 3}); }),
                              "offsetsDimensions == std::vector<uint64_t>{static_cast<uint64_t>(ctcBatchSize) + 1}"));
}

// Labels are packed: a batch reads only the labels of its counted examples, which the host knows once
// the offsets' partition is published. Scores are 36 bytes and the raw loss 4 bytes per example; the
// labels 4 bytes each.
TEST(CtcLoss, LogicalByteCountsReadTheActiveLabelsFromThePublishedOffsets) {
    CtcLoss loss(CtcLossOobGradientMode::Zero, std::nullopt);
    CtcGraph graph(loss, {1, 2, 1, 0}, {0, 2, 2, 3}, {3, 2, 3});
    EXPECT_EQ(loss.logicalByteCountForward(0), 0u) << "nothing published yet";
    const Tensor offsets = graph.offsets.getFeatureOutput().value();
    RowPartitionRuntime::publishValidatedHostState(offsets, RowPartitionDescriptor(kExamples, 4, 0, DataType::UINT32), 31,
                                                   {0, 2, 2, 3});
    struct Count {
        uint64_t validExamples, forward, backward;
    };
    for (const Count &c : std::vector<Count>{{0, 3 * 36 + 3 * 4 + 3 * 4, 3 * 36 + 3 * 4 + 3 * 36},
                                             {kExamples, 3 * 36 + 3 * 4 + 3 * 4, 3 * 36 + 3 * 4 + 3 * 36},
                                             {1, 36 + 2 * 4 + 4, 36 + 2 * 4 + 36},
                                             {2, 2 * 36 + 2 * 4 + 2 * 4, 2 * 36 + 2 * 4 + 2 * 36},
                                             {kExamples + 1, 0, 0}}) {
        EXPECT_EQ(loss.logicalByteCountForward(c.validExamples), c.forward) << c.validExamples;
        EXPECT_EQ(loss.logicalByteCountBackward(c.validExamples), c.backward) << c.validExamples;
    }
    loss.setTrainingBackpropPathActive(false);
    EXPECT_EQ(loss.logicalByteCountBackward(0), 0u) << "no gradient is computed for an inactive loss";
    EXPECT_EQ(loss.logicalByteCountForward(0), 3u * 36 + 3 * 4 + 3 * 4);
    // More active labels than the labels tensor holds is not a count the host can trust.
    RowPartitionRuntime::publishValidatedHostState(offsets, RowPartitionDescriptor(kExamples, 8, 0, DataType::UINT32), 32,
                                                   {0, 2, 2, 5});
    EXPECT_EQ(loss.logicalByteCountForward(0), 0u);
    EXPECT_EQ(loss.logicalByteCountForward(2), 2u * 36 + 2 * 4 + 2 * 4);
}
