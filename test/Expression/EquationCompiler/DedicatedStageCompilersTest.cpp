// The dedicated-stage compilers: the plans they record from built stages and the stages they refuse.
#include "DedicatedStageTestSupport.h"

#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledEmbeddingPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/EquationCompiler/AttentionStageBuilders.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/EquationCompiler/MatmulStageBuilder.h"
#include "Utilities/Expression/EquationCompiler/OperationStageBuilders.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::anyThrownText;
using VexaTest::DedicatedGraph;

// Drives the dedicated-stage compilers with small hand-built graphs and compares the resulting
// plan, or the exact refusal text, with what is expected. A test fills a DedicatedGraph, usually
// turns one node into a PhysicalExecutionStage through a stage builder, and passes that stage's
// expression to the matching EquationCompiler call. Stages are held by value, so a test can edit
// one after building it and present the compiler with a malformed stage. Such edits pile up within
// a test, so the expected message also depends on which check runs first. The last two tests send
// a whole graph through EquationCompiler::compile and inspect how it was divided into stages.
PhysicalExecutionStage reductionStage(std::vector<uint64_t> axes) {
    DedicatedGraph g;
    const uint32_t x = g.input("x");
    const uint32_t sum = g.node(ExprOp::RSUM, x);
    g.at(sum).reduction_axes = std::move(axes);
    return buildReductionStage(g.stage.expr, sum, 1, "", g.valueIds);
}

TEST(DedicatedStageCompilers, ReductionsSortTheirAxesAndComputeInFp32) {
    // Axes {2, 0, 2} are unordered and repeat 2; the plan must hold {0, 2}, so duplicates are
    // dropped as well as sorted.
    PhysicalExecutionStage stage = reductionStage({2, 0, 2});
    const auto plan = EquationCompiler::compileReduction(stage.expr);
    EXPECT_EQ(plan->reductionAxes, (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(plan->computeDType, DataType::FP32);

    // The reduction is the last node of the built stage, so back() reaches it. The edit is made
    // after building, which leaves compileReduction to object to it.
    stage.expr.nodes.back().compute_dtype = DataType::FP16;
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileReduction(stage.expr); }),
              "Floating-point reduction stages must compute in FP32.");
    // Node indexes end at size() - 1, so this is the first invalid one. The FP16 edit is still in
    // place, which shows that the range is checked before the dtype of the node it selects.
    stage.expr.output_node = static_cast<uint32_t>(stage.expr.nodes.size());
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileReduction(stage.expr); }),
              "Reduction stage output_node is out of range.");
    // A second input on top of the two earlier edits: the input count is reported, so that check
    // comes before both others.
    stage.expr.inputs.push_back({"__arg1", 1, NamedInput::Kind::TENSOR});
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileReduction(stage.expr); }),
              "Reduction stage must have exactly one input.");
}

TEST(DedicatedStageCompilers, ScansAndSoftmaxKeepToTheirBackendsContracts) {
    DedicatedGraph g;
    // FP64 is given to the input and to the scan result alike, so the refusal concerns the dtype
    // itself and not a mismatch between the two.
    const uint32_t scan = g.node(ExprOp::SCAN, g.input("x", DataType::FP64), kNoExprNode, kNoExprNode, DataType::FP64);
    // Building happens outside the lambda, so a throw from the builder would fail the test; the
    // refusal has to come from compileScan.
    const PhysicalExecutionStage scanStage = buildScanStage(g.stage.expr, scan, 1, "", g.valueIds);
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileScan(scanStage.expr); }),
              "Expression scan dtype is not supported by the CUB scan backend.");

    DedicatedGraph s;
    const uint32_t values = s.input("values");
    // Wrapping the values in an extent with an offsets input is what makes this softmax ragged.
    // The stage then has two inputs, values in slot 0 and offsets in slot 1, which is the slot the
    // plan must record.
    const uint32_t extent = s.extent(values, s.input("offsets", DataType::UINT32));
    PhysicalExecutionStage ragged = buildSoftmaxStage(s.stage.expr, s.node(ExprOp::SOFTMAX, extent), 2, "", s.valueIds);
    const auto plan = EquationCompiler::compileSoftmax(ragged.expr);
    EXPECT_EQ(plan->raggedOffsetsSlot, 1u);
    EXPECT_EQ(plan->raggedMaxActiveValues, 8u);
    // The stage compiled as built; changing the mode to 0 alone is enough for a ragged softmax to
    // be refused.
    ragged.expr.nodes.back().softmax_mode = 0;
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileSoftmax(ragged.expr); }),
              "Ragged Softmax supports only CHANNEL mode over the final trailing dimension.");
    // Without an offsets slot the node reads as dense, but the stage still carries two inputs, so
    // the count no longer fits. The mode is still 0 here, yet the count is what gets reported.
    ragged.expr.nodes.back().ragged_runtime_offset_slot = kNoExprNode;
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileSoftmax(ragged.expr); }),
              "Softmax stage input count does not match its dense/ragged forward/backward contract.");
}

