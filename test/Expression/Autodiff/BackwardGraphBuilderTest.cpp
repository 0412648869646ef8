// The backward builder: folding and cancelling as it builds, constant-like queries, forward values
// and their retention, matmul epilogue backward, ragged extents, sumToShape and the view checks.
#include "AutodiffTestSupport.h"

#include "Utilities/Expression/Autodiff/BackwardGraphBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::failureText;
using VexaTest::ForwardGraph;

/// A builder over a forward graph of inputs x, y and z = x * y (node 2).
class BuilderTest : public ::testing::Test {
   protected:
    // Node numbers follow insertion order: x is 0, y is 1, and a test that adds its own forward
    // nodes starts at 3.
    BuilderTest() {
        forward.input("x");
        forward.input("y");
        forward.op(ExprOp::MUL, 0, 1);
    }
    // Each call replaces the fixture's builder, so a reference from an earlier call dangles
    // afterwards. The requirements list is shared and not cleared between calls. Tests that extend
    // the forward graph do so before calling this.
    BackwardGraphBuilder &builder(const std::string &scope = "") {
        made = std::make_unique<BackwardGraphBuilder>(forward.expression, nullptr, scope, &requirements);
        return *made;
    }
    // Node 0 is a forward input, so this yields a plain IN node and records no retention
    // requirement. Tests can use it as an opaque, non-constant operand without disturbing their
    // counts of requirements.
    uint32_t leaf(BackwardGraphBuilder &b) { return b.forwardValue(0); }

    // Members are destroyed in reverse order, so the builder goes away before the graph and the
    // requirements vector it was handed.
    ForwardGraph forward;
    std::vector<ForwardValueRequirement> requirements;
    std::unique_ptr<BackwardGraphBuilder> made;
};

