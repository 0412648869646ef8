// Structure and refusals of the backward graphs of products, convolutions, reductions, scans and
// RMS normalisation: what the fp64 host evaluator cannot run (convolution and RMS-norm stages,
// 16-bit operand casts, packed rows, segmented scans) is checked node by node.
#include "AutodiffTestSupport.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::failureText;
using VexaTest::ForwardGraph;
using Dims = std::vector<uint64_t>;

/// The backward graph seeded by a fp32 input "dy"; `allowUnresolved` builds a deferred-shape template.
PhysicalOutputs backwardOf(const ForwardGraph &g, const std::vector<std::string> &wrt, const std::optional<InputDimsMap> &dims,
                           bool allowUnresolved = false) {
    // The list of required forward values lives only for this call and is dropped on return, so a
    // test about retained values has to go through
    // buildBackwardOutputsWithForwardValueRequirements, as the RMIN case does.
    std::vector<ForwardValueRequirement> requirements;
    // Both maps are keyed by the forward output's name, so a graph passed here requests its output
    // as "y". The seed arrives as fp32 whatever type y has, which is why the 16-bit graphs below
    // can show casts of it.
    return buildBackwardOutputsImpl(g.physical(), wrt, UpstreamInputNameMap{{"y", "dy"}},
                                    UpstreamInputDTypeMap{{"y", DataType::FP32}}, std::nullopt, dims,
                                    GradientAccumulationPolicy{}, allowUnresolved, nullptr, &requirements);
}

// Gradients are indexed in the order of `wrt`; where the tests pass an empty `wrt`, they find them
// in the order the forward inputs were added. The result refers into the expression held by
// `outputs`, so keep the PhysicalOutputs in a local for as long as the node is read.
const ExprNode &gradientNode(const PhysicalOutputs &outputs, size_t index) {
    return outputs.expression->nodes.at(outputs.outputs.at(index).node);
}

// Looks at each stored node, whether or not an output reaches it, so a count of 0 shows that the
// rule did not create the node at all.
size_t countOps(const PhysicalExpression &expression, ExprOp op) {
    size_t count = 0;
    for (const ExprNode &node : expression.nodes)
        count += node.op == op ? 1 : 0;
    return count;
}

TEST(ProductRules, SixteenBitOperandsAreCastForTheProducts) {
    // The third value says whether dy is expected behind a cast. In the mixed pair dy is shared by
    // two products of different types and stays uncast.
    for (const auto &[aType, bType, casts] :
         std::vector<std::tuple<DataType, DataType, bool>>{{DataType::BF16, DataType::BF16, true},
                                                           {DataType::FP16, DataType::BF16, false}}) {
        ForwardGraph g;
        const uint32_t a = g.input("a", aType), b = g.input("b", bType);
        g.request("y", g.op(ExprOp::MATMUL, a, b));
        // With a [3, 4] and b [4, 2], y and dy are [3, 2]. The gradient of a is dy times b
        // transposed, [3, 2] by [2, 4], which gives a's [3, 4] back; hence the check on
        // transpose_rhs.
        const PhysicalOutputs out = backwardOf(g, {"a", "b"}, InputDimsMap{{"a", {3, 4}}, {"b", {4, 2}}});
        const PhysicalExpression &e = *out.expression;
        const ExprNode &ga = gradientNode(out, 0);
        // An ASSERT, because the lines below follow lhs as the operand of a product and would
        // index by an unrelated field on another kind of node.
        ASSERT_EQ(ga.op, ExprOp::MATMUL);
        EXPECT_EQ(ga.output_dtype, aType);
        EXPECT_TRUE(ga.transpose_rhs);
        // The fp32 upstream gradient is cast to bf16 only when both operands are bf16.
        EXPECT_EQ(e.nodes[ga.lhs].op == ExprOp::CAST, casts);
        if (casts)
            EXPECT_EQ(e.nodes[ga.lhs].output_dtype, DataType::BF16);
        // Each gradient takes the type of its own operand: in the mixed pair the one for a is fp16
        // and the one for b is bf16, though both start from the same fp32 dy.
        EXPECT_EQ(gradientNode(out, 1).output_dtype, bType);
    }
}

