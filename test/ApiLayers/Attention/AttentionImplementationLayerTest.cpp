// The implementation attention layer's ownership of its stamped plans: what a forward stamp keeps
// and which shared backward plans it accepts.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Attention.h"

#include "Expression/AttentionStages/AttentionStageSupport.h"

#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

#include <functional>

using namespace VexaImplementation;

namespace {

// Returns the text of a thrown std::exception so a test can compare whole messages. When nothing
// is thrown, the marker makes the comparison fail with a readable value instead of passing
// silently.
std::string messageOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "<no exception>";
}

// Builds the layer around an expression whose callback returns an empty build, so the tests decide
// which plans it owns by calling the stamping hooks themselves.
std::shared_ptr<Attention> layerWithoutPlans(std::optional<uint32_t> evaluationVariant) {
    DynamicExpression expression({"q"}, {"y"}, [](const auto &, const auto &, Stream &) { return DynamicExpressionBuild{}; });
    return std::make_shared<Attention>(expression, std::vector<std::string>{"q"}, std::vector<std::string>{"y"},
                                       VexaTest::gpu0(), std::vector<std::shared_ptr<PhysicalParameter>>{}, false, 1,
                                       std::vector<CustomLayer::DeclaredOutputDescriptor>{}, std::vector<bool>{false},
                                       std::nullopt, evaluationVariant, true);
}

/// A plan holding one forward attention stage.
std::shared_ptr<StampedExecutionPlan> attentionPlan(Stream &stream) {
    // The fixed seed keeps the input the same in each call. The host copy in values is filled but
    // not read, since these tests look at plan ownership and not at numbers.
    std::mt19937 random(1);
    std::vector<double> values;
    const Tensor x = AttentionStageTest::randomTensor(DataType::FP16, {1, 2, 4, 8}, random, values);
    const Expression q = Expression::input("q");
    // One input serves as query, key and value, so stamping has to bind just "q".
    const FusedEquation equation =
        FusedEquation::compile(Expression::outputs({{"y", Expression::scaledDotProductAttention(q, q, q, {})}}).physicalOutputs(), 0);
    return std::make_shared<StampedExecutionPlan>(equation.stamp({{"q", x}}, stream));
}

}  // namespace

// The calls build on one another: each step satisfies the check that refused the previous one, so
// the next check becomes reachable. Reordering them changes which message appears.
TEST(AttentionImplementationLayer, SharedBackwardNeedsTheStateItsOwnForwardKept) {
    Stream stream(0);
    const std::shared_ptr<Attention> layer = layerWithoutPlans(std::nullopt);
    const std::shared_ptr<StampedExecutionPlan> forward = attentionPlan(stream);

    EXPECT_EQ(messageOf([&] { layer->onNativeSharedBackwardExecutionVariantStamped(0, 0, forward); }),
              "Attention native execution plans have no such application.");
    // The last argument is false, so application 0 and its variant 0 now exist but no state is
    // retained.
    layer->onForwardExecutionVariantStamped(0, 0, forward, false);
    EXPECT_FALSE(layer->plans(0, 0).retained.has_value());
    // Application 0 is known by now, so the refusal moves on to variant 1, which was not stamped.
    EXPECT_EQ(messageOf([&] { layer->onNativeSharedBackwardExecutionVariantStamped(0, 1, forward); }),
              "Attention native execution plans have no such execution variant.");
    // Both indices are valid here; what is lacking is the retained state.
    EXPECT_EQ(messageOf([&] { layer->onNativeSharedBackwardExecutionVariantStamped(0, 0, forward); }),
              "Attention native shared backward requires the exact retained state owned by its stamped real forward.");

    // Stamping the same application and variant again, this time with true, fills in the retained
    // state.
    layer->onForwardExecutionVariantStamped(0, 0, forward, true);
    ASSERT_TRUE(layer->plans(0, 0).retained.has_value());
    // With state present, the plan's own stages are examined. A forward plan has one forward stage
    // and no backward stage, so it cannot stand in for a backward.
    EXPECT_EQ(messageOf([&] { layer->onNativeSharedBackwardExecutionVariantStamped(0, 0, forward); }),
              "Attention native shared backward must contain zero Attention forward stages and exactly one "
              "AttentionBackward stage.");
    EXPECT_EQ(messageOf([&] { layer->onForwardExecutionVariantStamped(0, 0, nullptr, true); }),
              "Attention native execution ownership received a null forward plan.");
}

// Without an evaluation variant, switching dropout off leaves variant 0 active. With variant 1
// given, off selects 1 and on returns to 0.
TEST(AttentionImplementationLayer, TheDropoutSwitchSelectsTheEvaluationVariantOnlyWhenThereIsOne) {
    const std::shared_ptr<Attention> plain = layerWithoutPlans(std::nullopt);
    plain->setTrainingDropoutEnabled(false);
    EXPECT_EQ(plain->getActiveTrainingExecutionVariant(), 0u);
    const std::shared_ptr<Attention> dropped = layerWithoutPlans(1);
    dropped->setTrainingDropoutEnabled(false);
    EXPECT_EQ(dropped->getActiveTrainingExecutionVariant(), 1u);
    EXPECT_FALSE(dropped->isTrainingDropoutEnabled());
    dropped->setTrainingDropoutEnabled(true);
    EXPECT_EQ(dropped->getActiveTrainingExecutionVariant(), 0u);
}