// Builds a dense RMS norm over 64 features. Epsilon and the scale dtype are the two settings the
// tests vary; x stays at the graph's default dtype.
PhysicalExecutionStage rmsNormStage(double epsilon, DataType scaleDType = DataType::FP32) {
    DedicatedGraph g;
    const uint32_t x = g.input("x"), scale = g.input("scale", scaleDType);
    const uint32_t node = g.node(ExprOp::RMSNORM, x, scale);
    g.at(node).rms_norm_normalized_feature_count = 64;
    g.at(node).rms_norm_epsilon = epsilon;
    return buildRmsNormStage(g.stage.expr, node, 2, "", g.valueIds);
}

TEST(DedicatedStageCompilers, NormalisationsCheckTheirSettingsAndTheDescriptor) {
    // Zero is the boundary case: the rule is strictly greater than zero, and the 1e-12 below
    // passes, so small positive values are not rejected.
    EXPECT_EQ(anyThrownText([] { EquationCompiler::compileRmsNorm(rmsNormStage(0.0).expr); }),
              "RMSNorm node epsilon must be > 0.");
    const auto plan = EquationCompiler::compileRmsNorm(rmsNormStage(1e-12).expr);
    EXPECT_EQ(plan->graphName, "vexa_expr_rms_norm");
    // kNoExprNode stands for an absent slot. This stage has only x and scale, so there is no row
    // partition to point at.
    EXPECT_EQ(plan->rowPartitionSlot, kNoExprNode);
    // The descriptor's own rules apply at compile time: the scale must be fp32 without activation.
    EXPECT_THROW(EquationCompiler::compileRmsNorm(rmsNormStage(1e-5, DataType::BF16).expr), std::invalid_argument);

    DedicatedGraph g;
    // Scale keeps the default FP32 while bias is BF16. The builder accepts the pair, and
    // compileLayerNorm is the one that compares them.
    const uint32_t x = g.input("x"), scale = g.input("scale"), bias = g.input("bias", DataType::BF16);
    const uint32_t node = g.node(ExprOp::LAYERNORM, x, scale, bias);
    g.at(node).layer_norm_normalized_feature_count = 64;
    const PhysicalExecutionStage layer = buildLayerNormStage(g.stage.expr, node, 4, "", g.valueIds);
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileLayerNorm(layer.expr); }),
              "LayerNorm scale and bias must use the same parameter dtype.");
}

// The dX and dScale routes of one RMS norm, merged into one stage as the planner folds them.
PhysicalExecutionStage mergedRmsNormBackward(double scaleEpsilon, DataType scaleGradient = DataType::FP32) {
    DedicatedGraph g;
    const uint32_t x = g.input("x"), scale = g.input("scale"), dy = g.input("dy");
    // Both routes share x, scale, dy and the feature count, so the scale route can differ from the
    // dX route only in op, epsilon and dtype. A refusal can then be traced to the one argument a
    // test changed.
    const auto route = [&](ExprOp op, double epsilon, DataType dtype) {
        const uint32_t node = g.node(op, x, scale, dy, dtype);
        g.at(node).rms_norm_normalized_feature_count = 64;
        g.at(node).rms_norm_epsilon = epsilon;
        return node;
    };
    const uint32_t dx = route(ExprOp::RMSNORM_BW_X, 1e-5, DataType::FP32);
    const uint32_t dscale = route(ExprOp::RMSNORM_BW_SCALE, scaleEpsilon, scaleGradient);
    PhysicalExecutionStage stage = buildRmsNormBackwardStage(g.stage.expr, dx, 5, "dx", g.valueIds);
    // Only the last node of the second stage is taken. Its operand indexes are copied unchanged,
    // which works because both stages are built from the same x, scale and dy in the same order.
    stage.expr.nodes.push_back(buildRmsNormBackwardStage(g.stage.expr, dscale, 6, "dscale", g.valueIds).expr.nodes.back());
    // The output refers to its node by index, so it must be added after the push_back above, when
    // size() - 1 is the dScale node. The dX output is already in the list from the first build.
    stage.outputs.push_back({"dscale", static_cast<uint32_t>(stage.expr.nodes.size() - 1), 6, 0});
    return stage;
}

