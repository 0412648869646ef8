/*
 * Pins the text that canonicalize() derives from an expression graph, and the FNV-1a hash taken of
 * that text. The graphs are built node by node with GraphBuilder or through the Expression
 * interface, and their text is compared with a literal, a golden constant or the text of an
 * equivalent graph. Because the hash covers the text byte for byte, a change in spelling, member
 * order or number format changes the hash too. Later tests cover refusals: damaged graphs, text
 * beyond the size bound and conditionals nested too deeply must throw a known message.
 */
#include "GoldenCanonicalTexts.h"
#include "SerializationTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/Expression/Canonical/CanonicalForm.h"
#include "Utilities/Expression/Canonical/Fnv1a64.h"
#include "Utilities/Expression/CustomKernel/StableSourceHash.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace SerializationTest;
using VexaTest::thrownText;

// A node is written as its operation, its operands in parentheses and then a suffix that depends
// on its data type. Operands name inputs by slot, as IN0 and IN1, while the names x and y stand in
// the table at the front. Renaming an input therefore changes the table, and with it the hash, but
// not the operation text.
TEST(CanonicalForm, AdditionOfTwoInputsReadsAsDocumented) {
    GraphBuilder graph;
    const uint32_t x = graph.input("x", DataType::FP32);
    const uint32_t y = graph.input("y", DataType::FP32);
    const PhysicalOutputs outputs = graph.outputs({{"sum", graph.binary(ExprOp::ADD, x, y, DataType::FP32)}});
    const std::string s = suffix("fp32");
    const std::string expected =
        "inputs=[{0:x:tensor},{1:y:tensor}];outputs=[{sum:ADD(IN0" + s + ",IN1" + s + ")" + s + "}]";
    EXPECT_EQ(canonicalize(outputs), expected);
    // Computed independently from the start value 0x14650FB0739D0383.
    EXPECT_EQ(expressionHash(outputs), "fnv1a64:3b85eb923ba350b2");
}

// The expected texts are fixed constants, so this fails both when the text format changes and when
// a builder function starts to produce a different graph for the same call.
TEST(CanonicalForm, BuilderGraphsMatchTheirGoldenTexts) {
    const Expression x = Expression::input("x", std::nullopt, DataType::FP16);
    const Expression y = Expression::rmsNorm(Expression::matmul(x, Expression::input("w")), Expression::input("scale"),
                                             64, 1e-6);
    // Both outputs read the same input x, so the bundle also covers one input table shared by two
    // output expressions.
    const PhysicalOutputs bundle = Expression::outputs({{"y", y}, {"z", (x * 2.0 + 1.0).exp()}}).physicalOutputs();
    EXPECT_EQ(canonicalize(bundle), Golden::kRmsNormAndExpBundle);
    EXPECT_EQ(expressionHash(bundle), Golden::kRmsNormAndExpBundleHash);

    const Expression a = Expression::input("a"), b = Expression::input("b"), c = Expression::input("c");
    EXPECT_EQ(canonicalize(Expression::gemm(a, b, c, Expression::runtimeScalar("alpha"), Expression(0.5), true).expression()),
              Golden::kGemmWithScaleNode);
    // Stride is changed on h and padding on w, leaving the other axis at its default, so a text
    // that mixed up the two axes would not match.
    ConvolutionSpatial2d spatial;
    spatial.stride_h = 2;
    spatial.pre_padding_w = spatial.post_padding_w = 1;
    EXPECT_EQ(canonicalize(Expression::conv2d(a, b, spatial).expression()), Golden::kConv2d);
    AttentionOptions options;
    options.mask_kind = AttentionMaskKind::Causal;
    // 0.125 is a power of two and is exact as a float. A value such as 0.1f would carry its
    // rounding error into the text, as 0.100000001.
    options.scale = 0.125f;
    EXPECT_EQ(canonicalize(Expression::scaledDotProductAttention(a, b, c, options).expression()),
              Golden::kCausalAttention);
}

