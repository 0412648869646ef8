// Stamping equations whose outputs are graph-level conditionals: one Conditional stage over three
// plans, both branches writing one set of tensors without touching the inputs, caller outputs,
// nesting, deferred builds for cross-plan linking and the refusals.
#include "ConditionalTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/Autodiff/BackwardOptions.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

Expression x() { return Expression::input("x"); }
// A strict comparison that turns a float input into a boolean predicate: zero and negative values
// select the else branch.
Expression positive(const char *name) { return Expression::input(name) > 0.0; }

// Joins two branches under the predicate p > 0 and compiles them as one equation. Callers
// therefore have to bind a tensor named p along with the inputs of both branches when stamping.
FusedEquation conditionalEquation(const Outputs &thenBranch, const Outputs &elseBranch) {
    return FusedEquation::compile(Outputs::conditional(positive("p"), thenBranch, elseBranch).physicalOutputs(), 0);
}

// Overwrites the first element on the device, which lets a test switch branches without stamping
// again. A failed ASSERT returns from this helper only, not from the test.
void setFloat(Tensor &tensor, float value) {
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), &value, sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
}

TEST(ConditionalStamping, OneConditionalStageWritesOneSetOfOutputs) {
    // The scalar s appears in the then branch only, but the stamped plan must ask for it as a
    // whole.
    const FusedEquation equation = conditionalEquation(Expression::outputs({{"y", x() * Expression::runtimeScalar("s") + 1.0}}),
                                                       Expression::outputs({{"y", x() - 1.0}}));
    Stream stream(0);
    Tensor p = VexaTest::floats({1.0f});
    const Tensor xt = VexaTest::floats({1.0f, 2.0f});
    // Plan-allocated outputs, then the caller's own tensor.
    const Tensor callerY = VexaTest::floats({0.0f, 0.0f});
    // The first round passes an empty map, so the plan allocates y; the second binds y to the
    // caller's tensor. Everything after that has to hold for both.
    for (const FusedEquation::TensorMap &preallocated : {FusedEquation::TensorMap{}, FusedEquation::TensorMap{{"y", callerY}}}) {
        SCOPED_TRACE(preallocated.empty() ? "plan outputs" : "caller output");
        StampedExecutionPlan plan = equation.stamp({{"x", xt}, {"p", p}}, stream, {}, preallocated);
        // The branches and the predicate live in plans inside the conditional, so the outer plan
        // sees a single stage.
        ASSERT_EQ(plan.getStages().size(), 1u);
        const StampedExecutionStage &stage = plan.getStages()[0];
        ASSERT_EQ(stage.kind, StampedExecutionStageKind::Conditional);
        ASSERT_TRUE(stage.conditional->isBuilt());
        // The plan's y has to be the very tensor that both branches write, otherwise the result
        // would depend on which branch last ran.
        const Tensor y = plan.getOutputs().at("y");
        EXPECT_EQ(y, stage.conditional->getThenPlan()->getOutputs().at("y"));
        EXPECT_EQ(y, stage.conditional->getElsePlan()->getOutputs().at("y"));
        if (!preallocated.empty())
            EXPECT_EQ(y, callerY);
        // The predicate plan never sees the caller's outputs.
        EXPECT_EQ(stage.conditional->getPredicatePlan()->getOutputs().count("y"), 0u);
        EXPECT_EQ(plan.runtimeScalarNames(), (std::unordered_set<std::string>{"s"}));
        // p = 1 gives x * s + 1, so 3 and 5 for s = 2 and 11 and 21 for s = 10. The middle row
        // takes the else branch, x - 1, and ignores s.
        for (const auto &[pv, s, expected] : {std::tuple{1.0f, 2.0f, std::vector<float>{3.0f, 5.0f}},
                                              std::tuple{-1.0f, 2.0f, std::vector<float>{0.0f, 1.0f}},
                                              std::tuple{1.0f, 10.0f, std::vector<float>{11.0f, 21.0f}}}) {
            setFloat(p, pv);
            plan.run({{"s", s}});
            EXPECT_EQ(VexaTest::readTensor<float>(y), expected) << "p " << pv << " s " << s;
        }
        EXPECT_EQ(VexaTest::readTensor<float>(xt), (std::vector<float>{1.0f, 2.0f}));
    }
    // An output name that the equation doesn't produce is an error and isn't silently ignored.
    EXPECT_EQ(thrownText([&] { equation.stamp({{"x", xt}, {"p", p}}, stream, {}, {{"z", callerY}}); }),
              "Preallocated conditional output tensor was not consumed by the then branch: z");
}