TEST(DedicatedStageCompilers, MergedRmsNormBackwardRoutesMustDescribeOneOperation) {
    const auto plan = EquationCompiler::compileRmsNormBackward(mergedRmsNormBackward(1e-5).expr);
    // The compiler receives the expression but not the outputs list, so both flags have to be
    // derived from the two route nodes in it.
    EXPECT_TRUE(plan->dxRequested);
    EXPECT_TRUE(plan->dscaleRequested);
    EXPECT_EQ(plan->graphName, "vexa_expr_rms_norm_backward");
    // The dX route is fixed at 1e-5, so 1e-6 for the scale route makes the two disagree. One
    // backward call computes both gradients and cannot honour two epsilons.
    EXPECT_EQ(anyThrownText([] { EquationCompiler::compileRmsNormBackward(mergedRmsNormBackward(1e-6).expr); }),
              "Merged RMSNorm-backward routes do not describe the same cuDNN backward operation.");
    EXPECT_EQ(anyThrownText([] {
                  EquationCompiler::compileRmsNormBackward(mergedRmsNormBackward(1e-5, DataType::FP16).expr);
              }),
              "RMSNorm-backward route output dtype must match the storage dtype required by cuDNN; cast the gradient "
              "after the stage.");
}

// One row of the dtype table: operands, optional accumulation input, output, and whether
// compileMatmul should take the combination. Leaving c empty selects MATMUL; setting it selects
// GEMM.
struct MatmulTypesCase {
    DataType a, b;
    std::optional<DataType> c;  // a GEMM's accumulation input
    DataType output;
    bool accepted;
};

class MatmulTypes : public ::testing::TestWithParam<MatmulTypesCase> {};

TEST_P(MatmulTypes, AcceptOnlyDirectlySupportedCombinations) {
    const MatmulTypesCase &t = GetParam();
    DedicatedGraph g;
    const uint32_t a = g.input("A", t.a), b = g.input("B", t.b);
    // kNoExprNode fills the third operand when there is no accumulation input, and the op below is
    // chosen by the same test, so op and operand count cannot disagree.
    const uint32_t c = t.c.has_value() ? g.input("C", *t.c) : kNoExprNode;
    const uint32_t product = g.node(t.c.has_value() ? ExprOp::GEMM : ExprOp::MATMUL, a, b, c, t.output);
    const PhysicalExecutionStage stage = buildMatmulStage(g.stage.expr, product, 9, "y", g.valueIds, {});
    // anyThrownText gives an empty string when nothing is thrown, so empty means accepted. Only
    // the compile call is inside, so a builder failure is not mistaken for a refusal.
    const std::string refusal = anyThrownText([&] { EquationCompiler::compileMatmul(stage.expr, stage.outputs); });
    EXPECT_EQ(refusal.empty(), t.accepted) << refusal;
}

using DT = DataType;
// Neighbouring rows often differ in one dtype, to show which one decides. E4M3 times E4M3 with an
// FP16 C may produce FP16 or E4M3 but not E5M2, while an E5M2 right operand makes E5M2 output
// acceptable. With an FP32 C the output must be FP32, not FP16. Without C, two BF16 operands may
// widen to FP32, but mixing BF16 with FP16, or narrowing FP32 to FP16, is refused.
INSTANTIATE_TEST_SUITE_P(DedicatedStageCompilers, MatmulTypes,
                         ::testing::Values(MatmulTypesCase{DT::FP8_E4M3, DT::FP8_E4M3, DT::FP16, DT::FP16, true},
                                           MatmulTypesCase{DT::FP8_E4M3, DT::FP8_E4M3, DT::FP16, DT::FP8_E4M3, true},
                                           MatmulTypesCase{DT::FP8_E4M3, DT::FP8_E4M3, DT::FP16, DT::FP8_E5M2, false},
                                           MatmulTypesCase{DT::FP8_E4M3, DT::FP8_E5M2, DT::FP16, DT::FP8_E5M2, true},
                                           MatmulTypesCase{DT::FP8_E5M2, DT::FP8_E5M2, DT::FP16, DT::FP16, false},
                                           MatmulTypesCase{DT::FP8_E4M3, DT::FP8_E4M3, DT::FP32, DT::FP32, true},
                                           MatmulTypesCase{DT::FP8_E4M3, DT::FP8_E4M3, DT::FP32, DT::FP16, false},
                                           MatmulTypesCase{DT::BF16, DT::BF16, std::nullopt, DT::FP32, true},
                                           MatmulTypesCase{DT::BF16, DT::FP16, std::nullopt, DT::FP32, false},
                                           MatmulTypesCase{DT::FP32, DT::FP32, std::nullopt, DT::FP16, false}));

