// The input accessors of optimizer update expressions and the averaged-SGD update built with them.
#include "DeepLearning/Implementation/Layers/Optimizers/AsgdUpdateExpression.h"
#include "ExpressionPiecesSupport.h"
#include "Support/ThrownText.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using ExpressionPiecesTest::fp16Tensor;
using ExpressionPiecesTest::fp32Tensor;
using ExpressionPiecesTest::readFloats;
using Mode = CustomOptimizerUpdateContext::Mode;
constexpr DataType fp32 = DataType::FP32;

// The gradient is a named input outside the prefix. A caller therefore binds plain "gradient" next
// to prefixed names such as "w0_weights_in".
CustomOptimizerUpdateContext contextFor(const Tensor &weights, const std::string &prefix, Mode mode = Mode::Dense) {
    return CustomOptimizerUpdateContext(weights, Expression::input("gradient", fp32, fp32), prefix, mode);
}

// These names are the keys under which a caller must supply tensors and scalars. Weights and state
// get the prefix in front and "_in" behind, while a runtime scalar gets the prefix only.
TEST(OptimizerUpdateContext, AccessorsPrefixEveryInputName) {
    const Tensor weights = fp32Tensor({2}, {1, 2});
    const CustomOptimizerUpdateContext context = contextFor(weights, "w0_");
    EXPECT_EQ(context.weights(fp32, fp32).getInputNames(), std::set<std::string>{"w0_weights_in"});
    EXPECT_EQ(context.state("averaged_weights", fp32, fp32).getInputNames(),
              std::set<std::string>{"w0_averaged_weights_in"});
    const Expression eta = context.runtimeScalar("eta", fp32, fp32);
    EXPECT_EQ(eta.getInputNames(), std::set<std::string>{"w0_eta"});
    // Lowering the expression shows how the input is bound. A runtime scalar is a value handed
    // over at each run, not a tensor fixed when the plan is stamped.
    const PhysicalExpression lowered = eta.expression();
    ASSERT_EQ(lowered.inputs.size(), 1u);
    EXPECT_EQ(lowered.inputs[0].kind, NamedInput::Kind::RUNTIME_SCALAR);

    // The empty name has to be caught before the parts are joined, since "w0_" and "_in" would
    // still make a non-empty input name.
    EXPECT_EQ(VexaTest::thrownText([&] { context.state("", fp32, fp32); }),
              "CustomOptimizer state input name cannot be empty.");
    EXPECT_EQ(VexaTest::thrownText([&] { context.runtimeScalar("", fp32, fp32); }),
              "CustomOptimizer runtime scalar name cannot be empty.");
    // The reserved prefix is refused through every accessor once the prefix is put in front.
    const CustomOptimizerUpdateContext reserved = contextFor(weights, "__arg");
    // Making the context with this prefix does not throw. The refusal comes when an accessor forms
    // a full name, such as "__argeta".
    const std::string reservedText = "Input names may not start with reserved prefix '__arg'.";
    EXPECT_EQ(VexaTest::thrownText([&] { reserved.weights(fp32, fp32); }), reservedText);
    EXPECT_EQ(VexaTest::thrownText([&] { reserved.state("s", fp32, fp32); }), reservedText);
    EXPECT_EQ(VexaTest::thrownText([&] { reserved.runtimeScalar("eta", fp32, fp32); }), reservedText);
}

// The five scalars come first, in the order the case table fills them, followed by the expected
// tensors after one step.
struct AsgdCase {
    float eta, lambdEta, averagingScale, weightDecay, invBatchLossScale;
    std::vector<float> expectedWeights, expectedAverage;
};

