// The planner: which stages a small graph becomes, in which order, reading and defining which
// value ids, and the plans it refuses.
#include "PlanningTestSupport.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/EquationCompiler/BackwardMergeKeys.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::GraphBuilder;
using VexaTest::thrownText;

// Builds small graphs, plans them and compares the resulting stage list as text. The helpers at
// the top add nodes whose extra fields the builder's op call does not take. Value ids tie a plan
// together: graph inputs take the first ids in declaration order, computed values get later ones,
// and stages, aliases and final outputs refer to each other by these ids. Further tests look at
// what the text leaves out, such as aliases, local node links and the order check, and at the
// merge keys of backward stages.
uint32_t reduceSum(GraphBuilder &g, uint32_t operand) {
    ExprNode node;
    node.op = ExprOp::RSUM;
    node.lhs = operand;
    node.reduction_axes = {0};
    node.output_dtype = DataType::FP32;
    node.compute_dtype = DataType::FP32;
    return g.add(node);
}

uint32_t reshape(GraphBuilder &g, uint32_t operand, std::vector<uint64_t> dims) {
    const uint32_t node = g.op(ExprOp::RESHAPE, operand);
    g.stage.expr.nodes[node].reshape_dims = std::move(dims);
    return node;
}

// The third operand goes into aux, as op takes two. Its meaning depends on the operation: the
// values of an ATTENTION, for instance, or the third matrix of a GEMM.
uint32_t ternary(GraphBuilder &g, ExprOp op, uint32_t lhs, uint32_t rhs, uint32_t aux) {
    const uint32_t node = g.op(op, lhs, rhs);
    g.stage.expr.nodes[node].aux = aux;
    return node;
}

// attention(rope(reshape(x @ wq)), rope(reshape(x @ wk)), v); `inPlace` allows the in-place form.
void attentionOverRope(GraphBuilder &g, bool inPlace, bool keyRope = true) {
    // Declaration order fixes the ids that the expected plans quote: x, wq, wk and v are 0 to 3,
    // so the first matmul result is 4.
    const uint32_t x = g.input("x"), wq = g.input("wq"), wk = g.input("wk"), v = g.input("v");
    // Each call adds a matmul of its own, so that its result has a single reader, the reshape
    // under the ROPE node.
    const auto rope = [&](uint32_t weights) {
        const uint32_t shaped = reshape(g, g.op(ExprOp::MATMUL, x, weights), {1, 2, 4, 8});
        const uint32_t node = g.op(ExprOp::ROPE, shaped);
        g.stage.expr.nodes[node].rope_allow_in_place_materialization = inPlace;
        return node;
    };
    const uint32_t q = rope(wq);
    // Without keyRope the keys are the plain input wk, which the expected plan shows as value 2 in
    // the Attention operands (5,2,3).
    const uint32_t k = keyRope ? rope(wk) : wk;
    g.request("out", ternary(g, ExprOp::ATTENTION, q, k, v));
}

// One planning rule: what states it, graph fills an empty builder, and plan is the full text that
// the planner's result must match.
struct PlanCase {
    const char *what;
    std::function<void(GraphBuilder &)> graph;
    const char *plan;
};

class PlannedGraphs : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlannedGraphs, PlanToTheirStageLists) {
    GraphBuilder g;
    GetParam().graph(g);
    const PlannedExecution plan = g.plan();
    EXPECT_EQ(VexaTest::describe(plan), GetParam().plan);
    for (const PhysicalExecutionStage &stage : plan.stages) {
        // Input slot i of a stage is bound to inputValueIds[i], so the two lists must have the
        // same length.
        ASSERT_EQ(stage.expr.inputs.size(), stage.inputValueIds.size());
        for (const CompiledStageOutput &output : stage.outputs)
            EXPECT_LT(output.node, stage.expr.nodes.size()) << "outputs name nodes of their own stage";
    }
    for (const CompiledStageOutput &output : plan.outputs)
        EXPECT_EQ(output.node, kNoExprNode) << "final entries name values";
}

