// Normalisation of the wrt, upstream-input and seed-node arguments, requirement order, gradient
// dtypes and reverse relevance.
#include "AutodiffTestSupport.h"

#include "Utilities/Expression/Autodiff/BackwardOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::failureText;
using VexaTest::ForwardGraph;

/// Inputs x (tensor), s (runtime scalar) and w (tensor); output y = x * w.
ForwardGraph scalarAndTensors() {
    ForwardGraph g;
    g.input("x");
    g.expression.getOrCreateInputSlot("s", NamedInput::Kind::RUNTIME_SCALAR);
    g.input("w");
    // Registering s adds an input slot but no graph node, so the operand indices 0 and 1 here are
    // x and w.
    g.request("y", g.op(ExprOp::MUL, 0, 1));
    return g;
}

TEST(BackwardOptions, WrtNames) {
    const ForwardGraph g = scalarAndTensors();
    // An empty request selects the tensor inputs in slot order and skips the runtime scalar s,
    // which sits between x and w.
    EXPECT_EQ(normalizeWrtNames(g.expression, {}), (std::vector<std::string>{"x", "w"}));
    // An explicit list keeps the caller's order, here the reverse of the slot order.
    EXPECT_EQ(normalizeWrtNames(g.expression, {"w", "x"}), (std::vector<std::string>{"w", "x"}));
    // The list holds both a repeated and an unknown name. The repeat must be the one reported,
    // which pins which error wins.
    EXPECT_EQ(failureText([&] { normalizeWrtNames(g.expression, {"w", "w", "nope"}); }),
              "Duplicate wrt input name passed to compileBackward: w");
    EXPECT_EQ(failureText([&] { normalizeWrtNames(g.expression, {"nope"}); }), "Requested gradient for unknown input: nope");
    // s is a known input, so it must fail on its kind and not with the unknown-input message
    // above.
    EXPECT_EQ(failureText([&] { normalizeWrtNames(g.expression, {"s"}); }),
              "compileBackward only supports gradients with respect to tensor inputs. Got runtime scalar input: s");
}

TEST(BackwardOptions, UpstreamNamesAndSeedNodes) {
    ForwardGraph g = scalarAndTensors();
    // Taken while y is the only requested output. The single-name form below depends on that,
    // because the name is attached to the sole output.
    const PhysicalOutputs one = g.physical();
    EXPECT_EQ(*normalizeUpstreamInputNamesByOutput(one, std::optional<std::string>("dy")),
              (UpstreamInputNameMap{{"y", "dy"}}));
    // A disengaged optional stays disengaged, which callers can tell apart from the engaged empty
    // map checked further down.
    EXPECT_FALSE(normalizeUpstreamInputNamesByOutput(one, std::optional<std::string>()).has_value());
    EXPECT_EQ(failureText([&] { normalizeUpstreamInputNamesByOutput(one, std::optional<std::string>("x")); }),
              "compileBackward explicit upstream input name collides with an existing forward input: x");
    EXPECT_EQ(failureText([&] { normalizeUpstreamInputNamesByOutput(one, std::optional<std::string>("")); }),
              "compileBackward explicit upstream input name cannot be empty.");
    // The map form keeps an empty map engaged.
    const std::optional<UpstreamInputNameMap> empty = normalizeUpstreamInputNamesByOutput(one, UpstreamInputNameMap{});
    // A fatal assertion, so that the dereference on the next line is never reached with a
    // disengaged optional.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(failureText([&] { normalizeUpstreamInputNamesByOutput(one, UpstreamInputNameMap{{"z", "dz"}}); }),
              "compileBackward explicit upstream map contains unknown forward output: z");
    EXPECT_EQ(failureText([&] { normalizeUpstreamInputNamesByOutput(one, UpstreamInputNameMap{{"y", ""}}); }),
              "compileBackward explicit upstream input name cannot be empty for output: y");

    // y2 requests node 0, which is x itself. With two outputs, a lone upstream name no longer says
    // which output it belongs to.
    g.request("y2", 0);
    const PhysicalOutputs two = g.physical();
    EXPECT_EQ(failureText([&] { normalizeUpstreamInputNamesByOutput(two, std::optional<std::string>("dy")); }),
              "compileBackward single upstream input name overload only supports exactly one forward output.");
    // Unlike the name map, an empty node map collapses to a disengaged result.
    EXPECT_FALSE(normalizeUpstreamNodeIndicesByOutput(two, UpstreamNodeMap{}).has_value());
    // The graph holds three nodes, x, w and the product, so index 9 lies past the end although y
    // is a valid output.
    EXPECT_EQ(failureText([&] { normalizeUpstreamNodeIndicesByOutput(two, UpstreamNodeMap{{"y", 9}}); }),
              "compileBackward explicit upstream node index is out of range for output: y");
    EXPECT_EQ(failureText([&] { normalizeUpstreamNodeIndicesByOutput(two, UpstreamNodeMap{{"q", 0}}); }),
              "compileBackward explicit upstream node map contains unknown forward output: q");

    // Only x survives: s is a runtime scalar and other is not an input of this graph. The tensor
    // input w gets no entry because the caller supplied none.
    const std::optional<InputDimsMap> filtered =
        filterForwardInputDimsForOutputs(one, InputDimsMap{{"x", {2}}, {"s", {}}, {"other", {3}}});
    EXPECT_EQ(*filtered, (InputDimsMap{{"x", {2}}}));
}

