// Forward dims of every node from the input dims, and the shape functions backward construction shares.
#include "AutodiffTestSupport.h"

#include "Utilities/Expression/Autodiff/ForwardShapeInference.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::failureText;
using VexaTest::ForwardGraph;
using Dims = std::vector<uint64_t>;
// The reshape and view cases below put this value in a dimension to have it inferred. In
// squeeze_axes it selects the singleton axes instead, so {1, 3, 1} becomes {3}.
constexpr uint64_t kInfer = UINT64_MAX;

// One row of the table: a graph of plain inputs plus one node, with either the dims that node must
// get or the message inference must fail with.
struct NodeDimsCase {
    std::string label;
    // Entry i becomes the graph input named "in" + i, and so node i.
    std::vector<Dims> inputs;
    /// Appends the node under test over inputs 0, 1, ... and returns it.
    std::function<uint32_t(ForwardGraph &)> build;
    Dims expected;
    // When this is not empty, the expected dims are not compared.
    std::string failure;
};

TEST(ForwardShapeInference, DimsOfEachOperation) {
    // The edit is copied into the returned builder, because the argument is a temporary that is
    // gone by the time the loop runs the builder.
    const auto one = [](ExprOp op, const std::function<void(ExprNode &)> &edit) {
        return [op, edit](ForwardGraph &g) { return g.op(op, 0, edit); };
    };
    // Operands are nodes 0 and 1, the first two inputs. The edit reaches the node by index after
    // it has been added, and by default changes nothing.
    const auto two = [](ExprOp op, const std::function<void(ExprNode &)> &edit = [](ExprNode &) {}) {
        return [op, edit](ForwardGraph &g) {
            const uint32_t n = g.op(op, 0, 1);
            edit(g.expression.nodes[n]);
            return n;
        };
    };
    // One set of attributes serves all three convolution cases, so they describe the same
    // convolution. Forward: (7 + 2 - 3) / 2 + 1 = 4. Data gradient: (4 - 1) * 2 + 3 - 2 = 7.
    // Filter gradient: 7 + 2 - (4 - 1) * 2 = 3.
    const auto conv = [](ExprNode &n) {
        n.conv_stride_h = n.conv_stride_w = 2;
        n.conv_pre_padding_h = n.conv_post_padding_h = n.conv_pre_padding_w = n.conv_post_padding_w = 1;
    };
    // In reshape, 0 copies the source dimension at that position: {0, kInfer} on {2, 3, 4} keeps 2
    // and infers 24 / 2 = 12, while 24 is not divisible by 5. Unsqueeze axes are positions in the
    // result, so {0, 3} on rank 2 fills both ends of a rank 4 shape and 5 is out of range.
    // Squeezing every axis leaves {1}, not an empty shape. Four segment offsets bound three
    // segments, hence {3, 4}.
    const std::vector<NodeDimsCase> cases = {
        {"ADD broadcast", {{4, 1}, {3}}, two(ExprOp::ADD), {4, 3}, ""},
        {"ADD of a scalar", {{}, {2, 5}}, two(ExprOp::ADD), {2, 5}, ""},
        {"reshape copy and infer", {{2, 3, 4}}, one(ExprOp::RESHAPE, [](ExprNode &n) { n.reshape_dims = {0, kInfer}; }), {2, 12}, ""},
        {"reshape not divisible", {{2, 3, 4}}, one(ExprOp::RESHAPE, [](ExprNode &n) { n.reshape_dims = {5, kInfer}; }), {},
         "AutoDiff reshape cannot infer a dimension that preserves the number of elements."},
        {"reshape changes the count", {{2, 3}}, one(ExprOp::RESHAPE, [](ExprNode &n) { n.reshape_dims = {5}; }), {},
         "AutoDiff reshape must preserve the number of elements."},
        {"view with infer marker", {{2, 3}}, one(ExprOp::VIEW, [](ExprNode &n) { n.view_dims = {kInfer}; }), {},
         "AutoDiff strided_view does not support infer-dimension markers."},
        {"unsqueeze", {{3, 4}}, one(ExprOp::UNSQ, [](ExprNode &n) { n.unsqueeze_axes = {0, 3}; }), {1, 3, 4, 1}, ""},
        {"unsqueeze unsorted", {{3, 4}}, one(ExprOp::UNSQ, [](ExprNode &n) { n.unsqueeze_axes = {3, 0}; }), {},
         "inferForwardNodeDims unsqueeze axes are out of range."},
        {"unsqueeze past the rank", {{3, 4}}, one(ExprOp::UNSQ, [](ExprNode &n) { n.unsqueeze_axes = {0, 5}; }), {},
         "inferForwardNodeDims unsqueeze axes are out of range."},
        {"sum of everything squeezed", {{4, 5}},
         one(ExprOp::RSUM, [](ExprNode &n) { n.squeeze_axes = {0, 1}; }), {1}, ""},
        {"squeeze singletons", {{1, 3, 1}}, one(ExprOp::SQZ, [](ExprNode &n) { n.squeeze_axes = {kInfer}; }), {3}, ""},
        {"squeeze a non-singleton", {{1, 3, 1}}, one(ExprOp::SQZ, [](ExprNode &n) { n.squeeze_axes = {1}; }), {},
         "inferForwardNodeDims squeeze axes must refer to singleton dimensions."},
        {"transpose", {{2, 3, 4}}, one(ExprOp::TRANSPOSE, [](ExprNode &) {}), {2, 4, 3}, ""},
        {"transpose of a vector", {{4}}, one(ExprOp::TRANSPOSE, [](ExprNode &) {}), {},
         "Autodiff transpose shape inference requires rank >= 2 tensors."},
        {"batched matmul", {{2, 3, 4}, {4, 5}}, two(ExprOp::MATMUL), {2, 3, 5}, ""},
        {"gemm transposed", {{2, 3}, {4, 3}}, two(ExprOp::GEMM, [](ExprNode &n) { n.transpose_rhs = true; }), {2, 4}, ""},
        {"conv2d", {{1, 3, 7, 7}, {8, 3, 3, 3}}, two(ExprOp::CONV2D, conv), {1, 8, 4, 4}, ""},
        {"conv2d backward data", {{8, 3, 3, 3}, {1, 8, 4, 4}}, two(ExprOp::CONV2D_BWD_DATA, conv), {1, 3, 7, 7}, ""},
        {"conv2d backward filter", {{1, 3, 7, 7}, {1, 8, 4, 4}}, two(ExprOp::CONV2D_BWD_FILTER, conv), {8, 3, 3, 3}, ""},
        {"segmented reduce", {{10, 4}, {4}},
         two(ExprOp::SEGMENTED_REDUCE_SUM, [](ExprNode &n) { n.ragged_runtime_elements_per_value = 4; }), {3, 4}, ""},
        {"segmented reduce width", {{10, 4}, {4}}, two(ExprOp::SEGMENTED_REDUCE_SUM), {},
         "inferForwardNodeDims segmented reduce elements-per-value metadata mismatch."},
        {"rms norm", {{6, 8}, {8}}, two(ExprOp::RMSNORM, [](ExprNode &n) { n.rms_norm_normalized_feature_count = 8; }), {6, 8}, ""},
        {"broadcast to", {{3, 1}}, one(ExprOp::BROADCAST_TO, [](ExprNode &n) { n.broadcast_dims = {2, 3, 4}; }), {2, 3, 4}, ""},
        {"fill", {{3}}, one(ExprOp::FILL, [](ExprNode &n) { n.fill_dims = {2, 5}; }), {2, 5}, ""},
        {"no rule", {{3}}, one(ExprOp::EMBEDDING_LOOKUP, [](ExprNode &) {}), {}, "inferForwardNodeDims encountered unknown ExprOp."},
    };
    for (const NodeDimsCase &test : cases) {
        SCOPED_TRACE(test.label);
        // A fresh graph for each case makes node numbering restart, which the fixed operand ids 0
        // and 1 in the builders depend on.
        ForwardGraph g;
        InputDimsMap dims;
        for (size_t i = 0; i < test.inputs.size(); ++i) {
            g.input("in" + std::to_string(i));
            // Dims are looked up by input name, so this key has to match the name given to the
            // graph.
            dims["in" + std::to_string(i)] = test.inputs[i];
        }
        const uint32_t node = test.build(g);
        std::vector<Dims> result;
        EXPECT_EQ(failureText([&] { result = inferForwardNodeDims(g.expression, dims); }), test.failure);
        // After an expected failure the result was never assigned, and at(node) on the empty
        // vector would throw.
        if (test.failure.empty())
            EXPECT_EQ(result.at(node), test.expected);
    }
}