// A plan text lists the stages in execution order, split by semicolons. Each gives its kind, its
// operations in alphabetical order in braces, the value ids it reads in parentheses, and its
// outputs as name:id, with no name for an intermediate value. After the bar come the requested
// outputs with the ids that hold them.
INSTANTIATE_TEST_SUITE_P(
    ExecutionPlanning, PlannedGraphs,
    ::testing::Values(
        PlanCase{"an element-wise chain is one fused stage",
                 [](GraphBuilder &g) {
                     // a, b and c take ids 0 to 2 and the result 3. The ADD and EXP results get no
                     // id, because they exist only inside the kernel.
                     const uint32_t a = g.input("a"), b = g.input("b"), c = g.input("c");
                     g.request("out", g.op(ExprOp::MUL, g.op(ExprOp::EXP, g.op(ExprOp::ADD, a, b)), c));
                 },
                 "FusedKernel{ADD,EXP,MUL}(0,1,2)->out:3 | out=3"},
        PlanCase{"a fill is a leaf of the fused stage that reads it",
                 [](GraphBuilder &g) {
                     // A fill has no operands, so it adds nothing to the stage's inputs: the stage
                     // reads a alone and out gets id 1.
                     ExprNode fill;
                     fill.op = ExprOp::FILL;
                     fill.scalar_fp = 1.0;
                     fill.fill_dims = {3, 5};
                     fill.output_dtype = DataType::FP32;
                     g.request("out", g.op(ExprOp::MUL, g.add(fill), g.input("a")));
                 },
                 "FusedKernel{FILL,MUL}(0)->out:1 | out=1"},
        PlanCase{"a reduction splits fusion",
                 [](GraphBuilder &g) {
                     // EXP must be stored as value 2 before the reduction can read it, and the sum
                     // becomes value 3. The last stage lists its inputs as (1,3), with b first,
                     // although the sum is the left operand of ADD.
                     const uint32_t a = g.input("a"), b = g.input("b");
                     g.request("out", g.op(ExprOp::ADD, reduceSum(g, g.op(ExprOp::EXP, a)), b));
                 },
                 "FusedKernel{EXP}(0)->:2 ; Reduction{RSUM}(2)->:3 ; FusedKernel{ADD}(1,3)->out:4 | out=4"},
        PlanCase{"a matmul splits fusion and reads inputs directly",
                 [](GraphBuilder &g) {
                     const uint32_t a = g.input("a"), b = g.input("b");
                     g.request("out", g.op(ExprOp::EXP, g.op(ExprOp::MATMUL, a, b)));
                 },
                 "Matmul{MATMUL}(0,1)->:2 ; FusedKernel{EXP}(2)->out:3 | out=3"},
        PlanCase{"two outputs reading one value share a stage",
                 [](GraphBuilder &g) {
                     const uint32_t t = g.op(ExprOp::EXP, g.input("a"));
                     g.request("first", g.op(ExprOp::LOG, t));
                     g.request("second", g.op(ExprOp::SIN, t));
                 },
                 "FusedKernel{EXP,LOG,SIN}(0)->first:1,second:2 | first=1 second=2"},
        PlanCase{"a value read by a reduction and an output is recomputed in the output's stage",
                 [](GraphBuilder &g) {
                     // The reduction needs t stored, as value 1, yet the sine stage reads input 0
                     // and evaluates EXP again instead of reading value 1.
                     const uint32_t t = g.op(ExprOp::EXP, g.input("a"));
                     g.request("sum", reduceSum(g, t));
                     g.request("sine", g.op(ExprOp::SIN, t));
                 },
                 "FusedKernel{EXP}(0)->:1 ; Reduction{RSUM}(1)->sum:2 ; FusedKernel{EXP,SIN}(0)->sine:3 | sum=2 sine=3"},
        PlanCase{"outputs that are inputs or repeat a node make no stage",
                 [](GraphBuilder &g) {
                     // An input already has a value, so b resolves to id 1, while sum and again
                     // both resolve to id 2.
                     const uint32_t a = g.input("a"), b = g.input("b");
                     const uint32_t sum = g.op(ExprOp::ADD, a, b);
                     g.request("b", b);
                     g.request("sum", sum);
                     g.request("again", sum);
                 },
                 "FusedKernel{ADD}(0,1)->sum:2 | b=1 sum=2 again=2"},
        PlanCase{"outputs over disjoint inputs get separate stages",
                 [](GraphBuilder &g) {
                     const uint32_t a = g.input("a"), b = g.input("b");
                     g.request("ea", g.op(ExprOp::EXP, a));
                     g.request("eb", g.op(ExprOp::EXP, b));
                 },
                 "FusedKernel{EXP}(0)->ea:2 ; FusedKernel{EXP}(1)->eb:3 | ea=2 eb=3"},
        PlanCase{"an output sharing inputs with two groups merges them into the first",
                 [](GraphBuilder &g) {
                     // ea and eb start as two groups. sum reads both inputs, joins the group of ea
                     // and pulls the group of eb in behind it. That gives the output order ea,
                     // sum, eb, while the ids keep the request order 2, 3, 4.
                     const uint32_t a = g.input("a"), b = g.input("b");
                     g.request("ea", g.op(ExprOp::EXP, a));
                     g.request("eb", g.op(ExprOp::EXP, b));
                     g.request("sum", g.op(ExprOp::ADD, a, b));
                 },
                 "FusedKernel{ADD,EXP,EXP}(0,1)->ea:2,sum:4,eb:3 | ea=2 eb=3 sum=4"},
        PlanCase{"a later stage reading a grouped output builds the group first, once",
                 [](GraphBuilder &g) {
                     // e is waiting in an open group when the reduction asks for it. The group has
                     // to be emitted ahead of the reduction, and must not be emitted a second time
                     // at the end.
                     const uint32_t e = g.op(ExprOp::EXP, g.input("a"));
                     g.request("e", e);
                     g.request("sum", reduceSum(g, e));
                 },
                 "FusedKernel{EXP}(0)->e:1 ; Reduction{RSUM}(1)->sum:2 | e=1 sum=2"},
        PlanCase{"an intermediate value joining an open group is computed by the group's stage",
                 [](GraphBuilder &g) {
                     // The SIN operand of the reduction reads the same input as the open group, so
                     // it is added there as the unnamed output 2 rather than getting a stage of
                     // its own.
                     const uint32_t a = g.input("a");
                     g.request("e", g.op(ExprOp::EXP, a));
                     g.request("sum", reduceSum(g, g.op(ExprOp::SIN, a)));
                 },
                 "FusedKernel{EXP,SIN}(0)->e:1,:2 ; Reduction{RSUM}(2)->sum:3 | e=1 sum=3"},
        PlanCase{"a reshape chain of a computed value is two aliases over one stage",
                 [](GraphBuilder &g) {
                     // The stage writes value 1 alone; the reshapes are values 2 and 3 over the
                     // same data, which is why the final output is r=3.
                     const uint32_t e = g.op(ExprOp::EXP, g.input("a"));
                     g.request("r", reshape(g, reshape(g, e, {4, 2}), {8}));
                 },
                 "FusedKernel{EXP}(0)->:1 | r=3"},
        PlanCase{"a computed gemm scale is materialised first, a constant one is not",
                 [](GraphBuilder &g) {
                     // alpha is a constant and stays in the Matmul stage as the F32 node. beta is
                     // computed, so an earlier stage writes it as value 3 and the GEMM reads it as
                     // its fourth input.
                     const uint32_t a = g.input("a"), b = g.input("b"), c = g.input("c");
                     const uint32_t alpha = g.scalar(2.0), beta = g.op(ExprOp::EXP, a);
                     const uint32_t gemm = ternary(g, ExprOp::GEMM, a, b, c);
                     g.stage.expr.nodes[gemm].alpha_node = alpha;
                     g.stage.expr.nodes[gemm].beta_node = beta;
                     g.request("out", gemm);
                 },
                 "FusedKernel{EXP}(0)->:3 ; Matmul{F32,GEMM}(0,1,2,3)->out:4 | out=4"},
        PlanCase{"an output over a transpose of a transpose is built at once, after the transposes",
                 [](GraphBuilder &g) {
                     // The outer transpose has id 1 and the inner one id 2, although the inner
                     // one's stage runs first: ids do not have to follow stage order. TRANSPOSE
                     // does not appear among the listed operations, so the first stage, which only
                     // transposes the input, shows empty braces.
                     const uint32_t inner = g.op(ExprOp::TRANSPOSE, g.input("a"));
                     const uint32_t outer = g.op(ExprOp::TRANSPOSE, g.op(ExprOp::ADD, inner, g.scalar(1.0)));
                     g.request("out", g.op(ExprOp::EXP, outer));
                 },
                 "FusedKernel{}(0)->:2 ; FusedKernel{ADD,F32}(2)->:1 ; FusedKernel{EXP}(1)->out:3 | out=3"},
        PlanCase{"an epilogue over an embedding lookup joins the lookup's stage, each input bound once",
                 [](GraphBuilder &g) {
                     // x is used by both ADD and SUB but is bound once, as value 2, next to the
                     // lookup's own inputs 0 and 1.
                     const uint32_t indices = g.input("indices", DataType::INT32), weights = g.input("weights");
                     const uint32_t x = g.input("x");
                     const uint32_t rows = g.op(ExprOp::EMBEDDING_LOOKUP, indices, weights);
                     g.request("out", g.op(ExprOp::MUL, g.op(ExprOp::ADD, rows, x), g.op(ExprOp::SUB, x, g.scalar(2.0))));
                 },
                 "EmbeddingLookup{ADD,EMBEDDING_LOOKUP,F32,MUL,SUB}(0,1,2)->out:3 | out=3"},
        PlanCase{"a lookup without epilogue is a lookup stage of its own",
                 [](GraphBuilder &g) {
                     const uint32_t indices = g.input("indices", DataType::INT32), weights = g.input("weights");
                     g.request("rows", g.op(ExprOp::EMBEDDING_LOOKUP, indices, weights));
                 },
                 "EmbeddingLookup{EMBEDDING_LOOKUP}(0,1)->rows:2 | rows=2"},
        PlanCase{"queries and keys from RoPE over single-use matmuls are rotated in place in one stage",
                 [](GraphBuilder &g) { attentionOverRope(g, true); },
                 "Matmul{MATMUL}(0,1)->:4 ; Matmul{MATMUL}(0,2)->:5 ; InPlaceRope{RESHAPE,RESHAPE,ROPE,ROPE}(4,5)->:6,:7 ; "
                 "Attention{ATTENTION}(6,7,3)->out:8 | out=8"},
        PlanCase{"queries and keys from RoPE that cannot be rotated in place share one fused stage",
                 [](GraphBuilder &g) { attentionOverRope(g, false); },
                 "Matmul{MATMUL}(0,1)->:4 ; Matmul{MATMUL}(0,2)->:5 ; FusedKernel{RESHAPE,RESHAPE,ROPE,ROPE}(4,5)->:6,:7 ; "
                 "Attention{ATTENTION}(6,7,3)->out:8 | out=8"},
        PlanCase{"a single RoPE operand is planned as any other operand",
                 [](GraphBuilder &g) { attentionOverRope(g, true, false); },
                 "Matmul{MATMUL}(0,1)->:4 ; FusedKernel{RESHAPE,ROPE}(4)->:5 ; Attention{ATTENTION}(5,2,3)->out:6 | out=6"},
        PlanCase{"the two backward nodes of one RMS norm fold into one stage",
                 [](GraphBuilder &g) {
                     // Both nodes read the same three values with equal settings, so they share a
                     // stage with one output per gradient, in request order.
                     const uint32_t dy = g.input("dy"), x = g.input("x"), scale = g.input("scale");
                     g.request("dx", ternary(g, ExprOp::RMSNORM_BW_X, dy, x, scale));
                     g.request("dscale", ternary(g, ExprOp::RMSNORM_BW_SCALE, dy, x, scale));
                 },
                 "RmsNormBackward{RMSNORM_BW_SCALE,RMSNORM_BW_X}(0,1,2)->dx:3,dscale:4 | dx=3 dscale=4"},
        PlanCase{"backward nodes of one RMS norm with different epsilons stay apart",
                 [](GraphBuilder &g) {
                     const uint32_t x = g.input("x"), scale = g.input("scale"), dy = g.input("dy");
                     g.request("dx", ternary(g, ExprOp::RMSNORM_BW_X, x, scale, dy));
                     const uint32_t dscale = ternary(g, ExprOp::RMSNORM_BW_SCALE, x, scale, dy);
                     // The epsilon alone keeps the stages apart: the dx node holds the default,
                     // and the inputs of both nodes are the same.
                     g.stage.expr.nodes[dscale].rms_norm_epsilon = 1e-6;
                     g.request("dscale", dscale);
                 },
                 "RmsNormBackward{RMSNORM_BW_X}(0,1,2)->dx:3 ; RmsNormBackward{RMSNORM_BW_SCALE}(0,1,2)->dscale:4 | "
                 "dx=3 dscale=4"},
        PlanCase{"an attention and its four gradient routes are two stages",
                 [](GraphBuilder &g) {
                     const uint32_t q = g.input("q"), k = g.input("k"), v = g.input("v"), bias = g.input("bias");
                     const uint32_t dO = g.input("dO");
                     const uint32_t forward = ternary(g, ExprOp::ATTENTION, q, k, v);
                     g.stage.expr.nodes[forward].attention_use_bias = true;
                     // The bias sits in alpha_node here but in beta_node on the gradient nodes,
                     // where alpha_node holds dO. That is why the forward stage reads (0,1,2,3)
                     // and the backward stage (0,1,2,4,3).
                     g.stage.expr.nodes[forward].alpha_node = bias;
                     g.request("o", forward);
                     for (const ExprOp route : {ExprOp::ATTN_BW_Q, ExprOp::ATTN_BW_K, ExprOp::ATTN_BW_V, ExprOp::ATTN_BW_BIAS}) {
                         const uint32_t node = ternary(g, route, q, k, v);
                         g.stage.expr.nodes[node].alpha_node = dO;
                         g.stage.expr.nodes[node].beta_node = bias;
                         g.stage.expr.nodes[node].attention_use_bias = true;
                         g.request(opName(route), node);
                     }
                 },
                 "Attention{ATTENTION}(0,1,2,3)->o:5 ; AttentionBackward{ATTN_BW_BIAS,ATTN_BW_K,ATTN_BW_Q,ATTN_BW_V}"
                 "(0,1,2,4,3)->ATTN_BW_Q:6,ATTN_BW_K:7,ATTN_BW_V:8,ATTN_BW_BIAS:9 | o=5 ATTN_BW_Q=6 ATTN_BW_K=7 "
                 "ATTN_BW_V=8 ATTN_BW_BIAS=9"},
        PlanCase{"one RoPE node as both queries and keys is planned once",
                 [](GraphBuilder &g) {
                     const uint32_t x = g.input("x"), wq = g.input("wq"), v = g.input("v");
                     // Queries and keys are the same node, so the Attention stage reads value 4
                     // twice. In-place rotation is allowed on the node, yet the plan keeps an
                     // ordinary fused stage for this single rotation.
                     const uint32_t rope = g.op(ExprOp::ROPE, reshape(g, g.op(ExprOp::MATMUL, x, wq), {1, 2, 4, 8}));
                     g.stage.expr.nodes[rope].rope_allow_in_place_materialization = true;
                     g.request("out", ternary(g, ExprOp::ATTENTION, rope, rope, v));
                 },
                 "Matmul{MATMUL}(0,1)->:3 ; FusedKernel{RESHAPE,ROPE}(3)->:4 ; Attention{ATTENTION}(4,4,2)->out:5 | "
                 "out=5"}),
    [](const ::testing::TestParamInfo<PlanCase> &info) { return "Case" + std::to_string(info.index); });

