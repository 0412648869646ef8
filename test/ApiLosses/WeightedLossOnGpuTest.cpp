// Losses with further inputs placed on the emulated GPU: a regression loss with per-example weights
// and a multi-input custom loss, their reported losses and the gradients their producers receive.
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Loss/MultiInputCustomLoss.h"
#include "DeepLearning/Implementation/Layers/Loss/MultiInputCustomLoss.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"

#include "Placement/PlacementTestLayers.h"
#include "StampedRun.h"

#include <gtest/gtest.h>

using namespace Vexa;
using ApiLossesTest::hostFloats;
using ApiLossesTest::StampedRun;
using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::Expression;

namespace {

constexpr DataType fp32WeightedLossOnGpu = DataType::FP32;

// Wraps named expressions as the outputs of one expression definition, the form the loss builder
// below takes for its loss and its gradients. A gradient output carries the input's name plus
// `_grad`, as in `a_grad` for input `a`.
DynamicExpression outputsWeightedLossOnGpu(std::vector<std::pair<std::string, Expression>> named) {
    return DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs(std::move(named))));
}

}  // namespace

// Per-example weights [1] broadcast over the three outputs of each example; the batch loss is the
// weighted sum over the batch's examples. Labels and weights come through relays that would take a
// gradient, and get none.
TEST(WeightedLossOnGpu, PerExampleWeightsScaleLossAndGradientAndAuxiliaryInputsGetNoGradient) {
    constexpr uint32_t kBatch = 2;
    PlacementTest::Graph graph;
    const Tensor p = graph.relay(graph.input("p", {3}), false, true);
    const Tensor y = graph.relay(graph.input("y", {3}), false, true);
    const Tensor w = graph.relay(graph.input("w", {1}), false, true);
    // The loss weight of 0.5 multiplies the loss and its gradient on top of the per-example
    // weights, so the host reference carries it in both.
    const MSE mse = MSE::Builder().network(graph.network).predictions(p).labels(y).exampleWeights(w).lossWeight(0.5f).build();
    graph.output("loss", mse.getLoss());
    const std::vector<float> pv = {1, 2, 3, 0, -1, 4}, yv = {0, 2, 1, 1, 1, 1}, wv = {2, 0.25f};

    StampedRun run(graph.network, kBatch, true, {mse.getRawLoss()});
    // The MSE has to be stamped as the implementation's MultiInputCustomLoss; the ASSERT ends the
    // test here if no such layer is found.
    ASSERT_NE(ApiLossesTest::findLayer<VexaImplementation::MultiInputCustomLoss>(run.stamp()), nullptr);
    std::vector<PlacementTest::BindingCopyLayer *> relays;
    for (VexaImplementation::Layer *layer : run.stamp().otherLayers)
        if (auto *relay = dynamic_cast<PlacementTest::BindingCopyLayer *>(layer))
            relays.push_back(relay);
    ASSERT_EQ(relays.size(), 3u);
    run.send({{"p", hostFloats({kBatch, 3}, pv)}, {"y", hostFloats({kBatch, 3}, yv)}, {"w", hostFloats({kBatch, 1}, wv)}});

    // Host reference: i / 3 picks the example's weight, so elements 0 to 2 use 2 and elements 3 to
    // 5 use 0.25. The differences 1, 0, 2 and -1, -2, 3 give 0.5·2·5 = 5 and 0.5·0.25·14 = 1.75, a
    // total of 6.75.
    double total = 0;
    std::vector<float> expectedGradient;
    for (size_t i = 0; i < pv.size(); ++i) {
        const double d = pv[i] - yv[i], weight = wv[i / 3];
        total += 0.5 * weight * d * d;
        expectedGradient.push_back(static_cast<float>(0.5 * weight * 2 * d));
    }
    // The reported loss is divided by the batch size, 6.75 / 2 = 3.375, but the gradients compared
    // below are not: they are 2, 0, 4, -0.25, -0.5 and 0.75.
    EXPECT_NEAR(run.output("loss").at(0), total / kBatch, 1e-5);
    int withGradient = 0;
    // The relays are not told apart by name, so the gradient's content has to do it: one for the
    // weights would hold 2 elements instead of 6, and one for the labels would have opposite
    // signs.
    for (PlacementTest::BindingCopyLayer *relay : relays) {
        if (!relay->boundErrorInput.has_value())
            continue;
        ++withGradient;
        EXPECT_EQ(relay->backwardsFromBoundInput, 1);
        // The gradient can be read here because send() has already waited for the backward work.
        const std::vector<float> gradient = VexaTest::readTensor<float>(relay->boundErrorInput.value());
        ASSERT_EQ(gradient.size(), expectedGradient.size());
        for (size_t i = 0; i < gradient.size(); ++i)
            EXPECT_NEAR(gradient[i], expectedGradient[i], 1e-5) << i;
    }
    EXPECT_EQ(withGradient, 1) << "only the predictions are differentiable";
}