TEST(CanonicalForm, CommutativeOperandsAreOrderedAndOthersAreNot) {
    // A fresh graph for each call gives a and b the same slots both times, so the two texts can
    // differ through the operand order alone.
    const auto textOf = [](ExprOp op, bool swapped) {
        GraphBuilder graph;
        const uint32_t a = graph.input("a");
        const uint32_t b = graph.input("b");
        return canonicalize(graph.outputs({{"r", swapped ? graph.binary(op, b, a) : graph.binary(op, a, b)}}));
    };
    // For these operations a op b and b op a must share one text, and so one hash.
    for (const ExprOp op : {ExprOp::ADD, ExprOp::MUL, ExprOp::EQ, ExprOp::NE, ExprOp::LAND, ExprOp::LOR, ExprOp::MIN,
                            ExprOp::MAX})
        EXPECT_EQ(textOf(op, false), textOf(op, true)) << opName(op);
    // Here the operand order carries meaning and has to survive. MIN_GL belongs to this group
    // although MIN is in the one above, so a new operation must be placed deliberately.
    for (const ExprOp op : {ExprOp::SUB, ExprOp::DIV, ExprOp::POW, ExprOp::LT, ExprOp::MIN_GL})
        EXPECT_NE(textOf(op, false), textOf(op, true)) << opName(op);
    // Equality alone would also hold if both texts put IN1 first. This fixes the direction: the
    // operand written IN0 comes before IN1.
    EXPECT_NE(textOf(ExprOp::ADD, false).find("ADD(IN0" + suffix() + ",IN1"), std::string::npos);
}

TEST(CanonicalForm, StorageOrderUnreachableNodesAndSharingDoNotChangeTheText) {
    // x + neg(x) * neg(x), with neg(x) shared, in one storage order.
    GraphBuilder first;
    // The nodes get the indices 0 for x, 1 for the negation, 2 for the product and 3 for the sum.
    const uint32_t x1 = first.input("x");
    const uint32_t neg1 = first.unary(ExprOp::NEG, x1);
    const uint32_t mul1 = first.binary(ExprOp::MUL, neg1, neg1);
    const PhysicalOutputs one = first.outputs({{"r", first.binary(ExprOp::ADD, x1, mul1)}});

    // The same graph with an unreachable node first, the shared node duplicated and the operands of
    // the addition swapped.
    GraphBuilder second;
    // This constant takes index 0 and pushes the other nodes up by one, so the texts can agree
    // only if node indices and unreachable nodes stay out of them.
    second.scalar(3.0);
    const uint32_t x2 = second.input("x");
    const uint32_t negA = second.unary(ExprOp::NEG, x2);
    const uint32_t negB = second.unary(ExprOp::NEG, x2);
    const uint32_t mul2 = second.binary(ExprOp::MUL, negB, negA);
    const PhysicalOutputs two = second.outputs({{"r", second.binary(ExprOp::ADD, mul2, x2)}});

    // The hash follows from the text, so equal texts must give equal hashes although the node
    // tables have different lengths.
    EXPECT_EQ(canonicalize(one), canonicalize(two));
    EXPECT_EQ(expressionHash(one), expressionHash(two));
    // The shared node is written in full at both uses.
    const std::string negText = "NEG(IN0" + suffix() + ")" + suffix();
    EXPECT_NE(canonicalize(one).find("MUL(" + negText + "," + negText + ")"), std::string::npos);
}

