/*
 * Checks how attention output and bias shapes follow from the query, key and value shapes. Stored
 * dimensions are first brought into the logical order batch, heads, sequence, head dimension, then
 * compared with each other, and the result is put into the output layout. Dense inputs have rank
 * 4; the ragged form also accepts packed rank-3 tensors without a batch dimension. Refusals are
 * matched by their exact text, which also shows which check comes first.
 */
#include "Expression/Builders/BuilderTestSupport.h"
#include "Utilities/Expression/Shapes/AttentionShapeInference.h"

namespace ShapesTest {
namespace {

using namespace VexaImplementation;
using VexaBuilderTest::expectRefusals;
using VexaBuilderTest::Thrown;
using Dims = std::vector<uint64_t>;

// Nodes store layouts as plain integers, so these constants stand in for the AttentionTensorLayout
// values when a node is built.
constexpr int32_t BHSD = 0;
constexpr int32_t BSHD = 1;

ExprNode attentionNode(int32_t q, int32_t k, int32_t v, int32_t o, bool ragged = false) {
    ExprNode node;
    node.op = ExprOp::ATTENTION;
    node.attention_q_layout = q;
    node.attention_k_layout = k;
    node.attention_v_layout = v;
    node.attention_o_layout = o;
    node.attention_use_ragged_offsets = ragged;
    return node;
}

TEST(AttentionShapes, LogicalDimsByLayout) {
    // The logical order is that of BHSD, which passes unchanged. Under BSHD {2, 3, 4, 5} means
    // sequence 3 and heads 4, so the middle two change places and give {2, 4, 3, 5}.
    EXPECT_EQ(logicalAttentionDims({2, 3, 4, 5}, AttentionTensorLayout::BHSD, "q"), (Dims{2, 3, 4, 5}));
    EXPECT_EQ(logicalAttentionDims({2, 3, 4, 5}, AttentionTensorLayout::BSHD, "q"), (Dims{2, 4, 3, 5}));
    EXPECT_EQ(logicalAttentionDimsForAutodiff({2, 3, 4, 5}, AttentionTensorLayout::BSHD, "k"), (Dims{2, 4, 3, 5}));
    EXPECT_EQ(attentionOutputDimsForAutodiff(AttentionTensorLayout::BHSD, 2, 3, 4, 5), (Dims{2, 3, 4, 5}));
    // Here the arguments are logical, 3 heads and sequence 4, and the result is the stored order.
    // Swapping the middle two is its own inverse, so the numbers match those of the reading
    // direction.
    EXPECT_EQ(attentionOutputDimsForAutodiff(AttentionTensorLayout::BSHD, 2, 3, 4, 5), (Dims{2, 4, 3, 5}));
    // A value outside the two known layouts, to reach the refusal branches of the three functions.
    const auto bad = static_cast<AttentionTensorLayout>(2);
    expectRefusals({
        {"stage rank", [] { logicalAttentionDims({2, 3, 4}, AttentionTensorLayout::BHSD, "k"); }, Thrown::Runtime,
         "Attention stage requires rank-4 tensor 'k'."},
        {"stage layout", [&] { logicalAttentionDims({2, 3, 4, 5}, bad, "k"); }, Thrown::Runtime,
         "Unsupported attention layout for tensor 'k'."},
        {"autodiff rank", [] { logicalAttentionDimsForAutodiff({2, 3}, AttentionTensorLayout::BHSD, "v"); },
         Thrown::Runtime, "Autodiff attention shape inference requires rank-4 v tensor."},
        {"autodiff layout", [&] { logicalAttentionDimsForAutodiff({2, 3, 4, 5}, bad, "v"); }, Thrown::Runtime,
         "Autodiff attention shape inference does not support the configured layout for v."},
        {"output layout", [&] { attentionOutputDimsForAutodiff(bad, 1, 1, 1, 1); }, Thrown::Runtime,
         "Autodiff attention shape inference does not support the configured output layout."},
    });
}

TEST(AttentionShapes, DenseOutputDims) {
    // Grouped-query attention: 8 query heads over 2 key/value heads, value head dim 32.
    const Dims q{2, 8, 16, 64};
    // Key and value share heads 2 and length 24, and the key's last dimension of 64 matches the
    // query's. The output takes batch 2, heads 8 and length 16 from the query and its last
    // dimension, 32, from the value; the length 24 drops out.
    const Dims k{2, 2, 24, 64};
    const Dims v{2, 2, 24, 32};
    EXPECT_EQ(inferAttentionOutputDims(attentionNode(BHSD, BHSD, BHSD, BHSD), q, k, v), (Dims{2, 8, 16, 32}));
    // The output layout changes the order of the result and none of its sizes: {2, 8, 16, 32}
    // becomes {2, 16, 8, 32}.
    EXPECT_EQ(inferAttentionOutputDims(attentionNode(BHSD, BHSD, BHSD, BSHD), q, k, v), (Dims{2, 16, 8, 32}));
    // Stored BSHD inputs are read by their layouts.
    EXPECT_EQ(inferAttentionOutputDims(attentionNode(BSHD, BSHD, BHSD, BHSD), {2, 16, 8, 64}, {2, 24, 2, 64}, v),
              (Dims{2, 8, 16, 32}));

    const ExprNode node = attentionNode(BHSD, BHSD, BHSD, BHSD);
    // In the multiple case 6 query heads over 4 leave a remainder of 2. Zero key/value heads get
    // the same message and must be caught before the remainder is taken, since dividing by zero is
    // undefined. That message also shows that the head check precedes the general non-zero check.
    expectRefusals({
        {"batch", [&] { inferAttentionOutputDims(node, q, k, {3, 2, 24, 32}); }, Thrown::Runtime,
         "Autodiff attention shape inference found mismatched q/k/v batch dimensions."},
        {"kv heads", [&] { inferAttentionOutputDims(node, q, k, {2, 4, 24, 32}); }, Thrown::Runtime,
         "Autodiff attention shape inference found mismatched k/v head counts."},
        {"head multiple", [&] { inferAttentionOutputDims(node, {2, 6, 16, 64}, {2, 4, 24, 64}, {2, 4, 24, 32}); },
         Thrown::Runtime, "Autodiff attention query heads must be an integer multiple of key/value heads."},
        {"zero kv heads", [&] { inferAttentionOutputDims(node, q, {2, 0, 24, 64}, {2, 0, 24, 32}); }, Thrown::Runtime,
         "Autodiff attention query heads must be an integer multiple of key/value heads."},
        {"kv length", [&] { inferAttentionOutputDims(node, q, k, {2, 2, 25, 32}); }, Thrown::Runtime,
         "Autodiff attention shape inference found mismatched k/v sequence lengths."},
        {"head dim", [&] { inferAttentionOutputDims(node, q, {2, 2, 24, 48}, v); }, Thrown::Runtime,
         "Autodiff attention q/k head dimensions must match."},
        {"zero query length", [&] { inferAttentionOutputDims(node, {2, 8, 0, 64}, k, v); }, Thrown::Runtime,
         "Autodiff attention q/k/v dimensions must be non-zero."},
        {"rank", [&] { inferAttentionOutputDims(node, {8, 16, 64}, k, v); }, Thrown::Runtime,
         "Autodiff attention shape inference requires rank-4 q tensor."},
    });
}

TEST(AttentionShapes, RaggedOutputDims) {
    // All four layouts are BSHD because the ragged path refuses any other. A packed tensor has the
    // shape {tokens, heads, head dimension}, with the rows of the batch laid end to end.
    const ExprNode node = attentionNode(BSHD, BSHD, BSHD, BSHD, true);
    // Packed query over packed keys and values: one output row per query token.
    EXPECT_EQ(inferAttentionOutputDims(node, {100, 8, 64}, {120, 2, 64}, {120, 2, 32}), (Dims{100, 8, 32}));
    // Dense query over packed keys and values: the output layout's dims.
    EXPECT_EQ(inferAttentionOutputDims(node, {4, 16, 8, 64}, {120, 2, 64}, {120, 2, 32}), (Dims{4, 16, 8, 32}));
    // The ragged flag does not force packed storage: key and value may be rank 4 as well, as long
    // as both have the same rank.
    EXPECT_EQ(inferAttentionOutputDims(node, {4, 16, 8, 64}, {4, 20, 2, 64}, {4, 20, 2, 32}), (Dims{4, 16, 8, 32}));

    // Batch sizes can be compared only when query and keys are both dense, as with 4 against 3 in
    // the last case; a packed tensor has no batch dimension to compare. An empty packed query has
    // a message of its own, separate from the one for empty keys and values.
    expectRefusals({
        {"query rank", [&] { inferAttentionOutputDims(node, {8, 64}, {120, 2, 64}, {120, 2, 32}); }, Thrown::Runtime,
         "Autodiff ragged attention requires Q to be packed rank-3 or dense rank-4 and K/V to share the same "
         "rank-3/rank-4 domain."},
        {"mixed k/v ranks", [&] { inferAttentionOutputDims(node, {100, 8, 64}, {120, 2, 64}, {1, 120, 2, 32}); },
         Thrown::Runtime,
         "Autodiff ragged attention requires Q to be packed rank-3 or dense rank-4 and K/V to share the same "
         "rank-3/rank-4 domain."},
        {"layout",
         [&] {
             inferAttentionOutputDims(attentionNode(BSHD, BSHD, BSHD, BHSD, true), {100, 8, 64}, {120, 2, 64},
                                      {120, 2, 32});
         },
         Thrown::Runtime, "Autodiff ragged/mixed attention requires BSHD logical layout."},
        {"zero", [&] { inferAttentionOutputDims(node, {100, 8, 64}, {0, 2, 64}, {0, 2, 32}); }, Thrown::Runtime,
         "Autodiff ragged/mixed attention q/k/v dimensions must be non-zero."},
        {"k/v", [&] { inferAttentionOutputDims(node, {100, 8, 64}, {120, 2, 64}, {110, 2, 32}); }, Thrown::Runtime,
         "Autodiff ragged/mixed attention found mismatched K/V dimensions."},
        {"heads", [&] { inferAttentionOutputDims(node, {100, 6, 64}, {120, 4, 64}, {120, 4, 32}); }, Thrown::Runtime,
         "Autodiff attention query heads must be an integer multiple of key/value heads."},
        {"head dim", [&] { inferAttentionOutputDims(node, {100, 8, 64}, {120, 2, 48}, {120, 2, 32}); }, Thrown::Runtime,
         "Autodiff attention q/k head dimensions must match."},
        {"capacity", [&] { inferAttentionOutputDims(node, {0, 8, 64}, {120, 2, 64}, {120, 2, 32}); }, Thrown::Runtime,
         "Autodiff ragged attention query packed capacity must be non-zero."},
        {"batch", [&] { inferAttentionOutputDims(node, {4, 16, 8, 64}, {3, 20, 2, 64}, {3, 20, 2, 32}); },
         Thrown::Runtime, "Autodiff attention shape inference found mismatched q/k batch dimensions."},
    });
}

TEST(AttentionShapes, BiasDims) {
    // The bias has one score per query and key position, so its shape is batch, query heads, query
    // length, key length. The query is stored as BSHD here, yet the result {2, 8, 16, 24} is in
    // logical order.
    EXPECT_EQ(inferAttentionDenseBiasDims(attentionNode(BSHD, BHSD, BHSD, BHSD), {2, 16, 8, 64}, {2, 8, 24, 64}),
              (Dims{2, 8, 16, 24}));
    expectRefusals({
        {"ragged", [] { inferAttentionDenseBiasDims(attentionNode(BSHD, BSHD, BSHD, BSHD, true), {100, 8, 64}, {120, 8, 64}); },
         Thrown::Runtime,
         "Autodiff ragged/mixed attention dBias shape inference is unavailable because production ragged score-bias "
         "backward is unsupported."},
        {"batch", [] { inferAttentionDenseBiasDims(attentionNode(BHSD, BHSD, BHSD, BHSD), {2, 8, 16, 64}, {3, 8, 24, 64}); },
         Thrown::Runtime, "Autodiff attention dBias shape inference found mismatched q/k batch dimensions."},
    });

    struct Row {
        Dims dims;
        bool allowed;
    };
    // Each bias dimension must be either 1 or the full size, here 4, 8, 16 and 24. A batch of 2 is
    // refused although it divides 4, since only size 1 is broadcast. The rank must be exactly 4,
    // so neither a missing leading dimension nor a fifth one of size 1 is accepted.
    const Row rows[] = {
        {{1, 8, 1, 24}, true}, {{4, 8, 16, 24}, true}, {{1, 1, 1, 1}, true},  {{2, 8, 16, 24}, false},
        {{4, 8, 16}, false},   {{4, 8, 16, 23}, false}, {{1, 1, 1, 1, 1}, false},
    };
    // Printing the dimensions tells which row failed, as the rows carry no label.
    for (const Row &row : rows)
        EXPECT_EQ(isAllowedAttentionBiasDims(row.dims, 4, 8, 16, 24), row.allowed) << ::testing::PrintToString(row.dims);
    // This text states the same rule in words for use in messages: "1|B" means size 1 or the batch
    // size, and the actual sizes follow in the same order.
    EXPECT_EQ(attentionBiasShapeDescription(4, 8, 16, 24), "[1|B,1|Hq,1|Sq,1|Skv] for B/Hq/Sq/Skv=[4,8,16,24]");
}

}  // namespace
}  // namespace ShapesTest
