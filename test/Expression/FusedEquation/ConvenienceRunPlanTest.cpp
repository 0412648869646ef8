// The convenience run plan: flat kernels and broadcast groups per stage, and the equations the
// convenience path refuses.
#include "FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/BroadcastLaunchPlanning.h"
#include "Utilities/Expression/FusedEquation/ConvenienceRunPlan.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::gpuTensor;
using VexaTest::outputsOf;
using VexaTest::thrownText;

// Inputs that already have the output's dense shape need no per-axis strides, so the stage runs as
// one linear pass over 5 * 7 = 35 elements. Broadcast groups stay empty, and the flat kernel is
// the one the compiled stage already owns.
TEST(ConvenienceRunPlan, MatchingDenseInputsRunFlatAndThePlanIsCached) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const FusedEquation equation = FusedEquation::compile(outputsOf({{"y", a * b + 1.0}}), 0);
    const FusedEquation::TensorMap inputs{{"a", gpuTensor(DataType::FP32, {5, 7})},
                                          {"b", gpuTensor(DataType::FP32, {5, 7})}};
    const std::shared_ptr<const PreparedConvenienceRunPlan> plan = equation.prepareConvenienceRunPlanForInputs(inputs, {}, {});
    ASSERT_EQ(plan->stages.size(), 1u);
    const ConvenienceRunStage &stage = plan->stages[0];
    EXPECT_TRUE(stage.broadcastGroups.empty());
    ASSERT_NE(stage.flatKernel, nullptr);
    EXPECT_EQ(stage.flatKernel, plan->compiled->stages[0].compiledEquation);
    EXPECT_EQ(stage.flatNumel, 35u);
    EXPECT_EQ(stage.outputDims, (std::vector<std::vector<uint64_t>>{{5, 7}}));
    // Pointer equality shows that the second call returned the cached plan, and the cache size
    // confirms that no further entry was added.
    EXPECT_EQ(equation.prepareConvenienceRunPlanForInputs(inputs, {}, {}), plan);
    EXPECT_EQ(equation.getRunPlanCache().size(), 1u);
}

// The default flat kernel counts elements in 32 bits; a launch of more gets a kernel counting in 64.
TEST(ConvenienceRunPlan, FlatLaunchesPastThe32BitRangeGetAKernelOfTheirOwn) {
    const Expression a = Expression::input("a");
    const FusedEquation equation = FusedEquation::compile(outputsOf({{"y", a * 2.0}}), 0);
    const std::shared_ptr<const PreparedConvenienceRunPlan> plan =
        equation.prepareConvenienceRunPlanForInputs({{"a", gpuTensor(DataType::FP32, {8})}}, {}, {});
    const CompiledExecutionStage &stage = plan->compiled->stages.at(0);
    ASSERT_TRUE(stage.compiledEquation->flatUInt32Numel);
    // 4294967295 is the largest count an unsigned 32-bit integer holds, so the default kernel
    // still serves it; one element more no longer fits and selects another kernel. Nothing is
    // launched, so no tensor of that size is needed.
    EXPECT_EQ(selectFlatCompiledEquation(stage, equation.getSignature(), 4294967295u), stage.compiledEquation);
    const std::shared_ptr<CompiledEquation> wide = selectFlatCompiledEquation(stage, equation.getSignature(), 4294967296u);
    ASSERT_NE(wide, nullptr);
    EXPECT_NE(wide, stage.compiledEquation);
    EXPECT_FALSE(wide->flatUInt32Numel);
    // Only the element counter may differ between the two kernels; the output types have to match,
    // or results would depend on the launch size.
    EXPECT_EQ(wide->outputDTypes, stage.compiledEquation->outputDTypes);

    // Works on a copy, since `stage` refers into the plan's own data. Even a count of 8, which the
    // default kernel would serve, is refused when that kernel is missing.
    CompiledExecutionStage withoutKernel = stage;
    withoutKernel.compiledEquation = nullptr;
    EXPECT_EQ(thrownText([&] { selectFlatCompiledEquation(withoutKernel, equation.getSignature(), 8); }),
              "Missing default flat fused kernel.");
}