TEST(DedicatedStageCompilers, MatmulRefusalNamesTheOperandsAndFoldsConstantScales) {
    DedicatedGraph g;
    const uint32_t a = g.input("A", DataType::BF16), b = g.input("B", DataType::FP16);
    // No output dtype is passed, so the node takes the default, which the message below prints as
    // output=fp32.
    const uint32_t product = g.node(ExprOp::MATMUL, a, b);
    PhysicalExecutionStage stage = buildMatmulStage(g.stage.expr, product, 9, "y", g.valueIds, {});
    // The whole diagnostic is compared, so any rewording fails here. Operand names join the
    // stage's argument name with the graph's input name, as in '__arg0:root:A', and 'y' is the
    // output name given to the builder.
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileMatmul(stage.expr, stage.outputs); }),
              "Matmul requested an unsupported operand/output dtype combination and Vexa will not implicitly convert "
              "matrix operands. Add an explicit expression conversion or choose a directly supported plan. op=MATMUL, "
              "stage_outputs=['y'], lhs={name='__arg0:root:A',slot=0,storage=bf16,logical=bf16}, "
              "rhs={name='__arg1:root:B',slot=1,storage=fp16,logical=fp16}, output=fp32, compute=fp32, "
              "transpose_lhs=false, transpose_rhs=false.");

    DedicatedGraph f;
    const uint32_t x = f.input("x"), w = f.input("w");
    const uint32_t scaled = f.node(ExprOp::MATMUL, x, w);
    f.at(scaled).alpha_fp = 2.0;
    // The scale is split between a literal 2.0 and a constant scalar node 0.5. The compiler must
    // multiply them into alpha = 1.0 and leave alphaScaleSlot empty, since nothing remains to be
    // read at run time.
    f.at(scaled).alpha_node = f.scalar(0.5);
    PhysicalExecutionStage scaledStage = buildMatmulStage(f.stage.expr, scaled, 9, "y", f.valueIds, {});
    const auto plan = EquationCompiler::compileMatmul(scaledStage.expr, scaledStage.outputs);
    EXPECT_EQ(plan->alpha, 1.0);
    EXPECT_EQ(plan->alphaScaleSlot, kNoExprNode);

    // A second output that reduces over axis 1 is no bias gradient.
    ExprNode reduction;
    reduction.op = ExprOp::RSUM;
    // The reduction reads the product, which is the stage's output node. Stage indexes are used
    // here because the stage has its own node list, separate from graph f.
    reduction.lhs = scaledStage.expr.output_node;
    // Axis 1 is the only thing wrong with this candidate: the message accepts a sum over axis 0
    // and nothing else as the secondary output.
    reduction.reduction_axes = {1};
    reduction.squeeze_axes = {1};
    reduction.output_dtype = DataType::FP32;
    scaledStage.expr.nodes.push_back(reduction);
    // The index is taken after the node is appended, so size() - 1 is the reduction. compileMatmul
    // also receives the outputs, which is how it learns of this second result.
    scaledStage.outputs.push_back({"db", static_cast<uint32_t>(scaledStage.expr.nodes.size() - 1), 10, 0});
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileMatmul(scaledStage.expr, scaledStage.outputs); }),
              "Matmul stage secondary output must be a reduce_sum(axis=0) bias-gradient output.");

    // One shape per node of graph f, indexed by graph node id, so scaled is the right key here and
    // a stage index would not be. With rank-2 shapes throughout, fusion is allowed.
    std::vector<std::vector<uint64_t>> dims(f.stage.expr.nodes.size(), {4, 8});
    EXPECT_TRUE(canFuseMatmulActivationEpilogue(f.stage.expr, scaled, dims));
    // Only the product's shape changes, from rank 2 to rank 3, and that alone rules out the fused
    // activation.
    dims[scaled] = {2, 4, 8};
    EXPECT_FALSE(canFuseMatmulActivationEpilogue(f.stage.expr, scaled, dims));
}

// attention(q, k, v) over fp16 with bias, a padding mask and dropout: 3 + 1 + 2 + 2 inputs.
PhysicalExecutionStage attentionStage() {
    DedicatedGraph g;
    const uint32_t q = g.input("q", DataType::FP16), k = g.input("k", DataType::FP16), v = g.input("v", DataType::FP16);
    const uint32_t bias = g.input("bias", DataType::FP16), lq = g.input("lq", DataType::INT32),
                   lkv = g.input("lkv", DataType::INT32), seed = g.input("seed", DataType::INT64),
                   offset = g.input("offset", DataType::INT64);
    const uint32_t node = g.node(ExprOp::ATTENTION, q, k, v, DataType::FP16);
    // The reference is taken after the last input and node have been added, because growing the
    // node list could move the nodes and leave it dangling.
    ExprNode &n = g.at(node);
    n.attention_use_bias = true;
    // Attention has no separate bias field here: alpha_node carries the bias input, so code that
    // treats alpha_node as a scale must look at the op first.
    n.alpha_node = bias;
    n.attention_use_padding_mask = true;
    n.attention_seq_len_q_node = lq;
    n.attention_seq_len_kv_node = lkv;
    // A nonzero probability goes together with the seed and offset inputs set below; those two are
    // the last part of the eight-input total.
    n.attention_dropout_probability = 0.1f;
    n.attention_dropout_seed_node = seed;
    n.attention_dropout_offset_node = offset;
    return buildAttentionStage(g.stage.expr, node, 20, "o", g.valueIds);
}

