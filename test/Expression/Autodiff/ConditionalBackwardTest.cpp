// Backward trees of conditional forwards: the saved predicate, branches exposing the same gradients
// (zeros or pass-throughs where a branch does not read an input), nesting and the contract checks.
#include "AutodiffTestSupport.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/Autodiff/ConditionalBackwardPass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::failureText;
using VexaTest::ForwardGraph;

/// A conditional over a predicate reading "p" and two branches, each exposing "y".
PhysicalOutputs conditionalOf(const PhysicalOutputs &thenBranch, const PhysicalOutputs &elseBranch, size_t predicateOutputs = 1) {
    // All predicate outputs c0, c1 and so on name the same node p > 0, so a count other than one
    // changes only the number of outputs, which is what the contract check looks at.
    ForwardGraph predicate;
    const uint32_t p = predicate.op(ExprOp::GT, predicate.input("p"), predicate.scalar(0.0));
    for (size_t i = 0; i < predicateOutputs; ++i)
        predicate.request("c" + std::to_string(i), p);
    PhysicalOutputs result;
    result.expression = std::make_shared<PhysicalExpression>();
    // One name-to-slot map serves all three merges, so an input read by several children is
    // recognised as the same input. The outer expression thus lists the inputs of the whole tree.
    std::unordered_map<std::string, uint32_t> slots;
    const PhysicalOutputs predicateOutputsOf = predicate.physical();
    for (const PhysicalOutputs *child : {&predicateOutputsOf, &thenBranch, &elseBranch})
        mergePhysicalOutputInputsInto(*result.expression, *child, slots);
    // Node 0 is a placeholder. The outer expression receives inputs but no nodes, and the value of
    // y comes from whichever branch is taken.
    result.outputs = {{"y", 0, {}}};
    result.conditional =
        std::make_shared<PhysicalConditionalOutputs>(PhysicalConditionalOutputs{predicateOutputsOf, thenBranch, elseBranch});
    return result;
}

// The callback fills a fresh graph and returns the node to expose. The output is named y because
// the outer conditional and the upstream maps below use that name.
PhysicalOutputs branchOf(const std::function<uint32_t(ForwardGraph &)> &build) {
    ForwardGraph g;
    g.request("y", build(g));
    return g.physical();
}

// Differentiates with y seeded by an FP32 input dy, without input dims and without bound forward
// values, so anything retained is reported in the result's requirements.
BackwardBuildResult backwardWithRequirements(const PhysicalOutputs &forward, const std::vector<std::string> &wrt,
                                             bool accumulate = false) {
    return buildBackwardOutputsWithForwardValueRequirements(forward, wrt, UpstreamInputNameMap{{"y", "dy"}},
                                                            UpstreamInputDTypeMap{{"y", DataType::FP32}}, std::nullopt,
                                                            accumulate, {});
}

// Meaningful only for a node that reads an input, since other nodes have no input slot of their
// own to follow.
const std::string &inputNameConditionalBackward(const PhysicalExpression &e, uint32_t node) {
    return e.inputs.at(e.nodes.at(node).input_slot).name;
}

