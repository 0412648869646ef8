// The values a forward plan retains for its backward, looked up by logical node through nested
// graph-level conditionals, and the predicates of those conditionals.
#include "ConditionalTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

Expression inputX() { return Expression::input("x"); }
Expression positiveRetainedForwardValues(const char *name) { return Expression::input(name) > 0.0; }

// ASSERT_EQ needs a function returning void. It leaves only this helper, so the calling test goes
// on after a failed copy.
void setFloatRetainedForwardValues(Tensor &tensor, float value) {
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), &value, sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
}

bool readBoolean(const Tensor &tensor) { return VexaTest::readTensor<uint8_t>(tensor).at(0) != 0; }

const std::string kNotConditional =
    "Branch-qualified retained-forward lookup requires a graph-level conditional execution plan.";
const std::string kBadSelector = "Conditional retained-forward path contains an invalid child selector.";

// p > 0: y = x + 1; else q > 0: y = x * 3; else y = x - 5. Each branch retains its output node.
TEST(RetainedForwardValues, LookupsFollowTheBranchPathIntoNestedConditionals) {
    // The elif becomes a second conditional nested in the else branch of the first. Selector 0
    // enters a then plan and 1 an else plan, so the three outputs lie at the paths {0}, {1, 0} and
    // {1, 1}.
    const PhysicalOutputs physical =
        Outputs::ifElifElse(positiveRetainedForwardValues("p"), Expression::outputs({{"y", inputX() + 1.0}}),
                            {{positiveRetainedForwardValues("q"), Expression::outputs({{"y", inputX() * 3.0}})}},
                            Expression::outputs({{"y", inputX() - 5.0}}))
            .physicalOutputs();
    const PhysicalConditionalOutputs &outer = *physical.conditional;
    ASSERT_NE(outer.else_branch.conditional, nullptr);
    const PhysicalConditionalOutputs &inner = *outer.else_branch.conditional;
    // The logical node numbers are read from the physical outputs because they are assigned while
    // the expression is built; fixed numbers here would break with any change to that order.
    const uint32_t thenNode = outer.then_branch.outputs.front().node;
    const uint32_t innerThenNode = inner.then_branch.outputs.front().node;
    const uint32_t innerElseNode = inner.else_branch.outputs.front().node;

    Stream stream(0);
    // p and q are kept as named tensors because the loop below overwrites their memory between
    // runs. The plan is stamped once over these tensors and takes another branch without being
    // stamped again.
    Tensor p = VexaTest::floats({1.0f}), q = VexaTest::floats({1.0f});
    const Tensor xt = VexaTest::floats({1.0f, 2.0f});
    // Each request pairs a branch path with the nodes to keep in the plan found there. A node not
    // requested for its path cannot be looked up later, as the refusals below show for 9999.
    StampedExecutionPlan plan = FusedEquation::compile(physical, 0).stampRetainingForwardValues(
        {{{0}, {thenNode}}, {{1, 0}, {innerThenNode}}, {{1, 1}, {innerElseNode}}}, {}, {{"x", xt}, {"p", p}, {"q", q}},
        stream, {}, {}, {});

    struct Case {
        float p, q;
        std::vector<uint8_t> path;
        uint32_t node;
        std::vector<float> values;
    };
    // With x = {1, 2} the three branches give x + 1 = {2, 3}, x * 3 = {3, 6} and x - 5 = {-4, -3}.
    // No two results agree, so a lookup that followed the wrong path would show up in the values.
    for (const Case &c : {Case{1.0f, -1.0f, {0}, thenNode, {2.0f, 3.0f}},
                          Case{-1.0f, 1.0f, {1, 0}, innerThenNode, {3.0f, 6.0f}},
                          Case{-1.0f, -1.0f, {1, 1}, innerElseNode, {-4.0f, -3.0f}}}) {
        SCOPED_TRACE(testing::Message() << "p " << c.p << " q " << c.q);
        setFloatRetainedForwardValues(p, c.p);
        setFloatRetainedForwardValues(q, c.q);
        plan.run();
        // The retained tensor shares the branch's memory: it holds what this run wrote.
        EXPECT_EQ(VexaTest::readTensor<float>(plan.retainedForwardValue(c.path, c.node)), c.values);
        // The predicates the branch was chosen by, outer and inner.
        EXPECT_EQ(readBoolean(plan.retainedConditionalPredicate({})), c.p > 0);
        EXPECT_EQ(readBoolean(plan.retainedConditionalPredicate({1})), c.q > 0);
    }
    // The retained predicate is the output tensor of the conditional's predicate plan itself, so
    // no separate request is needed when stamping.
    EXPECT_EQ(plan.retainedConditionalPredicate({}), plan.getStages()[0].conditional->getPredicatePlan()->output());

    const auto missing = [](uint32_t node) {
        return "StampedExecutionPlan has no retained forward value for logical node " + std::to_string(node) + ".";
    };
    // The path is resolved before the node is looked up, which decides the message. A selector
    // other than 0 or 1 at a conditional is invalid, any selector at a plain plan finds no
    // conditional, and only a path that resolves can end in a missing node.
    const struct {
        std::vector<uint8_t> path;
        uint32_t node;
        std::string message;
    } refusals[] = {
        // An empty path reads the conditional plan's own maps, which hold nothing here.
        {{}, thenNode, missing(thenNode)},
        {{0}, 9999, missing(9999)},
        // The then plan is a plain plan: a longer path has no conditional to enter.
        {{0, 0}, thenNode, kNotConditional},
        {{1, 0, 1}, innerThenNode, kNotConditional},
        {{2}, thenNode, kBadSelector},
        {{1, 2}, innerThenNode, kBadSelector},
    };
    for (const auto &refusal : refusals)
        EXPECT_EQ(thrownText([&] { plan.retainedForwardValue(refusal.path, refusal.node); }), refusal.message)
            << refusal.path.size() << " selectors, node " << refusal.node;
    // The path and node are the ones whose value was found above, yet this lookup fails: auxiliary
    // values live in a separate table that has no entry for the node.
    EXPECT_EQ(thrownText([&] { plan.retainedForwardEpilogueAux({0}, thenNode); }),
              "StampedExecutionPlan has no retained forward matmul epilogue auxiliary value for logical node " +
                  std::to_string(thenNode) + ".");
    // A predicate belongs to the conditional at the end of the path. The path {0} ends at the
    // plain then plan, which has none, while {3} already fails at the outer conditional.
    EXPECT_EQ(thrownText([&] { plan.retainedConditionalPredicate({0}); }), kNotConditional);
    EXPECT_EQ(thrownText([&] { plan.retainedConditionalPredicate({3}); }), kBadSelector);

    // On a plain plan the empty path works for values and fails for predicates.
    const StampedExecutionPlan &thenPlan = *plan.getStages()[0].conditional->getThenPlan();
    // Asking the then plan directly with an empty path is the same lookup as asking the outer plan
    // with {0}.
    EXPECT_EQ(thenPlan.retainedForwardValue({}, thenNode), plan.retainedForwardValue({0}, thenNode));
    EXPECT_EQ(thrownText([&] { thenPlan.retainedConditionalPredicate({}); }), kNotConditional);
}