TEST(DedicatedStageCompilers, AttentionCountsItsOptionalInputs) {
    PhysicalExecutionStage stage = attentionStage();
    // This has to stop the test on failure, since the checks below count one up and one down from
    // eight.
    ASSERT_EQ(stage.expr.inputs.size(), 8u);
    const auto plan = EquationCompiler::compileAttention(stage.expr);
    EXPECT_EQ(plan->graphName, "vexa_expr_attention");
    EXPECT_TRUE(plan->settings.bias);
    EXPECT_FLOAT_EQ(plan->settings.dropoutProbability, 0.1f);
    const std::string mismatch = "Attention stage input count mismatch for q/k/v plus optional bias, optional q/kv "
                                 "sequence lengths, optional ragged offsets, optional paged-KV page tables, optional "
                                 "dropout seed/offset, and optional FP8 scale/descale/amax tensors.";
    // Nine inputs, one more than the node's settings account for. The node itself is untouched, so
    // the expected count is still eight.
    stage.expr.inputs.push_back({"extra", 8, NamedInput::Kind::TENSOR});
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileAttention(stage.expr); }), mismatch);
    // Shrinking from nine to seven removes the extra input and one genuine input, so a shortage is
    // tested too. Both directions give the same message.
    stage.expr.inputs.resize(7);
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileAttention(stage.expr); }), mismatch);
}

TEST(DedicatedStageCompilers, Fp8AttentionNamesItsMissingScale) {
    DedicatedGraph g;
    const uint32_t q = g.input("q", DataType::FP8_E4M3), k = g.input("k", DataType::FP8_E4M3),
                   v = g.input("v", DataType::FP8_E4M3);
    const uint32_t node = g.node(ExprOp::ATTENTION, q, k, v, DataType::FP8_E4M3);
    // FP8 tensors with the scaling flag still off: the refusal points to the missing scaling
    // inputs as a group, before any one of them is named.
    PhysicalExecutionStage plain = buildAttentionStage(g.stage.expr, node, 20, "o", g.valueIds);
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileAttention(plain.expr); }),
              "FP8 attention tensors require explicit FP8 forward scale/descale/amax inputs; use "
              "scaledDotProductAttentionFp8Forward().");
    // The edit applies to the graph node; the stage named plain was built earlier and keeps its
    // own copy, so a second build is needed below.
    g.at(node).attention_use_fp8_forward_scaling = true;
    // Pointers to members let one loop fill all eight scale, descale and amax fields, so a new
    // required field needs just one more entry here.
    uint32_t ExprNode::*const scales[] = {&ExprNode::attention_descale_q_node, &ExprNode::attention_descale_k_node,
                                          &ExprNode::attention_descale_v_node, &ExprNode::attention_descale_s_node,
                                          &ExprNode::attention_scale_s_node,   &ExprNode::attention_scale_o_node,
                                          &ExprNode::attention_amax_s_node,    &ExprNode::attention_amax_o_node};
    // Names are made from the current input count, which grows with each call, so they stay
    // distinct: s3 to s10 after q, k and v. The new input is created before at() is evaluated,
    // because C++17 evaluates the right side of an assignment first.
    for (uint32_t ExprNode::*field : scales)
        g.at(node).*field = g.input("s" + std::to_string(g.stage.expr.inputs.size()));
    PhysicalExecutionStage scaled = buildAttentionStage(g.stage.expr, node, 20, "o", g.valueIds);
    EXPECT_EQ(EquationCompiler::compileAttention(scaled.expr)->fp8ForwardScaling, true);
    // The stage keeps all its inputs and loses only the node's link to one. The missing field is
    // then reported by name, not as a count mismatch.
    scaled.expr.nodes.back().attention_amax_o_node = kNoExprNode;
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileAttention(scaled.expr); }),
              "Attention FP8 forward is missing required 'amax_o' scale/descale/amax input.");
}

TEST(DedicatedStageCompilers, AttentionBackwardRecordsTheRoutesItHolds) {
    DedicatedGraph g;
    const uint32_t q = g.input("q", DataType::FP16), k = g.input("k", DataType::FP16), v = g.input("v", DataType::FP16);
    const uint32_t route = g.node(ExprOp::ATTN_BW_V, q, k, v, DataType::FP16);
    // On backward routes alpha_node holds the incoming output gradient, whereas the forward node
    // uses the same field for the bias.
    g.at(route).alpha_node = g.input("dO", DataType::FP16);
    const auto plan =
        EquationCompiler::compileAttentionBackward(buildAttentionBackwardStage(g.stage.expr, route, 4, "dv", g.valueIds).expr);
    // A single dV route must set its own flag and leave the other three clear, so gradients nobody
    // asked for are not requested.
    EXPECT_TRUE(plan->dvRequested);
    EXPECT_FALSE(plan->dqRequested || plan->dkRequested || plan->dbiasRequested);
    EXPECT_EQ(plan->graphName, "vexa_expr_attention_backward");
}