// Two differentiable inputs: each producer receives its own gradient; an inference placement
// computes the loss without gradient tensors.
TEST(WeightedLossOnGpu, MultiInputCustomLossHandsEachDifferentiableInputItsGradient) {
    constexpr uint32_t kBatch = 2;
    for (const bool training : {true, false}) {
        SCOPED_TRACE(training ? "training" : "inference");
        PlacementTest::Graph graph;
        const Tensor a = graph.relay(graph.input("a", {2}), false, true);
        const Tensor b = graph.relay(graph.input("b", {2}), false, true);
        const Expression ea = Expression::input("a", fp32WeightedLossOnGpu, fp32WeightedLossOnGpu),
                         eb = Expression::input("b", fp32WeightedLossOnGpu, fp32WeightedLossOnGpu);
        // loss = a·b, d/da = b, d/db = a
        const MultiInputCustomLoss loss =
            MultiInputCustomLoss::Builder()
                .network(graph.network)
                .lossExpression(outputsWeightedLossOnGpu({{"loss", (ea * eb).withOutputDType(fp32WeightedLossOnGpu)}}))
                .gradientExpression(
                    outputsWeightedLossOnGpu({{"a_grad", eb.withOutputDType(fp32WeightedLossOnGpu)},
                                              {"b_grad", (ea * 3.0).withOutputDType(fp32WeightedLossOnGpu)}}))
                .input("a", a)
                .input("b", b)
                .reportsRawLoss()
                .build();
        graph.output("loss", loss.getLoss());
        const std::vector<float> av = {1, 2, 3, 4}, bv = {-1, 0.5f, 2, 1};
        // In the inference round StampedRun leaves the loss roots unused and passes !training on
        // to stamping and sending, so the same graph is checked without a backward pass.
        StampedRun run(graph.network, kBatch, training, {loss.getRawLoss()});
        std::vector<PlacementTest::BindingCopyLayer *> relays;
        for (VexaImplementation::Layer *layer : run.stamp().otherLayers)
            if (auto *relay = dynamic_cast<PlacementTest::BindingCopyLayer *>(layer))
                relays.push_back(relay);
        ASSERT_EQ(relays.size(), 2u);
        run.send({{"a", hostFloats({kBatch, 2}, av)}, {"b", hostFloats({kBatch, 2}, bv)}});
        // With reportsRawLoss() the output keeps one value per element, 2 examples of 2 elements,
        // instead of a batch mean: -1, 1, 6 and 4.
        const std::vector<float> rawLoss = run.output("loss");
        ASSERT_EQ(rawLoss.size(), 4u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(rawLoss[i], av[i] * bv[i]) << i;
        std::vector<std::vector<float>> gradients;
        for (PlacementTest::BindingCopyLayer *relay : relays)
            if (relay->boundErrorInput.has_value())
                gradients.push_back(VexaTest::readTensor<float>(relay->boundErrorInput.value()));
        if (!training) {
            EXPECT_TRUE(gradients.empty());
            continue;
        }
        ASSERT_EQ(gradients.size(), 2u);
        // Relays are listed in stamping order, which need not be the inputs' order.
        std::vector<float> expectedA = bv, expectedB;
        // The gradient expression given for b is 3·a and not the product's derivative a, so b's
        // producer should receive 3, 6, 9 and 12. These values show that the builder's gradient
        // expressions are used as written.
        for (float value : av)
            expectedB.push_back(3 * value);
        // Either order is accepted, but the two gradients must match as a pair. Exact comparison
        // works because these values are exactly representable as floats.
        EXPECT_TRUE((gradients[0] == expectedA && gradients[1] == expectedB) ||
                    (gradients[0] == expectedB && gradients[1] == expectedA));
    }
}