TEST(ProductRules, PackedRowProducts) {
    // Builds y = extent(values, offsets) times w. The product's row capacity and the extent's are
    // separate arguments so that a refusal can be provoked by spoiling one of them while the other
    // stays valid.
    const auto build = [](uint64_t capacity, uint64_t extentCapacity) {
        ForwardGraph g;
        // The declarators run left to right, so values, offsets and w become nodes 0, 1 and 2, the
        // extent 3 and the product 4. The shaped case below edits nodes 3 and 4 by number, so a
        // node added ahead of them would shift its edits.
        const uint32_t values = g.input("values"), offsets = g.input("offsets", DataType::INT32), w = g.input("w");
        const uint32_t extent = g.op(ExprOp::RAGGED_VALUEWISE_EXTENT, values, [&](ExprNode &n) {
            n.ragged_runtime_batch_size = 2;
            n.ragged_runtime_max_active_values = extentCapacity;
            n.ragged_runtime_elements_per_value = 16;
        });
        g.expression.nodes[extent].rhs = offsets;
        const uint32_t m = g.op(ExprOp::MATMUL, extent, w);
        g.expression.nodes[m].matmul_packed_row_binding = MatmulPackedRowBinding::RowsOfA;
        g.expression.nodes[m].matmul_packed_row_capacity = capacity;
        g.request("y", m);
        return g;
    };
    // Without dims a deferred template takes the row width from the extent.
    const PhysicalOutputs deferred = backwardOf(build(8, 8), {"values", "w"}, std::nullopt, true);
    const PhysicalExpression &e = *deferred.expression;
    // One product per requested gradient: dy times w transposed for values, and values with dy for
    // w.
    ASSERT_EQ(countOps(e, ExprOp::MATMUL), 2u);
    std::vector<MatmulPackedRowBinding> bindings;
    for (const ExprNode &node : e.nodes)
        if (node.op == ExprOp::MATMUL) {
            bindings.push_back(node.matmul_packed_row_binding);
            EXPECT_EQ(node.matmul_packed_row_capacity, 8u);
            // Each product must read its left operand through an extent marker. With no dims
            // given, the row width of 16 can only have come from the forward extent.
            const ExprNode &wrapped = e.nodes[node.lhs];
            EXPECT_EQ(wrapped.op, ExprOp::RAGGED_VALUEWISE_EXTENT);
            EXPECT_EQ(wrapped.ragged_runtime_elements_per_value, 16u);
        }
    // The gradient of values multiplies packed rows of dy by the plain matrix w, so only the left
    // operand is packed. The gradient of w multiplies values with dy, and both have packed rows.
    // The vector also fixes the order in which the two products are added.
    EXPECT_EQ(bindings, (std::vector<MatmulPackedRowBinding>{MatmulPackedRowBinding::RowsOfA, MatmulPackedRowBinding::Both}));

    // With dims the row width is the output's extents after the packed rows: [8, 4, 8] gives 32.
    ForwardGraph shaped = build(8, 8);
    // The extent's width has to fit the new dims: a row of values [8, 4, 6] has 4 * 6 = 24
    // elements instead of the 16 set by the builder.
    shaped.expression.nodes[3].ragged_runtime_elements_per_value = 24;
    const PhysicalOutputs withDims =
        backwardOf(shaped, {"values"}, InputDimsMap{{"values", {8, 4, 6}}, {"offsets", {3}}, {"w", {6, 8}}});
    // The width tells the two shapes apart: an extent copied from the input would say 24, while
    // dy's rows, shaped like the output's, have 4 * 8 = 32.
    bool sawWidth = false;
    for (const ExprNode &node : withDims.expression->nodes)
        if (node.op == ExprOp::MATMUL)
            sawWidth = sawWidth || withDims.expression->nodes[node.lhs].ragged_runtime_elements_per_value == 32;
    EXPECT_TRUE(sawWidth);
    // The output still has 8 leading rows, so a product capacity of 4 contradicts it. The extent
    // keeps its capacity of 8, which leaves the product's own field as the only change.
    shaped.expression.nodes[4].matmul_packed_row_capacity = 4;
    EXPECT_EQ(failureText([&] {
                  backwardOf(shaped, {"values"}, InputDimsMap{{"values", {8, 4, 6}}, {"offsets", {3}}, {"w", {6, 8}}});
              }),
              "Packed MATMUL autodiff output geometry does not match its packed row capacity.");

    // This is the graph accepted as a deferred template above; without allowUnresolved the missing
    // dims are an error.
    EXPECT_EQ(failureText([&] { backwardOf(build(8, 8), {"values"}, std::nullopt); }),
              "Packed MATMUL autodiff cannot resolve row width without output geometry.");
    // A capacity of 0 counts as not set. The deferred form is used here and in the next case so
    // that the missing dims are no reason to refuse.
    EXPECT_EQ(failureText([&] { backwardOf(build(0, 8), {"values"}, std::nullopt, true); }),
              "Packed MATMUL autodiff is missing its packed row capacity.");
    // Here the product is sound and the extent has no capacity. Asking for w alone is enough to
    // hit the check, as w's gradient reads values through that extent.
    EXPECT_EQ(failureText([&] { backwardOf(build(8, 0), {"w"}, std::nullopt, true); }),
              "Autodiff found malformed ragged runtime extent on MATMUL operand.");
}