TEST(DedicatedStageCompilers, ConvolutionComputeTypesFollowTheTensorTypes) {
    // Each row gives the three tensors one shared dtype and pairs it with a compute dtype. FP16
    // tensors need FP16 compute and reject TF32, FP32 tensors accept TF32 but not FP16, BF16
    // tensors do not accept FP16 compute, and FP8 tensors compute in FP32.
    const struct {
        DataType tensors, compute;
        bool accepted;
    } cases[] = {{DT::FP16, DT::FP16, true},  {DT::BF16, DT::FP16, false}, {DT::FP32, DT::TF32, true},
                 {DT::FP16, DT::TF32, false}, {DT::FP8_E4M3, DT::FP32, true}, {DT::FP32, DT::FP16, false}};
    for (const auto &c : cases)
        EXPECT_EQ(convolutionComputeDTypeIsCompatibleWithTensorDTypes({c.tensors, c.tensors, c.tensors}, c.compute),
                  c.accepted)
            << static_cast<int>(c.tensors) << " " << static_cast<int>(c.compute);

    DedicatedGraph g;
    const uint32_t x = g.input("x"), w = g.input("w");
    const uint32_t conv = g.node(ExprOp::CONV3D, x, w);
    g.at(conv).conv3d_stride_d = 2;
    // Zero groups would make the channels-per-group division meaningless. The builder lets it
    // through, so compileConvolution has to catch it.
    g.at(conv).conv_groups = 0;
    const PhysicalExecutionStage stage = buildConvolutionStage(g.stage.expr, conv, 3, "", g.valueIds);
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileConvolution(stage.expr); }),
              "Convolution forward node groups must be positive.");
    g.at(conv).conv_groups = 1;
    // The stage is built afresh because the earlier one is a copy that still holds zero groups.
    const auto plan = EquationCompiler::compileConvolution(buildConvolutionStage(g.stage.expr, conv, 3, "", g.valueIds).expr);
    EXPECT_TRUE(plan->is3d);
    // The depth stride of 2 must land in the 3D stride fields, while the 2D strideH stays at 1.
    EXPECT_EQ(plan->geometry.stride3dD, 2);
    EXPECT_EQ(plan->geometry.strideH, 1) << "the unused set keeps its defaults";
}

// A forward ragged causal conv1d stage: 2 rows of up to 8 values, 6 channels in, 4 out.
PhysicalExecutionStage raggedConvolution(uint64_t width, int32_t dilation, int32_t prePadding, uint64_t groups = 2) {
    DedicatedGraph g;
    const uint32_t x = g.input("x"), w = g.input("w"), offsets = g.input("offsets", DataType::UINT64);
    const uint32_t node = g.node(ExprOp::RAGGED_CONV1D_CAUSAL, x, w, offsets);
    ExprNode &n = g.at(node);
    n.ragged_runtime_batch_size = 2;
    // The total of 16 is 2 rows times 8 values per row, so the three bounds agree with one
    // another.
    n.ragged_runtime_max_active_values = 16;
    n.ragged_runtime_max_values_per_row = 8;
    n.ragged_conv1d_input_channels = 6;
    n.ragged_conv1d_output_channels = 4;
    n.ragged_conv1d_kernel_width = width;
    // The default of 2 groups divides both channel counts: 6 / 2 = 3 in and 4 / 2 = 2 out.
    n.ragged_conv1d_groups = groups;
    n.ragged_conv_dilation = dilation;
    // Causal padding is (width - 1) * dilation, all in front. The helper stores whatever it is
    // given, so tests can pass a value that breaks this.
    n.ragged_conv_pre_padding = prePadding;
    return buildRaggedConv1dCausalStage(g.stage.expr, node, 3, "", g.valueIds);
}