// A then branch passing its input through, and one computing two outputs with one node: the else
// branch must neither overwrite the input nor write both outputs into one tensor.
TEST(ConditionalStamping, ThenOutputsGetStorageOfTheirOwn) {
    Stream stream(0);
    Tensor p = VexaTest::floats({1.0f});
    const Tensor xt = VexaTest::floats({1.0f, 2.0f});

    // The then branch has nothing to compute, so its output could simply be the input tensor. The
    // else branch would then write x * 2 over the caller's x.
    const FusedEquation passThrough =
        conditionalEquation(Expression::outputs({{"y", x()}}), Expression::outputs({{"y", x() * 2.0}}));
    StampedExecutionPlan plan = passThrough.stamp({{"x", xt}, {"p", p}}, stream);
    const Tensor y = plan.getOutputs().at("y");
    // Compares the base pointers because two tensors can be distinct objects over one allocation.
    EXPECT_NE(y.getBaseMemPtr(), xt.getBaseMemPtr());
    // The else branch runs first, then the then branch, then else again. Had the first run doubled
    // x in place, the second would read 2 and 4 instead of 1 and 2.
    for (const float pv : {-1.0f, 1.0f, -1.0f}) {
        setFloat(p, pv);
        plan.run();
        EXPECT_EQ(VexaTest::readTensor<float>(y), (pv > 0 ? std::vector<float>{1.0f, 2.0f} : std::vector<float>{2.0f, 4.0f}));
        EXPECT_EQ(VexaTest::readTensor<float>(xt), (std::vector<float>{1.0f, 2.0f})) << "the input is never written";
    }

    // One expression node serves as both a and b, so the then branch could satisfy both names with
    // a single tensor. The else branch computes different values for them and needs two.
    const Expression shared = x() + 1.0;
    const FusedEquation twoOutputs = conditionalEquation(Expression::outputs({{"a", shared}, {"b", shared}}),
                                                         Expression::outputs({{"a", x()}, {"b", x() * 2.0}}));
    StampedExecutionPlan pair = twoOutputs.stamp({{"x", xt}, {"p", p}}, stream);
    const Tensor a = pair.getOutputs().at("a"), b = pair.getOutputs().at("b");
    EXPECT_NE(a.getBaseMemPtr(), b.getBaseMemPtr());
    // With p = -1, a is x and b is x * 2, so shared storage would make the two readings equal.
    // With p = 1 both are x + 1, computed from an input that the first run must have left alone.
    for (const float pv : {-1.0f, 1.0f}) {
        setFloat(p, pv);
        pair.run();
        EXPECT_EQ(VexaTest::readTensor<float>(a), (pv > 0 ? std::vector<float>{2.0f, 3.0f} : std::vector<float>{1.0f, 2.0f}));
        EXPECT_EQ(VexaTest::readTensor<float>(b), (pv > 0 ? std::vector<float>{2.0f, 3.0f} : std::vector<float>{2.0f, 4.0f}));
    }
    EXPECT_EQ(VexaTest::readTensor<float>(xt), (std::vector<float>{1.0f, 2.0f}));
}

TEST(ConditionalStamping, NestedConditionalsAndDeferredBuilds) {
    // p > 0: x + 1; else q > 0: x * 3; else x - 5.
    const Outputs bundle = Outputs::ifElifElse(positive("p"), Expression::outputs({{"y", x() + 1.0}}),
                                               {{positive("q"), Expression::outputs({{"y", x() * 3.0}})}},
                                               Expression::outputs({{"y", x() - 5.0}}));
    const FusedEquation equation = FusedEquation::compile(bundle.physicalOutputs(), 0);
    Stream stream(0);
    Tensor p = VexaTest::floats({1.0f}), q = VexaTest::floats({1.0f});
    const Tensor xt = VexaTest::floats({1.0f, 2.0f});
    // The map holds the same tensors that setFloat changes later, so both plans stamped from it
    // follow the new predicate values.
    const FusedEquation::TensorMap inputs{{"x", xt}, {"p", p}, {"q", q}};

    // This way of stamping leaves the conditionals unbuilt, so that plans can be linked to each
    // other before their graphs are fixed.
    StampedExecutionPlan deferred = equation.stampForImmediateCrossPlanBackwardLinking(inputs, stream);
    const std::shared_ptr<StampedConditional> outer = deferred.getStages().at(0).conditional;
    // The elif becomes a conditional of its own inside the else plan of the first, which is why it
    // is looked up there.
    const std::shared_ptr<StampedConditional> inner = outer->getElsePlan()->getStages().at(0).conditional;
    // Stops the test here if that stage isn't a conditional, since the calls below would
    // dereference a null pointer.
    ASSERT_NE(inner, nullptr);
    EXPECT_FALSE(outer->isBuilt());
    EXPECT_FALSE(inner->isBuilt());
    EXPECT_EQ(thrownText([&] { deferred.run(); }),
              "StampedConditional execution graph was deferred for cross-plan state linking but was not rebuilt before "
              "runtime.");
    // Called once on the outer plan, this has to build the inner conditional as well, as the next
    // two checks show.
    deferred.rebuildConditionalGraphsAfterCrossPlanLinking();
    EXPECT_TRUE(outer->isBuilt());
    EXPECT_TRUE(inner->isBuilt());

    // The ordinary stamp needs no rebuild and serves as the reference: both plans must give the
    // same results.
    StampedExecutionPlan built = equation.stamp(inputs, stream);
    for (StampedExecutionPlan *plan : {&deferred, &built}) {
        const Tensor y = plan->getOutputs().at("y");
        // p = 1 gives x + 1 even though q is negative. With p = -1, q = 1 gives x * 3, so 3 and 6,
        // and q = -1 gives x - 5, so -4 and -3.
        for (const auto &[pv, qv, expected] : {std::tuple{1.0f, -1.0f, std::vector<float>{2.0f, 3.0f}},
                                               std::tuple{-1.0f, 1.0f, std::vector<float>{3.0f, 6.0f}},
                                               std::tuple{-1.0f, -1.0f, std::vector<float>{-4.0f, -3.0f}}}) {
            setFloat(p, pv);
            setFloat(q, qv);
            plan->run();
            EXPECT_EQ(VexaTest::readTensor<float>(y), expected) << "p " << pv << " q " << qv;
        }
    }
}

}  // namespace

