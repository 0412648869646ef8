// The stage builders of the dedicated operations: which inputs each stage binds, in which slots and
// element types, how the copied node reads them, and the graphs each builder refuses.
#include "DedicatedStageTestSupport.h"

#include "Utilities/Expression/EquationCompiler/AttentionStageBuilders.h"
#include "Utilities/Expression/EquationCompiler/MatmulStageBuilder.h"
#include "Utilities/Expression/EquationCompiler/OperationStageBuilders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using namespace VexaImplementation;
using VexaTest::anyThrownText;
using VexaTest::DedicatedGraph;

// A builder turns one node of a graph into a stage, and these tests compare that stage, or the
// text of the exception thrown instead, with fixed expectations. A test adds nodes to a
// DedicatedGraph, which also keeps value ids by node, and passes the expression, the node and the
// ids to the builder. The node is copied into a new expression that reads its operands as local
// inputs, so slots and node indices in a stage count from zero there, not in the graph. The
// attention tests also depend on environment variables, which their fixture clears around each
// test.
std::string operandText(uint32_t operand) { return operand == kNoExprNode ? "-" : std::to_string(operand); }

// "<Kind> in=[ids] names=[...] nodes=[OP(lhs,rhs,aux),...] out=<output node> outputs=[name:node:id,...]".
std::string summary(const PhysicalExecutionStage &stage) {
    // An absent operand prints as "-", so RMSNORM(0,1,-) has no third operand. Element types,
    // scales and ragged metadata do not appear in this text, which is why later tests look at the
    // nodes themselves.
    std::string text = compiledExecutionStageKindToString(stage.kind) + " in=[" + VexaTest::joinIds(stage.inputValueIds) +
                       "] names=[";
    for (size_t i = 0; i < stage.expr.inputs.size(); ++i)
        text += (i == 0 ? "" : ",") + stage.expr.inputs[i].name;
    text += "] nodes=[";
    for (size_t i = 0; i < stage.expr.nodes.size(); ++i) {
        const ExprNode &node = stage.expr.nodes[i];
        text += (i == 0 ? "" : ",") + opName(node.op);
        // An input is described by its slot rather than by operands, so IN1 is a plain input
        // reading slot 1. Other nodes print the local indices of their three operands.
        if (node.op == ExprOp::IN || node.op == ExprOp::RIN || node.op == ExprOp::TRIN)
            text += std::to_string(node.input_slot);
        else
            text += "(" + operandText(node.lhs) + "," + operandText(node.rhs) + "," + operandText(node.aux) + ")";
    }
    text += "] out=" + operandText(stage.expr.output_node) + " outputs=[";
    for (size_t i = 0; i < stage.outputs.size(); ++i)
        text += (i == 0 ? "" : ",") + stage.outputs[i].name + ":" + std::to_string(stage.outputs[i].node) + ":" +
                std::to_string(stage.outputs[i].valueId);
    return text + "]";
}

using Builder = std::function<PhysicalExecutionStage(DedicatedGraph &, uint32_t)>;

Builder simple(PhysicalExecutionStage (*build)(const PhysicalExpression &, uint32_t, uint32_t, const std::string &,
                                               const StageValueIds &)) {
    // Value id 50 and the name y are fixed here, which is why the expected stage texts end in
    // outputs=[y:N:50], with N the index of the copied node. The function pointer is captured by
    // value, so the returned builder can outlive this call.
    return [build](DedicatedGraph &g, uint32_t node) { return build(g.stage.expr, node, 50, "y", g.valueIds); };
}

// One row of the table: graph adds the nodes and returns the index of the one under test, then
// build runs on that same graph. The text in what also becomes the name of the test.
struct BuilderCase {
    const char *what;
    std::function<uint32_t(DedicatedGraph &)> graph;
    Builder build;
    // The stage summary, or the refusal's text.
    const char *expected;
};

class BuiltStages : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(BuiltStages, BindTheirOperandsOrRefuse) {
    DedicatedGraph g;
    const uint32_t node = GetParam().graph(g);
    std::string result;
    // The graph was made outside this block, so an exception from the setup fails the test instead
    // of being compared as if the builder had refused.
    try {
        result = summary(GetParam().build(g, node));
    } catch (const std::exception &refusal) {
        result = refusal.what();
    }
    EXPECT_EQ(result, GetParam().expected);
}

// x, an fp32 input, computed as exp(a) by an earlier stage with value id 7.
uint32_t computed(DedicatedGraph &g, ExprOp op = ExprOp::EXP, DataType dtype = DataType::FP32) {
    // The input a takes a slot of the graph although the stage under test reads the computed
    // result instead. Id 7 stands apart from the small ids of the inputs, so a 7 in an expected
    // text shows that the operand was bound as a finished value.
    const uint32_t node = g.node(op, g.input("a", dtype), kNoExprNode, kNoExprNode, dtype);
    g.valueIds[node] = 7;
    return node;
}

uint32_t offsetsInput(DedicatedGraph &g, DataType dtype = DataType::UINT32) { return g.input("offsets", dtype); }