TEST(DedicatedStageCompilers, RaggedCausalConvolutionsPadOnlyInFront) {
    // Returns an empty string for an accepted stage and the refusal text otherwise, so both
    // outcomes can be compared in one way.
    const auto compile = [](const PhysicalExecutionStage &stage) {
        return anyThrownText([&] { EquationCompiler::compileRaggedConv1dCausal(stage.expr); });
    };
    // A kernel of width 1 never looks back: (1 - 1) * 5 = 0, so the dilation has no effect on the
    // padding.
    EXPECT_EQ(compile(raggedConvolution(1, 5, 0)), "");
    // Here (3 - 1) * 2 = 4 matches the padding given; the next case passes 2 for the same kernel
    // and is refused.
    EXPECT_EQ(compile(raggedConvolution(3, 2, 4)), "");
    EXPECT_EQ(compile(raggedConvolution(3, 2, 2)), "Ragged causal Conv1D stage carries non-causal padding.");
    // Padding is right again, but 4 groups do not divide 6 input channels, so the geometry is
    // rejected although every field is set.
    EXPECT_EQ(compile(raggedConvolution(3, 2, 4, 4)), "Ragged causal Conv1D node is missing logical geometry metadata.");
    // 2 * 2^30 is 2^31, one more than a signed 32-bit padding can hold. The exception type shows
    // that the overflow is detected and not wrapped into a value that is then compared with 0.
    EXPECT_THROW(EquationCompiler::compileRaggedConv1dCausal(raggedConvolution(3, 1 << 30, 0).expr), std::overflow_error);
    // Here the product leaves even 64 bits: (2^64 - 2) * 2. The multiplication itself has to be
    // guarded, not just the conversion to 32 bits.
    EXPECT_THROW(EquationCompiler::compileRaggedConv1dCausal(raggedConvolution(UINT64_MAX, 2, 0).expr),
                 std::overflow_error);

    const auto plan = EquationCompiler::compileRaggedConv1dCausal(raggedConvolution(3, 2, 4).expr);
    // Fields run in order: value dtype, offsets dtype, 2 rows, 16 values in total, 8 per row, 6
    // channels. The output layout differs in channels, with 4.
    const CompiledPaddedRaggedSequenceLayout expectedInput{static_cast<uint32_t>(DT::FP32),
                                                           static_cast<uint32_t>(DT::UINT64), 2, 16, 8, 6};
    EXPECT_EQ(plan->inputLayout, expectedInput);
    EXPECT_EQ(plan->outputLayout.channelsPerValue, 4u);
}

TEST(DedicatedStageCompilers, EmbeddingEpiloguesBecomeOneExpression) {
    DedicatedGraph g;
    const uint32_t ids = g.input("ids", DataType::UINT32), weights = g.input("weights"), x = g.input("x");
    const uint32_t lookup = g.node(ExprOp::EMBEDDING_LOOKUP, ids, weights);
    // The lookup result is multiplied by a constant and then added to x. In the generated text the
    // lookup becomes v, the constant becomes a literal, and x becomes arg0, because ids and
    // weights are not counted among the epilogue's inputs.
    const uint32_t root = g.node(ExprOp::ADD, g.node(ExprOp::MUL, lookup, g.scalar(2.0)), x);
    // The graph's expression is copied whole with no builder in between, so node ids from g stay
    // valid as indexes into stage.nodes.
    PhysicalExpression stage = g.stage.expr;
    stage.output_node = root;
    const auto plan = EquationCompiler::compileEmbeddingLookup(stage);
    EXPECT_EQ(plan->epilogueExpression, "((v * ValueT(2.00000000000000000e+00f)) + arg0[linear])");
    EXPECT_EQ(plan->kernelName, "vexa_expr_embedding_lookup_fused");
    EXPECT_EQ(plan->epilogueInputDTypes, std::vector<DataType>{DataType::FP32});

    // The final addition now reads the embedding table in place of x. The table is indexed by the
    // lookup, so the epilogue may not use it as an elementwise operand.
    stage.nodes[root].rhs = weights;
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileEmbeddingLookup(stage); }),
              "Embedding epilogue may not reference raw indices or weights inputs.");
    // The duplicate lookup is reported although the weights reference is still there, so the
    // embedding root is settled before the epilogue is examined.
    stage.nodes.push_back(stage.nodes[lookup]);
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileEmbeddingLookup(stage); }),
              "EmbeddingLookup stage may contain only one embedding root.");
}

TEST(DedicatedStageCompilers, InPlaceRopeNeedsItsReshapedInput) {
    DedicatedGraph g;
    const uint32_t x = g.input("x");
    const uint32_t shaped = g.node(ExprOp::RESHAPE, x);
    g.at(shaped).reshape_dims = {1, 2, 4, 8};
    const uint32_t rope = g.node(ExprOp::ROPE, shaped);
    g.at(rope).rope_base = 500000.0;
    // The output list names the rope node directly, and one output must yield one target that
    // carries the reshape's dimensions and the rope's base.
    const auto plan = EquationCompiler::compileInPlaceRope(g.stage.expr, {{"", rope, 3, 0}});
    ASSERT_EQ(plan->targets.size(), 1u);
    EXPECT_EQ(plan->targets[0].reshapeDims, (std::vector<uint64_t>{1, 2, 4, 8}));
    EXPECT_EQ(plan->targets[0].options.base, 500000.0);
    // This rope reads the input with no reshape between them, so the compiler has no dimensions to
    // take and refuses the pattern.
    const uint32_t direct = g.node(ExprOp::ROPE, x);
    EXPECT_EQ(anyThrownText([&] { EquationCompiler::compileInPlaceRope(g.stage.expr, {{"", direct, 4, 0}}); }),
              "In-place RoPE stage expects ROPE(RESHAPE(INPUT)).");
}