TEST_F(BuilderTest, BinaryFoldsConstantsAndDropsOnlyScalarIdentities) {
    BackwardGraphBuilder &b = builder();
    const uint32_t x = leaf(b);
    // The comparison is between node indices: dropping an identity hands back the operand's own
    // index rather than an equivalent new node.
    EXPECT_EQ(b.binary(ExprOp::ADD, b.scalar(0.0), x), x);
    EXPECT_EQ(b.binary(ExprOp::MUL, x, b.scalar(1.0)), x);
    EXPECT_EQ(b.binary(ExprOp::DIV, x, b.scalar(1.0)), x);
    // Zero is an identity for subtraction only on the right. Folding 0 - x to x would lose the
    // sign, so the node has to remain.
    EXPECT_EQ(b.node(b.binary(ExprOp::SUB, b.scalar(0.0), x)).op, ExprOp::SUB);
    // A shaped one may widen the result, so it stays.
    EXPECT_EQ(b.node(b.binary(ExprOp::MUL, x, b.fill(1.0, {4}))).op, ExprOp::MUL);
    // NaN never equals the identity.
    EXPECT_EQ(b.node(b.binary(ExprOp::ADD, x, b.scalar(std::nan("")))).op, ExprOp::ADD);

    // Two fills fold even when their shapes differ: 2 * 4 gives 8, and {3} broadcasts against {2,
    // 3} to {2, 3}.
    const ExprNode &folded = b.node(b.binary(ExprOp::MUL, b.fill(2.0, {3}), b.fill(4.0, {2, 3})));
    EXPECT_EQ(folded.op, ExprOp::FILL);
    EXPECT_EQ(folded.scalar_fp, 8.0);
    EXPECT_EQ(folded.fill_dims, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(b.node(b.binary(ExprOp::SUB, b.scalar(5.0), b.scalar(2.0))).scalar_fp, 3.0);
    // Folding does not cover every operator: a power of two scalars stays a POW node, although 2
    // to the 3 is a plain constant.
    EXPECT_EQ(b.node(b.binary(ExprOp::POW, b.scalar(2.0), b.scalar(3.0))).op, ExprOp::POW);
    // The trailing extents 3 and 4 differ and neither is 1, so no broadcast shape exists and
    // folding throws instead of leaving a MUL node behind.
    EXPECT_EQ(failureText([&] { b.binary(ExprOp::MUL, b.fill(2.0, {3}), b.fill(4.0, {2, 4})); }),
              "Autodiff constant-like folding encountered non-broadcast-compatible shapes.");
}

TEST_F(BuilderTest, UnaryNegationFoldsAndCancels) {
    BackwardGraphBuilder &b = builder();
    const uint32_t x = leaf(b);
    // The second negation looks through the first and returns the original index, so repeated sign
    // flips do not pile up nodes.
    EXPECT_EQ(b.unary(ExprOp::NEG, b.unary(ExprOp::NEG, x)), x);
    const ExprNode &negated = b.node(b.unary(ExprOp::NEG, b.fill(3.0, {2})));
    EXPECT_EQ(negated.op, ExprOp::FILL);
    EXPECT_EQ(negated.scalar_fp, -3.0);
    EXPECT_EQ(b.node(b.unary(ExprOp::EXP, x)).op, ExprOp::EXP);
}

TEST_F(BuilderTest, ConstantLikeQueries) {
    BackwardGraphBuilder &b = builder();
    double value = 0.0;
    // Being computable is not enough. The query evaluates only certain unary operators, and EXP of
    // a constant is reported as not constant-like.
    EXPECT_FALSE(b.tryGetConstantLikeValue(b.unary(ExprOp::EXP, b.scalar(0.0)), value));
    ASSERT_TRUE(b.tryGetConstantLikeValue(b.unary(ExprOp::ERFCX, b.scalar(0.5)), value));
    // erfcx(t) is exp(t * t) * erfc(t), so for 0.5 the exponent is 0.25.
    EXPECT_NEAR(value, std::exp(0.25) * std::erfc(0.5), 1e-15);
    ASSERT_TRUE(b.tryGetConstantLikeValue(b.unary(ExprOp::DIGAMMA, b.scalar(1.0)), value));
    // Digamma at 1 is the negated Euler-Mascheroni constant.
    EXPECT_NEAR(value, -0.5772156649015329, 1e-10);
    // Digamma has a pole at each non-positive integer. The query still succeeds there and delivers
    // NaN, so a true result does not promise a finite value.
    ASSERT_TRUE(b.tryGetConstantLikeValue(b.unary(ExprOp::DIGAMMA, b.scalar(-2.0)), value));
    EXPECT_TRUE(std::isnan(value));

    std::vector<uint64_t> dims;
    ExprNode unsqueezed;
    unsqueezed.op = ExprOp::UNSQ;
    unsqueezed.lhs = b.fill(2.0, {3, 4});
    // Unsqueeze axes are positions in the result: ones placed at 0 and 3 around {3, 4} give {1, 3,
    // 4, 1}.
    unsqueezed.unsqueeze_axes = {0, 3};
    ASSERT_TRUE(b.tryGetConstantLike(b.append(unsqueezed), value, dims));
    EXPECT_EQ(dims, (std::vector<uint64_t>{1, 3, 4, 1}));
    // Axis 7 cannot exist in a result of rank 3. The query answers false for such a malformed
    // node, whereas a node index outside the graph, as below, throws.
    unsqueezed.unsqueeze_axes = {7};
    EXPECT_FALSE(b.tryGetConstantLike(b.append(unsqueezed), value, dims));
    EXPECT_EQ(failureText([&] { b.tryGetConstantLikeValue(1000, value); }),
              "BackwardGraphBuilder constant-like query node index out of range.");
}

TEST_F(BuilderTest, LayoutPairsCancelAndChainsCollapse) {
    BackwardGraphBuilder &b = builder();
    const uint32_t x = leaf(b);
    // Axis lists are compared as sets: {2, 0} and {0, 2, 2} both mean axes 0 and 2, so order and
    // repetition do not stop the pair from cancelling.
    EXPECT_EQ(b.unsqueeze(b.squeeze(x, {2, 0}), {0, 2, 2}), x);
    EXPECT_EQ(b.squeeze(x, {}), x);
    // Only the last shape of a reshape chain matters, so the outer node reads x directly and
    // bypasses the intermediate {6}.
    EXPECT_EQ(b.node(b.reshape(b.reshape(x, {6}), {2, 3})).lhs, x);

    // The reduction starts with no squeezed axes, so axes 1 and 2 stay as extents of one.
    // Squeezing axis 1 can then be absorbed into the reduction itself, while its reduction axes
    // stay as they were.
    const uint32_t sum = b.reduction(ExprOp::RSUM, x, {1, 2}, {}, std::nullopt, std::nullopt);
    const ExprNode &squeezing = b.node(b.squeeze(sum, {1}));
    EXPECT_EQ(squeezing.op, ExprOp::RSUM);
    EXPECT_EQ(squeezing.squeeze_axes, (std::vector<uint64_t>{1}));
    EXPECT_EQ(squeezing.reduction_axes, (std::vector<uint64_t>{1, 2}));
    // Axis 3 was not reduced, so the reduction cannot absorb it and a separate SQZ node is needed.
    EXPECT_EQ(b.node(b.squeeze(sum, {3})).op, ExprOp::SQZ);

    EXPECT_EQ(failureText([&] { b.broadcastTo(x, {}); }), "AutoDiff BROADCAST_TO requires non-empty target dimensions.");
    EXPECT_EQ(failureText([&] { b.broadcastTo(x, {2, 0}); }),
              "AutoDiff BROADCAST_TO requires concrete non-zero target dimensions.");
    EXPECT_EQ(failureText([&] { b.reshape(x, {}); }), "AutoDiff reshape requires non-empty dimensions.");
}

TEST_F(BuilderTest, ContributionsAddAndDropExactZeros) {
    BackwardGraphBuilder &b = builder();
    const uint32_t x = leaf(b);
    // An exact zero adds nothing, so it is discarded whatever its shape, and the node still counts
    // as having no gradient.
    b.addContribution(2, b.fill(0.0, {4}));
    EXPECT_FALSE(b.gradientOf(2).has_value());
    // NaN does not compare equal to zero, so it is kept and an invalid gradient stays visible
    // downstream.
    b.addContribution(2, b.scalar(std::nan("")));
    ASSERT_TRUE(b.gradientOf(2).has_value());
    // The first contribution is stored as it is; the second is joined to it with an ADD. The first
    // argument is a forward node index, not an index into the backward graph.
    b.addContribution(1, x);
    b.addContribution(1, x);
    const ExprNode &sum = b.node(*b.gradientOf(1));
    EXPECT_EQ(sum.op, ExprOp::ADD);
    EXPECT_EQ(sum.lhs, x);
    EXPECT_EQ(sum.rhs, x);
    // The forward graph holds nodes 0 to 2, so 3 is the first index out of range.
    EXPECT_EQ(failureText([&] { b.addContribution(3, x); }), "Autodiff addContribution node index out of range.");
}

TEST_F(BuilderTest, ForwardValuesAreCopiedOrRetainedOnce) {
    forward.op(ExprOp::GT, 0, 1);  // node 3, no output dtype: bound as bool
    forward.expression.nodes[3].output_dtype.reset();
    BackwardGraphBuilder &b = builder("then_");
    // A forward input can simply be read again by the backward graph, so it is copied as an IN
    // node and nothing has to be saved.
    const uint32_t x = b.forwardValue(0);
    EXPECT_EQ(b.node(x).op, ExprOp::IN);
    EXPECT_EQ(b.node(x).input_slot, 0u);
    EXPECT_TRUE(requirements.empty());

    // A computed value must be saved by the forward pass. The first request records a requirement
    // and binds a backward input named from the scope and the node index; a repeat returns the
    // same node and must not record a second requirement.
    const uint32_t z = b.forwardValue(2);
    EXPECT_EQ(b.forwardValue(2), z);
    ASSERT_EQ(requirements.size(), 1u);
    EXPECT_EQ(requirements[0], (ForwardValueRequirement{2, "__vexa_saved_forward_value_then_2",
                                                        ForwardValueRequirement::Kind::NODE_OUTPUT, {}}));
    EXPECT_EQ(b.expression().inputs.at(b.node(z).input_slot).name, "__vexa_saved_forward_value_then_2");

    // A name already taken gets the first free numbered suffix.
    b.expression().getOrCreateInputSlot("__vexa_saved_forward_value_then_3", NamedInput::Kind::TENSOR);
    b.expression().getOrCreateInputSlot("__vexa_saved_forward_value_then_3_1", NamedInput::Kind::TENSOR);
    // The base name and the _1 name were both claimed above, so the search stops at _2. The
    // requirement carries the final name, which keeps the saved value and the backward input
    // matched.
    const uint32_t comparison = b.forwardValue(3);
    EXPECT_EQ(requirements.back().backwardInputName, "__vexa_saved_forward_value_then_3_2");
    EXPECT_EQ(b.node(comparison).output_dtype, DataType::BOOLEAN);
    EXPECT_EQ(failureText([&] { b.forwardValue(9); }), "Autodiff forwardValue node index out of range.");
}

TEST_F(BuilderTest, RetainedNamesBindComputedValues) {
    // The map is keyed by forward node index. Its name replaces the generated one, but the
    // requirement is still recorded. The builder is made directly because the fixture helper
    // passes no map.
    const RetainedValueNameMap retained{{2, "kept_z"}};
    BackwardGraphBuilder b(forward.expression, &retained, "", &requirements);
    const uint32_t z = b.forwardValue(2);
    EXPECT_EQ(b.expression().inputs.at(b.node(z).input_slot).name, "kept_z");
    EXPECT_EQ(requirements.at(0).backwardInputName, "kept_z");
}

TEST_F(BuilderTest, MatmulEpilogueBackward) {
    ExprNode matmul;
    matmul.op = ExprOp::MATMUL;
    matmul.lhs = 0;
    matmul.rhs = 1;
    matmul.output_dtype = DataType::FP32;
    matmul.matmul_epilogue = MatmulEpilogue::Relu;
    forward.add(matmul);  // node 3, relu
    matmul.matmul_epilogue = MatmulEpilogue::Gelu;
    forward.add(matmul);  // node 4, gelu without a retained auxiliary
    matmul.matmul_forward_epilogue_aux = true;
    forward.add(matmul);  // node 5, gelu with one
    BackwardGraphBuilder &b = builder();
    const std::vector<ExprNode> &nodes = forward.expression.nodes;
    const uint32_t g = leaf(b);
    // Node 2 is a MUL without an epilogue, so the gradient passes through under its own index.
    EXPECT_EQ(b.applyForwardMatmulEpilogueBackward(nodes[2], g), g);
    // Relu and Gelu fail alike without a retained auxiliary: the derivative is not rebuilt from
    // other values.
    const std::string missing =
        "Autodiff matmul activation backward has no retained real-forward prerequisite; keep the activation unfused or "
        "provide an explicit forward auxiliary state.";
    EXPECT_EQ(failureText([&] { b.applyForwardMatmulEpilogueBackward(nodes[3], g); }), missing);
    EXPECT_EQ(failureText([&] { b.applyForwardMatmulEpilogueBackward(nodes[4], g); }), missing);

    // The upstream gradient is a transposed plain matmul: dgelu fuses into a copy of it.
    const uint32_t upstream = b.matmul(g, b.forwardValue(1), true, false, std::nullopt, std::nullopt);
    // Fusion makes the left transpose an explicit TRANSPOSE node and clears the flag on the copy,
    // so the fused matmul takes an untransposed left operand.
    const ExprNode &fused = b.node(b.applyForwardMatmulEpilogueBackward(nodes[5], upstream));
    EXPECT_EQ(fused.op, ExprOp::MATMUL);
    EXPECT_EQ(fused.matmul_backward_epilogue, MatmulBackwardEpilogue::DGelu);
    EXPECT_FALSE(fused.transpose_lhs);
    EXPECT_EQ(b.node(fused.lhs).op, ExprOp::TRANSPOSE);
    // The auxiliary state is a separate output of node 5, so its requirement has its own kind and
    // name prefix and cannot be confused with the node's ordinary value.
    EXPECT_EQ(requirements.back(), (ForwardValueRequirement{5, "__vexa_saved_forward_matmul_epilogue_aux_5",
                                                            ForwardValueRequirement::Kind::MATMUL_EPILOGUE_AUX, {}}));
    // Otherwise the tanh-form derivative is built element-wise.
    EXPECT_EQ(b.node(b.applyForwardMatmulEpilogueBackward(nodes[5], g)).op, ExprOp::MUL);

    // Once a matmul carries a packed-row annotation, duplicating it with a backward epilogue is
    // declined. The result is then kNoExprNode rather than an exception, so callers have to test
    // for it.
    b.setPackedRowMatmul(upstream, MatmulPackedRowBinding::RowsOfA, 64);
    EXPECT_EQ(b.duplicateMatmulWithBackwardEpilogue(upstream, g, MatmulBackwardEpilogue::DGelu), kNoExprNode);
    EXPECT_EQ(failureText([&] { b.setPackedRowMatmul(g, MatmulPackedRowBinding::RowsOfA, 1); }),
              "Autodiff packed-row annotation requires a MATMUL node.");
    // With no factor node and a multiplier of one there is nothing to scale, so g itself comes
    // back; a multiplier of 2 needs a real MUL.
    EXPECT_EQ(b.buildScaledByGemmFactor(kNoExprNode, 1.0, g), g);
    EXPECT_EQ(b.node(b.buildScaledByGemmFactor(kNoExprNode, 2.0, g)).op, ExprOp::MUL);
}

TEST_F(BuilderTest, FrontierRaggedExtentsMustAgree) {
    BackwardGraphBuilder &b = builder();
    const uint32_t values = leaf(b);
    // Each call makes a fresh offsets input node. Batch size 4 and width 3 are fixed, so capacity
    // is the only metadata a caller can vary.
    const auto extent = [&](uint64_t capacity) {
        return b.raggedValuewiseExtent(values, b.input("offsets"), 4, capacity, 3, std::nullopt,
                                       RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    };
    // Two extents that differ only in their offsets node combine.
    const uint32_t both = b.binary(ExprOp::ADD, extent(16), extent(16));
    // The extent is found through the ADD, not just on a node that carries it directly.
    const std::optional<FrontierRaggedExtent> found = b.tryGetFrontierRaggedExtent(both);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->maxActiveValues, 16u);
    EXPECT_EQ(found->elementsPerValue, 3u);
    EXPECT_FALSE(b.tryGetFrontierRaggedExtent(values).has_value());
    // Capacities 16 and 8 describe different packed layouts, so the query throws rather than
    // picking one of them.
    EXPECT_EQ(failureText([&] { b.tryGetFrontierRaggedExtent(b.binary(ExprOp::ADD, extent(16), extent(8))); }),
              "BackwardGraphBuilder gradient combines incompatible ragged runtime extents before a shape transform.");
    EXPECT_EQ(failureText([&] { b.segmentedReduce(values, values, ExprOp::SEGMENTED_REDUCE_SUM, 4, 0, 1, std::nullopt); }),
              "AutoDiff segmentedReduce requires non-zero ragged extent metadata.");
}

TEST_F(BuilderTest, AttentionAndRmsNormBackwardCopyTheForwardSettings) {
    BackwardGraphBuilder &b = builder();
    const uint32_t x = leaf(b);
    ExprNode attention;
    attention.op = ExprOp::ATTENTION;
    attention.attention_q_layout = 1;
    attention.attention_scale = 0.125f;
    attention.attention_has_scale = true;
    attention.attention_use_fp8_forward_scaling = true;
    // This index belongs to the forward graph and would name an unrelated node in the backward
    // one, so the checks below expect it to be cleared, along with the FP8 scaling flag.
    attention.attention_descale_q_node = 3;
    attention.compute_dtype = DataType::FP32;
    const ExprNode &dq = b.node(b.attentionBackward(ExprOp::ATTN_BW_Q, x, x, x, x, kNoExprNode, attention, DataType::BF16,
                                                    std::nullopt));
    EXPECT_EQ(dq.attention_q_layout, 1);
    EXPECT_EQ(dq.attention_scale, 0.125f);
    EXPECT_FALSE(dq.attention_use_fp8_forward_scaling);
    EXPECT_EQ(dq.attention_descale_q_node, kNoExprNode);
    EXPECT_EQ(dq.alpha_node, x);
    EXPECT_EQ(dq.output_dtype, DataType::BF16);
    EXPECT_EQ(dq.compute_dtype, DataType::FP32);

    attention.attention_use_ragged_offsets = true;
    attention.attention_use_bias = true;
    // Both variables are cleared first so that a setting inherited from the shell cannot change
    // the outcome of the rejection check.
    unsetenv("VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD");
    unsetenv("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE");
    EXPECT_NE(failureText([&] {
                  b.attentionBackward(ExprOp::ATTN_BW_BIAS, x, x, x, x, x, attention, std::nullopt, std::nullopt);
              }).find("ragged offsets with additive bias"),
              std::string::npos);
    // With the switch set, the very same call is accepted, and failureText returns an empty string
    // when nothing is thrown.
    setenv("VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD", "1", 1);
    EXPECT_EQ(failureText([&] {
                  b.attentionBackward(ExprOp::ATTN_BW_BIAS, x, x, x, x, x, attention, std::nullopt, std::nullopt);
              }),
              "");
    // The environment is shared by the whole process, so the switch must not leak into later
    // tests.
    unsetenv("VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD");

    ExprNode rms;
    rms.op = ExprOp::RMSNORM;
    rms.rms_norm_normalized_feature_count = 64;
    rms.rms_norm_epsilon = 1e-6;
    const ExprNode &dx = b.node(b.rmsNormBackward(ExprOp::RMSNORM_BW_X, x, x, x, rms, std::nullopt, DataType::FP32));
    EXPECT_EQ(dx.rms_norm_normalized_feature_count, 64u);
    EXPECT_EQ(dx.rms_norm_epsilon, 1e-6);
    EXPECT_EQ(dx.aux, x);
    // The same node was accepted a moment ago, so the fused activation alone causes the rejection.
    rms.rms_norm_fused_activation = CudnnRmsNormFusedActivation::Swish;
    EXPECT_EQ(failureText([&] { b.rmsNormBackward(ExprOp::RMSNORM_BW_X, x, x, x, rms, std::nullopt, std::nullopt); }),
              "cuDNN RMSNorm backward does not support fused activation in training.");
}

// One row for sumToShape: the two shapes, the operator expected at the top of the result, and the
// axes it should carry, numbered in the contribution. The reduction axes are compared only for
// RSUM rows.
struct SumCase {
    std::vector<uint64_t> contribution, target;
    ExprOp op;
    std::vector<uint64_t> reductionAxes, squeezeAxes;
};

TEST_F(BuilderTest, SumToShapeUndoesBroadcasting) {
    // An axis of extent one with no counterpart is squeezed without a sum. A larger one is summed,
    // and is squeezed too unless the target keeps it as 1. For {5, 2, 3} to {2, 1}, axis 0 is
    // summed and removed, axis 2 is summed but kept, which gives {2, 1}.
    const std::vector<SumCase> cases = {
        {{4, 1, 3}, {4, 3}, ExprOp::SQZ, {}, {1}},
        {{2, 3}, {3}, ExprOp::RSUM, {0}, {0}},
        {{2, 3}, {1, 3}, ExprOp::RSUM, {0}, {}},
        {{5, 2, 3}, {2, 1}, ExprOp::RSUM, {0, 2}, {0}},
    };
    for (const SumCase &test : cases) {
        BackwardGraphBuilder &b = builder();
        // The shapes come from the arguments and not from the node, so the same leaf can stand for
        // every contribution shape.
        const ExprNode &result = b.node(sumToShape(b, leaf(b), test.contribution, test.target, DataType::FP16));
        EXPECT_EQ(result.op, test.op);
        if (test.op == ExprOp::RSUM) {
            EXPECT_EQ(result.reduction_axes, test.reductionAxes);
            EXPECT_EQ(result.output_dtype, DataType::FP16);
        }
        EXPECT_EQ(result.squeeze_axes, test.squeezeAxes);
    }
    BackwardGraphBuilder &b = builder();
    // Summing a constant over a broadcast axis multiplies it by the extent: 4 copies of 0.5 make
    // 2.0, and no reduction node is built.
    const ExprNode &constant = b.node(sumToShape(b, b.fill(0.5, {4, 3}), {4, 3}, {3}, std::nullopt));
    EXPECT_EQ(constant.op, ExprOp::FILL);
    EXPECT_EQ(constant.scalar_fp, 2.0);
    EXPECT_EQ(constant.fill_dims, (std::vector<uint64_t>{3}));
    const uint32_t x = leaf(b);
    EXPECT_EQ(sumToShape(b, x, {2, 3}, {2, 3}, std::nullopt), x);
    EXPECT_EQ(failureText([&] { sumToShape(b, x, {3}, {2, 3}, std::nullopt); }),
              "Autodiff cannot sum a contribution to a higher-rank target shape.");
    EXPECT_EQ(failureText([&] { sumToShape(b, x, {}, {3}, std::nullopt); }),
              "Phase-1 autodiff broadcast backward requires tensor-valued shapes.");
    EXPECT_EQ(failureText([&] { sumToShape(b, x, {2, 3}, {4}, std::nullopt); }),
              "Autodiff broadcast backward found incompatible target shape while summing to input shape.");
    // The extent 3 matches, but the contribution's 1 cannot supply the target's 2. Axis 0 is
    // therefore marked for removal while a target axis is left over, and the message lists both.
    EXPECT_EQ(failureText([&] { sumToShape(b, x, {1, 3}, {2, 3}, std::nullopt); }),
              "Autodiff could not match all target axes while summing to input shape. contribution shape = [1, 3], "
              "target shape = [2, 3], reduction_axes = [0], squeeze_axes = [0].");
}

TEST_F(BuilderTest, RaggedContributionsSumPerRow) {
    BackwardGraphBuilder &b = builder();
    const uint32_t offsets = b.input("offsets");
    // Four rows share a packed capacity of 16 values, each 3 elements wide, so the matching
    // contribution shape is {16, 3}.
    const uint32_t g = b.raggedValuewiseExtent(leaf(b), offsets, 4, 16, 3, std::nullopt,
                                               RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    // Reduction takes two steps: a segmented sum folds the packed values into rows using the
    // original offsets node, then RSUM adds up the rows.
    const ExprNode &rows = b.node(sumToShape(b, g, {16, 3}, {3}, DataType::FP32));
    EXPECT_EQ(rows.op, ExprOp::RSUM);
    const ExprNode &segmented = b.node(rows.lhs);
    EXPECT_EQ(segmented.op, ExprOp::SEGMENTED_REDUCE_SUM);
    EXPECT_EQ(segmented.rhs, offsets);
    EXPECT_EQ(segmented.ragged_runtime_batch_size, 4u);
    // Dimension zero must equal the capacity of 16, so 8 is refused; in the next check the
    // capacity fits but the width of 2 is not 3.
    EXPECT_EQ(failureText([&] { sumToShape(b, g, {8, 3}, {3}, std::nullopt); }),
              "Autodiff ragged broadcast backward requires packed capacity as contribution dimension zero.");
    EXPECT_EQ(failureText([&] { sumToShape(b, g, {16, 2}, {2}, std::nullopt); }),
              "Autodiff ragged broadcast backward contribution width does not match its runtime extent.");
}

TEST_F(BuilderTest, StridedViewBackwardChecksTheView) {
    // One view over a source shape. An empty failure text means that the view must be accepted.
    struct ViewCase {
        std::vector<uint64_t> source, dims, strides;
        uint64_t offset;
        std::string failure;
    };
    // The furthest element is the offset plus the sum of (dim - 1) * stride. Strides {2, 1} over
    // {2, 2} reach 3, the last of 4 elements, and offset 1 pushes that to 4. Strides {1, 1}
    // overlap because (0, 1) and (1, 0) both land on 1. In the last row 2^40 * 2^40 is 2^80, too
    // large for 64 bits.
    const std::vector<ViewCase> cases = {
        {{4}, {2, 2}, {2, 1}, 0, ""},
        {{4}, {2, 2}, {2, 1}, 1, "AutoDiff strided-view backward view exceeds its source storage."},
        {{4}, {2, 2}, {1, 1}, 0, "AutoDiff strided-view backward requires a non-overlapping positive-stride view."},
        {{4}, {2, 2}, {0, 1}, 0, "AutoDiff strided-view backward requires a non-overlapping positive-stride view."},
        {{}, {2}, {1}, 0, "AutoDiff strided-view backward requires non-empty source dimensions."},
        {{4}, {2}, {1, 1}, 0, "AutoDiff strided-view backward requires view dimensions and strides with the same non-zero rank."},
        {{4, 0}, {2}, {1}, 0, "AutoDiff strided-view backward requires concrete non-zero source dimensions."},
        {{1ull << 40, 1ull << 40}, {2}, {1}, 0, "AutoDiff strided-view backward source element count overflows uint64_t."},
    };
    for (const ViewCase &test : cases) {
        BackwardGraphBuilder &b = builder();
        const uint32_t g = leaf(b);
        // The inner checks run only if building the node does not throw. The result records the
        // source shape, not the view shape, because the gradient is scattered back into the
        // source.
        EXPECT_EQ(failureText([&] {
                      const ExprNode &node =
                          b.node(b.stridedViewBackward(g, test.source, test.dims, test.strides, test.offset, DataType::FP32,
                                                       DataType::FP32));
                      EXPECT_EQ(node.op, ExprOp::VIEW_BWD);
                      EXPECT_EQ(node.fill_dims, test.source);
                  }),
                  test.failure);
    }
}

TEST(BackwardInputs, AppendingANamedInputReusesItsSlot) {
    PhysicalExpression expression;
    expression.getOrCreateInputSlot("s", NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t first = appendBackwardTensorInput(expression, "g", DataType::FP16);
    // A second request for the same name appends another node but shares the input slot, so the
    // list holds only "s" and "g".
    const uint32_t second = appendBackwardTensorInput(expression, "g", std::nullopt);
    EXPECT_NE(first, second);
    EXPECT_EQ(expression.nodes[first].input_slot, expression.nodes[second].input_slot);
    EXPECT_EQ(expression.inputs.size(), 2u);
    EXPECT_EQ(expression.nodes[first].input_tensor_dtype, DataType::FP16);
    // A name already bound to a runtime scalar cannot double as a tensor, so the helper throws
    // instead of reusing that slot.
    EXPECT_EQ(failureText([&] { appendBackwardTensorInput(expression, "s", std::nullopt); }),
              "Conditional backward tensor input name collides with a non-tensor input: s");

    ForwardGraph forward;
    // No forward value is requested here, so an empty graph and a null requirements pointer are
    // enough.
    BackwardGraphBuilder builder(forward.expression, nullptr, "", nullptr);
    // A fill without dimensions becomes a scalar F32 node, even though FP16 was requested.
    EXPECT_EQ(builder.node(builder.fill(2.0, {}, DataType::FP16)).op, ExprOp::F32);
    // The batch extent 5 comes from the first shape and the matrix extents 4 and 6 from the
    // second. The second shape's batch of 7 does not appear, so no broadcasting of batches happens
    // here.
    EXPECT_EQ(rawBatchedMatmulOperandGradientDims({5, 2, 3}, {7, 4, 6}), (std::vector<uint64_t>{5, 4, 6}));
    EXPECT_EQ(failureText([&] { rawBatchedMatmulOperandGradientDims({3}, {4, 6}); }),
              "Autodiff batched matmul operand-gradient shape inference requires rank >= 2 tensors.");
}

}  // namespace
