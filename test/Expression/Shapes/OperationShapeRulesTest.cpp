/*
 * Checks the shape rules for RoPE metadata, normalisation, matmul scales, convolution and
 * broadcasting, using bare dimension lists in place of tensors. Pure validators pass by not
 * throwing, while functions that infer a shape are compared with the exact dims. Refused shapes go
 * to expectRefusals together with the expected message. Some refusal rows capture a test's local
 * shapes or geometry by reference, so they see the values those locals hold when the table runs,
 * after any earlier changes.
 */
#include "Expression/Builders/BuilderTestSupport.h"
#include "Utilities/Expression/Shapes/ConvolutionOutputDims.h"
#include "Utilities/Expression/Shapes/OperationShapeRules.h"

namespace ShapesTest {
namespace {

using namespace VexaImplementation;
using VexaBuilderTest::expectRefusals;
using VexaBuilderTest::Thrown;
using Dims = std::vector<uint64_t>;

TEST(OperationShapeRules, RopeMetadata) {
    // Node 0: the RoPE input [B, H, S, D]; nodes 1 to 4: candidate metadata.
    const NodeDims dims{{2, 4, 16, 64}, {16}, {1, 16}, {1, 1}, {2}};
    // The arguments are the input node, the sequence axis, the position ids node and the table.
    // Axis 2 of node 0 has extent 16, which node 1 matches. Node 2, {1, 16}, has as many elements
    // but the wrong rank and is refused below.
    EXPECT_NO_THROW(validateRopePositionIdsDims(0, 2, 1, dims));
    // kNoExprNode means that no explicit ids exist, so there is nothing to compare.
    EXPECT_NO_THROW(validateRopePositionIdsDims(0, 2, kNoExprNode, dims));
    // Here the element count decides and the rank does not: {1, 1} holds one value and passes, as
    // do the empty dims of a scalar, while {2} is refused.
    EXPECT_NO_THROW(validateRopeEffectiveSequenceLengthDims(3, dims));
    EXPECT_NO_THROW(validateRopeEffectiveSequenceLengthDims(kNoExprNode, dims));
    EXPECT_NO_THROW(validateRopeEffectiveSequenceLengthDims(0, NodeDims{{}}));
    // On axis 1 the extent is 4, so the 16 ids no longer fit. Axis 4 is one past the last axis of
    // the rank-4 input, and node 5 is one past the end of the table. In the last row the count
    // would be 2^64, which must be reported and not wrap to 0.
    expectRefusals({
        {"ids shape", [&] { validateRopePositionIdsDims(0, 2, 2, dims); }, Thrown::Runtime,
         "RoPE explicit position ids must have shape [sequence_axis_extent]."},
        {"ids axis", [&] { validateRopePositionIdsDims(0, 1, 1, dims); }, Thrown::Runtime,
         "RoPE explicit position ids must have shape [sequence_axis_extent]."},
        {"ids node", [&] { validateRopePositionIdsDims(0, 2, 9, dims); }, Thrown::Runtime,
         "RoPE position ids node index is out of range."},
        {"input node", [&] { validateRopePositionIdsDims(9, 2, 1, dims); }, Thrown::Runtime,
         "RoPE position ids node index is out of range."},
        {"sequence axis", [&] { validateRopePositionIdsDims(0, 4, 1, dims); }, Thrown::Runtime,
         "RoPE sequence axis is out of range while validating position ids."},
        {"length count", [&] { validateRopeEffectiveSequenceLengthDims(4, dims); }, Thrown::Runtime,
         "RoPE effective sequence length metadata must contain exactly one value."},
        {"length node", [&] { validateRopeEffectiveSequenceLengthDims(5, dims); }, Thrown::Runtime,
         "RoPE effective sequence length node index is out of range."},
        {"length overflow", [] { validateRopeEffectiveSequenceLengthDims(0, NodeDims{{uint64_t{1} << 32, uint64_t{1} << 32}}); },
         Thrown::Runtime, "FLOP count overflow in numelFromDims."},
    });
}

TEST(OperationShapeRules, Normalisation) {
    // The first argument is the normalized feature count. It has to equal both the input's last
    // dimension and the only dimension of the scale, and the output keeps the input's dims.
    EXPECT_EQ(inferRmsNormOutputDims(64, {10, 64}, {64}), (Dims{10, 64}));
    EXPECT_EQ(inferLayerNormOutputDims(64, {10, 64}, {64}, {64}), (Dims{10, 64}));
    // The other shapes in a row are chosen to agree, so that one rule is at fault. With zero
    // features, the input tail and the scale are 0 as well and match the count. In "tail" the
    // scale matches the count of 32 and the input's 64 does not. A {1, 64} scale or bias has the
    // right number of elements but is refused for not being rank 1.
    expectRefusals({
        {"rms rank", [] { inferRmsNormOutputDims(64, {2, 5, 64}, {64}); }, Thrown::Runtime,
         "RMSNorm expression stage currently expects a rank-2 [outer, normalized_features] input."},
        // Layer norm reports its shared checks in the RMS-norm wording.
        {"layer rank", [] { inferLayerNormOutputDims(64, {2, 5, 64}, {64}, {64}); }, Thrown::Runtime,
         "RMSNorm expression stage currently expects a rank-2 [outer, normalized_features] input."},
        {"scale rank", [] { inferRmsNormOutputDims(64, {10, 64}, {1, 64}); }, Thrown::Runtime,
         "RMSNorm expression stage expects a rank-1 scale tensor."},
        {"zero features", [] { inferRmsNormOutputDims(0, {10, 0}, {0}); }, Thrown::Runtime,
         "RMSNorm expression stage has zero normalized feature count."},
        {"tail", [] { inferRmsNormOutputDims(32, {10, 64}, {32}); }, Thrown::Runtime,
         "RMSNorm expression normalized feature count does not match the input tail dimension."},
        {"scale", [] { inferLayerNormOutputDims(64, {10, 64}, {32}, {64}); }, Thrown::Runtime,
         "RMSNorm expression scale dimension does not match the normalized feature count."},
        {"bias", [] { inferLayerNormOutputDims(64, {10, 64}, {64}, {1, 64}); }, Thrown::Runtime,
         "LayerNorm expression bias dimension does not match the normalized feature count."},
    });
}

TEST(OperationShapeRules, MatmulScales) {
    // Slots index this list. Slots 2, 3 and 4 each hold one element despite their different ranks,
    // slot 5 holds two, slot 0 holds 32, and slot 6 is one past the end.
    const std::vector<Dims> inputs{{4, 8}, {8, 2}, {1}, {}, {1, 1, 1}, {2}};
    // The empty optional stands for a scale with no input slot, so there is no shape to check.
    for (const std::optional<uint32_t> slot : {std::optional<uint32_t>(), std::optional<uint32_t>(2),
                                               std::optional<uint32_t>(3), std::optional<uint32_t>(4)})
        EXPECT_NO_THROW(checkMatmulScaleInputDims("alpha", slot, inputs));
    expectRefusals({
        {"slot", [&] { checkMatmulScaleInputDims("beta", 6, inputs); }, Thrown::Runtime,
         "Matmul/gemm beta scale input slot is out of range."},
        {"count", [&] { checkMatmulScaleInputDims("alpha", 5, inputs); }, Thrown::Runtime,
         "Matmul/gemm alpha scale expression must resolve to a single element."},
        {"matrix", [&] { checkMatmulScaleInputDims("beta", 0, inputs); }, Thrown::Runtime,
         "Matmul/gemm beta scale expression must resolve to a single element."},
    });
}

TEST(OperationShapeRules, Convolution) {
    // Fields not set here keep their defaults, which the results below rely on: one group, stride
    // 1 and no padding across the width, and dilation 1 down the height.
    ConvolutionStageGeometry conv2d;
    conv2d.spatial2d.stride_h = 2;
    conv2d.spatial2d.pre_padding_h = 1;
    conv2d.spatial2d.post_padding_h = 1;
    conv2d.spatial2d.dilation_w = 2;
    // H: (9 + 2 - 3) / 2 + 1 = 5; W: (10 - 2 * (3 - 1) - 1) / 1 + 1 = 6.
    EXPECT_EQ(resolveConvolutionOutputDimsFromInputs(conv2d, {{2, 4, 9, 10}, {6, 4, 3, 3}}), (Dims{2, 6, 5, 6}));
    // With two groups the filter's second dimension counts channels per group, so it drops from 4
    // to 4 / 2 = 2. Output channels still come from the filter's first dimension, and the extra
    // {6} shape leaves the result unchanged. The setting stays in force for the refusals below,
    // where 4 channels per group would need 8 input channels and 5 filters do not split into two
    // groups.
    conv2d.groups = 2;
    EXPECT_EQ(resolveConvolutionOutputDimsFromInputs(conv2d, {{2, 4, 9, 10}, {6, 2, 3, 3}, {6}}), (Dims{2, 6, 5, 6}));

    ConvolutionStageGeometry conv3d;
    conv3d.is3d = true;
    conv3d.spatial3d.stride_d = 2;
    // Uneven padding shows that the two sides are added: doubling either one would give a width of
    // 6 or 2, not 4.
    conv3d.spatial3d.pre_padding_w = 2;
    conv3d.spatial3d.post_padding_w = 0;
    // D: (7 - 3) / 2 + 1 = 3; H: 5 - 3 + 1 = 3; W: 4 + 2 - 3 + 1 = 4.
    EXPECT_EQ(resolveConvolutionOutputDimsFromInputs(conv3d, {{1, 3, 7, 5, 4}, {8, 3, 3, 3, 3}}), (Dims{1, 8, 3, 3, 4}));

    ConvolutionStageGeometry zeroStride;
    zeroStride.spatial2d.stride_w = 0;
    // In "too small" a depth of 2 less a filter of 3 is -1, which in unsigned arithmetic would
    // wrap to a huge extent. A zero stride has to be caught before it is used as a divisor.
    expectRefusals({
        {"inputs", [&] { resolveConvolutionOutputDimsFromInputs(conv2d, {{2, 4, 9, 10}}); }, Thrown::Runtime,
         "Convolution stage expected at least two input shapes."},
        {"2-D rank", [&] { resolveConvolutionOutputDimsFromInputs(conv2d, {{2, 4, 9, 10, 1}, {6, 2, 3, 3}}); },
         Thrown::Runtime, "CONV2D shape inference requires rank-4 NCHW input/filter tensors."},
        {"3-D rank", [&] { resolveConvolutionOutputDimsFromInputs(conv3d, {{2, 4, 9, 10}, {6, 2, 3, 3}}); },
         Thrown::Runtime, "CONV3D shape inference requires rank-5 NCDHW input/filter tensors."},
        {"groups", [&] { resolveConvolutionOutputDimsFromInputs(conv2d, {{2, 4, 9, 10}, {6, 4, 3, 3}}); },
         Thrown::Runtime, "Convolution shape inference found invalid grouped input/filter channels."},
        {"filter split", [&] { resolveConvolutionOutputDimsFromInputs(conv2d, {{2, 4, 9, 10}, {5, 2, 3, 3}}); },
         Thrown::Runtime, "Convolution shape inference found invalid grouped input/filter channels."},
        {"too small", [&] { resolveConvolutionOutputDimsFromInputs(conv3d, {{1, 3, 2, 5, 4}, {8, 3, 3, 3, 3}}); },
         Thrown::Runtime, "Convolution shape inference produced negative output extent."},
        {"zero stride", [&] { resolveConvolutionOutputDimsFromInputs(zeroStride, {{2, 4, 9, 10}, {6, 4, 3, 3}}); },
         Thrown::Runtime, "Convolution shape inference requires positive strides and dilations."},
    });
}

TEST(OperationShapeRules, Broadcasts) {
    struct Row {
        std::vector<Dims> inputs;
        Dims expected;
    };
    // Shapes line up from the right, and a missing or size-1 dimension takes the other extent: {3,
    // 1} and {4} give {3, 4}. Zero is an ordinary extent, so 0 with 1 gives 0, while 0 with 3 is a
    // conflict.
    const Row rows[] = {
        {{{3, 1}, {4}}, {3, 4}},
        {{{2, 1, 5}, {3, 1}, {1}}, {2, 3, 5}},
        {{{1, 1}, {1}}, {1, 1}},
        {{{}, {4}}, {4}},
        {{{0, 1}, {1, 5}}, {0, 5}},
        {{{6}}, {6}},
    };
    // Both resolvers must agree on every row; they differ in their messages and in how they treat
    // an empty list.
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.inputs));
        // The stale 9 proves that the output is replaced: a result appended to it, or left
        // untouched, would fail the comparison.
        Dims layout{9};
        resolveLayoutFromDims(row.inputs, layout);
        EXPECT_EQ(layout, row.expected);
        Dims folded{9};
        resolveBroadcastedDims(row.inputs, folded);
        EXPECT_EQ(folded, row.expected);
    }
    // With no inputs this resolver clears the output to the empty dims of a scalar, whereas
    // resolveLayoutFromDims refuses the same list below.
    Dims out{9};
    resolveBroadcastedDims({}, out);
    EXPECT_TRUE(out.empty());
    expectRefusals({
        {"layout conflict", [] { Dims o; resolveLayoutFromDims({{3}, {4}}, o); }, Thrown::Runtime,
         "resolveLayoutFromDims found non-broadcast-compatible dimensions."},
        {"layout empty", [] { Dims o; resolveLayoutFromDims({}, o); }, Thrown::Runtime,
         "resolveLayoutFromDims requires at least one input shape."},
        {"fold conflict", [] { Dims o; resolveBroadcastedDims({{2, 3}, {3, 3}}, o); }, Thrown::Runtime,
         "Autodiff constant-like folding encountered non-broadcast-compatible shapes."},
        {"zero extent conflict", [] { Dims o; resolveBroadcastedDims({{0}, {3}}, o); }, Thrown::Runtime,
         "Autodiff constant-like folding encountered non-broadcast-compatible shapes."},
    });
}

}  // namespace
}  // namespace ShapesTest