namespace {

using namespace VexaImplementation;

// The backward equation of y = p > 0 ? x * x : x * 3 over x, re-specialised to the bound shapes; the
// saved forward predicate is one of its inputs. Accumulating into the caller's x_grad.
TEST(ConditionalStamping, BackwardEquationsAreRespecialisedBeforeStamping) {
    const PhysicalOutputs forward =
        Outputs::conditional(Expression::input("p") > 0.0, Expression::outputs({{"y", Expression::input("x") * Expression::input("x")}}),
                             Expression::outputs({{"y", Expression::input("x") * 3.0}}))
            .physicalOutputs();
    // The plain round lets the plan allocate x_grad and overwrite it at each run; the accumulating
    // one adds to what the caller's tensor already holds.
    for (const bool accumulate : {false, true}) {
        SCOPED_TRACE(accumulate ? "accumulating" : "plain");
        // Differentiates y with respect to x, with the gradient of y arriving as the input dy.
        const PhysicalOutputs backward =
            buildBackwardOutputsWithForwardValueRequirements(forward, {"x"}, UpstreamInputNameMap{{"y", "dy"}},
                                                             UpstreamInputDTypeMap{{"y", DataType::FP32}}, std::nullopt,
                                                             accumulate, {})
                .outputs;
        // The gradient differs by branch, 2 * x * dy or 3 * dy, so the backward outputs must
        // themselves be a conditional.
        ASSERT_NE(backward.conditional, nullptr);
        BackwardEquationConfig config;
        // The configuration repeats the forward outputs, names and accumulate flag used above.
        // They must agree, because the equation is specialised again from them when it is stamped.
        config.forwardOutputs = forward;
        config.wrtNames = {"x"};
        config.upstreamGradientNames = std::unordered_map<std::string, std::string>{{"y", "dy"}};
        config.accumulates = accumulate;
        const FusedEquation equation(
            backward, 0, false, FusedEquation::buildSignature(uint32_t(backward.expression->inputs.size()), 0, false),
            config, {}, {}, {}, {});
        Stream stream(0);
        const Tensor xt = VexaTest::floats({1.0f, 2.0f}), dy = VexaTest::floats({1.0f, 10.0f});
        FusedEquation::TensorMap inputs{{"x", xt}, {"dy", dy}, {"p", VexaTest::floats({1.0f})}};
        Tensor predicate = VexaTest::boolean(true);
        // The saved predicate is recognised by its name prefix and bound to a boolean tensor that
        // the test can flip.
        for (const NamedInput &input : backward.expression->inputs)
            if (input.name.starts_with(kSavedForwardConditionalPredicatePrefix))
                inputs.emplace(input.name, predicate);
        const Tensor grad = VexaTest::floats({100.0f, 100.0f});
        FusedEquation::TensorMap preallocated;
        // Binding the caller's tensor gives the accumulation its starting value of 100; in the
        // plain round the map stays empty.
        if (accumulate)
            preallocated.emplace("x_grad", grad);
        StampedExecutionPlan plan = equation.stampForImmediateCrossPlanBackwardLinking(inputs, stream, {}, preallocated);
        // Must come before the first run, because the stamping above leaves the conditional
        // unbuilt.
        plan.rebuildConditionalGraphsAfterCrossPlanLinking();
        const Tensor xGrad = plan.getOutputs().at("x_grad");
        const float base = accumulate ? 100.0f : 0.0f;
        plan.run();
        // The then branch gives 2 * 1 * 1 = 2 and 2 * 2 * 10 = 40, on top of 100 when
        // accumulating.
        EXPECT_EQ(VexaTest::readTensor<float>(xGrad), (std::vector<float>{base + 2.0f, base + 40.0f}));
        // Only the saved predicate changes; the input p stays at 1. The gradient has to follow the
        // branch recorded by the forward pass.
        VexaTest::setBoolean(predicate, false);
        plan.run();
        // The else branch gives 3 * 1 = 3 and 3 * 10 = 30. Accumulating, these add to the 102 and
        // 140 left by the first run, making 105 and 170; in the plain round they replace it.
        const float before = accumulate ? 100.0f + 2.0f : 0.0f;
        EXPECT_EQ(VexaTest::readTensor<float>(xGrad), (std::vector<float>{before + 3.0f, (accumulate ? 140.0f : 0.0f) + 30.0f}));
    }
}

}  // namespace
