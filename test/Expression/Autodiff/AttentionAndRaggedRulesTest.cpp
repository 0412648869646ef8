// Structure and refusals of the backward graphs of attention and of the operations over packed
// ragged values, and how an expanded attention bias is matched with the forward's.
#include "AutodiffTestSupport.h"

#include "Utilities/Expression/Autodiff/AttentionBiasSource.h"
#include "Utilities/Expression/Autodiff/BackwardConstruction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::failureText;
using VexaTest::ForwardGraph;
using Dims = std::vector<uint64_t>;

// Differentiates the graph's output "y" with an fp32 gradient input named "dy" as its seed, which
// the tests look for by name. An empty `wrt` asks for the gradients of the graph's inputs. With
// `allowUnresolved` the build may go on without forward shapes, so a test can reach a rule's own
// refusal with `dims` left out.
PhysicalOutputs backwardOf(const ForwardGraph &g, const std::vector<std::string> &wrt, const std::optional<InputDimsMap> &dims,
                           bool allowUnresolved = false) {
    std::vector<ForwardValueRequirement> requirements;
    return buildBackwardOutputsImpl(g.physical(), wrt, UpstreamInputNameMap{{"y", "dy"}},
                                    UpstreamInputDTypeMap{{"y", DataType::FP32}}, std::nullopt, dims,
                                    GradientAccumulationPolicy{}, allowUnresolved, nullptr, &requirements);
}

// The pointers lead into `e.nodes`, so `e` must outlive them. Matches keep node order, and
// `.at(0)` on the result throws when the operation is missing.
std::vector<const ExprNode *> nodesOf(const PhysicalExpression &e, ExprOp op) {
    std::vector<const ExprNode *> found;
    for (const ExprNode &node : e.nodes)
        if (node.op == op)
            found.push_back(&node);
    return found;
}

// Returns a reference into `e`. Both lookups use `at`, so an index outside the graph throws
// instead of reading stray memory.
const std::string &inputName(const PhysicalExpression &e, uint32_t node) { return e.inputs.at(e.nodes.at(node).input_slot).name; }

/// Attention over q [2, 4, 6, 8], k and v [2, 4, 5, 8], with a bias input "bias" when asked.
ForwardGraph attentionGraph(bool withBias) {
    ForwardGraph g;
    const uint32_t q = g.input("q", DataType::BF16), k = g.input("k", DataType::BF16), v = g.input("v", DataType::BF16);
    // FP16 differs from the BF16 of q, k and v, which lets a test tell whose type the bias
    // gradient takes.
    const uint32_t bias = withBias ? g.input("bias", DataType::FP16) : kNoExprNode;
    const uint32_t a = g.op(ExprOp::ATTENTION, q, k, v);
    // Taken after the last node is appended, since another append could move the nodes and leave
    // `n` dangling. Attention staying last is also what lets the tests edit it through
    // `nodes.back()`.
    ExprNode &n = g.expression.nodes[a];
    n.output_dtype = DataType::BF16;
    n.attention_use_bias = withBias;
    // The forward node carries its bias in `alpha_node`. In the backward nodes that field holds
    // the incoming gradient and the bias moves to `beta_node`.
    n.alpha_node = bias;
    g.request("y", a);
    return g;
}

// The "bias" entry is present even for a graph without a bias input; such a test passes empty dims
// for it.
InputDimsMap attentionDims(const Dims &bias) {
    return {{"q", {2, 4, 6, 8}}, {"k", {2, 4, 5, 8}}, {"v", {2, 4, 5, 8}}, {"bias", bias}};
}