TEST(CanonicalForm, LeavesConstantsAndValueFormats) {
    GraphBuilder graph;
    const uint32_t x = graph.input("x");
    // A bare PhysicalExpression is written from its output_node, without the input table and
    // output names that a PhysicalOutputs gets.
    graph.expression().output_node = x;
    EXPECT_EQ(canonicalize(graph.expression()), "IN0" + suffix());

    const uint32_t tenth = graph.scalar(0.1);
    graph.expression().output_node = tenth;
    EXPECT_EQ(canonicalize(graph.expression()), "F32(0.1)" + suffix());
    // The constant is changed in place after it was already written once. The next call passes a
    // new memo, with one text and one done flag per node and the flags at 0, so no earlier text
    // can be returned.
    graph.node(tenth).scalar_fp = 1e-7;
    std::vector<std::string> texts(graph.expression().nodes.size());
    std::vector<uint8_t> done(graph.expression().nodes.size(), 0);
    EXPECT_EQ(canonicalizeNode(graph.expression(), tenth, texts, done), "F32(1e-07)" + suffix());

    // The finite rows fit nine significant digits: 0.1f widened to double is 0.10000000149...,
    // which becomes 0.100000001, while 0.5 gets no trailing zeros. Exponents have a sign and at
    // least two digits. Infinities and NaN keep their sign, so inf and -inf stay apart.
    const std::pair<double, const char *> formats[] = {
        {1.0, "1"},
        {0.5, "0.5"},
        {1e-5, "1e-05"},
        {1e20, "1e+20"},
        {static_cast<double>(0.1f), "0.100000001"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
    };
    // The comparison is between texts, so the NaN rows work although NaN does not compare equal to
    // itself.
    for (const auto &[value, text] : formats)
        EXPECT_EQ(formatFloatCanonical(value), text) << value;
    EXPECT_EQ(formatUIntVectorCanonical({}), "[]");
    EXPECT_EQ(formatUIntVectorCanonical({2, 30, 4}), "[2,30,4]");
    EXPECT_EQ(formatDoubleVectorCanonical({0.25, 1e-5}), "[0.25,1e-05]");
    EXPECT_EQ(formatOptionalDTypeCanonical(DataType::BOOLEAN), "bool");
    EXPECT_EQ(formatOptionalDTypeCanonical(std::nullopt), "none");
}

TEST(CanonicalForm, OperationSpecificKeys) {
    GraphBuilder graph;
    const uint32_t values = graph.input("values");
    const uint32_t indices = graph.input("indices");
    const std::string in0 = "IN0" + suffix(), in1 = "IN1" + suffix();
    // The node is added to a copy, so the shared graph keeps its two inputs and operand indices
    // stay valid from one call to the next.
    const auto textOf = [&graph](const ExprNode &node) {
        GraphBuilder copy = graph;
        copy.expression().output_node = copy.add(node);
        return canonicalize(copy.expression());
    };

    ExprNode take;
    take.op = ExprOp::TAKE_ALONG_AXIS;
    take.lhs = values;
    take.rhs = indices;
    // With reduction_axes left empty the axis is written as -1; one entry, such as 2 below,
    // replaces it.
    EXPECT_EQ(textOf(take), "TAKE_ALONG_AXIS(" + in0 + "," + in1 + ";axis=-1)" + suffix());
    take.reduction_axes = {2};
    EXPECT_EQ(textOf(take), "TAKE_ALONG_AXIS(" + in0 + "," + in1 + ";axis=2)" + suffix());

    ExprNode conv;
    conv.op = ExprOp::CONV3D;
    conv.lhs = values;
    conv.rhs = indices;
    conv.conv3d_stride_d = 2;
    conv.conv3d_pre_padding_h = conv.conv3d_post_padding_h = 1;
    // Equal padding before and after an axis is written once, as pH=1. The order sD, pD, sH, sW,
    // pH, pW is irregular, but it is part of the hashed text and has to stay.
    EXPECT_EQ(textOf(conv), "CONV3D(" + in0 + "," + in1 + ";sD=2;pD=0;sH=1;sW=1;pH=1;pW=0;groups=1)" + suffix());
    conv.conv3d_post_padding_w = 3;
    // fill_dims serves two operations: a convolution writes it as shape=2x3x4, whereas FILL
    // further down writes it as dims=[3,1]. With width padding of 0 before and 3 after, the single
    // pW no longer suffices, and the text lists both sides and the dilations.
    conv.fill_dims = {2, 3, 4};
    EXPECT_EQ(textOf(conv), "CONV3D(" + in0 + "," + in1 +
                                ";sD=2;sH=1;sW=1;preD=0;postD=0;preH=1;postH=1;preW=0;postW=3;dD=1;dH=1;dW=1;groups=1;"
                                "shape=2x3x4)" +
                                suffix());

    ExprNode cast;
    cast.op = ExprOp::CAST;
    cast.lhs = values;
    // A cast without a target type still gets a text, with unset in place of the type, instead of
    // an exception.
    EXPECT_EQ(textOf(cast), "CAST(" + in0 + ";dtype=unset)" + suffix());

    ExprNode embedding;
    embedding.op = ExprOp::EMBEDDING_LOOKUP;
    embedding.lhs = values;
    embedding.rhs = indices;
    embedding.embedding_has_padding_index = true;
    embedding.embedding_padding_index = 7;
    EXPECT_EQ(textOf(embedding), "EMBEDDING_LOOKUP(" + in0 + "," + in1 + ";padding=7)" + suffix());

    ExprNode fill;
    fill.op = ExprOp::FILL;
    fill.scalar_fp = 2.5;
    fill.fill_dims = {3, 1};
    EXPECT_EQ(textOf(fill), "FILL(2.5;dims=[3,1])" + suffix());
}

TEST(CanonicalForm, CudaKernelNodesCarryTheKernelSignature) {
    const ExpressionDefinition definition = kernelDefinition();
    const PhysicalExpression &expression = *definition.physical_outputs.expression;
    const std::string text = canonicalize(definition.physical_outputs);
    // The signature is compared in full first, so that the search below can rely on it. The kernel
    // source enters as its hash, not as text, while names, types and launch settings are spelled
    // out.
    const std::string signature = expression.cuda_kernels[0]->cacheSignature();
    EXPECT_EQ(signature,
              "name=scale\nentry=scale\nsource_hash=" + stableSourceHash(expression.cuda_kernels[0]->source()) +
                  "\ninputs=x:tensor:fp32;\noutputs=y:fp32:like(x);\nscalars=\nlaunch={\"block_size\":256,"
                  "\"dynamic_shared_bytes\":0,\"elements\":{\"axis\":0,\"kind\":\"tensor_numel\",\"tensor_name\":\"x\","
                  "\"value\":0},\"kind\":\"grid_1d\"}");
    // The signature goes into the node text unchanged, line breaks included, followed by the
    // kernel's index, the output index and the texts of the input nodes.
    EXPECT_NE(text.find("CUDA_KERNEL(" + signature + ";spec=0;out=0;inputs=[IN0" + suffix("fp32") + "])"),
              std::string::npos);
}

TEST(CanonicalForm, StageTexts) {
    PhysicalExecutionStage stage;
    GraphBuilder graph;
    const uint32_t x = graph.input("x");
    graph.unary(ExprOp::EXP, x);
    stage.expr = graph.expression();
    stage.inputValueIds = {4, 9};
    // Each entry holds a name, a node index, a value id and a layout. Names and the ids 11 to 13
    // do not reach the text, whereas the input value ids 4 and 9 do. The second entry has no node,
    // so its index is written as 4294967295 and its expression as NONE.
    stage.outputs = {{"e", 1, 11, 0}, {"", kNoExprNode, 12, 0}, {"t", 1, 13, 1}};
    const std::string exp = "EXP(IN0" + suffix() + ")" + suffix();
    EXPECT_EQ(canonicalize(stage), "kind=fused;inputs=[4,9];outputs=[{local_node_idx=1;expr=" + exp +
                                       ";layout=row_major},{local_node_idx=4294967295;expr=NONE;layout=row_major},"
                                       "{local_node_idx=1;expr=" + exp + ";layout=transposed}]");
    stage.kind = 20;
    EXPECT_TRUE(canonicalize(stage).starts_with("kind=reduce_minmax_backward;"));
    // Stage kinds have gaps: 0 and 20 are known, yet 1 between them is refused.
    stage.kind = 1;
    EXPECT_EQ(thrownText([&] { canonicalize(stage); }), "canonicalize(PhysicalExecutionStage): unknown stage kind.");
    // The kind is made valid again so that the layout alone can cause the next error. Layout 0 is
    // row_major, 1 is transposed and 2 is unknown.
    stage.kind = 0;
    stage.outputs[2].layout = 2;
    EXPECT_EQ(thrownText([&] { canonicalize(stage); }),
              "canonicalize(PhysicalExecutionStage): unknown output materialization layout.");
}

TEST(CanonicalForm, OutputMaterializationAndConditionals) {
    GraphBuilder graph;
    const uint32_t x = graph.input("x");
    // Both outputs name the same node, so the difference between their texts comes from the
    // materialization of b.
    PhysicalOutputs outputs = graph.outputs({{"a", x}, {"b", x}});
    outputs.outputs[1].materialization.storage_dtype = DataType::BF16;
    EXPECT_EQ(canonicalize(outputs), "inputs=[{0:x:tensor}];outputs=[{a:IN0" + suffix() + "},{b:IN0" + suffix() +
                                         ";materialization={storage_dtype=bf16;require_distinct_storage=false}}]");
    // One setting that differs from the default is enough to write the block, and the block then
    // states both settings.
    outputs.outputs[1].materialization = {std::nullopt, true};
    EXPECT_TRUE(canonicalize(outputs).ends_with(";materialization={storage_dtype=none;require_distinct_storage=true}}]"));

    const Expression p = Expression::input("p"), v = Expression::input("v");
    const PhysicalOutputs conditional =
        Outputs::conditional(p > 0.0, Expression::outputs({{"r", v}}), Expression::outputs({{"r", -v}})).physicalOutputs();
    const std::string text = canonicalize(conditional);
    EXPECT_TRUE(text.starts_with("inputs=[{0:p:tensor},{1:v:tensor}];conditional={predicate=inputs=[{0:p:tensor}];"));
    // Each nested text numbers its own inputs: v has slot 1 in the outer table but slot 0, and so
    // IN0, inside the branch.
    EXPECT_NE(text.find(";then=inputs=[{0:v:tensor}];outputs=[{r:IN0"), std::string::npos);
    EXPECT_TRUE(text.ends_with("};outputs=[{r:0}]")) << "conditional outputs are written as ordinals";
}

TEST(CanonicalForm, HashTextFormat) {
    EXPECT_EQ(fnv1a64HashText(""), "fnv1a64:14650fb0739d0383");
    // The prefix fnv1a64: takes 8 characters and the 64-bit value 16 hexadecimal digits, which
    // makes 24.
    EXPECT_EQ(fnv1a64HashText("a").size(), 24u);
    const std::string hash = expressionHash(additionDefinition().physical_outputs);
    // The search starts at position 8, just past the prefix, and accepts lower-case digits only.
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 8), std::string::npos);
}

