/*
 * Checks the shape-changing expression builders and the shape-inference functions that work on
 * concrete dimensions. Builders record what the caller asked for in the node, refusing bad
 * arguments at once, and they may leave markers in it, such as a dimension to infer. The inference
 * functions are called directly with plain dimension lists and turn markers into real axes and
 * sizes. Strided views and their backward form get the closest look, since their checks rest on
 * overflow-prone arithmetic. The last test covers the search for nodes known to be zero.
 */
#include "BuilderTestSupport.h"

#include "Utilities/Expression/Shapes/ShapeFunctions.h"

#include <cmath>
#include <limits>

namespace VexaBuilderTest {
namespace {

// All 64 bits set. Its meaning depends on the field: the one dimension to infer in reshape, the
// last axis in takeAlongAxis, the singleton axes in squeeze lists. broadcastTo and stridedView
// refuse it as a dimension.
constexpr uint64_t kShapeBuildersAllAxes = std::numeric_limits<uint64_t>::max();
using Dims = std::vector<uint64_t>;

TEST(ShapeBuilders, NodesCarryTheirAttributes) {
    const Expression a = x();
    EXPECT_EQ(node(a.reshape({kShapeBuildersAllAxes, 4})).reshape_dims, (Dims{kShapeBuildersAllAxes, 4}));
    EXPECT_EQ(node(a.reshape({0, 3})).reshape_dims, (Dims{0, 3}));  // 0 is left to shape inference
    EXPECT_EQ(node(a.broadcastTo({2, 3})).broadcast_dims, (Dims{2, 3}));

    const ExprNode &view = node(a.stridedView({2, 3}, {1, 2}, 5));
    EXPECT_EQ(view.op, ExprOp::VIEW);
    EXPECT_EQ(view.view_dims, (Dims{2, 3}));
    EXPECT_EQ(view.view_strides, (Dims{1, 2}));
    EXPECT_EQ(view.view_element_offset, 5u);

    const ExprNode &viewBackward = node(a.stridedViewBackward({6}, {3, 2}, {1, 3}, 0));
    EXPECT_EQ(viewBackward.op, ExprOp::VIEW_BWD);
    EXPECT_EQ(viewBackward.fill_dims, (Dims{6}));
    EXPECT_EQ(viewBackward.view_dims, (Dims{3, 2}));  // stored as given, not reordered
    EXPECT_EQ(viewBackward.view_strides, (Dims{1, 3}));

    // Sorted with duplicates removed, whereas the reductions keep their squeeze lists as given.
    EXPECT_EQ(node(a.squeeze({2, 0, 2})).squeeze_axes, (Dims{0, 2}));
    EXPECT_EQ(node(a.unsqueeze({3, 1, 3})).unsqueeze_axes, (Dims{1, 3}));
    EXPECT_TRUE(node(a.squeeze({})).squeeze_axes.empty());

    const Expression taken = Expression::takeAlongAxis(a, y(), -1);
    EXPECT_EQ(op(taken), ExprOp::TAKE_ALONG_AXIS);
    // The axis travels in the reduction_axes field, with -1 kept as the all-ones marker.
    EXPECT_EQ(node(taken).reduction_axes, (Dims{kShapeBuildersAllAxes}));
    EXPECT_EQ(rhs(taken).inputBinding->name, "y");
    EXPECT_EQ(node(a.takeAlongAxis(y(), 3)).reduction_axes, (Dims{3}));

    // outerProduct is a matmul of unsqueezed vectors; dotProduct a full reduce_sum of the product.
    const Expression outer = Expression::outerProduct(a, y(), DataType::FP32, DataType::FP16);
    EXPECT_EQ(op(outer), ExprOp::MATMUL);
    // With vectors of n and m elements, the left becomes n x 1 and the right 1 x m, so the matmul
    // yields n x m without transposing either side.
    EXPECT_EQ(lhs(outer).expr.unsqueeze_axes, (Dims{1}));
    EXPECT_EQ(rhs(outer).expr.unsqueeze_axes, (Dims{0}));
    EXPECT_EQ(node(outer).compute_dtype, DataType::FP32);
    EXPECT_EQ(node(outer).output_dtype, DataType::FP16);
    EXPECT_FALSE(node(outer).transpose_lhs || node(outer).transpose_rhs);
    const Expression dot = a.dotProduct(y());
    EXPECT_EQ(op(dot), ExprOp::RSUM);
    // No reduction axes means reducing over all of them; the squeeze marker then asks for the
    // leftover size-1 axes to go.
    EXPECT_TRUE(node(dot).reduction_axes.empty());
    EXPECT_EQ(node(dot).squeeze_axes, (Dims{kShapeBuildersAllAxes}));
    EXPECT_EQ(lhs(dot).expr.op, ExprOp::MUL);
}

TEST(ShapeBuilders, RefusalsInTheirOrder) {
    const Expression a = x();
    const Expression empty;
    // An empty expression with no dimensions reports emptiness, but takeAlongAxis with axis -2
    // reports the axis before the empty input. For outerProduct and dotProduct the message comes
    // from the step they are built from, the unsqueeze and the combining of operands.
    expectRefusals({
        {"reshape empty", [&] { empty.reshape({}); }, Thrown::Runtime, "Cannot reshape an empty expression"},
        {"reshape no dims", [&] { a.reshape({}); }, Thrown::InvalidArgument,
         "Expression::reshape requires at least one dimension."},
        {"reshape two markers",
         [&] {
             a.reshape({kShapeBuildersAllAxes, kShapeBuildersAllAxes});
         },
         Thrown::InvalidArgument, "Expression::reshape supports at most one infer-dimension marker."},
        {"broadcast empty", [&] { empty.broadcastTo({}); }, Thrown::Runtime, "Cannot broadcast an empty expression"},
        {"broadcast no dims", [&] { a.broadcastTo({}); }, Thrown::InvalidArgument,
         "Expression::broadcastTo requires non-empty target dimensions."},
        {"broadcast zero",
         [&] {
             a.broadcastTo({0, 3});
         },
         Thrown::InvalidArgument, "Expression::broadcastTo requires concrete non-zero target dimensions."},
        {"broadcast marker", [&] { a.broadcastTo({kShapeBuildersAllAxes}); }, Thrown::InvalidArgument,
         "Expression::broadcastTo requires concrete non-zero target dimensions."},
        {"view empty", [&] { empty.stridedView({}, {}, 0); }, Thrown::Runtime,
         "Cannot create a strided view from an empty expression"},
        {"view rank",
         [&] {
             a.stridedView({2, 3}, {1}, 0);
         },
         Thrown::InvalidArgument,
         "Expression::stridedView requires dimensions and strides with the same non-zero rank."},
        {"view no dims", [&] { a.stridedView({}, {}, 0); }, Thrown::InvalidArgument,
         "Expression::stridedView requires dimensions and strides with the same non-zero rank."},
        {"view marker", [&] { a.stridedView({kShapeBuildersAllAxes}, {1}, 0); }, Thrown::InvalidArgument,
         "Expression::stridedView does not support infer-dimension markers."},
        {"unsqueeze empty", [&] { empty.unsqueeze({0}); }, Thrown::Runtime, "Cannot unsqueeze an empty expression"},
        {"squeeze empty", [&] { empty.squeeze({0}); }, Thrown::Runtime, "Cannot squeeze an empty expression"},
        {"take axis -2 before emptiness", [&] { Expression::takeAlongAxis(empty, a, -2); }, Thrown::InvalidArgument,
         "Expression::takeAlongAxis currently supports only axis=-1 or an explicit non-negative axis."},
        {"take empty", [&] { a.takeAlongAxis(empty, 0); }, Thrown::Runtime, "Cannot combine empty expressions"},
        {"outer empty", [&] { Expression::outerProduct(a, empty); }, Thrown::Runtime,
         "Cannot unsqueeze an empty expression"},
        {"dot empty", [&] { a.dotProduct(empty); }, Thrown::Runtime, "Cannot combine empty expressions"},
    });
}

TEST(ShapeBuilders, StridedViewBackwardChecksTheView) {
    const Expression g = x();
    struct Accepted {
        Dims source, view, strides;
        uint64_t offset;
    };
    // The span of a view is 1 plus the sum of (dim - 1) * stride, and offset plus span may not
    // exceed the source element count. Each row ends exactly on the last source element. Third
    // row: 1 + 4 + 1 = 6, plus offset 2, gives 8 = 2 * 4. Fourth row: the stride of 7 counts zero
    // times, so span 3 plus offset 3 gives 6.
    for (const Accepted &row : std::vector<Accepted>{
             {{6}, {2, 3}, {3, 1}, 0},       // span 6
             {{6}, {3, 2}, {1, 3}, 0},       // ordered by stride
             {{2, 4}, {2, 2}, {4, 1}, 2},    // a window at an offset
             {{6}, {1, 3}, {7, 1}, 3},       // a size-1 axis never overlaps
             {{5}, {1, 1}, {2, 2}, 4},       // equal strides on size-1 axes
         })
        EXPECT_NO_THROW(g.stridedViewBackward(row.source, row.view, row.strides, row.offset));

    const char *overlap = "Expression::stridedViewBackward requires a non-overlapping positive-stride view.";
    const char *exceeds = "Expression::stridedViewBackward view exceeds its source storage.";
    expectRefusals({
        {"empty", [] { Expression().stridedViewBackward({6}, {6}, {1}, 0); }, Thrown::Runtime,
         "Cannot create a strided-view backward from an empty expression"},
        {"no source", [&] { g.stridedViewBackward({}, {6}, {1}, 0); }, Thrown::InvalidArgument,
         "Expression::stridedViewBackward requires non-empty source dimensions."},
        {"rank",
         [&] {
             g.stridedViewBackward({6}, {2, 3}, {1}, 0);
         },
         Thrown::InvalidArgument,
         "Expression::stridedViewBackward requires view dimensions and strides with the same non-zero rank."},
        {"source zero",
         [&] {
             g.stridedViewBackward({6, 0}, {2}, {1}, 0);
         },
         Thrown::InvalidArgument, "Expression::stridedViewBackward requires concrete non-zero source dimensions."},
        {"source overflow",
         [&] {
             // 2^32 * 2^32 is 2^64, one more than uint64_t can hold; unchecked, the product would
             // wrap to 0.
             g.stridedViewBackward({1ull << 32, 1ull << 32}, {2}, {1}, 0);
         },
         Thrown::Overflow, "Expression::stridedViewBackward source element count overflows uint64_t."},
        {"overlapping",
         [&] {
             // Positions (0, 1) and (1, 0) would both land on element 1.
             g.stridedViewBackward({6}, {2, 3}, {1, 1}, 0);
         },
         Thrown::InvalidArgument, overlap},
        {"zero stride on size 1",
         [&] {
             // A zero stride is refused even on a size-1 axis, where it could not cause overlap; a
             // stride of 7 on such an axis is accepted above.
             g.stridedViewBackward({6}, {1, 3}, {0, 1}, 0);
         },
         Thrown::InvalidArgument, overlap},
        {"view dim zero", [&] { g.stridedViewBackward({6}, {0}, {1}, 0); }, Thrown::InvalidArgument, overlap},
        {"span overflow",
         [&] {
             // The second axis adds 2 * (2^63 - 1) = 2^64 - 2 and the first adds 2, so the sum is
             // 2^64 and no longer fits. The axes do not overlap, so the overlap rule does not
             // catch this case.
             g.stridedViewBackward({6}, {3, 3}, {1, kShapeBuildersAllAxes / 2}, 0);
         },
         Thrown::Overflow, "Expression::stridedViewBackward view storage span overflows uint64_t."},
        {"offset past span",
         [&] {
             // This view spans all 6 elements, so an offset of 1 would need a seventh.
             g.stridedViewBackward({6}, {2, 3}, {3, 1}, 1);
         },
         Thrown::InvalidArgument, exceeds},
        {"offset at end", [&] { g.stridedViewBackward({6}, {1}, {1}, 6); }, Thrown::InvalidArgument, exceeds},
    });
}

TEST(ShapeFunctions, BroadcastToOutputDims) {
    EXPECT_EQ(inferBroadcastToOutputDims({}, {2, 3}), (Dims{2, 3}));
    EXPECT_EQ(inferBroadcastToOutputDims({3}, {2, 3}), (Dims{2, 3}));
    // Shapes align from the right: 3 meets 3, the 1 stretches to 2, and 4 is added in front.
    EXPECT_EQ(inferBroadcastToOutputDims({1, 3}, {4, 2, 3}), (Dims{4, 2, 3}));
    expectRefusals({
        {"empty target", [] { inferBroadcastToOutputDims({1}, {}); }, Thrown::InvalidArgument,
         "BROADCAST_TO requires non-empty target dimensions."},
        {"zero target", [] { inferBroadcastToOutputDims({1}, {0}); }, Thrown::InvalidArgument,
         "BROADCAST_TO requires concrete non-zero target dimensions."},
        {"rank",
         [] {
             inferBroadcastToOutputDims({2, 3}, {3});
         },
         Thrown::InvalidArgument, "BROADCAST_TO target rank may not be smaller than the input rank."},
        {"unresolved input",
         [] {
             inferBroadcastToOutputDims({kShapeBuildersAllAxes, 3}, {2, 3});
         },
         Thrown::InvalidArgument, "BROADCAST_TO requires concrete non-zero input dimensions during shape inference."},
        {"incompatible",
         [] {
             // Right alignment pairs the 2 with 3, not with the leading 2.
             inferBroadcastToOutputDims({2}, {2, 3});
         },
         Thrown::InvalidArgument, "BROADCAST_TO target dimensions are not broadcast-compatible with the input."},
    });
}

TEST(ShapeFunctions, SingleOperationShapeRules) {
    EXPECT_EQ(stripSingletonDimensions({1, 4, 1, 3}), (Dims{4, 3}));
    EXPECT_EQ(inferTransposeOutputDims({2, 3, 4}), (Dims{2, 4, 3}));

    ExprNode take;
    take.op = ExprOp::TAKE_ALONG_AXIS;
    // With no axis stored, the last one is used, and the result takes the shape of the indices.
    EXPECT_EQ(inferTakeAlongAxisOutputDims(take, {4, 5}, {4, 2}), (Dims{4, 2}));
    take.reduction_axes = {0};
    EXPECT_EQ(inferTakeAlongAxisOutputDims(take, {4, 5}, {7, 5}), (Dims{7, 5}));
    // A copy, so that take keeps axis 0 for the refusal rows. There {2, 3} against {2, 4} differs
    // on axis 1 and is refused, which the default last axis would allow.
    ExprNode takeAxis3 = take;
    takeAxis3.reduction_axes = {3};

    EXPECT_EQ(normalizeSqueezeAxesForInputDims({1, 3, 1}, {}), Dims{});
    EXPECT_EQ(normalizeSqueezeAxesForInputDims({1, 3, 1}, {kShapeBuildersAllAxes}), (Dims{0, 2}));
    EXPECT_EQ(normalizeSqueezeAxesForInputDims({1, 3, 1}, {2, 0, 2}), (Dims{0, 2}));
    // Axes count in the output rank: one input dimension plus two distinct axes gives rank 3, so
    // axis 2 is valid and the shape becomes {1, 3, 1}. With {2} alone the output rank is 2, and
    // axis 2 is refused below.
    EXPECT_EQ(normalizeUnsqueezeAxesForInputDims({3}, {2, 0, 2}), (Dims{0, 2}));
    EXPECT_EQ(normalizedReductionUnsqueezeAxes({4, 5}, {1}, {kShapeBuildersAllAxes}), (Dims{1}));
    // Reducing {4, 5} over both axes leaves {1, 1}, but squeezing stops at rank 1, so a single
    // axis has to be put back.
    EXPECT_EQ(normalizedReductionUnsqueezeAxes({4, 5}, {}, {kShapeBuildersAllAxes}), (Dims{0}));  // rank 1 stays
    EXPECT_EQ(vexaAttentionDims(AttentionTensorLayout::BHSD, 1, 2, 3, 4), (Dims{1, 2, 3, 4}));
    // The four sizes are passed in BHSD order, so BSHD swaps the middle two.
    EXPECT_EQ(vexaAttentionDims(AttentionTensorLayout::BSHD, 1, 2, 3, 4), (Dims{1, 3, 2, 4}));

    expectRefusals({
        {"transpose rank 1", [] { inferTransposeOutputDims({3}); }, Thrown::Runtime,
         "Transpose shape inference requires rank >= 2 tensors."},
        {"take scalar", [&] { inferTakeAlongAxisOutputDims(take, {}, {2}); }, Thrown::Runtime,
         "take_along_axis requires non-scalar input and indices tensors."},
        {"take ranks", [&] { inferTakeAlongAxisOutputDims(take, {2, 3}, {2}); }, Thrown::Runtime,
         "take_along_axis input and indices must have the same rank."},
        {"take axis", [&] { inferTakeAlongAxisOutputDims(takeAxis3, {2, 3}, {2, 3}); }, Thrown::Runtime,
         "take_along_axis axis is out of range for the input rank."},
        {"take dims", [&] { inferTakeAlongAxisOutputDims(take, {2, 3}, {2, 4}); }, Thrown::Runtime,
         "take_along_axis input and indices dimensions must match except on the selected axis."},
        {"squeeze rank", [] { normalizeSqueezeAxesForInputDims({1}, {1}); }, Thrown::Runtime,
         "squeeze axes are invalid for the input rank."},
        {"squeeze non-singleton", [] { normalizeSqueezeAxesForInputDims({1, 3}, {1}); }, Thrown::Runtime,
         "squeeze axes must refer to singleton dimensions."},
        {"unsqueeze rank", [] { normalizeUnsqueezeAxesForInputDims({3}, {2}); }, Thrown::Runtime,
         "unsqueeze axes are invalid for the input rank."},
        {"attention layout", [] { vexaAttentionDims(static_cast<AttentionTensorLayout>(2), 1, 2, 3, 4); },
         Thrown::Runtime, "Unsupported attention output layout."},
    });
}

TEST(ShapeFunctions, StaticZeroNodes) {
    PhysicalExpression e;
    // Appends a node and returns its index, so operands must be added before the node that refers
    // to them. kNoExprNode marks an absent operand.
    const auto add = [&](ExprOp o, double scalar, uint32_t l = kNoExprNode, uint32_t r = kNoExprNode) {
        ExprNode n;
        n.op = o;
        n.scalar_fp = scalar;
        n.lhs = l;
        n.rhs = r;
        e.nodes.push_back(n);
        return static_cast<uint32_t>(e.nodes.size() - 1);
    };
    const uint32_t zero = add(ExprOp::F32, 0.0);
    // -0.0 equals 0.0 in a floating-point comparison, so it counts as zero; NaN equals nothing and
    // does not.
    const uint32_t negativeZero = add(ExprOp::FILL, -0.0);
    const uint32_t nan = add(ExprOp::F32, std::nan(""));
    const uint32_t one = add(ExprOp::F32, 1.0);
    // Its scalar_fp is 0.0 too, yet an input's value is not known from the graph, so the scalar
    // alone must not decide the answer.
    const uint32_t input = add(ExprOp::IN, 0.0);
    // One static zero factor is enough for the product to count as zero, though the other operand
    // is an unknown input.
    const uint32_t product = add(ExprOp::MUL, 0.0, input, zero);
    const uint32_t nonZeroProduct = add(ExprOp::MUL, 0.0, input, one);
    // Index 99 lies past the seven nodes and must give false rather than an out-of-range read.
    for (const auto &[index, expected] : std::vector<std::pair<uint32_t, bool>>{
             {zero, true}, {negativeZero, true}, {nan, false}, {one, false}, {input, false}, {product, true},
             {nonZeroProduct, false}, {99, false}})
        EXPECT_EQ(isStaticZeroNodeForPackedAttentionBackwardDirectOutput(e, index), expected) << index;
}

}  // namespace
}  // namespace VexaBuilderTest