TEST(AttentionRules, SiblingBackwardNodesForTheOperandsThatNeedThem) {
    const PhysicalOutputs onlyQ = backwardOf(attentionGraph(false), {"q"}, attentionDims({}));
    // Only q was asked for, so the K and V siblings must not be built at all.
    EXPECT_EQ(nodesOf(*onlyQ.expression, ExprOp::ATTN_BW_Q).size(), 1u);
    EXPECT_TRUE(nodesOf(*onlyQ.expression, ExprOp::ATTN_BW_K).empty());
    EXPECT_TRUE(nodesOf(*onlyQ.expression, ExprOp::ATTN_BW_V).empty());

    const PhysicalOutputs all = backwardOf(attentionGraph(true), {}, attentionDims({1, 4, 6, 5}));
    const PhysicalExpression &e = *all.expression;
    // Serves as the pattern the siblings are compared with. The reference stays valid because
    // `all` owns the expression.
    const ExprNode &dq = *nodesOf(e, ExprOp::ATTN_BW_Q).at(0);
    for (const ExprOp op : {ExprOp::ATTN_BW_K, ExprOp::ATTN_BW_V, ExprOp::ATTN_BW_BIAS}) {
        const ExprNode &sibling = *nodesOf(e, op).at(0);
        // Equal node indices, not merely equal values: the siblings must read the very same
        // operand nodes.
        EXPECT_EQ(sibling.lhs, dq.lhs);
        EXPECT_EQ(sibling.rhs, dq.rhs);
        EXPECT_EQ(sibling.aux, dq.aux);
        EXPECT_EQ(sibling.alpha_node, dq.alpha_node);
        EXPECT_EQ(sibling.beta_node, dq.beta_node);
    }
    EXPECT_EQ(inputName(e, dq.alpha_node), "dy");
    // No singleton sequence axis: the bias is used as it is.
    EXPECT_EQ(inputName(e, dq.beta_node), "bias");
    // dBias is made in q's gradient type and summed to the bias's dims.
    EXPECT_EQ(nodesOf(e, ExprOp::ATTN_BW_BIAS).at(0)->output_dtype, DataType::BF16);
    // With an empty `wrt` the gradients follow the order the inputs were added in, so q, k and v
    // come first and the bias fourth.
    EXPECT_EQ(all.outputs.at(3).name, "bias_grad");
    EXPECT_EQ(all.outputs.at(3).materialization.storage_dtype, DataType::BF16);
}

TEST(AttentionRules, SingletonSequenceBiasIsExpandedAndStillMatchesTheForwardBias) {
    // The switch is process-wide, so a value inherited from the shell would change the graph
    // expected below.
    unsetenv("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE");
    ForwardGraph g = attentionGraph(true);
    // The cast expected below goes to this compute type, not to the bias's FP16 or q's BF16.
    g.expression.nodes.back().compute_dtype = DataType::FP32;
    // Axis 2 is the query length. The bias has 1 there while q has 6, so it must grow from [2, 4,
    // 1, 5] to [2, 4, 6, 5].
    const Dims biasDims{2, 4, 1, 5};
    const PhysicalOutputs out = backwardOf(g, {"q", "bias"}, attentionDims(biasDims));
    const PhysicalExpression &e = *out.expression;
    const uint32_t bias = nodesOf(e, ExprOp::ATTN_BW_Q).at(0)->beta_node;
    // An assertion that stops the test, because the next steps follow this node's `lhs`. The chain
    // is input, then cast, then broadcast.
    ASSERT_EQ(e.nodes[bias].op, ExprOp::BROADCAST_TO);
    EXPECT_EQ(e.nodes[bias].broadcast_dims, (Dims{2, 4, 6, 5}));
    const ExprNode &cast = e.nodes[e.nodes[bias].lhs];
    ASSERT_EQ(cast.op, ExprOp::CAST);
    EXPECT_EQ(cast.output_dtype, DataType::FP32);
    EXPECT_EQ(inputName(e, cast.lhs), "bias");

    // The expanded operand is recognised as the forward's bias; other tensors or shapes are not.
    EXPECT_TRUE(attentionBiasMatchesForwardBias(e, bias, "bias", biasDims));
    // The raw input under the cast must match too, so the check accepts the bias both before and
    // after expansion.
    EXPECT_TRUE(attentionBiasMatchesForwardBias(e, cast.lhs, "bias", biasDims));
    EXPECT_FALSE(attentionBiasMatchesForwardBias(e, bias, "q", biasDims));
    // Neither the stored extent 1 nor the expanded 6: a bias with 3 in that axis is another
    // tensor's shape.
    EXPECT_FALSE(attentionBiasMatchesForwardBias(e, bias, "bias", Dims{2, 4, 3, 5}));
    // [4, 1, 5] would broadcast from the right to [2, 4, 6, 5], yet it is refused because it is
    // not the shape the forward's bias has.
    EXPECT_FALSE(attentionBiasMatchesForwardBias(e, bias, "bias", Dims{4, 1, 5}));

    // With the support-surface switch on the bias stays as the forward read it.
    setenv("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE", "1", 1);
    const PhysicalOutputs probe = backwardOf(g, {"q"}, attentionDims(biasDims));
    // Cleared as soon as the graph is built, so that later tests in this process do not inherit
    // the switch.
    unsetenv("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE");
    const PhysicalExpression &p = *probe.expression;
    EXPECT_EQ(inputName(p, nodesOf(p, ExprOp::ATTN_BW_Q).at(0)->beta_node), "bias");
}