TEST(CanonicalForm, MalformedExpressionsAreRefused) {
    struct Case {
        const char *what;
        std::function<void(GraphBuilder &)> damage;
        const char *message;
    };
    // The graph before damage is x at node 0, y at node 1 and x - y at node 2, which is also the
    // output. A missing operand is the largest 32-bit index, so it fails the same range check as
    // operand 9. The cycle row turns node 1 into a negation of node 2, which itself reads node 1.
    const Case cases[] = {
        {"operand past the end", [](GraphBuilder &g) { g.node(2).rhs = 9; }, "canonicalizeNode nodeIndex out of range."},
        {"missing operand", [](GraphBuilder &g) { g.node(2).lhs = kNoExprNode; }, "canonicalizeNode nodeIndex out of range."},
        {"operation code 0", [](GraphBuilder &g) { g.node(1).op = static_cast<ExprOp>(0); },
         "Unsupported ExprOp in canonicalizeNode: 0"},
        {"operation code 125", [](GraphBuilder &g) { g.node(1).op = static_cast<ExprOp>(125); },
         "Unsupported ExprOp in canonicalizeNode: 125"},
        {"cycle", [](GraphBuilder &g) { g.node(1).op = ExprOp::NEG, g.node(1).lhs = 2; },
         "canonicalizeNode found a cycle in the expression graph."},
        {"self reference", [](GraphBuilder &g) { g.node(2).lhs = 2; },
         "canonicalizeNode found a cycle in the expression graph."},
        {"kernel spec missing", [](GraphBuilder &g) { g.node(2).op = ExprOp::CUDA_KERNEL, g.node(2).cuda_kernel_spec_index = 0; },
         "CudaKernelExpression node references missing kernel spec while canonicalizing."},
        {"scan op out of range",
         [](GraphBuilder &g) { g.node(2).op = ExprOp::SCAN, g.node(2).scan_op = static_cast<ScanOp>(9); },
         "Unknown ScanOp value."},
        {"scan mode out of range",
         [](GraphBuilder &g) { g.node(2).op = ExprOp::SCAN, g.node(2).scan_mode = static_cast<ScanMode>(2); },
         "Unknown ScanMode value."},
    };
    for (const Case &c : cases) {
        GraphBuilder graph;
        const uint32_t x = graph.input("x");
        const uint32_t y = graph.input("y");
        graph.binary(ExprOp::SUB, x, y);
        c.damage(graph);
        EXPECT_EQ(thrownText([&] { canonicalize(graph.outputs({{"r", 2}})); }), c.message) << c.what;
    }

    // With a lone input and output_node never set, the first call has no valid root. Index 1 in
    // the second call is one past the single node.
    GraphBuilder graph;
    graph.input("x");
    EXPECT_EQ(thrownText([&] { canonicalize(graph.expression()); }),
              "canonicalize(PhysicalExpression): output_node out of range.");
    EXPECT_EQ(thrownText([&] { canonicalize(graph.outputs({{"r", 1}})); }),
              "canonicalize(PhysicalOutputs): output node index out of range.");
    EXPECT_EQ(thrownText([] { canonicalize(PhysicalOutputs{}); }), "canonicalize(PhysicalOutputs): expr is null.");
    // The kind is written in the input table, so this error needs the PhysicalOutputs form.
    graph.expression().inputs[0].kind = static_cast<NamedInput::Kind>(3);
    EXPECT_EQ(thrownText([&] { canonicalize(graph.outputs({{"r", 0}})); }), "Unknown NamedInput::Kind.");
}