TEST(ProductRules, GemmNeedsAnUntransposedAddendOnlyWhenItsGradientIsNeeded) {
    ForwardGraph g;
    const uint32_t a = g.input("a"), b = g.input("b"), c = g.input("c"), t = g.input("t");
    const uint32_t m = g.op(ExprOp::GEMM, a, b, c);
    g.expression.nodes[m].transpose_aux = true;
    g.expression.nodes[m].beta_node = t;
    g.request("y", m);
    // The product a * b is [3, 3] and so is c, so c fits with or without the transpose. The
    // refusals therefore come from the flag and not from a shape mismatch.
    const InputDimsMap dims{{"a", {3, 4}}, {"b", {4, 3}}, {"c", {3, 3}}, {"t", {1}}};
    // The gradients of a and b do not involve the addend, so its transpose is no obstacle to them.
    EXPECT_NO_THROW(backwardOf(g, {"a", "b"}, dims));
    EXPECT_EQ(failureText([&] { backwardOf(g, {"c"}, dims); }),
              "Vexa expressions autodiff does not yet support backward for GEMM with transpose_aux/transposeC.");
    // The gradient of the beta factor t sums dy against the addend, so it depends on the layout of
    // c as well and is refused under its own message.
    EXPECT_EQ(failureText([&] { backwardOf(g, {"t"}, dims); }),
              "Vexa expressions autodiff does not yet support backward for GEMM beta subexpression with "
              "transpose_aux/transposeC.");
}