TEST(DedicatedStageCompilers, CompiledGraphsCarryOnePlanPerDedicatedStage) {
    // attention forward and its three gradient routes: one Attention and one merged backward stage.
    VexaTest::DedicatedGraph g;
    const uint32_t q = g.input("q", DataType::FP16), k = g.input("k", DataType::FP16), v = g.input("v", DataType::FP16);
    const uint32_t dO = g.input("dO", DataType::FP16);
    g.request("o", g.node(ExprOp::ATTENTION, q, k, v, DataType::FP16));
    // All three routes share q, k, v and dO, which is what allows them to be merged into one
    // backward stage.
    for (const ExprOp route : {ExprOp::ATTN_BW_Q, ExprOp::ATTN_BW_K, ExprOp::ATTN_BW_V}) {
        const uint32_t node = g.node(route, q, k, v, DataType::FP16);
        g.at(node).alpha_node = dO;
        g.request(opName(route), node);
    }
    const auto compiled = EquationCompiler::compile(g.physical(), VexaTest::signatureOf(0, 4), false);
    // Four requested outputs, but two stages: the forward pass and the merged gradients. The
    // indexing below relies on this count, so it is asserted.
    ASSERT_EQ(compiled->stages.size(), 2u);
    EXPECT_NE(compiled->stages[0].attention, nullptr);
    EXPECT_EQ(compiled->stages[0].matmul, nullptr);
    const CompiledExecutionStage &backward = compiled->stages[1];
    ASSERT_NE(backward.attentionBackward, nullptr);
    EXPECT_EQ(backward.outputs.size(), 3u);
    EXPECT_TRUE(backward.attentionBackward->dqRequested && backward.attentionBackward->dkRequested &&
                backward.attentionBackward->dvRequested);
    // Four inputs (q, k, v, dO) plus three route nodes make seven.
    EXPECT_EQ(backward.expr.nodes.size(), 7u) << "the stage keeps its expression";
    for (size_t output = 0; output < 3; ++output)
        EXPECT_EQ(backward.outputDType(output), DataType::FP16);
    EXPECT_EQ(compiled->stages[0].outputDType(0), DataType::FP16);
}

TEST(DedicatedStageCompilers, RotaryQueriesAndKeysCompileInPlaceOverTheirMatmuls) {
    VexaTest::DedicatedGraph g;
    const uint32_t x = g.input("x", DataType::FP16), wq = g.input("wq", DataType::FP16),
                   wk = g.input("wk", DataType::FP16), v = g.input("v", DataType::FP16);
    const auto rope = [&](uint32_t weights) {
        // The matmul feeds the reshape directly, so the rope rotates a buffer computed inside this
        // graph and not a caller's input.
        const uint32_t shaped = g.node(ExprOp::RESHAPE, g.node(ExprOp::MATMUL, x, weights, kNoExprNode, DataType::FP16),
                                       kNoExprNode, kNoExprNode, DataType::FP16);
        g.at(shaped).reshape_dims = {1, 2, 4, 8};
        const uint32_t node = g.node(ExprOp::ROPE, shaped, kNoExprNode, kNoExprNode, DataType::FP16);
        // In-place rotation is opted into on the node itself; without a stage that writes over the
        // matmul results, the plan checked below would not exist.
        g.at(node).rope_allow_in_place_materialization = true;
        return node;
    };
    // Two separate statements fix the node order, query first and key second. As arguments of one
    // call, their evaluation order would be unspecified, and the slot check on targets[1] depends
    // on it.
    const uint32_t q = rope(wq);
    const uint32_t k = rope(wk);
    g.request("o", g.node(ExprOp::ATTENTION, q, k, v, DataType::FP16));
    const auto compiled = EquationCompiler::compile(g.physical(), VexaTest::signatureOf(0, 4), false);
    // Two matmuls, one rotation stage that covers both ropes, and the attention: four stages, not
    // five.
    ASSERT_EQ(compiled->stages.size(), 4u);
    EXPECT_NE(compiled->stages[0].matmul, nullptr);
    ASSERT_NE(compiled->stages[2].inPlaceRope, nullptr);
    const CompiledInPlaceRope &rotation = *compiled->stages[2].inPlaceRope;
    ASSERT_EQ(rotation.targets.size(), 2u);
    // The second target rotates the second input of the stage, so each rope is tied to its own
    // matmul result.
    EXPECT_EQ(rotation.targets[1].inputSlot, 1u);
    EXPECT_EQ(rotation.targets[1].outputDType, DataType::FP16);
    EXPECT_EQ(compiled->stages[2].outputDType(1), DataType::FP16);
    EXPECT_NE(compiled->stages[3].attention, nullptr);
}

}  // namespace