TEST(ConditionalBackward, BranchesExposeTheSameGradients) {
    // The branches read different inputs, exp(x) against -w, so only the then branch has a real
    // gradient for x. The else branch must still expose x_grad, because both sides have to offer
    // the same outputs.
    const PhysicalOutputs forward = conditionalOf(branchOf([](ForwardGraph &g) { return g.op(ExprOp::EXP, g.input("x")); }),
                                                  branchOf([](ForwardGraph &g) { return g.op(ExprOp::NEG, g.input("w")); }));
    const BackwardBuildResult result = backwardWithRequirements(forward, {"x"});
    const PhysicalOutputs &backward = result.outputs;
    ASSERT_NE(backward.conditional, nullptr);
    ASSERT_EQ(backward.outputs.size(), 1u);
    EXPECT_EQ(backward.outputs[0].name, "x_grad");
    // As in the forward tree, the top-level output carries only the name and type. Its node index
    // must not be followed, because the outer node list is empty.
    EXPECT_EQ(backward.outputs[0].node, 0u);
    EXPECT_EQ(backward.outputs[0].materialization.storage_dtype, DataType::FP32);
    EXPECT_TRUE(backward.expression->nodes.empty());

    // The predicate is the saved forward predicate; the forward predicate's inputs stay in the contract.
    const PhysicalOutputs &predicate = backward.conditional->predicate;
    ASSERT_EQ(predicate.outputs.size(), 1u);
    EXPECT_EQ(predicate.outputs[0].name, "predicate");
    EXPECT_EQ(inputNameConditionalBackward(*predicate.expression, predicate.outputs[0].node),
              "__vexa_saved_forward_conditional_predicate_root");
    // The saved predicate is read back as a boolean input, so the backward run takes the same
    // branch as the forward run without evaluating p > 0 again.
    EXPECT_EQ(predicate.expression->nodes[predicate.outputs[0].node].output_dtype, DataType::BOOLEAN);
    EXPECT_EQ(predicate.expression->inputs.at(1).name, "p");

    // The else branch does not read x: its gradient is x times zero.
    const PhysicalOutputs &elseBranch = backward.conditional->else_branch;
    ASSERT_EQ(elseBranch.outputs.size(), 1u);
    const ExprNode &zero = elseBranch.expression->nodes[elseBranch.outputs[0].node];
    EXPECT_EQ(zero.op, ExprOp::MUL);
    EXPECT_EQ(inputNameConditionalBackward(*elseBranch.expression, zero.lhs), "x");
    EXPECT_EQ(elseBranch.expression->nodes[zero.rhs].scalar_fp, 0.0);

    // The then branch retains exp(x) under a branch-qualified name, and the predicate is required.
    ASSERT_EQ(result.forwardValueRequirements.size(), 2u);
    // The predicate comes before the branch values. An empty path means the root conditional, and
    // each path element selects a child, 0 for then and 1 for else.
    EXPECT_EQ(result.forwardValueRequirements[0].kind, ForwardValueRequirement::Kind::CONDITIONAL_PREDICATE);
    EXPECT_TRUE(result.forwardValueRequirements[0].branchPath.empty());
    EXPECT_EQ(result.forwardValueRequirements[1].branchPath, (std::vector<uint8_t>{0}));
    // Node numbers restart in each branch: exp(x) is node 1 of the then graph and -w is node 1 of
    // the else graph. Without the qualifier, values retained from both sides could claim the same
    // input name.
    EXPECT_NE(result.forwardValueRequirements[1].backwardInputName.find("then_"), std::string::npos);

    // Accumulating, the branch that does not read x passes the existing gradient through.
    const PhysicalOutputs accumulated = backwardWithRequirements(forward, {"x"}, true).outputs;
    const PhysicalOutputs &passThrough = accumulated.conditional->else_branch;
    EXPECT_EQ(inputNameConditionalBackward(*passThrough.expression, passThrough.outputs[0].node), "x_grad");

    // The legacy form cannot hand out the branch's retained value.
    EXPECT_NE(failureText([&] { buildBackwardOutputs(forward, {"x"}, std::optional<std::string>("dy"), std::nullopt, false); })
                  .find("branch-qualified requirement"),
              std::string::npos);
}

TEST(ConditionalBackward, NestedPredicatesAreQualifiedByTheirPath) {
    // Negation has the constant derivative -1 and needs no forward value, so the only requirements
    // in this test are the two predicates.
    const auto neg = [](ForwardGraph &g) { return g.op(ExprOp::NEG, g.input("x")); };
    const PhysicalOutputs inner = conditionalOf(branchOf(neg), branchOf(neg));
    // The inner conditional sits in the else position, which gives its predicate the path {1} and
    // the name suffix else_, while the empty path of the outer one is spelled root.
    const PhysicalOutputs outer = conditionalOf(branchOf(neg), inner);
    const BackwardBuildResult result = backwardWithRequirements(outer, {"x"});
    ASSERT_EQ(result.forwardValueRequirements.size(), 2u);
    EXPECT_EQ(result.forwardValueRequirements[0].backwardInputName, "__vexa_saved_forward_conditional_predicate_root");
    EXPECT_EQ(result.forwardValueRequirements[1].backwardInputName, "__vexa_saved_forward_conditional_predicate_else_");
    EXPECT_EQ(result.forwardValueRequirements[1].branchPath, (std::vector<uint8_t>{1}));
    // The backward tree mirrors the nesting of the forward tree: the else side is itself a
    // conditional.
    EXPECT_NE(result.outputs.conditional->else_branch.conditional, nullptr);

    // Each path element adds one piece to the qualifier, so 0 followed by 1 gives then_ and else_.
    // Other selectors are refused.
    EXPECT_EQ(conditionalSavedForwardInputQualifier({0, 1}), "then_else_");
    EXPECT_EQ(failureText([] { conditionalSavedForwardInputQualifier({2}); }),
              "Conditional saved-forward branch path contains an invalid child selector.");
}