TEST(BackwardOptions, RequirementOrderAndReservedNames) {
    using Kind = ForwardValueRequirement::Kind;
    // The entries are shuffled so that each sort key has to decide at least one pair. The expected
    // result fits a lexicographic comparison of branch path first, then forward node, then
    // NODE_OUTPUT before MATMUL_EPILOGUE_AUX, then name.
    std::vector<ForwardValueRequirement> requirements = {
        {4, "b", Kind::NODE_OUTPUT, {1}},       {4, "b", Kind::NODE_OUTPUT, {}},  {4, "b", Kind::NODE_OUTPUT, {0}},
        {3, "z", Kind::MATMUL_EPILOGUE_AUX, {}}, {3, "a", Kind::MATMUL_EPILOGUE_AUX, {}}, {3, "y", Kind::NODE_OUTPUT, {}},
        {2, "q", Kind::NODE_OUTPUT, {0, 1}},
    };
    sortForwardValueRequirements(requirements);
    std::vector<std::string> order;
    for (const ForwardValueRequirement &r : requirements)
        order.push_back(std::to_string(r.forwardNode) + r.backwardInputName + std::to_string(r.branchPath.size()));
    // Each label is node, name and path length. Node 2 comes near the end because its path {0, 1}
    // sorts after {} and {0}, but before {1}; a shorter path does not win by length alone.
    EXPECT_EQ(order, (std::vector<std::string>{"3y0", "3a0", "3z0", "4b0", "4b1", "2q2", "4b1"}));
    // The label 4b1 occurs twice, so the paths themselves are compared to tell the {0} entry from
    // the {1} entry.
    EXPECT_EQ(requirements[4].branchPath, (std::vector<uint8_t>{0}));
    EXPECT_EQ(requirements[6].branchPath, (std::vector<uint8_t>{1}));

    // The bare prefix with nothing after it already counts as a saved name, while the shorter stem
    // two lines below does not.
    EXPECT_TRUE(isSavedForwardBackwardInputName("__vexa_saved_forward_value_"));
    EXPECT_TRUE(isSavedForwardBackwardInputName("__vexa_saved_forward_conditional_predicate_then_3"));
    EXPECT_FALSE(isSavedForwardBackwardInputName("__vexa_saved_forward"));
    EXPECT_EQ(joinNames({"a", "b"}), "a, b");
}

TEST(BackwardOptions, GradientDTypes) {
    ForwardGraph g;
    g.input("a", DataType::FP16);
    g.input("b", DataType::FP16);
    g.input("c", DataType::BF16);
    g.input("d");
    // This node is never added to the graph. Its operand indices still refer to the graph's
    // inputs, so they can be repointed between checks.
    ExprNode product;
    product.op = ExprOp::MATMUL;
    product.lhs = 0;
    product.rhs = 1;
    EXPECT_EQ(matmulLowPrecisionOperandDType(g.expression, product), DataType::FP16);
    // FP16 against BF16: the operands disagree, so there is no single type to return.
    product.rhs = 2;
    EXPECT_FALSE(matmulLowPrecisionOperandDType(g.expression, product).has_value());
    product.lhs = product.rhs = 3;
    EXPECT_FALSE(matmulLowPrecisionOperandDType(g.expression, product).has_value());
    // A node that is not a matmul is a caller error and throws, whereas a matmul without a shared
    // low-precision type just yields an empty result.
    product.op = ExprOp::ADD;
    EXPECT_THROW(matmulLowPrecisionOperandDType(g.expression, product), std::invalid_argument);

    ExprNode node;
    node.output_dtype = DataType::FP16;
    EXPECT_EQ(preferredGradValueDType(node), DataType::FP16);
    // Once set, the backward type takes precedence over output_dtype, which served as the fallback
    // above.
    node.backward_output_dtype = DataType::FP32;
    EXPECT_EQ(preferredGradValueDType(node), DataType::FP32);
    EXPECT_EQ(findConditionalInputGradDType(g.physical(), "c"), DataType::BF16);
    // An unknown name gives an empty result here instead of an exception.
    EXPECT_FALSE(findConditionalInputGradDType(g.physical(), "nope").has_value());
}

TEST(BackwardOptions, ReverseRelevance) {
    ForwardGraph g;
    const uint32_t x = g.input("x"), c = g.input("c"), w = g.input("w");
    // WHERE takes the condition first, then the two values. Nodes are numbered in creation order:
    // x, c and w are 0 to 2, this is 3, the scalar constant 4 and the product 5.
    const uint32_t chosen = g.op(ExprOp::WHERE, c, x, w);
    const uint32_t scaled = g.op(ExprOp::MUL, chosen, g.scalar(2.0));
    // c reaches only itself. It feeds WHERE as the condition, which carries no gradient, so
    // neither node 3 nor the product that depends on it is marked.
    EXPECT_EQ(computeNodeReachesRequestedInputs(g.expression, {"c"}), (std::vector<bool>{false, true, false, false, false, false}));
    const std::vector<bool> fromX = computeNodeReachesRequestedInputs(g.expression, {"x"});
    // x is a value operand of WHERE, so relevance passes through node 3 into the product.
    EXPECT_TRUE(fromX[chosen] && fromX[scaled]);
    EXPECT_FALSE(fromX[w]);
    EXPECT_EQ(failureText([&] { computeNodeReachesRequestedInputs(g.expression, {"nope"}); }),
              "Requested gradient for unknown input while computing reverse relevance: nope");
    // Added last because its presence makes the whole computation fail, even though no other node
    // uses it. The checks above need the graph without it.
    g.op(ExprOp::RMIN_BW, x);
    EXPECT_EQ(failureText([&] { computeNodeReachesRequestedInputs(g.expression, {"x"}); }),
              "Unsupported op while computing reverse relevance: 89");
}

}  // namespace