TEST(CanonicalForm, TextThatRepeatsSharedNodesBeyondTheBoundIsRefused) {
    // Each level adds a node to itself: 40 nodes whose text would take 2^40 copies of the input.
    GraphBuilder graph;
    uint32_t node = graph.input("x");
    for (int level = 0; level < 40; ++level)
        node = graph.binary(ExprOp::ADD, node, node);
    // The bound is 2^26 bytes. IN0 alone has three characters, so level 25 would already need 3 *
    // 2^25, about 100 million bytes; the exception has to come long before level 40.
    const std::string message = thrownText([&] { canonicalize(graph.outputs({{"r", node}})); });
    EXPECT_TRUE(message.starts_with("Canonical expression text would exceed 67108864 bytes.")) << message;
}

TEST(CanonicalForm, ConditionalsNestedTooDeeplyAreRefused) {
    GraphBuilder graph;
    PhysicalOutputs outputs = graph.outputs({{"r", graph.input("x")}});
    // The leaf is copied before the loop because outputs is moved from in each round.
    const PhysicalOutputs leaf = outputs;
    for (int level = 0; level < 300; ++level) {
        PhysicalOutputs parent = leaf;
        auto record = std::make_shared<PhysicalConditionalOutputs>();
        record->predicate = leaf;
        record->then_branch = leaf;
        // The else branch alone carries the chain, giving 300 levels against a limit of 256. The
        // move empties outputs, which is assigned again before it is next read.
        record->else_branch = std::move(outputs);
        parent.conditional = std::move(record);
        outputs = std::move(parent);
    }
    EXPECT_EQ(thrownText([&] { canonicalize(outputs); }), "Conditional outputs are nested more than 256 levels deep.");
}

TEST(CanonicalForm, InnerTextsOfALongChainAreReleased) {
    GraphBuilder graph;
    uint32_t node = graph.input("x");
    for (int i = 0; i < 500; ++i)
        node = graph.unary(ExprOp::NEG, node);
    std::vector<std::string> texts(graph.expression().nodes.size());
    std::vector<uint8_t> done(graph.expression().nodes.size(), 0);
    // A node's text contains the whole text of its operand, so keeping all 500 inner texts would
    // make memory grow with the square of the chain length.
    const std::string text = canonicalizeNode(graph.expression(), node, texts, done);
    size_t kept = 0;
    for (const std::string &memo : texts)
        kept += memo.size();
    EXPECT_EQ(kept, text.size()) << "only the requested node's text stays in the memo";
    EXPECT_EQ(done[node], 1);
    // Asking again is answered from the memo.
    EXPECT_EQ(canonicalizeNode(graph.expression(), node, texts, done), text);
}

}  // namespace