// Each backward output must take the shape of the operand it is the gradient of. Axis 1 is 4 in q
// but 2 in k and v, so a rule that copied q's shape to the others would be caught.
TEST(ForwardShapeInference, AttentionBackwardOutputs) {
    const auto dimsOf = [](ExprOp op, const Dims &dO) {
        ForwardGraph g;
        // The attention output these dims imply is {1, 4, 5, 3}: the leading dims of q and the
        // last dim of v. The bias pairs the 5 positions of q with the 6 of k.
        InputDimsMap dims{{"q", {1, 4, 5, 8}}, {"k", {1, 2, 6, 8}}, {"v", {1, 2, 6, 3}}, {"dO", dO}, {"bias", {1, 4, 5, 6}}};
        for (const char *name : {"q", "k", "v", "dO", "bias"})
            g.input(name);
        const uint32_t node = g.op(op, 0, 1, 2);
        // With q, k and v in the three operand slots, dO (node 3) travels in alpha_node and the
        // bias (node 4) in beta_node. The order of the names in the loop above fixes these
        // numbers.
        g.expression.nodes[node].alpha_node = 3;
        g.expression.nodes[node].beta_node = 4;
        return inferForwardNodeDims(g.expression, dims).at(node);
    };
    EXPECT_EQ(dimsOf(ExprOp::ATTN_BW_Q, {1, 4, 5, 3}), (Dims{1, 4, 5, 8}));
    EXPECT_EQ(dimsOf(ExprOp::ATTN_BW_K, {1, 4, 5, 3}), (Dims{1, 2, 6, 8}));
    EXPECT_EQ(dimsOf(ExprOp::ATTN_BW_V, {1, 4, 5, 3}), (Dims{1, 2, 6, 3}));
    EXPECT_EQ(dimsOf(ExprOp::ATTN_BW_BIAS, {1, 4, 5, 3}), (Dims{1, 4, 5, 6}));
    // dO must have the attention output's dims.
    EXPECT_EQ(failureText([&] { dimsOf(ExprOp::ATTN_BW_Q, {1, 4, 5, 8}); }),
              "Autodiff attention-backward dO shape must match attention output shape.");
}