// The rule is w' = (1 - lambdEta)·w - eta·(invBatchLossScale·g + weightDecay·w), then avg' = avg +
// averagingScale·(w' - avg). In the last case the first element gives 0.5 - 0.2·(0.25 + 0.1) =
// 0.43, and its average goes from 0 halfway to 0.43, so 0.215. The second average goes from 4
// halfway to -1.06, so 1.47. The average follows the new weights, not the old ones.
TEST(AsgdUpdateExpression, StepsAndAveragesLikeItsRule) {
    const std::vector<float> w = {1.0f, -2.0f}, g = {0.5f, 1.0f}, avg = {0.0f, 4.0f};
    const std::vector<AsgdCase> cases = {
        // A plain gradient step; the average jumps to the new weights with scale 1.
        {0.1f, 0.0f, 1.0f, 0.0f, 1.0f, {0.95f, -2.1f}, {0.95f, -2.1f}},
        // Scale 0 keeps the average.
        {0.1f, 0.0f, 0.0f, 0.0f, 1.0f, {0.95f, -2.1f}, {0.0f, 4.0f}},
        // Decay, weight decay and the loss scale: (1-0.5)w - 0.2(g/2 + 0.1w); average halfway.
        {0.2f, 0.5f, 0.5f, 0.1f, 0.5f, {0.43f, -1.06f}, {0.215f, 1.47f}},
    };
    for (const AsgdCase &c : cases) {
        // A new tensor for each case keeps a case independent of what an earlier run did.
        const Tensor weights = fp32Tensor({2}, w);
        const CustomOptimizerUpdateExpression update = buildAsgdUpdateExpression(contextFor(weights, "w0_"));
        // The outputs carry bare names in a fixed order, without the prefix that the inputs have.
        ASSERT_EQ(update.size(), 2u);
        EXPECT_EQ(update[0].first, "weights");
        EXPECT_EQ(update[1].first, "averaged_weights");
        const Outputs outputs = Expression::outputs(std::vector<std::pair<std::string, Expression>>(update));
        const FusedEquation equation = FusedEquation::compile(outputs.physicalOutputs(), 0);
        Stream stream(0);
        // Stamping binds the tensors only. The five scalars are given to runOn, so they can change
        // from step to step with the same plan.
        const StampedExecutionPlan plan = equation.stamp(
            {{"w0_weights_in", weights}, {"gradient", fp32Tensor({2}, g)}, {"w0_averaged_weights_in", fp32Tensor({2}, avg)}},
            stream);
        plan.runOn(stream, {{"w0_eta", c.eta},
                            {"w0_lambdEta", c.lambdEta},
                            {"w0_averagingScale", c.averagingScale},
                            {"w0_weightDecay", c.weightDecay},
                            {"w0_invBatchLossScale", c.invBatchLossScale}});
        const std::vector<float> newWeights = readFloats(plan.getOutputs().at("weights"));
        const std::vector<float> newAverage = readFloats(plan.getOutputs().at("averaged_weights"));
        for (size_t i = 0; i < 2; ++i) {
            // Values such as 0.1 have no exact binary form, so the results are compared within a
            // tolerance.
            EXPECT_NEAR(newWeights[i], c.expectedWeights[i], 1e-6) << "eta " << c.eta << " element " << i;
            EXPECT_NEAR(newAverage[i], c.expectedAverage[i], 1e-6) << "eta " << c.eta << " element " << i;
        }
    }
}

// The new weights keep the type of the weights, while the average stays fp32 although both the
// weights and the gradient are fp16. The empty prefix leaves the plain input names.
TEST(AsgdUpdateExpression, Fp16WeightsGiveFp16WeightsAndOnlyDenseUpdates) {
    const Tensor weights = fp16Tensor({2}, {1.0f, 2.0f});
    const CustomOptimizerUpdateExpression update = buildAsgdUpdateExpression(contextFor(weights, ""));
    const Outputs outputs = Expression::outputs(std::vector<std::pair<std::string, Expression>>(update));
    const FusedEquation equation = FusedEquation::compile(outputs.physicalOutputs(), 0);
    // The output types follow from the inputs alone, so nothing is stamped or run here.
    const auto types = equation.getOutputDataTypes(
        {{"weights_in", weights}, {"gradient", fp16Tensor({2}, {1, 1})}, {"averaged_weights_in", fp32Tensor({2}, {0, 0})}});
    EXPECT_EQ(types.at("weights"), DataType::FP16);
    EXPECT_EQ(types.at("averaged_weights"), DataType::FP32);

    // Even with a zero gradient an element's average moves towards its weight. Updating only some
    // rows would leave the averages of the others behind, so sparse mode is refused.
    EXPECT_EQ(VexaTest::thrownText([&] { buildAsgdUpdateExpression(contextFor(weights, "", Mode::SparseRows)); }),
              "ASGD optimizer supports dense updates only; averaged weights are full-tensor optimizer state.");
}

}  // namespace