// Shapes [3, 1] and [4] broadcast to [3, 4], 12 elements. Neither input can be read linearly, so
// the stage gets a group in which each axis states how far each input advances.
TEST(ConvenienceRunPlan, BroadcastingInputsGetGroupsWithBroadcastStrides) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const FusedEquation equation = FusedEquation::compile(outputsOf({{"y", a + b}}), 0);
    const std::shared_ptr<const PreparedConvenienceRunPlan> plan = equation.prepareConvenienceRunPlanForInputs(
        {{"a", gpuTensor(DataType::FP32, {3, 1})}, {"b", gpuTensor(DataType::FP32, {4})}}, {}, {});
    ASSERT_EQ(plan->stages.size(), 1u);
    ASSERT_EQ(plan->stages[0].broadcastGroups.size(), 1u);
    const SpecializedBroadcastGroup &group = plan->stages[0].broadcastGroups[0];
    EXPECT_EQ(group.outputDims, (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(group.numel, 12u);
    ASSERT_EQ(group.axes.size(), 2u);
    const CompiledExecutionStage &stage = plan->compiled->stages[0];
    for (size_t i = 0; i < group.usedInputs.size(); ++i) {
        // Strides and load kinds are indexed by position in usedInputs, which in turn holds
        // indices into the stage's inputs. The name is looked up through both steps so that the
        // test does not assume an order.
        const bool isA = stage.expr.inputs[group.usedInputs[i]].name == "a";
        // An input has stride 0 on an axis where it is broadcast. For output element (2, 3), a is
        // read at 2 * 1 + 3 * 0 = 2 and b at 2 * 0 + 3 * 1 = 3.
        EXPECT_EQ(group.axes[0].inputStrides[i], isA ? 1u : 0u);
        EXPECT_EQ(group.axes[1].inputStrides[i], isA ? 0u : 1u);
        // Along the last axis a stays on one element, so a scalar load suffices, while b advances
        // by one and can be loaded two neighbours at a time.
        EXPECT_EQ(group.inputLoadKinds[i], isA ? SpecializedInputLoadKind::Scalar : SpecializedInputLoadKind::Vector2);
    }
    // Axis 0 has size 1 on both sides, so it is not broadcast and keeps its packed stride of 1;
    // axis 1 grows from 1 to 5 and gets 0.
    EXPECT_EQ(computeInputPackedStridesForBroadcast({1, 1}, {1, 5}), (std::vector<uint64_t>{1, 0}));
    // A size of 3 neither equals 4 nor is 1, so it cannot be stretched.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([] { computeInputPackedStridesForBroadcast({3}, {4}); }),
                                     "Input dimensions are not broadcast-compatible with output dimensions. axis=0"));
}

// Preparing a plan is enough to trigger the refusal; the equation need not be run, and the message
// directs callers to the stamped path.
TEST(ConvenienceRunPlan, ConditionalEquationsAreRefused) {
    const Expression a = Expression::input("a");
    const FusedEquation conditional = FusedEquation::compile(
        Outputs::conditional(a > 0.0, Expression::outputs({{"y", a.exp()}}), Expression::outputs({{"y", a}}))
            .physicalOutputs(),
        0);
    EXPECT_EQ(thrownText([&] { conditional.prepareConvenienceRunPlan({{0, gpuTensor(DataType::FP32, {2})}}); }),
              "FusedEquation::run convenience path does not support graph-level conditional Outputs; use "
              "stamp(...).run().");
}

// The inputs are valid for a product, [3, 5] by [5, 7], so the refusal comes from the stage kind
// and not from the shapes.
TEST(ConvenienceRunPlan, OnlyFusedKernelStagesRunWithoutAStampedPlan) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const FusedEquation equation = FusedEquation::compile(outputsOf({{"y", Expression::matmul(a, b)}}), 0);
    EXPECT_EQ(thrownText([&] {
                  equation.prepareConvenienceRunPlanForInputs(
                      {{"a", gpuTensor(DataType::FP32, {3, 5})}, {"b", gpuTensor(DataType::FP32, {5, 7})}}, {}, {});
              }),
              "FusedEquation::run only supports fused-kernel stages, but found stage kind: Matmul");
    // The failed preparation must leave no entry behind, or a later call could pick up a plan that
    // the convenience path cannot run.
    EXPECT_EQ(equation.getRunPlanCache().size(), 0u);
}

}  // namespace