TEST(ForwardShapeInference, InputsWithoutDimsAndRuntimeScalars) {
    ForwardGraph g;
    g.input("x");
    g.op(ExprOp::FILL, 0);
    // Without dims nothing is inspected, so even a node without a rule passes.
    EXPECT_TRUE(inferForwardNodeDims(g.expression, std::nullopt).empty());

    ForwardGraph scalars;
    scalars.input("x");
    scalars.expression.getOrCreateInputSlot("s", NamedInput::Kind::RUNTIME_SCALAR);
    ExprNode read;
    read.op = ExprOp::RIN;
    // Slot 0 belongs to "x", so the runtime scalar created after it is slot 1.
    read.input_slot = 1;
    scalars.add(read);
    scalars.op(ExprOp::MUL, 0, 1);
    // The map has no entry for "s": a runtime scalar needs no dims and leaves the product with the
    // shape of x.
    EXPECT_EQ(inferForwardNodeDims(scalars.expression, InputDimsMap{{"x", {2, 2}}}).at(2), (Dims{2, 2}));
    EXPECT_EQ(failureText([&] { inferForwardNodeDims(scalars.expression, InputDimsMap{{"y", {2}}}); }),
              "Missing forward input dimensions for autodiff shape specialization input: x");
}

// The function finds a dense shape in which the view's elements can be laid out, or nothing when
// there is none.
TEST(ForwardShapeInference, DenseSourcesOfStridedViews) {
    struct ViewCase {
        Dims dims, strides;
        uint64_t offset;
        std::optional<Dims> expected;
    };
    // With strides {1, 3}, element (i, j) sits at i + 3j, a transposed {4, 3} tensor. Stride 5
    // means rows of 5: offset 1 covers columns 1 and 2, but offset 4 would run over the row end.
    // Strides {40, 4, 1} on {2, 3, 4} make 12 contiguous elements within each row of 40. A zero
    // stride reads the same elements repeatedly and has no such source.
    const std::vector<ViewCase> cases = {
        {{3, 4}, {1, 3}, 0, Dims{4, 3}},
        {{3, 2}, {5, 1}, 1, Dims{3, 5}},
        {{3, 2}, {5, 1}, 4, std::nullopt},
        {{6}, {2}, 1, Dims{6, 2}},
        {{2, 3, 4}, {40, 4, 1}, 2, Dims{2, 40}},
        {{3, 4}, {0, 1}, 0, std::nullopt},
    };
    for (const ViewCase &test : cases) {
        ExprNode view;
        view.op = ExprOp::VIEW;
        view.view_dims = test.dims;
        view.view_strides = test.strides;
        view.view_element_offset = test.offset;
        EXPECT_EQ(inferPackedDenseSourceDimsForStridedViewBackward(view), test.expected);
    }
}