TEST(ConvolutionRules, DataAndFilterGradientNodesCarryTheGeometry) {
    for (const ExprOp op : {ExprOp::CONV2D, ExprOp::CONV3D}) {
        const bool twoD = op == ExprOp::CONV2D;
        ForwardGraph g;
        const uint32_t x = g.input("x", DataType::BF16), w = g.input("w", DataType::BF16);
        const uint32_t conv = g.op(op, x, w);
        ExprNode &n = g.expression.nodes[conv];
        // With 2 groups, x's 4 channels split into 2 per group, which matches the second extent of
        // w [6, 2, ...].
        n.conv_groups = 2;
        if (twoD) {
            // Stride is set on height alone and padding on width alone, so a rule that mixed up
            // the axes would not reproduce the values checked below. The 3D branch does the same
            // with depth and width, in its separate conv3d fields.
            n.conv_stride_h = 2;
            n.conv_pre_padding_w = 1;
            n.conv_post_padding_w = 1;
        } else {
            n.conv3d_stride_d = 2;
            n.conv3d_dilation_w = 2;
        }
        g.request("y", conv);
        const InputDimsMap dims = twoD ? InputDimsMap{{"x", {1, 4, 8, 8}}, {"w", {6, 2, 3, 3}}}
                                       : InputDimsMap{{"x", {1, 4, 8, 8, 8}}, {"w", {6, 2, 3, 3, 3}}};
        const PhysicalOutputs both = backwardOf(g, {"x", "w"}, dims);
        const ExprNode &dx = gradientNode(both, 0);
        const ExprNode &dw = gradientNode(both, 1);
        EXPECT_EQ(dx.op, twoD ? ExprOp::CONV2D_BWD_DATA : ExprOp::CONV3D_BWD_DATA);
        EXPECT_EQ(dw.op, twoD ? ExprOp::CONV2D_BWD_FILTER : ExprOp::CONV3D_BWD_FILTER);
        // The target shape has to travel with the node because the output's shape does not
        // determine it. With a kernel of 3, stride 2 and no padding, 7 and 8 rows both give 3
        // output rows.
        EXPECT_EQ(dx.fill_dims, dims.at("x"));
        EXPECT_EQ(dw.fill_dims, dims.at("w"));
        EXPECT_EQ(dx.output_dtype, DataType::BF16);
        const PhysicalExpression &e = *both.expression;
        // Each gradient reads the other operand of the convolution: dx takes the filter and dw
        // takes the data. Names are compared instead of node indices because the backward graph
        // has its own numbering.
        EXPECT_EQ(e.nodes[dx.lhs].op, ExprOp::IN);
        EXPECT_EQ(e.inputs[e.nodes[dx.lhs].input_slot].name, "w");
        EXPECT_EQ(e.inputs[e.nodes[dw.lhs].input_slot].name, "x");
        EXPECT_EQ(e.inputs[e.nodes[dx.rhs].input_slot].name, "dy");
        // Both backward nodes describe the same forward convolution, so each has to repeat its
        // groups, strides, padding and dilation unchanged.
        for (const ExprNode *node : {&dx, &dw}) {
            EXPECT_EQ(node->conv_groups, 2u);
            if (twoD) {
                EXPECT_EQ(node->conv_stride_h, 2);
                EXPECT_EQ(node->conv_pre_padding_w, 1);
                EXPECT_EQ(node->conv_post_padding_w, 1);
            } else {
                EXPECT_EQ(node->conv3d_stride_d, 2);
                EXPECT_EQ(node->conv3d_dilation_w, 2);
            }
        }
        // Only the filter trainable: no data-gradient node at all.
        const PhysicalOutputs filterOnly = backwardOf(g, {"w"}, dims);
        EXPECT_EQ(countOps(*filterOnly.expression, twoD ? ExprOp::CONV2D_BWD_DATA : ExprOp::CONV3D_BWD_DATA), 0u);
        EXPECT_EQ(countOps(*filterOnly.expression, twoD ? ExprOp::CONV2D_BWD_FILTER : ExprOp::CONV3D_BWD_FILTER), 1u);
    }
    // The backward convolutions have no rule: no second derivative through a convolution.
    ForwardGraph second;
    // The order in which the two input calls run is unspecified, so w and g may get either index.
    // That does not matter here, as the refusal depends on the op alone.
    second.request("y", second.op(ExprOp::CONV2D_BWD_DATA, second.input("w"), second.input("g")));
    EXPECT_EQ(failureText([&] { backwardOf(second, {}, std::nullopt); }), "buildBackwardOutputs encountered unknown ExprOp.");
}

