// Graph-level conditional stages on the emulated GPU: the device picks the branch of one executable,
// runtime scalars change between launches, nested conditionals, deferred builds and the refusals.
#include "ConditionalTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

using PlanPointer = std::shared_ptr<StampedExecutionPlan>;


/// then: y = x * s + 1 and a mark; else: y = x - 1 into the same y and a mark of its own.
struct Branches {
    // Members are initialised in declaration order, so the stream and x exist before the
    // constructor body stamps plans with them.
    Stream stream{0};
    Tensor x = VexaTest::floats({1.0f, 2.0f});
    PlanPointer thenPlan;
    PlanPointer elsePlan;

    // The then plan must be stamped first: y() looks up its output, and that tensor is handed to
    // the else plan as the storage for its own y. Swapping the two statements would dereference a
    // null plan.
    Branches() {
        const Expression xe = Expression::input("x");
        thenPlan = VexaTest::stampedPlan({{"y", xe * Expression::runtimeScalar("s") + 1.0}, {"thenMark", xe + 100.0}},
                                         {{"x", x}}, stream);
        elsePlan = VexaTest::stampedPlan({{"y", xe - 1.0}, {"elseMark", xe + 200.0}}, {{"x", x}}, stream,
                                         {{"y", y()}});
    }
    Tensor y() const { return thenPlan->getOutputs().at("y"); }
    Tensor thenMark() const { return thenPlan->getOutputs().at("thenMark"); }
    Tensor elseMark() const { return elsePlan->getOutputs().at("elseMark"); }
    // Zeroes both marks so that a nonzero mark after a run proves that its branch executed. The
    // shared y can't show this by itself, since either branch writes it. The ASSERT macros leave
    // only this function on failure; the calling test goes on.
    void clearMarks() {
        for (Tensor mark : {thenMark(), elseMark()})
            ASSERT_EQ(cudaMemset(mark.getMemPtr<void>(), 0, mark.getArraySizeInBytes()), cudaSuccess);
        // The memset may still be pending when it returns, so the device is drained before the
        // next run writes the marks.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
};

TEST(StampedConditional, TheDeviceChoosesTheBranchOfOneExecutable) {
    Branches branches;
    // Both branches must write the same tensor, or a reader of y would see a stale value whenever
    // the other branch ran.
    ASSERT_EQ(branches.elsePlan->getOutputs().at("y"), branches.y());
    // The predicate is computed by its own plan from an input the test changes between runs.
    Tensor p = VexaTest::floats({1.0f});
    const PlanPointer predicatePlan =
        VexaTest::stampedPlan({{"predicate", Expression::input("p") > 0.0}}, {{"p", p}}, branches.stream);
    ASSERT_EQ(predicatePlan->output().getDataType(), DataType::BOOLEAN);
    // The last argument is the deferral flag; with false the graph is built during construction,
    // as the next check confirms.
    StampedConditional conditional(predicatePlan, branches.thenPlan, branches.elsePlan, {"y"}, branches.stream, false);
    ASSERT_TRUE(conditional.isBuilt());
    // Only the then plan uses a scalar, yet the conditional as a whole reports it and holds one
    // binding.
    EXPECT_EQ(conditional.runtimeScalarNames(), (std::unordered_set<std::string>{"s"}));
    EXPECT_EQ(conditional.getBindings().size(), 1u);
    EXPECT_EQ(conditional.gpuNum(), 0);

    struct Case {
        float p, s;
        std::vector<float> y;
        bool thenRan;
    };
    // The then rows give 1 * 2 + 1 = 3 and 2 * 2 + 1 = 5, or -2 and -5 for s = -3. The else rows
    // give x - 1 whatever s is. The last row puts p at exactly 0, where p > 0 is false.
    for (const Case &c : {Case{1.0f, 2.0f, {3.0f, 5.0f}, true}, Case{-1.0f, 2.0f, {0.0f, 1.0f}, false},
                          Case{2.0f, -3.0f, {-2.0f, -5.0f}, true}, Case{0.0f, 9.0f, {0.0f, 1.0f}, false}}) {
        SCOPED_TRACE(testing::Message() << "p " << c.p << " s " << c.s);
        // Only device memory changes between runs. The conditional is neither rebuilt nor told the
        // new value, so the choice has to come from the predicate plan.
        ASSERT_EQ(cudaMemcpy(p.getMemPtr<void>(), &c.p, sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        branches.clearMarks();
        conditional.run({{"s", c.s}});
        EXPECT_EQ(VexaTest::readTensor<float>(branches.y()), c.y);
        // The branch not taken must leave its mark at zero, while the one taken writes x + 100 or
        // x + 200.
        EXPECT_EQ(VexaTest::readTensor<float>(branches.thenMark()),
                  (c.thenRan ? std::vector<float>{101.0f, 102.0f} : std::vector<float>{0.0f, 0.0f}));
        EXPECT_EQ(VexaTest::readTensor<float>(branches.elseMark()),
                  (c.thenRan ? std::vector<float>{0.0f, 0.0f} : std::vector<float>{201.0f, 202.0f}));
    }
    // The last case took the else branch, which needs no s, but the value is still required
    // because the branch isn't known on the host.
    EXPECT_EQ(thrownText([&] { conditional.run(); }),
              "Missing value for runtime scalar: s  - if it was meant to be constant, use a constant scalar instead.");
    // A name that no branch uses is refused even when the required scalar is present.
    EXPECT_EQ(thrownText([&] { conditional.run({{"s", 1.0f}, {"t", 2.0f}}); }),
              "Unexpected runtime scalar override for graph-level conditional: t");
}

TEST(StampedConditional, ConstructionAndPredicateChecks) {
    Branches branches;
    const Stream &stream = branches.stream;
    const PlanPointer predicate = VexaTest::planHolding("p", VexaTest::boolean(true, {1, 1}), stream);
    // These two checks belong to construction itself: they are reported even though the graph
    // build is deferred.
    EXPECT_EQ(thrownText([&] { StampedConditional(nullptr, branches.thenPlan, branches.elsePlan, {"y"}, stream, true); }),
              "StampedConditional requires predicate, then, and else plans.");
    EXPECT_EQ(thrownText([&] { StampedConditional(predicate, branches.thenPlan, branches.elsePlan, {}, stream, true); }),
              "StampedConditional requires at least one output name.");

    // Constructs without deferral and returns the text of whatever is thrown, so each predicate
    // below can be checked in one line. The branches stay valid throughout, leaving the predicate
    // as the only difference.
    const auto build = [&](const PlanPointer &predicatePlan) {
        return thrownText([&] {
            StampedConditional(predicatePlan, branches.thenPlan, branches.elsePlan, {"y"}, stream, false);
        });
    };
    // A [1, 1] boolean is one element.
    EXPECT_EQ(build(predicate), "<no exception>");
    const Tensor flag = VexaTest::boolean(true);
    // A plan without stages does no work and merely exposes tensors, which suffices here. Both
    // names refer to one tensor, but it is the outputs that are counted.
    const PlanPointer twoOutputs = std::make_shared<StampedExecutionPlan>(
        std::vector<StampedExecutionStage>{}, std::unordered_map<std::string, Tensor>{{"a", flag}, {"b", flag}}, stream);
    EXPECT_NE(build(twoOutputs).find("there are 2"), std::string::npos) << build(twoOutputs);
    EXPECT_EQ(build(VexaTest::planHolding("p", VexaTest::floats({1.0f}), stream)),
              "Graph-level conditional predicate output must have BOOLEAN dtype.");
    EXPECT_EQ(build(VexaTest::planHolding("p", VexaTest::boolean(true, {2}), stream)),
              "Graph-level conditional predicate output must contain exactly one element.");
    const Tensor onHost(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::BOOLEAN, {1}));
    EXPECT_EQ(build(VexaTest::planHolding("p", onHost, stream)), "Graph-level conditional predicate output must live on GPU.");
    EXPECT_EQ(build(VexaTest::planHolding("p", Tensor(), stream)), "Graph-level conditional predicate output tensor is not initialized.");

    // The GPU of a predicate on GPU 1.
    Stream second(1);
    const TensorPlacement gpu1(TensorPlacement::MemDevices::GPU, 1);
    // Both branch plans hold this one tensor, which meets the rule that they share their output.
    const Tensor y1(gpu1, TensorDescriptor(DataType::FP32, {2}));
    const StampedConditional onSecond(VexaTest::planHolding("p", Tensor(gpu1, TensorDescriptor(DataType::BOOLEAN, {1})), second),
                                      VexaTest::planHolding("y", y1, second), VexaTest::planHolding("y", y1, second), {"y"}, second, true);
    EXPECT_EQ(onSecond.gpuNum(), 1);
}

// Nests one conditional in the then plan of another, with both builds deferred. Running is refused
// until the rebuild, which must reach the inner conditional through the outer one.
TEST(StampedConditional, DeferredNestedConditionalsRunAfterTheRebuild) {
    Branches inner;
    // p selects the outer branch and q the inner one.
    Tensor p = VexaTest::boolean(true), q = VexaTest::boolean(true);
    const Stream &stream = inner.stream;
    auto innerConditional = std::make_shared<StampedConditional>(VexaTest::planHolding("q", q, stream), inner.thenPlan,
                                                                 inner.elsePlan, std::vector<std::string>{"y"}, stream,
                                                                 true);
    // The outer then plan is the inner conditional; its else plan writes 50 into the same y.
    const auto thenPlan = std::make_shared<StampedExecutionPlan>(
        std::vector<StampedExecutionStage>{StampedExecutionStage(innerConditional)},
        std::unordered_map<std::string, Tensor>{{"y", inner.y()}}, stream);
    // x * 0 + 50 is 50 for the finite inputs used here and keeps the shape of x.
    const PlanPointer elsePlan =
        VexaTest::stampedPlan({{"y", Expression::input("x") * 0.0 + 50.0}}, {{"x", inner.x}}, stream, {{"y", inner.y()}});
    auto outerConditional = std::make_shared<StampedConditional>(VexaTest::planHolding("p", p, stream), thenPlan, elsePlan,
                                                                 std::vector<std::string>{"y"}, stream, true);
    StampedExecutionPlan plan({StampedExecutionStage(outerConditional)}, {{"y", inner.y()}}, stream);
    // The scalar is used two levels down, in the inner then plan, and still has to surface at the
    // top.
    EXPECT_EQ(plan.runtimeScalarNames(), (std::unordered_set<std::string>{"s"}));

    const std::string deferred =
        "StampedConditional execution graph was deferred for cross-plan state linking but was not rebuilt before "
        "runtime.";
    // s is supplied, so a missing scalar can't be the cause of the refusal.
    EXPECT_EQ(thrownText([&] { plan.run({{"s", 1.0f}}); }), deferred);
    EXPECT_EQ(thrownText([&] { innerConditional->run({{"s", 1.0f}}); }), deferred);
    // One call on the outermost plan builds both levels.
    plan.rebuildConditionalGraphsAfterCrossPlanLinking();
    ASSERT_TRUE(innerConditional->isBuilt());
    ASSERT_TRUE(outerConditional->isBuilt());
    // The inner conditional's binding belongs to the outer graph too.
    EXPECT_EQ(outerConditional->getBindings().size(), 1u);

    struct Case {
        bool p, q;
        float s;
        std::vector<float> y;
    };
    // With p and q true, s = 2 gives 3 and 5, and s = 4 gives 5 and 9. With q false the inner else
    // gives x - 1. With p false the result is 50 whatever q holds.
    for (const Case &c : {Case{true, true, 2.0f, {3.0f, 5.0f}}, Case{true, false, 2.0f, {0.0f, 1.0f}},
                          Case{false, true, 2.0f, {50.0f, 50.0f}}, Case{true, true, 4.0f, {5.0f, 9.0f}}}) {
        SCOPED_TRACE(testing::Message() << "p " << c.p << " q " << c.q << " s " << c.s);
        VexaTest::setBoolean(p, c.p);
        VexaTest::setBoolean(q, c.q);
        plan.run({{"s", c.s}});
        EXPECT_EQ(VexaTest::readTensor<float>(inner.y()), c.y);
    }
    // A rebuild replaces the executable; the old bindings go with it.
    outerConditional->rebuildGraph();
    VexaTest::setBoolean(p, true);
    VexaTest::setBoolean(q, true);
    // s = 1 yields 1 * 1 + 1 = 2 and 2 * 1 + 1 = 3. The previous run used s = 4, so a launch that
    // missed the new binding would show up here.
    plan.run({{"s", 1.0f}});
    EXPECT_EQ(VexaTest::readTensor<float>(inner.y()), (std::vector<float>{2.0f, 3.0f}));
}

}  // namespace