TEST(ForwardShapeInference, SharedShapeFunctions) {
    // An empty axis list means all axes of the input.
    EXPECT_EQ(resolveReductionAxesForInputRank({}, 3), (Dims{0, 1, 2}));
    // Order and duplicates do not count when axis lists are compared.
    EXPECT_TRUE(axesEqualNormalized({2, 0, 2}, {0, 2}));
    EXPECT_EQ(failureText([&] { dynamicDimsNumel({2, 0}, "label"); }), "label contains unresolved dynamic dimensions.");
    // The product would be 2^80, which must be reported instead of wrapping.
    EXPECT_EQ(failureText([&] { dynamicDimsNumel({1ull << 40, 1ull << 40}, "label"); }), "label dimensions overflow uint64_t.");
    EXPECT_EQ(failureText([&] { resolveBackwardAliasDims({2}, {kInfer, kInfer}, true, "r"); }),
              "r supports at most one infer-dimension marker.");
    // The 0 in position 1 asks for source dimension 1, which a rank 1 source does not have.
    EXPECT_EQ(failureText([&] { resolveBackwardAliasDims({2}, {1, 0}, true, "r"); }),
              "r copy-dimension marker is out of range for source rank.");
    ExprNode gemm;
    gemm.op = ExprOp::GEMM;
    gemm.transpose_rhs = true;
    // The transposed right operand is 3 by 4, so the product is {2, 4}. The addend has to match
    // the 4 columns; below, one with 2 elements matches only the rows and is refused.
    EXPECT_EQ(inferMatmulOutputDims(gemm, {2, 3}, {4, 3}, Dims{4}), (Dims{2, 4}));
    EXPECT_EQ(failureText([&] { inferMatmulOutputDims(gemm, {2, 3}, {4, 3}, Dims{2}); }),
              "Autodiff shape inference found GEMM bias epilogue addend incompatible with output columns.");
    ExprNode matmul;
    matmul.op = ExprOp::MATMUL;
    // The addend would fit the 4 output columns, so it is refused because of the operation, not
    // its size.
    EXPECT_EQ(failureText([&] { inferMatmulOutputDims(matmul, {2, 3}, {3, 4}, Dims{4}); }),
              "Autodiff MATMUL shape inference does not accept an addend tensor.");
}

}  // namespace