TEST(ReductionRules, RefusalsAndTheAverageCount) {
    // Returns a graph with a single reduction of x over `axes`. It leaves squeeze_axes unset,
    // unlike the sum built separately below.
    const auto reduce = [](ExprOp op, Dims axes) {
        ForwardGraph g;
        g.request("y", g.op(op, g.input("x"), [&](ExprNode &n) { n.reduction_axes = axes; }));
        return g;
    };
    const InputDimsMap dims{{"x", {2, 3, 4}}};
    // An arg-max yields positions, not values taken from x, so there is no gradient to pass back.
    EXPECT_EQ(failureText([&] { backwardOf(reduce(ExprOp::RARGMAX, {1}), {}, dims); }),
              "Vexa expressions autodiff does not support backward for op RARGMAX.");
    // A single output's implicit seed 1 over a squeezing sum becomes a fill of the input's dims.
    ForwardGraph seeded;
    // Summing x [4, 5] over axis 1 with the squeeze leaves y as [4]. Each element of x adds to one
    // sum with weight 1, so the gradient is 1 over all of [4, 5] and needs neither a reshape nor a
    // broadcast of the seed.
    seeded.request("y", seeded.op(ExprOp::RSUM, seeded.input("x", DataType::FP16), [](ExprNode &n) {
        n.reduction_axes = {1};
        n.squeeze_axes = {1};
    }));
    // The empty optional names no upstream input, and that is what selects the implicit seed; the
    // other tests feed "dy" through backwardOf.
    const PhysicalOutputs ones =
        buildBackwardOutputs(seeded.physical(), {}, std::optional<std::string>(), InputDimsMap{{"x", {4, 5}}}, false);
    const ExprNode &fill = gradientNode(ones, 0);
    EXPECT_EQ(fill.op, ExprOp::FILL);
    EXPECT_EQ(fill.scalar_fp, 1.0);
    EXPECT_EQ(fill.fill_dims, (Dims{4, 5}));
    EXPECT_EQ(fill.output_dtype, DataType::FP16);

    // A deferred template passes the mean's gradient on undivided.
    const PhysicalOutputs deferred = backwardOf(reduce(ExprOp::RAVG, {2}), {}, std::nullopt, true);
    // The divisor is the extent of the averaged axis, 4 for an x of [2, 3, 4], and cannot be known
    // without dims. The template therefore shows the structure of the gradient but lacks that
    // factor.
    EXPECT_EQ(countOps(*deferred.expression, ExprOp::DIV), 0u);

    // Min and max retain only x; the stage finds the winners again.
    const BackwardBuildResult minimum = buildBackwardOutputsWithForwardValueRequirements(
        reduce(ExprOp::RMIN, {1}).physical(), {}, UpstreamInputNameMap{{"y", "dy"}},
        UpstreamInputDTypeMap{{"y", DataType::FP32}}, dims, false, {});
    // An entry here would ask for a forward value to be kept for the backward pass. The backward
    // stage reads x, which is a graph input, so the forward minimum need not be kept.
    EXPECT_TRUE(minimum.forwardValueRequirements.empty());
    EXPECT_EQ(gradientNode(minimum.outputs, 0).op, ExprOp::RMIN_BW);
    // The backward stage has to search along the axes the forward reduced, or it would pick other
    // winners.
    EXPECT_EQ(gradientNode(minimum.outputs, 0).reduction_axes, (Dims{1}));

    ForwardGraph secondOrder;
    // Unlike the backward convolution, which ends as an unknown op, this node is recognised and
    // refused with a message of its own.
    secondOrder.request("y", secondOrder.op(ExprOp::RMSNORM_BW_X, secondOrder.input("x"), secondOrder.input("s")));
    EXPECT_EQ(failureText([&] { backwardOf(secondOrder, {}, std::nullopt); }),
              "Vexa expressions autodiff does not support second derivatives for RMSNorm backward yet.");
}