TEST(ConditionalBackward, ContractChecks) {
    const auto neg = [](ForwardGraph &g) { return g.op(ExprOp::NEG, g.input("x")); };
    // Both predicate outputs name the same node, so the refusal is about their number and not
    // about differing values.
    EXPECT_EQ(failureText([&] { backwardWithRequirements(conditionalOf(branchOf(neg), branchOf(neg), 2), {"x"}); }),
              "Conditional autodiff requires exactly one predicate output.");

    // Both branches read "w", but of different gradient types.
    const PhysicalOutputs typed = conditionalOf(branchOf([](ForwardGraph &g) { return g.op(ExprOp::NEG, g.input("w")); }),
                                                branchOf([](ForwardGraph &g) {
                                                    return g.op(ExprOp::NEG, g.input("w", DataType::FP16));
                                                }));
    // A gradient takes the type of its input, so w_grad would be FP32 from the then branch and
    // FP16 from the else branch. One output cannot promise both storage types.
    EXPECT_EQ(failureText([&] { backwardWithRequirements(typed, {"w"}); }),
              "Conditional backward branches produced different gradient output storage dtype contracts.");

    // A name that is a tensor in one branch and a runtime scalar in the other.
    ForwardGraph scalarBranch;
    // The node is built by hand because its slot has to be registered as a runtime scalar, whereas
    // the other inputs in these graphs are tensors.
    ExprNode runtimeScalar;
    runtimeScalar.op = ExprOp::RIN;
    runtimeScalar.input_slot = scalarBranch.expression.getOrCreateInputSlot("s", NamedInput::Kind::RUNTIME_SCALAR);
    runtimeScalar.output_dtype = DataType::FP32;
    // Both branches compute x * s, so the gradient of x is dy * s and each backward graph reads s,
    // once as a scalar and once as a tensor.
    scalarBranch.request("y", scalarBranch.op(ExprOp::MUL, scalarBranch.input("x"), scalarBranch.add(runtimeScalar)));
    const PhysicalOutputs tensorBranch = branchOf([](ForwardGraph &g) { return g.op(ExprOp::MUL, g.input("x"), g.input("s")); });
    // This conditional is built only to take its predicate; the branches are differentiated
    // separately and joined by direct calls below.
    PhysicalOutputs predicate = conditionalOf(tensorBranch, tensorBranch).conditional->predicate;
    EXPECT_EQ(failureText([&] {
                  // Merging the inputs by name meets s with two kinds. One slot cannot hold both,
                  // so the assembly refuses instead of letting the first kind win.
                  assembleConditionalBackwardOutputs(
                      predicate, backwardWithRequirements(tensorBranch, {"x"}).outputs,
                      buildBackwardOutputsWithForwardValueRequirements(scalarBranch.physical(), {"x"},
                                                                       UpstreamInputNameMap{{"y", "dy"}},
                                                                       UpstreamInputDTypeMap{{"y", DataType::FP32}},
                                                                       std::nullopt, false, {})
                          .outputs,
                      {"x"});
              }),
              "Conditional backward input kind mismatch for input: s");
    // The branches were differentiated for x and expose x_grad, while the assembly is asked for s.
    // The requested order has to match what the branches really produce.
    EXPECT_EQ(failureText([&] {
                  const PhysicalOutputs branch = backwardWithRequirements(tensorBranch, {"x"}).outputs;
                  assembleConditionalBackwardOutputs(predicate, branch, branch, {"s"});
              }),
              "Conditional backward branch gradient outputs do not match the requested wrt order.");
}

}  // namespace