TEST(AttentionRules, ForwardOnlyFeaturesAndSecondDerivativesAreRefused) {
    unsetenv("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE");
    ForwardGraph paged = attentionGraph(false);
    // Dims are left out and unresolved shapes allowed in these cases, so the text that comes back
    // is that of the feature's refusal and not of a missing shape.
    paged.expression.nodes.back().attention_use_paged_kv_cache = true;
    EXPECT_EQ(failureText([&] { backwardOf(paged, {"q"}, std::nullopt, true); }),
              "Attention-backward with paged KV cache is not enabled; the paged KV path is inference-only until training "
              "semantics are defined.");
    ForwardGraph fp8 = attentionGraph(false);
    fp8.expression.nodes.back().attention_use_fp8_forward_scaling = true;
    EXPECT_EQ(failureText([&] { backwardOf(fp8, {"v"}, std::nullopt, true); }),
              "FP8 cuDNN attention is forward-only in Vexa; cuDNN FP8 SDPA backward is not supported on the validated "
              "support surface.");
    // Here the forward graph itself holds an attention backward node, so differentiating it would
    // be a second derivative.
    ForwardGraph second;
    second.request("y", second.op(ExprOp::ATTN_BW_Q, second.input("q"), second.input("k"), second.input("v")));
    EXPECT_EQ(failureText([&] { backwardOf(second, {"q"}, std::nullopt, true); }),
              "Vexa expressions autodiff does not support second derivatives for attention backward yet.");
}

/// values [10, 4] in three rows by offsets [4].
ForwardGraph segmentedReduction(ExprOp op, uint64_t elementsPerValue) {
    ForwardGraph g;
    const uint32_t values = g.input("values"), offsets = g.input("offsets", DataType::INT32);
    // This overload of `op` sets only `lhs`, so the offsets are attached in the edit. The batch
    // size and the active value count are not filled in; with dims at hand the rule has to derive
    // them.
    const uint32_t r = g.op(op, values, [&](ExprNode &n) {
        n.rhs = offsets;
        n.ragged_runtime_elements_per_value = elementsPerValue;
    });
    g.request("y", r);
    return g;
}

TEST(RaggedRules, SegmentedReductionsSpreadTheRowGradientOverTheValues) {
    // Four offsets bound 4 - 1 = 3 rows, and [10, 4] means 10 packed values of 4 elements. These
    // are the extents expected on the spread node.
    const InputDimsMap dims{{"values", {10, 4}}, {"offsets", {4}}};
    {
        const uint64_t e = 4;
        const PhysicalOutputs out = backwardOf(segmentedReduction(ExprOp::SEGMENTED_REDUCE_MEAN, e), {"values"}, dims);
        const PhysicalExpression &x = *out.expression;
        // The extent wrapper sits on top of the gradient, and the operation that makes it is the
        // wrapper's `lhs`.
        const ExprNode &wrapper = x.nodes[out.outputs[0].node];
        ASSERT_EQ(wrapper.op, ExprOp::RAGGED_VALUEWISE_EXTENT);
        const ExprNode &spread = x.nodes[wrapper.lhs];
        EXPECT_EQ(spread.op, ExprOp::SEGMENTED_BROADCAST);
        // Each value adds 1/length to its row's mean, so the row gradient has to be divided by the
        // row length as it is spread.
        EXPECT_TRUE(spread.segmented_broadcast_normalize_by_length);
        EXPECT_EQ(spread.ragged_runtime_batch_size, 3u);
        EXPECT_EQ(spread.ragged_runtime_max_active_values, 10u);
        EXPECT_EQ(spread.ragged_runtime_elements_per_value, 4u);
        EXPECT_EQ(inputName(x, spread.rhs), "offsets");
    }

    const PhysicalOutputs max = backwardOf(segmentedReduction(ExprOp::SEGMENTED_REDUCE_MAX, 4), {"values"}, dims);
    const ExprNode &route = max.expression->nodes[max.expression->nodes[max.outputs[0].node].lhs];
    EXPECT_EQ(route.op, ExprOp::SEG_REDUCE_MAX_BW);
    // A maximum's gradient goes to the winning values, so unlike the mean its backward node must
    // read the forward values again.
    EXPECT_EQ(inputName(*max.expression, route.lhs), "values");
    EXPECT_EQ(inputName(*max.expression, route.aux), "offsets");

    // Without dims and without metadata: a template passes g on, a strict build refuses.
    const PhysicalOutputs deferred = backwardOf(segmentedReduction(ExprOp::SEGMENTED_REDUCE_SUM, 1), {"values"}, std::nullopt, true);
    EXPECT_EQ(deferred.expression->nodes[deferred.outputs[0].node].op, ExprOp::IN);
    // `allowUnresolved` is left at false here, which makes this the strict build.
    EXPECT_EQ(failureText([&] { backwardOf(segmentedReduction(ExprOp::SEGMENTED_REDUCE_MIN, 1), {"values"}, std::nullopt); }),
              "Segmented ragged min/max backward requires ragged extent metadata or forward input dimensions.");
}