TEST(ScanRules, MinMaxAndSegmentedScans) {
    // Builds one scan of x. A batch and capacity of 0 mean that the scan carries no ragged
    // metadata; setting just one of the two makes the malformed case.
    const auto scan = [](ExprOp op, ScanOp scanOp, uint64_t batch, uint64_t capacity) {
        ForwardGraph g;
        const uint32_t x = g.input("x");
        const uint32_t node = g.op(op, x, [&](ExprNode &n) {
            n.scan_op = scanOp;
            n.scan_mode = ScanMode::Inclusive;
            // The forward scan runs in reverse in all of these cases, so a gradient that keeps the
            // direction can be told from one that flips it.
            n.scan_reverse = true;
            n.ragged_runtime_batch_size = batch;
            n.ragged_runtime_max_active_values = capacity;
            n.ragged_runtime_elements_per_value = 4;
        });
        // The offsets input is added after the scan that reads it. Under C++17 the right side of
        // the assignment is evaluated first, so nodes[node] is looked up only once the new node is
        // in place and cannot refer to storage the insertion has moved.
        if (op == ExprOp::SEGMENTED_SCAN)
            g.expression.nodes[node].rhs = g.input("offsets", DataType::INT32);
        g.request("y", node);
        return g;
    };
    const PhysicalOutputs maxScan = backwardOf(scan(ExprOp::SCAN, ScanOp::Max, 0, 0), {"x"}, InputDimsMap{{"x", {3, 5}}});
    const ExprNode &bw = gradientNode(maxScan, 0);
    EXPECT_EQ(bw.op, ExprOp::SCAN_MAX_BW);
    // A max gradient must know which element held the running maximum at each step, so it follows
    // the forward's direction. The sum below flips it instead.
    EXPECT_TRUE(bw.scan_reverse);
    EXPECT_EQ(bw.output_dtype, DataType::FP32);
    EXPECT_EQ(maxScan.expression->nodes[bw.lhs].op, ExprOp::IN);  // x itself, not the forward output

    // A segmented sum scan runs the other way over the same offsets, wrapped in the extent.
    const PhysicalOutputs segmented = backwardOf(scan(ExprOp::SEGMENTED_SCAN, ScanOp::Sum, 2, 6), {"x"}, std::nullopt);
    const PhysicalExpression &e = *segmented.expression;
    const ExprNode &wrapper = gradientNode(segmented, 0);
    ASSERT_EQ(wrapper.op, ExprOp::RAGGED_VALUEWISE_EXTENT);
    // No dims are passed, so the capacity of 6 comes from the metadata on the forward scan itself.
    EXPECT_EQ(wrapper.ragged_runtime_max_active_values, 6u);
    const ExprNode &reversed = e.nodes[wrapper.lhs];
    EXPECT_EQ(reversed.op, ExprOp::SEGMENTED_SCAN);
    // For a segment of three, the reverse inclusive sum gives y0 = x0 + x1 + x2, y1 = x1 + x2 and
    // y2 = x2. The gradients are then dy0, dy0 + dy1 and dy0 + dy1 + dy2, which is a forward sum.
    // It stays inclusive because each element also counts in its own position.
    EXPECT_FALSE(reversed.scan_reverse);
    EXPECT_EQ(reversed.scan_mode, ScanMode::Inclusive);
    // The scan and its marker must share one offsets node; otherwise the segments being summed and
    // the rows being bounded could differ.
    EXPECT_EQ(reversed.rhs, wrapper.rhs);
    const PhysicalOutputs segmentedMin = backwardOf(scan(ExprOp::SEGMENTED_SCAN, ScanOp::Min, 0, 0), {"x"}, std::nullopt);
    const ExprNode &minBw = gradientNode(segmentedMin, 0);  // no extent wrapper with batch size 0
    EXPECT_EQ(minBw.op, ExprOp::SEG_SCAN_MIN_BW);
    // This operand too comes straight from a graph input and not from the result of the forward
    // scan.
    EXPECT_EQ(segmentedMin.expression->nodes[minBw.aux].op, ExprOp::IN);

    // Batch size without capacity here, capacity without batch size in the next case. Between them
    // they cover both halves of the rule, once in the sum path and once in the min/max path, which
    // report separately.
    EXPECT_EQ(failureText([&] { backwardOf(scan(ExprOp::SEGMENTED_SCAN, ScanOp::Sum, 8, 0), {"x"}, std::nullopt); }),
              "AutoDiff segmented scan ragged metadata requires both batch size and max active values, or neither.");
    EXPECT_EQ(failureText([&] { backwardOf(scan(ExprOp::SEGMENTED_SCAN, ScanOp::Max, 0, 8), {"x"}, std::nullopt); }),
              "AutoDiff segmented scan min/max backward ragged metadata requires both batch size and max active values, or "
              "neither.");
    EXPECT_EQ(failureText([&] { backwardOf(scan(ExprOp::SCAN, ScanOp::Product, 0, 0), {"x"}, std::nullopt); }),
              "Vexa expressions autodiff currently supports backward only for sum/min/max scan.");
}