// Inputs whose ids appear in an expected text are created one after another in their own
// declarations, because C++ leaves the evaluation order of function arguments open: with two
// g.input calls in one argument list, either could get id 0. Refusal cases can nest them freely,
// since their texts hold no ids.
INSTANTIATE_TEST_SUITE_P(
    StageBuilders, BuiltStages,
    ::testing::Values(
        BuilderCase{"a dense softmax reads its computed operand",
                    [](DedicatedGraph &g) { return g.node(ExprOp::SOFTMAX, computed(g)); }, simple(buildSoftmaxStage),
                    "Softmax in=[7] names=[__arg0] nodes=[IN0,SOFTMAX(0,-,-)] out=1 outputs=[y:1:50]"},
        BuilderCase{"a softmax over a ragged extent binds values and offsets",
                    [](DedicatedGraph &g) {
                        // Input a gets id 0 and the offsets get id 1, while the values carry id 7,
                        // hence in=[7,1]. The extent node is not copied: the softmax reads the
                        // values directly and the offsets arrive as a second input that is not one
                        // of its operands.
                        const uint32_t values = computed(g);
                        return g.node(ExprOp::SOFTMAX, g.extent(values, offsetsInput(g)));
                    },
                    simple(buildSoftmaxStage),
                    "Softmax in=[7,1] names=[__arg0,__arg1] nodes=[IN0,IN1,SOFTMAX(0,-,-)] out=2 outputs=[y:2:50]"},
        BuilderCase{"a softmax operand without a value",
                    [](DedicatedGraph &g) { return g.node(ExprOp::SOFTMAX, g.node(ExprOp::EXP, g.input("a"))); },
                    simple(buildSoftmaxStage), "Missing value id for softmax stage input."},
        BuilderCase{"softmax refuses fp8 storage",
                    [](DedicatedGraph &g) { return g.node(ExprOp::SOFTMAX, g.input("a", DataType::FP8_E4M3)); },
                    simple(buildSoftmaxStage),
                    "Softmax does not accept FP8 input storage. Cast to FP16, BF16, or FP32 before Softmax."},
        BuilderCase{"a ragged softmax backward whose offsets are computed",
                    [](DedicatedGraph &g) {
                        // The offsets operand is the result of NEG rather than an input, and the
                        // case expects a refusal even though a batch size of 2 and a capacity of 8
                        // are set on the node.
                        const uint32_t y = g.input("y"), dy = g.input("dy");
                        const uint32_t node = g.node(ExprOp::RAGGED_SOFTMAX_BWD, y, dy, computed(g, ExprOp::NEG));
                        g.at(node).ragged_runtime_batch_size = 2;
                        g.at(node).ragged_runtime_max_active_values = 8;
                        return node;
                    },
                    simple(buildSoftmaxStage), "Ragged Softmax backward requires canonical row-partition metadata."},
        BuilderCase{"softmax on another operation", [](DedicatedGraph &g) { return g.node(ExprOp::EXP, g.input("a")); },
                    simple(buildSoftmaxStage), "buildSoftmaxStage called on non-softmax node."},
        BuilderCase{"an embedding lookup is three nodes",
                    [](DedicatedGraph &g) {
                        // The ids are created first and get id 0. The input inside computed takes
                        // the next one, which the stage does not read, so the text shows 0 and 7.
                        const uint32_t ids = g.input("ids", DataType::UINT32);
                        return g.node(ExprOp::EMBEDDING_LOOKUP, ids, computed(g));
                    },
                    simple(buildEmbeddingLookupStage),
                    "EmbeddingLookup in=[0,7] names=[__arg0,__arg1] nodes=[IN0,IN1,EMBEDDING_LOOKUP(0,1,-)] out=2 "
                    "outputs=[y:2:50]"},
        BuilderCase{"an embedding lookup without weights",
                    [](DedicatedGraph &g) { return g.node(ExprOp::EMBEDDING_LOOKUP, g.input("ids", DataType::UINT32)); },
                    simple(buildEmbeddingLookupStage), "EmbeddingLookup node missing indices or weights input."},
        BuilderCase{"a ragged RMS norm adds the offsets as a third input",
                    [](DedicatedGraph &g) {
                        // Ids are a 0, offsets 1 and scale 2, so in=[7,2,1] shows the offsets
                        // moved behind the scale although they were created before it. The root
                        // stays RMSNORM(0,1,-), because the offsets are bound without becoming an
                        // operand.
                        const uint32_t values = computed(g);
                        const uint32_t x = g.extent(values, offsetsInput(g));
                        const uint32_t scale = g.input("scale");
                        return g.node(ExprOp::RMSNORM, x, scale);
                    },
                    simple(buildRmsNormStage),
                    "RmsNorm in=[7,2,1] names=[__arg0,__arg1,__arg2] nodes=[IN0,IN1,IN2,RMSNORM(0,1,-)] out=3 "
                    "outputs=[y:3:50]"},
        BuilderCase{"an RMS norm without scale", [](DedicatedGraph &g) { return g.node(ExprOp::RMSNORM, g.input("x")); },
                    simple(buildRmsNormStage), "RMSNorm node missing input or scale."},
        BuilderCase{"a layer norm reads input, scale and bias",
                    [](DedicatedGraph &g) {
                        const uint32_t x = g.input("x"), scale = g.input("scale"), bias = g.input("bias");
                        return g.node(ExprOp::LAYERNORM, x, scale, bias);
                    },
                    simple(buildLayerNormStage),
                    "LayerNorm in=[0,1,2] names=[__arg0,__arg1,__arg2] nodes=[IN0,IN1,IN2,LAYERNORM(0,1,2)] out=3 "
                    "outputs=[y:3:50]"},
        BuilderCase{"a layer norm without bias",
                    [](DedicatedGraph &g) { return g.node(ExprOp::LAYERNORM, g.input("x"), g.input("scale")); },
                    simple(buildLayerNormStage), "LayerNorm node is missing input, scale, or bias."},
        BuilderCase{"an RMS-norm backward with packed rows needs a ragged x",
                    [](DedicatedGraph &g) {
                        // The x operand is a plain input with no extent around it, while the
                        // capacity of 8 set below says that the rows are packed. The two
                        // statements contradict each other, so the builder throws.
                        const uint32_t node =
                            g.node(ExprOp::RMSNORM_BW_X, g.input("x"), g.input("scale"), g.input("dy"));
                        g.at(node).rms_norm_packed_row_capacity = 8;
                        return node;
                    },
                    simple(buildRmsNormBackwardStage),
                    "RMSNorm backward packed-row metadata and direct ragged extent disagree."},
        BuilderCase{"a dense RMS-norm backward",
                    [](DedicatedGraph &g) {
                        // With neither an extent nor a packed capacity, the stage binds the three
                        // operands and no offsets input.
                        const uint32_t x = g.input("x"), scale = g.input("scale"), dy = g.input("dy");
                        return g.node(ExprOp::RMSNORM_BW_SCALE, x, scale, dy);
                    },
                    simple(buildRmsNormBackwardStage),
                    "RmsNormBackward in=[0,1,2] names=[__arg0,__arg1,__arg2] nodes=[IN0,IN1,IN2,RMSNORM_BW_SCALE(0,1,2)] "
                    "out=3 outputs=[y:3:50]"},
        BuilderCase{"a backward-data convolution is accepted",
                    [](DedicatedGraph &g) {
                        // The forward builder takes this backward-data operation and gives it the
                        // kind Convolution. The last case of the table shows the converse is not
                        // allowed: the backward builder refuses CONV2D.
                        const uint32_t dy = g.input("dy"), w = g.input("w");
                        return g.node(ExprOp::CONV2D_BWD_DATA, dy, w);
                    },
                    simple(buildConvolutionStage),
                    "Convolution in=[0,1] names=[__arg0,__arg1] nodes=[IN0,IN1,CONV2D_BWD_DATA(0,1,-)] out=2 "
                    "outputs=[y:2:50]"},
        BuilderCase{"a convolution operand that is out of range",
                    [](DedicatedGraph &g) { return g.node(ExprOp::CONV2D, g.input("x"), 99); },
                    simple(buildConvolutionStage), "Convolution input node index out of range."},
        BuilderCase{"segmented reductions need unsigned offsets",
                    [](DedicatedGraph &g) {
                        // INT32 offsets make the reduction builder throw; the next case passes the
                        // same type to the broadcast builder and gets a stage.
                        const uint32_t x = g.input("x");
                        return g.node(ExprOp::SEGMENTED_REDUCE_SUM, x, offsetsInput(g, DataType::INT32));
                    },
                    simple(buildSegmentedReductionStage),
                    "Expression segmented-reduction offsets dtype is not supported by CUB."},
        BuilderCase{"segmented broadcasts do not check their offsets here",
                    [](DedicatedGraph &g) {
                        // This case pins the difference from segmented reductions: the signed type
                        // goes through to the stage, so a type check added to this builder would
                        // change the expected text.
                        const uint32_t x = g.input("x");
                        return g.node(ExprOp::SEGMENTED_BROADCAST, x, offsetsInput(g, DataType::INT32));
                    },
                    simple(buildSegmentedBroadcastStage),
                    "SegmentedBroadcast in=[0,1] names=[__arg0,__arg1] nodes=[IN0,IN1,SEGMENTED_BROADCAST(0,1,-)] "
                    "out=2 outputs=[y:2:50]"},
        BuilderCase{"a segmented reduction operand without a value",
                    [](DedicatedGraph &g) {
                        // EXP is added directly instead of through computed, so it has no value
                        // id. A builder can bind an input or a finished value, and this operand is
                        // neither.
                        return g.node(ExprOp::SEGMENTED_REDUCE_MAX, g.node(ExprOp::EXP, g.input("x")), offsetsInput(g));
                    },
                    simple(buildSegmentedReductionStage), "Missing value id for segmented-reduction values."},
        BuilderCase{"a ragged conv1d input known only by its output type binds with it",
                    [](DedicatedGraph &g) {
                        // Clearing input_tensor_dtype leaves output_dtype as the one record of the
                        // element type. The summary prints no types, so what this case shows is
                        // that the builder accepts such an input.
                        const uint32_t x = g.input("x");
                        g.at(x).input_tensor_dtype.reset();
                        const uint32_t w = g.input("w");
                        return g.node(ExprOp::RAGGED_CONV1D_CAUSAL, x, w, offsetsInput(g));
                    },
                    simple(buildRaggedConv1dCausalStage),
                    "RaggedConv1dCausal in=[0,1,2] names=[__arg0,__arg1,__arg2] "
                    "nodes=[IN0,IN1,IN2,RAGGED_CONV1D_CAUSAL(0,1,2)] out=3 outputs=[y:3:50]"},
        BuilderCase{"a reduction input in the same state is refused",
                    [](DedicatedGraph &g) {
                        // The input is in the state the conv1d case accepts, but a reduction
                        // insists on the actual type of its input and throws.
                        const uint32_t x = g.input("x");
                        g.at(x).input_tensor_dtype.reset();
                        return g.node(ExprOp::RSUM, x);
                    },
                    simple(buildReductionStage), "Reduction parent node is missing resolved actual input dtype."},
        BuilderCase{"an arg reduction is an ArgMinMax stage",
                    [](DedicatedGraph &g) { return g.node(ExprOp::RARGMAX, computed(g)); }, simple(buildReductionStage),
                    "ArgMinMax in=[7] names=[__arg0] nodes=[IN0,RARGMAX(0,-,-)] out=1 outputs=[y:1:50]"},
        BuilderCase{"the backward-filter conv1d names the missing role",
                    [](DedicatedGraph &g) {
                        // The third operand is left out, and the message has to say which role is
                        // absent, not just that an operand is.
                        return g.node(ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER, g.input("x"), g.input("dy"));
                    },
                    simple(buildRaggedConv1dCausalBackwardFilterStage),
                    "Ragged causal Conv1D backward-filter missing offsets."},
        BuilderCase{"a segmented min backward reads its offsets",
                    [](DedicatedGraph &g) {
                        // Ids are x 0, a 1 and offsets 2. The stage reads the gradient as value 7
                        // and has no use for a, so id 1 is absent from in=[0,7,2].
                        const uint32_t x = g.input("x");
                        const uint32_t grad = computed(g);
                        return g.node(ExprOp::SEG_REDUCE_MIN_BW, x, grad, offsetsInput(g));
                    },
                    simple(buildReduceMinMaxBackwardStage),
                    "ReduceMinMaxBackward in=[0,7,2] names=[__arg0,__arg1,__arg2] "
                    "nodes=[IN0,IN1,IN2,SEG_REDUCE_MIN_BW(0,1,2)] out=3 outputs=[y:3:50]"},
        BuilderCase{"a scan min backward on a reduction is refused",
                    [](DedicatedGraph &g) { return g.node(ExprOp::RMIN_BW, g.input("x"), g.input("dy")); },
                    simple(buildScanMinMaxBackwardStage), "buildScanMinMaxBackwardStage called on unsupported node."},
        BuilderCase{"a convolution backward on a forward convolution is refused",
                    [](DedicatedGraph &g) { return g.node(ExprOp::CONV2D, g.input("x"), g.input("w")); },
                    simple(buildConvolutionBackwardStage), "buildConvolutionBackwardStage called on unsupported node."}),
    [](const auto &info) {
        // GoogleTest wants parameterized test names made of letters, digits and underscores, and
        // unique within the suite. "softmax refuses fp8 storage" becomes
        // softmax_refuses_fp8_storage; two descriptions that differ only in punctuation would
        // collide.
        std::string name = info.param.what;
        // Characters are taken by reference so the copy is rewritten in place. The cast in the
        // test below matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(StageBuilders, LocalInputsCarryEachBuildersElementTypes) {
    DedicatedGraph g;
    const uint32_t values = computed(g, ExprOp::EXP, DataType::FP16);
    const uint32_t extent = g.extent(values, offsetsInput(g));
    // The new softmax node is appended while the arguments are evaluated. The builder takes the
    // expression by reference, so it sees the node by the time it runs.
    const PhysicalExecutionStage softmax = buildSoftmaxStage(g.stage.expr, g.node(ExprOp::SOFTMAX, extent), 9, "", g.valueIds);
    const ExprNode &x = softmax.expr.nodes[0];
    EXPECT_EQ(x.input_tensor_dtype, DataType::FP16);
    EXPECT_EQ(x.compute_dtype, DataType::FP16);
    // Local node 0 is the values input and node 1 the offsets. The FP16 of the values must not
    // spread to the offsets, which are row positions and not data.
    const ExprNode &offsets = softmax.expr.nodes[1];
    EXPECT_EQ(offsets.compute_dtype, DataType::UINT32) << "the offsets keep their own type";
    const ExprNode &root = softmax.expr.nodes[2];
    // The slot counts the inputs of the stage: values in slot 0, offsets in slot 1. The batch
    // size, capacity and elements per value checked next come from the extent, which itself has no
    // node in the stage.
    EXPECT_EQ(root.ragged_runtime_offset_slot, 1u);
    EXPECT_EQ(root.ragged_runtime_batch_size, 2u);
    EXPECT_EQ(root.ragged_runtime_max_active_values, 8u);
    EXPECT_EQ(root.ragged_runtime_elements_per_value, 4u);

    // A reduction of fp8 values reads them as they are stored and computes in bf16.
    DedicatedGraph r;
    const PhysicalExecutionStage reduction =
        buildReductionStage(r.stage.expr, r.node(ExprOp::RSUM, r.input("x", DataType::FP8_E4M3)), 3, "", r.valueIds);
    EXPECT_EQ(reduction.expr.nodes[0].input_tensor_dtype, DataType::FP8_E4M3);
    EXPECT_EQ(reduction.expr.nodes[0].compute_dtype, DataType::BF16);

    // A dense RMS-norm backward carries no row partition.
    DedicatedGraph n;
    const uint32_t nx = n.input("x"), scale = n.input("scale"), dy = n.input("dy");
    const uint32_t backward = n.node(ExprOp::RMSNORM_BW_X, nx, scale, dy);
    // A leftover offset slot is planted on a dense node. Copied as it stands, it would point at
    // slot 5 of a stage that has three inputs, so the builder must reset it.
    n.at(backward).ragged_runtime_offset_slot = 5;
    // The element is copied out because the stage is a temporary that ends with this statement; a
    // reference to its node would dangle. Index 3 is the root, after the three inputs.
    const ExprNode copy = buildRmsNormBackwardStage(n.stage.expr, backward, 3, "", n.valueIds).expr.nodes[3];
    EXPECT_EQ(copy.ragged_runtime_offset_slot, kNoExprNode);
    EXPECT_EQ(copy.ragged_runtime_elements_per_value, 0u);
}

uint32_t scanNode(DedicatedGraph &g, uint32_t input, ScanOp op) {
    // Arg scans produce positions and so get UINT32, while value scans produce FP32. The builder
    // enforces this for arg scans, as the paired-scan test shows by overwriting the type.
    const uint32_t node = g.node(ExprOp::SCAN, input, kNoExprNode, kNoExprNode,
                                 op == ScanOp::ArgMin || op == ScanOp::ArgMax ? DataType::UINT32 : DataType::FP32);
    g.at(node).scan_op = op;
    g.at(node).scan_axis = 0;
    return node;
}

TEST(StageBuilders, PairedScansShareAStageWhoseOutputIsTheArgScan) {
    DedicatedGraph g;
    const uint32_t x = g.input("x");
    const uint32_t minimum = scanNode(g, x, ScanOp::Min), position = scanNode(g, x, ScanOp::ArgMin);
    const uint32_t maximumPosition = scanNode(g, x, ScanOp::ArgMax);
    // Both request orders are tried because the root of the shared stage must not depend on which
    // output was asked for first.
    for (const bool argFirst : {false, true}) {
        std::vector<RequestedStageOutput> requests = {{"min", minimum, 5, 0}, {"argmin", position, 6, 0}};
        if (argFirst)
            std::swap(requests[0], requests[1]);
        const PhysicalExecutionStage stage = buildScanStage(g.stage.expr, requests, g.valueIds);
        ASSERT_EQ(stage.outputs.size(), 2u);
        // The root has to be the ArgMin scan in either order, so it cannot simply be the first or
        // the last request.
        EXPECT_EQ(stage.expr.nodes[stage.expr.output_node].scan_op, ScanOp::ArgMin) << argFirst;
    }
    // Both scans read the same x along axis 0, so the mismatch between minimum and arg-maximum is
    // what makes the pair invalid.
    EXPECT_EQ(anyThrownText([&] {
                  buildScanStage(g.stage.expr, {{"min", minimum, 5, 0}, {"argmax", maximumPosition, 6, 0}}, g.valueIds);
              }),
              "buildScanStage paired outputs must be matching min/arg_min or max/arg_max scans.");
    // This changes the graph itself, so it has to come after the paired checks, which need
    // position to be a valid UINT32 scan. The call below uses the overload for a single output.
    g.at(position).output_dtype = DataType::FP32;
    EXPECT_EQ(anyThrownText([&] { buildScanStage(g.stage.expr, position, 6, "", g.valueIds); }),
              "Expression arg scan output dtype must be UINT32.");
}

// A matmul of a and b over `lhs`/`rhs`, which the cases make from the inputs.
PhysicalExecutionStage buildMatmul(DedicatedGraph &g, uint32_t node, const std::vector<PendingMatmulBgradOutput> &bgrad = {}) {
    return buildMatmulStage(g.stage.expr, node, 50, "y", g.valueIds, bgrad);
}

TEST(MatmulStageBuilder, FoldsTransposesUnlessABackwardEpilogueReadsThem) {
    // The two rounds differ in whether the transposes may be folded into the product. Without the
    // epilogue the builder looks through them to X and W; with it, the transposed results are
    // bound as they are.
    for (const bool epilogue : {false, true}) {
        DedicatedGraph g;
        const uint32_t x = g.input("X"), w = g.input("W");
        // Two transposes cancel, so folding this side leaves no flag, while the single one on W
        // sets transpose_rhs. Nodes are numbered X 0, W 1, inner transpose 2, xt 3, wt 4, which is
        // where node3 in the expected name comes from.
        const uint32_t xt = g.node(ExprOp::TRANSPOSE, g.node(ExprOp::TRANSPOSE, x));
        const uint32_t wt = g.node(ExprOp::TRANSPOSE, w);
        const uint32_t product = g.node(ExprOp::MATMUL, xt, wt);
        if (epilogue) {
            g.at(product).matmul_backward_epilogue = MatmulBackwardEpilogue::DRelu;
            // Once the transposes are bound rather than folded, they are operands computed
            // elsewhere and need value ids of their own. The folded round needs none, since it
            // ends at the graph inputs.
            g.valueIds[xt] = 12;
            g.valueIds[wt] = 13;
        }
        const PhysicalExecutionStage stage = buildMatmul(g, product);
        const ExprNode &root = stage.expr.nodes[stage.expr.output_node];
        // This is false in both rounds for different reasons: the pair cancels in the first, and
        // nothing is folded in the second.
        EXPECT_FALSE(root.transpose_lhs);
        EXPECT_EQ(root.transpose_rhs, !epilogue);
        EXPECT_EQ(VexaTest::joinIds(stage.inputValueIds), epilogue ? "12,13" : "0,1");
        // The name records where an operand came from: a graph input gives root and its name, a
        // computed one gives its value id, operation and node index in the source graph.
        EXPECT_EQ(stage.expr.inputs[0].name, epilogue ? "__arg0:value12:TRANSPOSE:node3" : "__arg0:root:X");
    }
}

TEST(MatmulStageBuilder, CopiesConstantScalesAndBindsRuntimeScalesUnderTheCallersName) {
    DedicatedGraph g;
    const uint32_t a = g.input("a"), b = g.input("b"), c = g.input("c");
    const uint32_t beta = g.input("beta", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t gemm = g.node(ExprOp::GEMM, a, computed(g, ExprOp::MUL), c);
    // From C++17 on, the right side of an assignment runs first, so g.at looks up the node after
    // g.scalar has added its own. A reference kept across such a call could dangle if the node
    // storage moves.
    g.at(gemm).alpha_node = g.scalar(0.5);
    g.at(gemm).beta_node = beta;
    const PhysicalExecutionStage stage = buildMatmul(g, gemm);
    EXPECT_EQ(VexaTest::joinIds(stage.inputValueIds), "0,7,2,3");
    // The first four inputs are nodes 0 to 3 and computed adds its own input as node 4, which
    // makes MUL node 5.
    EXPECT_EQ(stage.expr.inputs[1].name, "__arg1:value7:MUL:node5");
    // Operand names are generated, but a runtime scalar keeps the name it was given, without an
    // __arg prefix.
    EXPECT_EQ(stage.expr.inputs[3].name, "beta");
    EXPECT_EQ(stage.expr.inputs[3].kind, NamedInput::Kind::RUNTIME_SCALAR);
    const ExprNode &root = stage.expr.nodes[stage.expr.output_node];
    EXPECT_EQ(stage.expr.nodes[root.alpha_node].op, ExprOp::F32) << "a constant takes a node but no slot";
    EXPECT_EQ(stage.expr.nodes[root.beta_node].input_slot, 3u);
    // Four bound inputs, one constant and the product make six nodes, though the stage has four
    // slots.
    EXPECT_EQ(stage.expr.nodes.size(), 6u);
}

TEST(MatmulStageBuilder, BindsPackedOperandsOfOneRowPartition) {
    DedicatedGraph g;
    const uint32_t offsets = offsetsInput(g), other = g.input("other_offsets", DataType::UINT32);
    const uint32_t a = g.extent(g.input("a"), offsets), b = g.input("b");
    const PhysicalExecutionStage stage = buildMatmul(g, g.node(ExprOp::MATMUL, a, b));
    // The offsets were created first and have id 0, yet they are bound last, behind a with id 2
    // and b with id 3. The slot checked next is therefore 2, the position in this stage, and not
    // 0. One packed operand beside a dense one is accepted.
    EXPECT_EQ(VexaTest::joinIds(stage.inputValueIds), "2,3,0");
    EXPECT_EQ(stage.expr.nodes[stage.expr.output_node].ragged_runtime_offset_slot, 2u);

    // Both operands are now packed, but over different offsets inputs. One product carries one row
    // partition, so the builder refuses to choose between them.
    const uint32_t packedB = g.extent(g.input("c"), other);
    EXPECT_EQ(anyThrownText([&] { buildMatmul(g, g.node(ExprOp::MATMUL, a, packedB)); }),
              "Packed MATMUL operands carry incompatible row partitions.");
}

TEST(MatmulStageBuilder, ExposesBiasGradientsAfterTheProduct) {
    DedicatedGraph g;
    const uint32_t a = g.input("a"), b = g.input("b");
    const uint32_t product = g.node(ExprOp::MATMUL, a, b);
    // Builds a sum over the product with chosen axes. Only {0} for both the reduced and the
    // squeezed axes is accepted below, so the same helper makes the valid and the invalid
    // requests.
    const auto reduction = [&](std::vector<uint64_t> axes, std::vector<uint64_t> squeeze) {
        const uint32_t node = g.node(ExprOp::RSUM, product);
        g.at(node).reduction_axes = std::move(axes);
        g.at(node).squeeze_axes = std::move(squeeze);
        return node;
    };
    // Two separate but identical sums are asked for, and each keeps its own node and output; they
    // are not merged.
    const uint32_t first = reduction({0}, {0}), second = reduction({0}, {0});
    const PhysicalExecutionStage stage = buildMatmul(g, product, {{first, 60, "db1"}, {second, 61, "db2"}});
    // The gradients follow the product as nodes 3 and 4, and both read node 2. The root stays at
    // 2, so the product remains the first output whatever else is exposed.
    EXPECT_EQ(summary(stage), "Matmul in=[0,1] names=[__arg0:root:a,__arg1:root:b] nodes=[IN0,IN1,MATMUL(0,1,-),"
                              "RSUM(2,-,-),RSUM(2,-,-)] out=2 outputs=[y:2:50,db1:3:60,db2:4:61]");
    // One request sums over the wrong axis, the other sums over axis 0 but keeps it as a dimension
    // of size one. Both must be refused.
    for (const uint32_t wrong : {reduction({1}, {1}), reduction({0}, {})})
        EXPECT_EQ(anyThrownText([&] { buildMatmul(g, product, {{wrong, 62, "db"}}); }),
                  "Matmul bias-gradient output must be reduce_sum(matmul_output, axis=0).");
}

class AttentionStageBuilder : public ::testing::Test {
   protected:
    void SetUp() override {
        // Environment variables belong to the whole process, so a value inherited from the shell
        // or left by another test would change which graphs are refused. TearDown repeats this so
        // that nothing set here leaks onward.
        unsetenv("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE");
        unsetenv("VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD");
    }
    void TearDown() override { SetUp(); }

    // attention(q, k, v) over fp16 inputs; `backward` gives the route of that op with dO.
    uint32_t attention(ExprOp op = ExprOp::ATTENTION) {
        const uint32_t q = g.input("q", DataType::FP16), k = g.input("k", DataType::FP16), v = g.input("v", DataType::FP16);
        const uint32_t node = g.node(op, q, k, v, DataType::FP16);
        if (op != ExprOp::ATTENTION)
            g.at(node).alpha_node = g.input("dO", DataType::FP16);
        return node;
    }
    void useBias(uint32_t node) {
        // A forward node keeps its bias in alpha_node. A backward node already holds dO there, so
        // its bias goes to beta_node instead.
        g.at(node).attention_use_bias = true;
        (g.at(node).op == ExprOp::ATTENTION ? g.at(node).alpha_node : g.at(node).beta_node) = g.input("bias");
    }
    void useDropout(uint32_t node, float probability) {
        g.at(node).attention_dropout_probability = probability;
        // The seed is a tensor runtime scalar while the offset is an ordinary tensor input, so one
        // call covers both ways of binding a dropout operand.
        g.at(node).attention_dropout_seed_node = g.input("seed", DataType::INT64, NamedInput::Kind::TENSOR_RUNTIME_SCALAR);
        g.at(node).attention_dropout_offset_node = g.input("offset", DataType::INT64);
    }
    void useRaggedOffsets(uint32_t node, DataType dtype) {
        g.at(node).attention_use_ragged_offsets = true;
        g.at(node).attention_ragged_offset_q_node = g.input("q_offsets", dtype);
        g.at(node).attention_ragged_offset_kv_node = g.input("kv_offsets", dtype);
    }
    void usePagedCache(uint32_t node) {
        g.at(node).attention_use_paged_kv_cache = true;
        g.at(node).attention_page_table_k_node = g.input("pages_k", DataType::INT32);
        g.at(node).attention_page_table_v_node = g.input("pages_v", DataType::INT32);
    }
    PhysicalExecutionStage forward(uint32_t node) { return buildAttentionStage(g.stage.expr, node, 50, "o", g.valueIds); }
    PhysicalExecutionStage backward(uint32_t node) {
        return buildAttentionBackwardStage(g.stage.expr, node, 50, "d", g.valueIds);
    }

    // GoogleTest makes a new fixture object for each test, so nodes pile up within a test but do
    // not carry over to the next.
    DedicatedGraph g;
};

TEST_F(AttentionStageBuilder, PlainAttentionReadsOnlyQueryKeyAndValue) {
    const uint32_t node = attention();
    g.at(node).attention_dropout_seed_node = g.input("seed", DataType::INT64);  // ignored: no dropout
    // NaN must count as no dropout, just like 0. A check such as p > 0 gives that, whereas p != 0
    // is true for NaN and would bind the seed.
    for (const float probability : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
        g.at(node).attention_dropout_probability = probability;
        const PhysicalExecutionStage stage = forward(node);
        EXPECT_EQ(stage.inputValueIds.size(), 3u);
        const ExprNode &root = stage.expr.nodes[stage.expr.output_node];
        EXPECT_EQ(root.alpha_node, kNoExprNode);
        EXPECT_EQ(root.beta_node, kNoExprNode);
        // The source node does name a seed, but its index belongs to the graph. Copied unchanged,
        // it would point at an unrelated node of the stage or past its end.
        EXPECT_EQ(root.attention_dropout_seed_node, kNoExprNode);
    }
}

TEST_F(AttentionStageBuilder, BiasAndDropoutTakeTheNextSlotsAsInt64) {
    const uint32_t node = attention();
    useBias(node);
    useDropout(node, 0.1f);
    const PhysicalExecutionStage stage = forward(node);
    EXPECT_EQ(VexaTest::joinIds(stage.inputValueIds), "0,1,2,3,4,5");
    const ExprNode &root = stage.expr.nodes[stage.expr.output_node];
    // Operand fields of the root are node indices in the stage, so each one is followed through
    // stage.expr.nodes to reach the input it names.
    const ExprNode &seed = stage.expr.nodes[root.attention_dropout_seed_node];
    EXPECT_EQ(seed.op, ExprOp::TRIN) << "a tensor runtime scalar stays one";
    // The scalar kind has no tensor element type to record; its INT64 shows in output_dtype. The
    // offset, a real tensor input, records INT64 as its tensor type.
    EXPECT_FALSE(seed.input_tensor_dtype.has_value());
    EXPECT_EQ(seed.output_dtype, DataType::INT64);
    EXPECT_EQ(stage.expr.nodes[root.attention_dropout_offset_node].input_tensor_dtype, DataType::INT64);
    // Query, key and value take slots 0 to 2, the bias 3, the seed 4 and the offset 5.
    EXPECT_EQ(stage.expr.nodes[root.alpha_node].input_slot, 3u);
}

TEST_F(AttentionStageBuilder, RowOffsetsMustBeUnsigned) {
    const uint32_t node = attention();
    useRaggedOffsets(node, DataType::UINT64);
    const PhysicalExecutionStage stage = forward(node);
    // The inner lookup finds the root and the outer one the input that its offset field names.
    // UINT64 has to survive as the compute type in both directions rather than being narrowed or
    // replaced by the fp16 of the data.
    const ExprNode &offsets = stage.expr.nodes[stage.expr.nodes[stage.expr.output_node].attention_ragged_offset_q_node];
    EXPECT_EQ(offsets.compute_dtype, DataType::UINT64);
    EXPECT_EQ(offsets.backward_compute_dtype, DataType::UINT64);

    DedicatedGraph &graph = g;
    // A second node is made for the signed case, so the valid one above keeps its offsets.
    const uint32_t signedNode = attention();
    useRaggedOffsets(signedNode, DataType::INT64);
    EXPECT_EQ(anyThrownText([&] { forward(signedNode); }),
              "Attention q_ragged_offsets must use canonical UINT32 or UINT64 row-partition offsets.");
    (void)graph;
}

TEST_F(AttentionStageBuilder, EveryGroupOnMakesTwentyInputs) {
    const uint32_t node = attention();
    useBias(node);
    g.at(node).attention_use_padding_mask = true;
    g.at(node).attention_seq_len_q_node = g.input("lq", DataType::INT32);
    g.at(node).attention_seq_len_kv_node = g.input("lkv", DataType::INT32);
    useRaggedOffsets(node, DataType::UINT32);
    usePagedCache(node);
    useDropout(node, 0.5f);
    g.at(node).attention_use_fp8_forward_scaling = true;
    // Pointers to members let one loop fill eight separate operand fields.
    uint32_t ExprNode::*const scales[] = {&ExprNode::attention_descale_q_node, &ExprNode::attention_descale_k_node,
                                          &ExprNode::attention_descale_v_node, &ExprNode::attention_descale_s_node,
                                          &ExprNode::attention_scale_s_node,   &ExprNode::attention_scale_o_node,
                                          &ExprNode::attention_amax_s_node,    &ExprNode::attention_amax_o_node};
    // Naming each scale after the current input count gives it an input of its own: twelve exist
    // before the loop, so the names run from scale12 to scale19.
    for (uint32_t ExprNode::*field : scales)
        g.at(node).*field = g.input("scale" + std::to_string(g.stage.expr.inputs.size()));
    // The sum is 3 for query, key and value, 1 bias, 2 sequence lengths, 2 row offsets, 2 page
    // tables, 2 dropout inputs and 8 scales.
    EXPECT_EQ(forward(node).inputValueIds.size(), 20u);
    // With fp8 scaling on, a scale is not optional: the absent marker is treated as a node index
    // and fails the range check.
    g.at(node).attention_amax_o_node = kNoExprNode;
    EXPECT_EQ(anyThrownText([&] { forward(node); }), "Attention input node index out of range.");
}

TEST_F(AttentionStageBuilder, BackwardGuardsAndTheBiasGradientsType) {
    const uint32_t bias = attention(ExprOp::ATTN_BW_BIAS);
    EXPECT_EQ(anyThrownText([&] { backward(bias); }),
              "Attention-backward dBias output requested for an unbiased attention node.");
    useBias(bias);
    // The node asks for FP32, but the builder overrides it with the FP16 of q; nodes.back() is the
    // copied root.
    g.at(bias).output_dtype = DataType::FP32;
    EXPECT_EQ(backward(bias).expr.nodes.back().output_dtype, DataType::FP16) << "stored in q's type";

    useRaggedOffsets(bias, DataType::UINT32);
    const std::string refusal = anyThrownText([&] { backward(bias); });
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix and leaves the rest of the message free.
    EXPECT_EQ(refusal.rfind("cuDNN primary SDPA backward does not support ragged offsets with additive bias;", 0), 0u);
    setenv("VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD", "true", 1);
    EXPECT_EQ(anyThrownText([&] { backward(bias); }), refusal) << "only \"1\" switches the guard off";
    // The last argument lets setenv replace the "true" already there. The builder must read the
    // variable on each call, since the same node was refused just before in the same process.
    setenv("VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD", "1", 1);
    // Seven inputs: query, key, value, dO, the bias and two row offsets.
    EXPECT_EQ(backward(bias).inputValueIds.size(), 7u);

    // A fresh node without bias or row offsets keeps the earlier guard out of play, so the refusal
    // is about the page tables.
    const uint32_t paged = attention(ExprOp::ATTN_BW_V);
    usePagedCache(paged);
    EXPECT_EQ(anyThrownText([&] { backward(paged); }),
              "Attention-backward with paged KV cache is not enabled; the paged KV path is inference-only until "
              "training semantics are defined.");
    setenv("VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE", "1", 1);
    // Six inputs: query, key, value, dO and the two page tables. This guard has its own variable;
    // the one set earlier does not lift it.
    EXPECT_EQ(backward(paged).inputValueIds.size(), 6u);
}

}  // namespace
