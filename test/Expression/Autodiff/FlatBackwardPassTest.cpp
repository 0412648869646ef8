// The flat pass and its entry points: seeding, assembly, accumulation, refusals, deferred-shape
// templates and the structure of rotary and softmax backward graphs.
#include "AutodiffTestSupport.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::failureText;
using VexaTest::ForwardGraph;

// Both lookups go through at(), so a missing output or a bad node index throws instead of reading
// out of range.
const ExprNode &outputNode(const PhysicalOutputs &outputs, size_t index) {
    return outputs.expression->nodes.at(outputs.outputs.at(index).node);
}

// The empty optional name means that no upstream gradient input exists, so the pass seeds the
// single output with ones. This entry point returns only the graph, so it refuses forwards whose
// gradient needs a retained value.
PhysicalOutputs plainBackward(const PhysicalOutputs &forward, const std::vector<std::string> &wrt,
                              const std::optional<InputDimsMap> &dims = std::nullopt, bool accumulate = false) {
    return buildBackwardOutputs(forward, wrt, std::optional<std::string>(), dims, accumulate);
}

TEST(FlatBackward, ImplicitSeedIsOneShapedLikeTheOutput) {
    ForwardGraph g;
    g.request("y", g.op(ExprOp::NEG, g.input("x")));
    const PhysicalOutputs withDims = plainBackward(g.physical(), {"x"}, InputDimsMap{{"x", {2, 3}}});
    ASSERT_EQ(withDims.outputs.size(), 1u);
    EXPECT_EQ(withDims.outputs[0].name, "x_grad");
    // NEG of the seed FILL(1) over [2, 3] folds into FILL(-1).
    const ExprNode &grad = outputNode(withDims, 0);
    EXPECT_EQ(grad.op, ExprOp::FILL);
    EXPECT_EQ(grad.scalar_fp, -1.0);
    EXPECT_EQ(grad.fill_dims, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(withDims.outputs[0].materialization.storage_dtype, DataType::FP32);
    // Without dims the seed has no shape to fill, so the folded gradient stays a scalar constant.
    EXPECT_EQ(outputNode(plainBackward(g.physical(), {"x"}), 0).op, ExprOp::F32);
}

TEST(FlatBackward, SeedMapsAndTheirRefusals) {
    ForwardGraph g;
    const uint32_t x = g.input("x");
    g.request("a", g.op(ExprOp::EXP, x));
    g.request("b", g.op(ExprOp::SIN, x));
    const PhysicalOutputs forward = g.physical();
    // An implicit seed of one is accepted only for a single output. With two, the caller has to
    // say which of them receive a gradient.
    EXPECT_EQ(failureText([&] { plainBackward(forward, {}); }),
              "buildBackwardOutputs for multi-output forward equations requires an explicit upstream seed map. The map "
              "may be partial when some outputs have no incoming gradient.");
    // An empty map is refused separately from a missing one, since it would seed nothing at all.
    EXPECT_EQ(failureText([&] { buildBackwardOutputs(forward, {}, UpstreamInputNameMap{}, std::nullopt, false); }),
              "buildBackwardOutputs explicit upstream seed map must contain at least one forward output.");
    // Output a appears in both the input map and the node map, which leaves two candidates for one
    // seed.
    EXPECT_EQ(failureText([&] {
                  buildBackwardOutputs(forward, {}, UpstreamInputNameMap{{"a", "da"}}, UpstreamNodeMap{{"a", 0}}, std::nullopt,
                                       false);
              }),
              "buildBackwardOutputs received both an upstream input and an upstream node for output: a");
    // The type map must cover each output named in the input map; here b has an upstream name but
    // no type.
    EXPECT_EQ(failureText([&] {
                  buildBackwardOutputsWithForwardValueRequirements(forward, {}, UpstreamInputNameMap{{"a", "da"}, {"b", "db"}},
                                                                   UpstreamInputDTypeMap{{"a", DataType::FP32}}, std::nullopt,
                                                                   false, {});
              }),
              "buildBackwardOutputs received an upstream gradient input without its runtime dtype for output: b");

    // A partial map seeds only the output it names: b's path contributes nothing.
    const BackwardBuildResult partial = buildBackwardOutputsWithForwardValueRequirements(
        forward, {}, UpstreamInputNameMap{{"b", "db"}}, UpstreamInputDTypeMap{{"b", DataType::FP16}}, std::nullopt, false,
        {});
    // Only b = sin(x) is seeded, so the gradient is db * cos(x) with no term from exp(x).
    const PhysicalExpression &backward = *partial.outputs.expression;
    const ExprNode &grad = outputNode(partial.outputs, 0);
    EXPECT_EQ(grad.op, ExprOp::MUL);
    EXPECT_EQ(backward.nodes[grad.lhs].op, ExprOp::IN);
    EXPECT_EQ(backward.inputs[backward.nodes[grad.lhs].input_slot].name, "db");
    // The seed input takes its type from the upstream type map, FP16 here, although the forward
    // graph is FP32.
    EXPECT_EQ(backward.nodes[grad.lhs].input_tensor_dtype, DataType::FP16);
    EXPECT_EQ(backward.nodes[grad.rhs].op, ExprOp::COS);
    // cos(x) is computed from the leaf x, so nothing is retained. Seeding a would have required
    // the value of exp(x).
    EXPECT_TRUE(partial.forwardValueRequirements.empty());
}

TEST(FlatBackward, GradientsOfOneInputSumAndSharedNodesNeedDistinctStorage) {
    // y = (a + b) * a, with a read through nodes 0 and 2. Node 0 contributes dy * a and node 2
    // contributes dy * (a + b): for a = 2, b = 3 and dy = 1 that is 2 + 5 = 7.
    ForwardGraph g;
    const uint32_t a = g.input("a"), b = g.input("b");
    const uint32_t again = g.input("a");  // a second IN node of the same slot
    g.request("y", g.op(ExprOp::MUL, g.op(ExprOp::ADD, a, b), again));
    const BackwardBuildResult result = buildBackwardOutputsWithForwardValueRequirements(
        g.physical(), {}, UpstreamInputNameMap{{"y", "dy"}}, UpstreamInputDTypeMap{{"y", DataType::FP32}}, std::nullopt, false,
        {});
    // a's gradient adds the contributions of both IN nodes, the lower node first.
    const ExprNode &aGrad = outputNode(result.outputs, 0);
    EXPECT_EQ(aGrad.op, ExprOp::ADD);
    EXPECT_FALSE(result.outputs.outputs[0].materialization.require_distinct_storage);
    // The ADD node's value is retained for the second factor.
    ASSERT_EQ(result.forwardValueRequirements.size(), 1u);
    // Nodes 0 to 2 are the three inputs, so the addition is node 3.
    EXPECT_EQ(result.forwardValueRequirements[0].forwardNode, 3u);

    // The gradient of a sum is the seed itself for both operands, so the two outputs name one
    // node.
    ForwardGraph sum;
    sum.request("y", sum.op(ExprOp::ADD, sum.input("a"), sum.input("b")));
    const PhysicalOutputs both = plainBackward(sum.physical(), {});
    EXPECT_EQ(both.outputs[0].node, both.outputs[1].node);
    EXPECT_FALSE(both.outputs[0].materialization.require_distinct_storage);
    // The first output may use the shared node's storage, and the second must get its own.
    // Otherwise both gradients would be one buffer, and a change to one would show in the other.
    EXPECT_TRUE(both.outputs[1].materialization.require_distinct_storage);
}

TEST(FlatBackward, ZeroGradientsAreZerosOfTheInputsShapeAndType) {
    ForwardGraph g;
    g.input("x");
    g.input("unused", DataType::FP16);
    // Operand 0 is the node of x, the first input added. Only the gradient of the other input is
    // requested, so exp(x) needs no backward step and the plain entry point does not refuse over a
    // retained value.
    g.request("y", g.op(ExprOp::EXP, 0));
    const PhysicalOutputs withDims = plainBackward(g.physical(), {"unused"}, InputDimsMap{{"x", {3}}, {"unused", {2, 2}}});
    const ExprNode &fill = outputNode(withDims, 0);
    EXPECT_EQ(fill.op, ExprOp::FILL);
    EXPECT_EQ(fill.scalar_fp, 0.0);
    EXPECT_EQ(fill.fill_dims, (std::vector<uint64_t>{2, 2}));
    // The zeros carry the FP16 type of the input they belong to, not the FP32 type of the output
    // y.
    EXPECT_EQ(fill.output_dtype, DataType::FP16);

    // Without dims the zeros are selected in the input's shape; nothing multiplies the input.
    const PhysicalOutputs withoutDims = plainBackward(g.physical(), {"unused"});
    const PhysicalExpression &e = *withoutDims.expression;
    // With no dims to fill, the input serves only as a source of shape: the select yields 0
    // whichever way its condition goes, and the cast restores the FP16 type. A product with zero
    // would turn an infinite element into NaN.
    const ExprNode &cast = outputNode(withoutDims, 0);
    ASSERT_EQ(cast.op, ExprOp::CAST);
    EXPECT_EQ(cast.output_dtype, DataType::FP16);
    const ExprNode &select = e.nodes[cast.lhs];
    ASSERT_EQ(select.op, ExprOp::WHERE);
    EXPECT_EQ(e.nodes[select.rhs].scalar_fp, 0.0);
    EXPECT_EQ(e.nodes[select.aux].scalar_fp, 0.0);
    // Scans the whole node list, so a stray multiplication is caught even if the output does not
    // reach it.
    for (const ExprNode &node : e.nodes)
        EXPECT_NE(node.op, ExprOp::MUL);
}

TEST(FlatBackward, AccumulatingInputsAddToTheirGradientBuffers) {
    // y = sin(x) does not read w, so with accumulation on, one input has a new contribution to add
    // and the other has none.
    ForwardGraph g;
    const uint32_t x = g.input("x");
    g.input("w");
    g.request("y", g.op(ExprOp::SIN, x));
    const PhysicalOutputs all = plainBackward(g.physical(), {}, std::nullopt, true);
    const PhysicalExpression &e = *all.expression;
    const ExprNode &xGrad = outputNode(all, 0);
    ASSERT_EQ(xGrad.op, ExprOp::ADD);
    // The left operand is the existing buffer x_grad; the new contribution cos(x) is added to it.
    EXPECT_EQ(e.inputs[e.nodes[xGrad.lhs].input_slot].name, "x_grad");
    // An accumulating input without a gradient passes its buffer through.
    const ExprNode &wGrad = outputNode(all, 1);
    EXPECT_EQ(wGrad.op, ExprOp::IN);
    EXPECT_EQ(e.inputs[wGrad.input_slot].name, "w_grad");

    // The set form accumulates only the names it lists. x is left out, so its output holds the
    // fresh gradient without reading x_grad.
    const BackwardBuildResult selected =
        buildBackwardOutputsWithForwardValueRequirements(g.physical(), {}, std::optional<std::string>(), std::nullopt,
                                                         std::set<std::string>{"w"}, {});
    // The implicit seed 1 folds away: x's gradient is cos(x) alone.
    EXPECT_EQ(outputNode(selected.outputs, 0).op, ExprOp::COS);
    EXPECT_EQ(outputNode(selected.outputs, 1).op, ExprOp::IN);
    // Accumulating into w makes no sense when only the gradient of x is requested, as there would
    // be no output for w to add to.
    EXPECT_EQ(failureText([&] {
                  buildBackwardOutputsWithForwardValueRequirements(g.physical(), {"x"}, std::optional<std::string>(),
                                                                   std::nullopt, std::set<std::string>{"w"}, {});
              }),
              "Selective gradient accumulation target is not among the requested wrt inputs: w");
}

TEST(FlatBackward, RetainedValuesAreRefusedOrReturned) {
    // The derivative of exp is its own value, so the backward graph wants the result of node 1,
    // with x being node 0.
    ForwardGraph g;
    g.request("y", g.op(ExprOp::EXP, g.input("x")));
    const PhysicalOutputs forward = g.physical();
    const std::string refusal =
        "buildBackwardOutputs discovered a retained real-forward node output requirement for forward node 1 (backward "
        "input '__vexa_saved_forward_value_1'), but the PhysicalOutputs-only API cannot expose newly discovered "
        "forward-value requirements. Use buildBackwardOutputsWithForwardValueRequirements() and bind every returned "
        "requirement from the real forward execution.";
    // The plain entry point has nowhere to report the needed value, so it must refuse; otherwise
    // the caller would receive a graph with an input it does not know how to fill.
    EXPECT_EQ(failureText([&] { plainBackward(forward, {}); }), refusal);
    const UpstreamInputNameMap upstream{{"y", "dy"}};
    const UpstreamInputDTypeMap dtypes{{"y", DataType::FP32}};
    // Entry (3) accepts a value bound under the name it was given, and nothing else.
    const PhysicalOutputs bound = buildBackwardOutputs(forward, {}, upstream, dtypes, std::nullopt, false, {{1, "other"}});
    EXPECT_EQ(bound.expression->inputs.back().name, "other");
    // Binding node 0, the leaf x, does not supply node 1, so the same requirement is still newly
    // discovered and refused.
    EXPECT_EQ(failureText([&] { buildBackwardOutputs(forward, {}, upstream, dtypes, std::nullopt, false, {{0, "x_kept"}}); }),
              refusal);
    // The entry point that returns requirements lists the bound value too, under the caller's name
    // instead of the generated one.
    const BackwardBuildResult returned =
        buildBackwardOutputsWithForwardValueRequirements(forward, {}, upstream, dtypes, std::nullopt, false, {{1, "other"}});
    ASSERT_EQ(returned.forwardValueRequirements.size(), 1u);
    EXPECT_EQ(returned.forwardValueRequirements[0].backwardInputName, "other");
}

TEST(FlatBackward, OperationsWithoutGradients) {
    // Builds y = op(x) * x, so the gradient has to pass through the tested operation to reach x,
    // and returns the refusal text.
    const auto backwardOf = [](ExprOp op) {
        ForwardGraph g;
        const uint32_t x = g.input("x");
        g.request("y", g.op(ExprOp::MUL, g.op(op, x), x));
        return failureText([&] { plainBackward(g.physical(), {}); });
    };
    EXPECT_EQ(backwardOf(ExprOp::CEIL), "Vexa expressions autodiff does not support backward for op CEIL.");
    EXPECT_EQ(backwardOf(ExprOp::DIGAMMA),
              "Vexa expressions autodiff does not support backward for digamma yet; digamma backward requires trigamma.");
    EXPECT_EQ(backwardOf(ExprOp::TAKE_ALONG_AXIS), "buildBackwardOutputs encountered unknown ExprOp.");
    // This operation is refused earlier than the others, while the pass works out which nodes are
    // relevant, before a backward rule is looked up.
    EXPECT_EQ(backwardOf(ExprOp::EMBEDDING_LOOKUP), "Unsupported op while computing reverse relevance: 108");

    // A CEIL whose operand does not reach a wrt input is never visited.
    ForwardGraph off;
    // The gradient of x here is the value of ceil(c), not its derivative. That value may have to
    // be retained, so the test uses the entry point that can return requirements.
    const uint32_t x = off.input("x"), c = off.input("c");
    off.request("y", off.op(ExprOp::MUL, off.op(ExprOp::CEIL, c), x));
    EXPECT_NO_THROW(buildBackwardOutputsWithForwardValueRequirements(off.physical(), {"x"}, std::optional<std::string>(),
                                                                     std::nullopt, false, {}));
}

TEST(FlatBackward, RowOffsetsAreNotDifferentiable) {
    ForwardGraph g;
    // The offsets go through a negation first, so the gradient request arrives at the second
    // operand of the reduction through another node and not directly from the input. The refusal
    // still names the input.
    const uint32_t values = g.input("values");
    const uint32_t offsets = g.op(ExprOp::NEG, g.input("offsets"));
    g.request("y", g.op(ExprOp::SEGMENTED_REDUCE_SUM, values, offsets));
    EXPECT_EQ(failureText([&] { plainBackward(g.physical(), {"offsets"}); }),
              "Ragged row-partition offsets are metadata and are not differentiable: offsets");
}

TEST(FlatBackward, ShapeRulesNeedDimsUnlessDeferred) {
    ForwardGraph g;
    // The reshape records only its target dims {6}. Undoing it needs the dims of x, which the
    // graph does not hold.
    g.request("y", g.op(ExprOp::RESHAPE, g.input("x"), [](ExprNode &n) { n.reshape_dims = {6}; }));
    EXPECT_EQ(failureText([&] { buildBackwardOutputs(g.physical(), {}, UpstreamInputNameMap{{"y", "dy"}}, std::nullopt, false); }),
              "AutoDiff reshape backward requires forward shape information.");
    // The deferred template leaves out the reshape it cannot build yet, so the gradient of x is
    // the upstream input dy itself, still in the output's shape.
    const PhysicalOutputs deferred = buildDeferredShapeBackwardOutputsTemplate(g.physical(), {}, UpstreamInputNameMap{{"y", "dy"}}, false);
    EXPECT_EQ(outputNode(deferred, 0).op, ExprOp::IN);
    const PhysicalOutputs shaped = plainBackward(g.physical(), {}, InputDimsMap{{"x", {2, 3}}});
    // With dims known, the seed is filled in the output's shape {6} and then reshaped to the {2,
    // 3} of x; both hold 6 elements.
    const ExprNode &reshaped = outputNode(shaped, 0);
    EXPECT_EQ(reshaped.op, ExprOp::RESHAPE);
    EXPECT_EQ(reshaped.reshape_dims, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(shaped.expression->nodes[reshaped.lhs].fill_dims, (std::vector<uint64_t>{6}));

    ForwardGraph cast;
    cast.request("y", cast.op(ExprOp::CAST, cast.input("x"), [](ExprNode &n) { n.output_dtype = DataType::FP16; }));
    // Clears the type of x, node 0. The gradient of a cast is converted back to the source type,
    // so the normal build cannot go on without it, whereas the deferred template accepts the gap.
    cast.expression.nodes[0].output_dtype.reset();
    EXPECT_EQ(failureText([&] { buildBackwardOutputs(cast.physical(), {}, UpstreamInputNameMap{{"y", "dy"}}, std::nullopt, false); }),
              "CAST autodiff requires the source value dtype to be resolved before building backward outputs.");
    EXPECT_NO_THROW(buildDeferredShapeBackwardOutputsTemplate(cast.physical(), {}, UpstreamInputNameMap{{"y", "dy"}}, false));
}

TEST(FlatBackward, DeferredTemplatesDifferentiateChannelSoftmax) {
    ForwardGraph g;
    // The softmax mode is left at its default.
    g.request("y", g.op(ExprOp::SOFTMAX, g.input("x")));
    // Without dims the channel rule reduces axis 1 whatever the rank.
    const PhysicalOutputs deferred = buildDeferredShapeBackwardOutputsTemplate(g.physical(), {}, UpstreamInputNameMap{{"y", "dy"}}, false);
    const PhysicalExpression &e = *deferred.expression;
    // The softmax gradient is s * (dy - sum(dy * s)), and the reduction looked for here is that
    // sum. For s = (0.25, 0.75) and dy = (1, 0) the sum is 0.25 and the gradient is (0.1875,
    // -0.1875).
    bool reducesAxisOne = false;
    for (const ExprNode &node : e.nodes)
        reducesAxisOne = reducesAxisOne || (node.op == ExprOp::RSUM && node.reduction_axes == std::vector<uint64_t>{1});
    EXPECT_TRUE(reducesAxisOne);
}

TEST(FlatBackward, SoftmaxRankAndModeChecks) {
    // Returns the refusal text, or an empty string when the backward graph is built. The dims
    // matter only to the normal build, as the deferred call does not take them.
    const auto backwardOf = [](int32_t mode, bool deferred, const std::optional<InputDimsMap> &dims) {
        ForwardGraph g;
        g.request("y", g.op(ExprOp::SOFTMAX, g.input("x"), [mode](ExprNode &n) { n.softmax_mode = mode; }));
        return failureText([&] {
            if (deferred)
                buildDeferredShapeBackwardOutputsTemplate(g.physical(), {}, UpstreamInputNameMap{{"y", "dy"}}, false);
            else
                buildBackwardOutputsWithForwardValueRequirements(g.physical(), {}, UpstreamInputNameMap{{"y", "dy"}},
                                                                 UpstreamInputDTypeMap{{"y", DataType::FP32}}, dims, false, {});
        });
    };
    const std::string rank = "Autodiff for cuDNN softmax currently expects rank >= 2 tensors.";
    EXPECT_EQ(backwardOf(1, false, InputDimsMap{{"x", {5}}}), rank);
    // Missing dims give the same refusal as a rank of 1, because the normal build cannot show that
    // the rank is at least 2.
    EXPECT_EQ(backwardOf(1, false, std::nullopt), rank);
    // Mode 1 can be deferred because its reduction axis is fixed at 1.
    EXPECT_EQ(backwardOf(1, true, std::nullopt), "");
    // Mode 0 reduces each axis after the first, so the axis list depends on the rank. For dims {2,
    // 3, 4} it is axes 1 and 2, which cannot be listed without dims.
    EXPECT_EQ(backwardOf(0, true, std::nullopt),
              "Autodiff for cuDNN softmax over every non-batch axis (mode 0) needs the input rank; build the backward "
              "with input dimensions.");
    EXPECT_EQ(backwardOf(0, false, InputDimsMap{{"x", {2, 3, 4}}}), "");
    // The dims have a valid rank here, so the refusal is about the mode alone.
    EXPECT_EQ(backwardOf(7, false, InputDimsMap{{"x", {2, 3}}}), "Autodiff for cuDNN softmax received unsupported mode.");
}

TEST(FlatBackward, RaggedSoftmaxNeedsDimsMetadataAndTypes) {
    // Each call below spoils one condition and keeps the others valid, so the message shows which
    // check refused.
    const auto backwardOf = [](int32_t mode, bool dims, bool packedDType) {
        ForwardGraph g;
        const uint32_t values = g.input("values"), offsets = g.input("offsets", DataType::UINT32);
        // The extent metadata agrees with the dims used below: at most 8 active values of 3
        // elements match values {8, 3}, and a batch of 2 needs 2 + 1 = 3 offsets.
        const uint32_t extent = g.op(ExprOp::RAGGED_VALUEWISE_EXTENT, values, [&](ExprNode &n) {
            n.rhs = offsets;
            n.ragged_runtime_batch_size = 2;
            n.ragged_runtime_max_active_values = 8;
            n.ragged_runtime_elements_per_value = 3;
        });
        // Clears the type on the packed values under the extent, not on the extent node that the
        // softmax reads.
        if (!packedDType)
            g.expression.nodes[values].output_dtype.reset();
        g.request("y", g.op(ExprOp::SOFTMAX, extent, [mode](ExprNode &n) { n.softmax_mode = mode; }));
        const std::optional<InputDimsMap> inputDims =
            dims ? std::optional<InputDimsMap>(InputDimsMap{{"values", {8, 3}}, {"offsets", {3}}}) : std::nullopt;
        return failureText([&] {
            buildBackwardOutputsWithForwardValueRequirements(g.physical(), {"values"}, UpstreamInputNameMap{{"y", "dy"}},
                                                             UpstreamInputDTypeMap{{"y", DataType::FP32}}, inputDims, false,
                                                             {});
        });
    };
    EXPECT_EQ(backwardOf(1, false, true), "Ragged Softmax autodiff requires resolved forward dimensions.");
    // The metadata is the same as in the other calls; mode 0 is what leads to this refusal.
    EXPECT_EQ(backwardOf(0, true, true), "Ragged Softmax autodiff encountered invalid runtime-extent metadata.");
    EXPECT_EQ(backwardOf(1, true, false), "Ragged Softmax autodiff requires resolved packed-value dtype.");
}

TEST(FlatBackward, RotaryBackwardIsTheInverseRotationInReverseOrder) {
    ForwardGraph g;
    const uint32_t positions = g.input("positions", DataType::INT32);
    // Both rotations share the positions node and differ only in their base, so the base tells
    // them apart in the backward graph.
    const auto rope = [&](uint32_t x, double base) {
        return g.op(ExprOp::ROPE, x, [&](ExprNode &n) {
            n.rope_base = base;
            n.rope_rotary_dim = 8;
            n.rope_interleaved = true;
            n.rope_position_ids_node = positions;
            // Set on the forward nodes so that the check below can show the flag is not copied to
            // the backward ones.
            n.rope_allow_in_place_materialization = true;
        });
    };
    // x is rotated with base 100 first and with base 500 second. A rotation is linear and its
    // transpose is its inverse, so the gradient is dy rotated back by 500 and then by 100, and no
    // forward value has to be retained.
    g.request("y", rope(rope(g.input("x"), 100.0), 500.0));
    const PhysicalOutputs backward = buildBackwardOutputs(g.physical(), {"x"}, UpstreamInputNameMap{{"y", "dy"}}, std::nullopt, false);
    const PhysicalExpression &e = *backward.expression;
    const ExprNode &outer = outputNode(backward, 0);
    ASSERT_EQ(outer.op, ExprOp::ROPE);
    const ExprNode &inner = e.nodes[outer.lhs];
    ASSERT_EQ(inner.op, ExprOp::ROPE);
    // The last forward rotation is undone first.
    EXPECT_EQ(inner.rope_base, 500.0);
    // The node nearest the output is applied last, so it undoes the first forward rotation.
    EXPECT_EQ(outer.rope_base, 100.0);
    // The inverse rotations must keep the forward layout and rotary size, or the angles would be
    // paired with the wrong elements.
    for (const ExprNode *node : {&outer, &inner}) {
        EXPECT_TRUE(node->rope_inverse);
        EXPECT_TRUE(node->rope_interleaved);
        EXPECT_EQ(node->rope_rotary_dim, 8u);
        EXPECT_FALSE(node->rope_allow_in_place_materialization);
        EXPECT_EQ(node->output_dtype, DataType::FP32);
        // This check is fatal because the next line uses the node number as an index.
        ASSERT_NE(node->rope_position_ids_node, kNoExprNode);
        // The backward graph reads the same positions input, so each element is turned back by the
        // angle it was turned by.
        EXPECT_EQ(e.inputs[e.nodes[node->rope_position_ids_node].input_slot].name, "positions");
    }
}

TEST(FlatBackward, ConditionalForwardsAreChecked) {
    ForwardGraph branch;
    branch.request("y", branch.op(ExprOp::NEG, branch.input("x")));
    PhysicalOutputs conditional;
    conditional.expression = std::make_shared<PhysicalExpression>();
    conditional.expression->inputs = branch.expression.inputs;
    conditional.outputs = {{"y", 0, {}}};
    // One graph serves as predicate and as both branches. That is enough here, since the expected
    // refusal concerns the bindings and not the contents of the tree.
    conditional.conditional = std::make_shared<PhysicalConditionalOutputs>(
        PhysicalConditionalOutputs{branch.physical(), branch.physical(), branch.physical()});
    EXPECT_EQ(failureText([&] {
                  // A binding names a forward node by number only, and each of the three child
                  // graphs has its own node 0, so the number does not say which one is meant.
                  buildBackwardOutputsWithForwardValueRequirements(conditional, {}, std::optional<std::string>("dy"),
                                                                   std::nullopt, false, {{0, "kept"}});
              }),
              "Saved forward value bindings are not yet supported for conditional backward trees.");
    // A default-constructed PhysicalOutputs has no expression, and this must be reported as an
    // error instead of being dereferenced.
    EXPECT_EQ(failureText([] { plainBackward(PhysicalOutputs{}, {}); }),
              "buildBackwardOutputs requires non-null forward_outputs.expr.");
}

}  // namespace