// A conditional plan's own maps and both of its branches' maps are distinct tables.
TEST(RetainedForwardValues, EachPlanOnThePathKeepsItsOwnTables) {
    Stream stream(0);
    const Tensor own = VexaTest::floats({1.0f}), thenValue = VexaTest::floats({2.0f}),
                 elseValue = VexaTest::floats({3.0f}), auxiliary = VexaTest::floats({4.0f});
    const Tensor y = VexaTest::floats({0.0f});
    // The branch has no stages, only tables: the first map after the materializations holds
    // retained values under node 5, the second auxiliary values under node 6. Nothing is run in
    // this test, since the lookups just read these maps.
    const auto branch = [&](const Tensor &value) {
        return std::make_shared<StampedExecutionPlan>(std::vector<StampedExecutionStage>{},
                                                      std::unordered_map<std::string, Tensor>{{"y", y}}, stream,
                                                      std::vector<StampedOutputMaterialization>{},
                                                      std::unordered_map<uint32_t, Tensor>{{5, value}},
                                                      std::unordered_map<uint32_t, Tensor>{{6, auxiliary}});
    };
    auto conditional = std::make_shared<StampedConditional>(VexaTest::planHolding("p", VexaTest::boolean(true), stream),
                                                            branch(thenValue), branch(elseValue),
                                                            std::vector<std::string>{"y"}, stream, true);
    // Node 5 exists in all three plans with a different tensor in each, so the result shows which
    // table was read.
    const StampedExecutionPlan plan({StampedExecutionStage(conditional)}, {{"y", y}}, stream, {}, {{5, own}}, {});
    EXPECT_EQ(plan.retainedForwardValue({}, 5), own);
    EXPECT_EQ(plan.retainedForwardValue({0}, 5), thenValue);
    EXPECT_EQ(plan.retainedForwardValue({1}, 5), elseValue);
    EXPECT_EQ(plan.retainedForwardEpilogueAux({1}, 6), auxiliary);
    // Both branches hold node 6, but the outer plan's auxiliary map is empty. The lookup must fail
    // there and not fall through to a branch.
    EXPECT_NE(thrownText([&] { plan.retainedForwardEpilogueAux({}, 6); }).find("auxiliary value for logical node 6."),
              std::string::npos);
}

}  // namespace