TEST(RaggedRules, BroadcastExtentAndConvolutionNodes) {
    ForwardGraph broadcast;
    const uint32_t rows = broadcast.input("rows"), offsets = broadcast.input("offsets", DataType::INT32);
    const uint32_t spread = broadcast.op(ExprOp::SEGMENTED_BROADCAST, rows, [&](ExprNode &n) {
        n.rhs = offsets;
        // Three rows and at most 10 packed values. With no dims given, the backward sum can take
        // its extents only from this metadata.
        n.ragged_runtime_batch_size = 3;
        n.ragged_runtime_max_active_values = 10;
    });
    broadcast.request("y", spread);
    const PhysicalOutputs summed = backwardOf(broadcast, {"rows"}, std::nullopt, true);
    EXPECT_EQ(summed.expression->nodes[summed.outputs[0].node].op, ExprOp::SEGMENTED_REDUCE_SUM);
    // A zero batch size counts as missing metadata. Editing the graph again leaves `summed` as it
    // was, because `physical()` copies the expression.
    broadcast.expression.nodes[spread].ragged_runtime_batch_size = 0;
    EXPECT_EQ(failureText([&] { backwardOf(broadcast, {"rows"}, std::nullopt, true); }),
              "Segmented broadcast backward requires complete ragged extent metadata.");

    ForwardGraph conv;
    const uint32_t x = conv.input("x"), w = conv.input("w"), o = conv.input("offsets", DataType::INT32);
    const uint32_t c = conv.op(ExprOp::RAGGED_CONV1D_CAUSAL, x, w, o);
    // The reference is good until another node is appended; `request` touches only the output
    // list.
    ExprNode &n = conv.expression.nodes[c];
    n.ragged_runtime_batch_size = 2;
    n.ragged_runtime_max_active_values = 12;
    n.ragged_runtime_max_values_per_row = 8;
    // The channel counts 6 and 4 differ on purpose of the checks below: 4 must show up on the
    // filter gradient node and 6 on the wrapped x.
    n.ragged_conv1d_input_channels = 6;
    n.ragged_conv1d_output_channels = 4;
    n.ragged_conv1d_kernel_width = 3;
    n.ragged_conv1d_groups = 2;
    conv.request("y", c);
    const PhysicalOutputs filterOnly = backwardOf(conv, {"w"}, std::nullopt, true);
    const PhysicalExpression &e = *filterOnly.expression;
    // x needs no gradient here, so its backward node must be absent, not just unused by the
    // outputs.
    EXPECT_TRUE(nodesOf(e, ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA).empty());
    const ExprNode &dw = e.nodes[filterOnly.outputs[0].node];
    ASSERT_EQ(dw.op, ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER);
    EXPECT_EQ(dw.ragged_runtime_elements_per_value, 4u);
    const ExprNode &xr = e.nodes[dw.lhs];
    EXPECT_EQ(xr.op, ExprOp::RAGGED_VALUEWISE_EXTENT);
    EXPECT_FALSE(xr.output_dtype.has_value());
    EXPECT_EQ(xr.ragged_runtime_elements_per_value, 6u);
    // A group count of zero makes the metadata incomplete although the other fields are still
    // filled in.
    conv.expression.nodes[c].ragged_conv1d_groups = 0;
    EXPECT_EQ(failureText([&] { backwardOf(conv, {"x"}, std::nullopt, true); }),
              "Ragged causal Conv1D backward requires complete retained-representation metadata.");

    ForwardGraph strict;
    // With target [4, 5] the input could have been [5], [4, 1] or [4, 5], and each needs other
    // axes summed, so without dims the rule cannot choose.
    strict.request("y", strict.op(ExprOp::BROADCAST_TO, strict.input("x"), [](ExprNode &m) { m.broadcast_dims = {4, 5}; }));
    EXPECT_EQ(failureText([&] { backwardOf(strict, {}, std::nullopt); }),
              "BROADCAST_TO autodiff requires resolved forward shapes to reduce the gradient to the input shape.");
}

}  // namespace