TEST(RmsNormRules, BackwardNodesAndChecks) {
    const auto build = [](DataType scaleType, std::optional<DataType> scaleGradType) {
        ForwardGraph g;
        const uint32_t x = g.input("x", DataType::BF16), s = g.input("s", scaleType);
        // The wanted gradient type is recorded on the forward input node. It may differ from the
        // type the scale is stored in, and an empty value requests no particular type.
        g.expression.nodes[s].backward_output_dtype = scaleGradType;
        g.request("y", g.op(ExprOp::RMSNORM, x, [&](ExprNode &n) {
            n.rhs = s;
            // The feature count equals the last extent of x [4, 8] and the length of s [8].
            n.rms_norm_normalized_feature_count = 8;
            n.output_dtype = DataType::BF16;
        }));
        return g;
    };
    const InputDimsMap dims{{"x", {4, 8}}, {"s", {8}}};
    const PhysicalOutputs out = backwardOf(build(DataType::FP32, DataType::FP32), {}, dims);
    const PhysicalExpression &e = *out.expression;
    const ExprNode &dx = gradientNode(out, 0);
    const ExprNode &ds = gradientNode(out, 1);
    EXPECT_EQ(dx.op, ExprOp::RMSNORM_BW_X);
    EXPECT_EQ(dx.output_dtype, DataType::BF16);
    EXPECT_EQ(e.nodes[dx.aux].op, ExprOp::CAST);  // dY in the forward's output type
    EXPECT_EQ(ds.op, ExprOp::RMSNORM_BW_SCALE);   // same storage and gradient type: no cast
    // A bf16 scale whose gradient is wanted in fp32 gets a cast as its outermost node, where the
    // fp32 pair above ends in the backward node itself.
    const PhysicalOutputs castOut = backwardOf(build(DataType::BF16, DataType::FP32), {"s"}, dims);
    const ExprNode &castScale = gradientNode(castOut, 0);
    EXPECT_EQ(castScale.op, ExprOp::CAST);
    EXPECT_EQ(castScale.output_dtype, DataType::FP32);

    EXPECT_EQ(failureText([&] { backwardOf(build(DataType::FP32, std::nullopt), {}, std::nullopt); }),
              "Autodiff RMSNorm backward requires forward shape information.");
    ForwardGraph fused = build(DataType::FP32, std::nullopt);
    // The norm is the last node the builder adds, so back() reaches it. With the activation fused,
    // y is swish of the norm, and a gradient of the norm alone would leave out swish's derivative.
    fused.expression.nodes.back().rms_norm_fused_activation = CudnnRmsNormFusedActivation::Swish;
    EXPECT_EQ(failureText([&] { backwardOf(fused, {}, dims); }),
              "Training autodiff cannot use a fused RMSNorm activation; keep the activation as a separate expression.");

    // Packed rows: x is the extent over bf16 values, whose type the backward node stores.
    ForwardGraph rows;
    const uint32_t values = rows.input("values", DataType::BF16), offsets = rows.input("offsets", DataType::INT32);
    const uint32_t scale = rows.input("s");
    const uint32_t extent = rows.op(ExprOp::RAGGED_VALUEWISE_EXTENT, values, [&](ExprNode &n) {
        n.rhs = offsets;
        // A batch of 2 needs 3 offsets, the boundaries of two segments, which matches the [3]
        // given for offsets below.
        n.ragged_runtime_batch_size = 2;
        n.ragged_runtime_max_active_values = 4;
        n.ragged_runtime_elements_per_value = 8;
        n.output_dtype = DataType::BF16;
    });
    rows.request("y", rows.op(ExprOp::RMSNORM, extent, [&](ExprNode &n) {
        n.rhs = scale;
        n.rms_norm_normalized_feature_count = 8;
        // Must equal the extent's max active values above, and both equal the 4 leading rows of
        // values [4, 8].
        n.rms_norm_packed_row_capacity = 4;
    }));
    const PhysicalOutputs packedOut =
        backwardOf(rows, {"values"}, InputDimsMap{{"values", {4, 8}}, {"offsets", {3}}, {"s", {8}}});
    const ExprNode &wrapped = gradientNode(packedOut, 0);
    // The gradient leaves behind an extent marker, just as the forward read its rows through one.
    // The ASSERT protects the step through lhs that follows.
    ASSERT_EQ(wrapped.op, ExprOp::RAGGED_VALUEWISE_EXTENT);
    const ExprNode &packedDx = packedOut.expression->nodes[wrapped.lhs];
    EXPECT_EQ(packedDx.op, ExprOp::RMSNORM_BW_X);
    EXPECT_EQ(packedDx.output_dtype, DataType::BF16);
    EXPECT_EQ(packedDx.rms_norm_packed_row_capacity, 4u);

    ForwardGraph packed = build(DataType::FP32, std::nullopt);
    ExprNode &norm = packed.expression.nodes.back();
    // A capacity of 4 agrees with the 4 rows of x [4, 8], so the sizes are not at fault: x is a
    // plain input here, with no extent marker between it and the norm.
    norm.rms_norm_packed_row_capacity = 4;
    EXPECT_EQ(failureText([&] { backwardOf(packed, {}, dims); }),
              "Autodiff packed RMSNorm backward requires a direct ragged runtime extent matching packed capacity.");
}