TEST(ExecutionPlanning, AliasesAreRecordedInnerFirstAndResolveThroughTheChain) {
    GraphBuilder g;
    const uint32_t e = g.op(ExprOp::EXP, g.input("a"));
    g.request("r", reshape(g, reshape(g, e, {4, 2}), {8}));
    const PlannedExecution plan = g.plan();
    ASSERT_EQ(plan.valueAliases.size(), 2u);
    // Each alias names its direct source: 3 points at 2, and 2 at 1, the value EXP writes. The
    // inner alias comes first so that its id is known when the outer one refers to it.
    EXPECT_EQ(plan.valueAliases[0].aliasValueId, 2u);
    EXPECT_EQ(plan.valueAliases[0].sourceValueId, 1u);
    EXPECT_EQ(plan.valueAliases[0].dims, (std::vector<uint64_t>{4, 2}));
    EXPECT_EQ(plan.valueAliases[1].aliasValueId, 3u);
    EXPECT_EQ(plan.valueAliases[1].sourceValueId, 2u);
    EXPECT_TRUE(plan.valueAliases[1].strides.empty());

    GraphBuilder strided;  // a strided view of an input is an alias of the input's value
    const uint32_t view = strided.op(ExprOp::VIEW, strided.input("x"));
    strided.stage.expr.nodes[view].view_dims = {2, 3};
    strided.stage.expr.nodes[view].view_strides = {1, 2};
    strided.stage.expr.nodes[view].view_element_offset = 5;
    strided.request("view", view);
    const PlannedExecution viewPlan = strided.plan();
    // The part before the bar is empty: a view of an input runs no stage and only gets a new id,
    // 1.
    EXPECT_EQ(VexaTest::describe(viewPlan), " | view=1");
    ASSERT_EQ(viewPlan.valueAliases.size(), 1u);
    EXPECT_EQ(viewPlan.valueAliases[0].sourceValueId, 0u);
    EXPECT_EQ(viewPlan.valueAliases[0].strides, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(viewPlan.valueAliases[0].elementOffset, 5u);
}

TEST(ExecutionPlanning, PairedScansShareOneStageWithConsecutiveIds) {
    GraphBuilder g;
    const uint32_t x = g.input("x");
    // Both scans read the same input along the same axis and differ in the operation and the
    // output type, which lets the planner pair them.
    const auto scan = [&](ScanOp op) {
        const uint32_t node = g.op(ExprOp::SCAN, x);
        g.stage.expr.nodes[node].scan_op = op;
        g.stage.expr.nodes[node].scan_axis = 0;
        if (op == ScanOp::ArgMin)
            g.stage.expr.nodes[node].output_dtype = DataType::UINT32;
        return node;
    };
    const uint32_t minimum = scan(ScanOp::Min);
    const uint32_t position = scan(ScanOp::ArgMin);
    g.request("min", minimum);
    g.request("argmin", position);
    EXPECT_EQ(VexaTest::describe(g.plan()), "Scan{SCAN,SCAN}(0)->min:1,argmin:2 | min=1 argmin=2");

    GraphBuilder alone;  // without the partner requested, each scan is its own stage
    const uint32_t y = alone.input("y");
    const uint32_t first = alone.op(ExprOp::SCAN, y);
    alone.stage.expr.nodes[first].scan_op = ScanOp::Max;
    // The ArgMax node exists in the graph but is never requested, so it must not appear in the
    // plan. The subscript is applied to the vector after op has returned, so growth during op
    // leaves no stale element reference.
    alone.stage.expr.nodes[alone.op(ExprOp::SCAN, y)].scan_op = ScanOp::ArgMax;
    alone.request("max", first);
    EXPECT_EQ(VexaTest::describe(alone.plan()), "Scan{SCAN}(0)->max:1 | max=1");
}

TEST(ExecutionPlanning, MatmulBiasGradientIsAnOutputOfTheMatmulStage) {
    GraphBuilder g;
    const uint32_t a = g.input("a"), b = g.input("b");
    const uint32_t product = g.op(ExprOp::MATMUL, a, b);
    g.stage.expr.nodes[product].matmul_backward_epilogue = static_cast<MatmulBackwardEpilogue>(1);
    // The reduction reads the product, and with the epilogue set on the MATMUL the planner keeps
    // it in the same stage instead of adding a Reduction stage.
    const uint32_t bias = reduceSum(g, product);
    g.stage.expr.nodes[bias].squeeze_axes = {0};
    g.request("dbias", bias);
    g.request("dx", product);
    const PlannedExecution plan = g.plan();
    // dbias is requested first but gets id 3: the product it depends on is numbered and listed
    // ahead of it.
    EXPECT_EQ(VexaTest::describe(plan), "Matmul{MATMUL,RSUM}(0,1)->:2,dbias:3 | dbias=3 dx=2");
    const PhysicalExecutionStage &stage = plan.stages.at(0);
    EXPECT_EQ(stage.expr.nodes[stage.outputs[1].node].lhs, stage.outputs[0].node) << "the reduction reads the product";
}

TEST(ExecutionPlanning, HostExtentMarkerOverAnInputIsTheInputsValue) {
    GraphBuilder g;
    const uint32_t values = g.input("values");
    const uint32_t offsets = g.input("offsets", DataType::UINT32);
    // The marker wraps a plain input and takes its extent from the host, so no kernel is needed:
    // the plan has no stages and extent is value 0 itself.
    const uint32_t marker = g.op(ExprOp::RAGGED_VALUEWISE_EXTENT, values, offsets);
    ExprNode &node = g.stage.expr.nodes[marker];
    node.ragged_runtime_extent_source = RaggedRuntimeExtentSource::HOST_EXTENT;
    node.ragged_runtime_batch_size = 2;
    node.ragged_runtime_max_active_values = 8;
    g.request("extent", marker);
    EXPECT_EQ(VexaTest::describe(g.plan()), " | extent=0");
}

TEST(ExecutionPlanning, OutputsShareAGroupOnlyOverTheSameRaggedExtents) {
    // Both outputs read the same values and offsets, so secondBatch alone decides whether their
    // extents agree.
    const auto graph = [](uint64_t secondBatch) {
        GraphBuilder g;
        const uint32_t values = g.input("values");
        const uint32_t offsets = g.input("offsets", DataType::UINT32);
        const auto marked = [&](ExprOp op, uint64_t batch) {
            const uint32_t node = g.op(ExprOp::RAGGED_VALUEWISE_EXTENT, g.op(op, values), offsets);
            g.stage.expr.nodes[node].ragged_runtime_batch_size = batch;
            g.stage.expr.nodes[node].ragged_runtime_max_active_values = 16;
            g.stage.expr.nodes[node].ragged_runtime_elements_per_value = 4;
            return node;
        };
        g.request("first", marked(ExprOp::EXP, 2));
        g.request("second", marked(ExprOp::SIN, secondBatch));
        return g;
    };
    EXPECT_EQ(VexaTest::describe(graph(2).plan()),
              "FusedKernel{EXP,RAGGED_VALUEWISE_EXTENT,RAGGED_VALUEWISE_EXTENT,SIN}(0,1)->first:2,second:3 | first=2 second=3");
    // With batch 3 against 2 the outputs need separate stages, although the maximum of 16 and the
    // width of 4 still match.
    EXPECT_EQ(VexaTest::describe(graph(3).plan()),
              "FusedKernel{EXP,RAGGED_VALUEWISE_EXTENT}(0,1)->first:2 ; FusedKernel{RAGGED_VALUEWISE_EXTENT,SIN}(0,1)->second:3 "
              "| first=2 second=3");
}

TEST(ExecutionPlanning, KernelOutputsRequestedOutOfOrderShareOneStageInKernelOrder) {
    GraphBuilder g;
    const uint32_t a = g.input("a");
    // The second kernel input is computed, so a fused stage must write it as value 2 before the
    // kernel runs.
    const uint32_t computed = g.op(ExprOp::EXP, g.input("b"));
    g.stage.expr.cuda_kernels.push_back(std::make_shared<const CudaKernelExpression>(
        CudaKernelExpression::Builder("three")
            .source("__global__ void k() {}")
            .entry("k")
            .input("a", DataType::FP32)
            .input("b", DataType::FP32)
            .outputLike("x", DataType::FP32, "a")
            .outputLike("y", DataType::FP32, "a")
            .outputLike("z", DataType::FP16, "a")
            .launchGrid1D({.value = 1}, 32, 0)
            .build()));
    std::vector<uint32_t> outputs;
    // The three nodes stand for one kernel: they share spec and inputs and differ in the output
    // index and, for z, the type.
    for (uint32_t index = 0; index < 3; ++index) {
        ExprNode node;
        node.op = ExprOp::CUDA_KERNEL;
        node.cuda_kernel_spec_index = 0;
        node.cuda_kernel_output_index = index;
        node.cuda_kernel_input_nodes = {a, computed};
        node.output_dtype = index == 2 ? DataType::FP16 : DataType::FP32;
        outputs.push_back(g.add(node));
    }
    // z is asked for before x, and y not at all. The stage still lists all three in kernel order
    // with ids 3, 4 and 5, leaving y unnamed, while the final list keeps the request order.
    g.request("z", outputs[2]);
    g.request("x", outputs[0]);
    const PlannedExecution plan = g.plan();
    EXPECT_EQ(VexaTest::describe(plan),
              "FusedKernel{EXP}(1)->:2 ; CudaKernel{CUDA_KERNEL,CUDA_KERNEL,CUDA_KERNEL}(0,2)->x:3,:4,z:5 | z=5 x=3");
    const PhysicalExecutionStage &stage = plan.stages.at(1);
    ASSERT_EQ(stage.expr.cuda_kernels.size(), 1u);
    EXPECT_EQ(stage.expr.inputs.at(1).name, "__arg1");
    // The graph's own node indices would be wrong inside the stage, so the planner has to rewrite
    // the input list and the spec index of each kernel node to stage positions.
    for (const CompiledStageOutput &output : stage.outputs) {
        const ExprNode &node = stage.expr.nodes.at(output.node);
        EXPECT_EQ(node.cuda_kernel_input_nodes, (std::vector<uint32_t>{0, 1})) << "outputs read the local inputs";
        EXPECT_EQ(node.cuda_kernel_spec_index, 0u);
    }

    // The builder holds one spec, so index 4 names nothing. The node of x is changed in place and
    // the same graph planned again.
    g.stage.expr.nodes[outputs[0]].cuda_kernel_spec_index = 4;
    EXPECT_EQ(thrownText([&] { g.plan(); }), "emitCudaKernelStage references missing CUDA kernel spec.");
}

TEST(ExecutionPlanning, RefusesMalformedRequests) {
    GraphBuilder g;
    const uint32_t a = g.input("a");
    g.request("out", g.op(ExprOp::EXP, a));
    // A valid request to copy from. The copies share its expression pointer, so the cases below
    // replace the pointer or edit their own output list and leave the common graph alone.
    PhysicalOutputs physical = g.physical();

    PhysicalOutputs noGraph = physical;
    noGraph.expression = nullptr;
    EXPECT_EQ(thrownText([&] { planExecution(noGraph); }), "Cannot split null PhysicalOutputs expression.");
    PhysicalOutputs noOutputs = physical;
    noOutputs.outputs.clear();
    EXPECT_EQ(thrownText([&] { planExecution(noOutputs); }), "Cannot split empty PhysicalOutputs.");
    PhysicalOutputs noNodes = physical;
    // The output still names a node of the old graph, so the empty expression has to be noticed
    // before output indices are checked.
    noNodes.expression = std::make_shared<PhysicalExpression>();
    EXPECT_EQ(thrownText([&] { planExecution(noNodes); }), "Cannot split empty PhysicalExpression.");
    // This view also asks for FP16, so it is not planned as a plain alias of x. It ends up at the
    // reduction builder, whose refusal is the one expected.
    GraphBuilder convertingView;
    const uint32_t view = convertingView.op(ExprOp::VIEW, convertingView.input("x"), kNoExprNode, DataType::FP16);
    convertingView.stage.expr.nodes[view].view_dims = {2};
    convertingView.stage.expr.nodes[view].view_strides = {1};
    convertingView.request("view", view);
    EXPECT_EQ(thrownText([&] { convertingView.plan(); }), "buildReductionStage called on non-reduction node.");

    PhysicalOutputs outside = physical;
    outside.outputs[0].node = 9;
    EXPECT_EQ(thrownText([&] { planExecution(outside); }), "PhysicalOutputs contains output node_idx out of range.");
}

TEST(ExecutionPlanning, StoredTypeRequestsBecomeOneSharedCast) {
    GraphBuilder g;
    const uint32_t e = g.op(ExprOp::EXP, g.input("a"));
    g.request("h1", e);
    g.request("h2", e);
    // The stored type is set on the requests, not on the nodes. Both ask for FP16 of the same
    // node, so one CAST joins the EXP stage and both names resolve to its value 1.
    for (NamedOutput &output : g.outputs)
        output.materialization.storage_dtype = DataType::FP16;
    const PlannedExecution plan = g.plan();
    EXPECT_EQ(VexaTest::describe(plan), "FusedKernel{CAST,EXP}(0)->h1:1 | h1=1 h2=1");
}

TEST(ExecutionPlanning, OrderCheckNamesTheStageKindAndMissingValue) {
    PlannedExecution plan;
    PhysicalExecutionStage reads;
    reads.kind = 2;
    reads.inputValueIds = {5};
    reads.outputs = {{"", 0, 6, 0}};
    PhysicalExecutionStage produces;
    produces.inputValueIds = {0};
    produces.outputs = {{"", 0, 4, 0}};
    // The second argument, 1, makes value 0 the only graph input. Stage 0 reads it and defines 4;
    // stage 1 wants 5, which nothing has defined, so it is reported with index 1 and its kind
    // number 2.
    plan.stages = {produces, reads};
    EXPECT_EQ(thrownText([&] { validatePlannedExecutionOrder(plan, 1); }),
              "Internal error: staged execution plan is not topologically ordered. stage_idx=1 stage_kind=2 "
              "missing_value_id=5");
    // An alias counts as defined once its source is, so 4 from stage 0 makes 7 and then 5
    // available to stage 1.
    plan.valueAliases = {{7, 4, {2}, {}, 0}, {5, 7, {2}, {}, 0}};  // 5 aliases 7, which aliases 4
    EXPECT_EQ(thrownText([&] { validatePlannedExecutionOrder(plan, 1); }), "");
    // Final outputs are checked as well as stage inputs: 9 is defined by no stage or alias.
    plan.outputs = {{"late", kNoExprNode, 9, 0}};
    EXPECT_EQ(thrownText([&] { validatePlannedExecutionOrder(plan, 1); }),
              "Internal error: staged execution plan final output is unavailable. output=late value_id=9");
}

TEST(BackwardMergeKeys, KeysHoldInputsAndSettingsButNotTheOperation) {
    GraphBuilder g;
    const uint32_t dy = g.input("dy"), x = g.input("x"), scale = g.input("scale");
    g.request("dx", ternary(g, ExprOp::RMSNORM_BW_X, dy, x, scale));
    PlannedExecution plan = g.plan();
    PhysicalExecutionStage &stage = plan.stages.at(0);
    // 0:1:2 are the value ids of dy, x and scale in operand order. The operation is left out, so a
    // RMSNORM_BW_SCALE node over the same operands and settings yields the same text, while a
    // different eps changes it.
    EXPECT_EQ(rmsNormBackwardMergeKey(stage), "rmsnorm_bwd:0:1:2;hidden=0;packedRows=0;raggedBatch=0;eps=1e-05;compute=fp32");
    EXPECT_EQ(thrownText([&] { attentionBackwardMergeKey(stage); }),
              "attentionBackwardMergeKey expected an attention-backward stage.");
    // Only the kind changes; the node is still the RMS norm one. The attention key accepts the
    // stage by its kind and then reads settings that were never set here, so they come out as
    // zero.
    stage.kind = static_cast<uint32_t>(CompiledExecutionStageKind::AttentionBackward);
    EXPECT_EQ(attentionBackwardMergeKey(stage),
              "attn_bwd:0:1:2;qL=0;kL=0;vL=0;oL=0;mask=0;left=0;right=0;hasScale=0;scale=0;alibi=0;bias=0;"
              "padding=0;ragged=0;paged=0;pagedMax=0;dropout=0;compute=fp32");
}

}  // namespace