// The layer-norm gradient's refusals; its values are checked against finite differences elsewhere.
TEST(LayerNormRules, Refusals) {
    // A packed capacity of 0 builds an ordinary norm. Requesting the output adds no node, so
    // back() is still the norm when its fields are set.
    const auto build = [](uint64_t packedCapacity) {
        ForwardGraph g;
        const uint32_t x = g.input("x"), w = g.input("w"), b = g.input("b");
        g.request("y", g.op(ExprOp::LAYERNORM, x, w, b));
        g.expression.nodes.back().layer_norm_normalized_feature_count = 8;
        g.expression.nodes.back().layer_norm_epsilon = 1e-5;
        g.expression.nodes.back().layer_norm_packed_row_capacity = packedCapacity;
        return g;
    };
    const InputDimsMap dims{{"x", {4, 8}}, {"w", {8}}, {"b", {8}}};
    // The plain graph has to build first, so that each refusal below can be put down to the one
    // thing it changes.
    EXPECT_NO_THROW(backwardOf(build(0), {}, dims));
    EXPECT_EQ(failureText([&] { backwardOf(build(0), {}, std::nullopt); }),
              "Autodiff LayerNorm backward requires forward shape information.");
    // The same call without dims passes once a deferred template is allowed, so shapes are
    // demanded only of a graph that is meant to be final.
    EXPECT_NO_THROW(backwardOf(build(0), {}, std::nullopt, true));
    // A packed norm must read its rows through the extent marker that bounds them.
    EXPECT_EQ(failureText([&] { backwardOf(build(4), {}, dims); }),
              "Autodiff packed LayerNorm backward requires a direct ragged runtime extent matching packed capacity.");
}

}  // namespace
