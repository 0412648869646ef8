/*
 * Checks the nodes that the normalisation, embedding, softmax and convolution builders create,
 * before any dtype resolution. Each builder is called on plain inputs, and the fields of the
 * resulting node are compared with the arguments; operands are compared by address, which shows
 * that the very same node was attached in the expected place. The refusal tables then pin the
 * messages and, through calls with two faults at once, the order in which a builder checks its
 * arguments.
 */
#include "BuilderTestSupport.h"

#include <cmath>
#include <limits>

namespace VexaBuilderTest {
namespace {

// The value that the `conv1d` builder is expected to put last in its reshape dimensions.
constexpr uint64_t M = std::numeric_limits<uint64_t>::max();
using Dims = std::vector<uint64_t>;

TEST(NormalizationBuilders, NormsAndEmbeddingNodes) {
    const Expression a = x();
    const Expression w = y();
    const Expression b = Expression::input("b");

    // With no dtypes given, the builder fixes fp32 compute at once but leaves the output type
    // unset. A capacity of 0 in the node means that none was given, which is why an explicit 0 is
    // refused below.
    const ExprNode rms = node(Expression::rmsNorm(a, w, 64, 1e-6));
    EXPECT_EQ(rms.op, ExprOp::RMSNORM);
    EXPECT_EQ(rms.rms_norm_normalized_feature_count, 64u);
    EXPECT_EQ(rms.rms_norm_epsilon, 1e-6);
    EXPECT_EQ(rms.rms_norm_packed_row_capacity, 0u);
    EXPECT_EQ(rms.compute_dtype, DataType::FP32);
    EXPECT_FALSE(rms.output_dtype.has_value());
    EXPECT_EQ(rms.rms_norm_fused_activation, CudnnRmsNormFusedActivation::None);
    // The compute type comes before the output type in the argument list; two different types are
    // used so that a swap would show.
    const ExprNode rmsTyped = node(Expression::rmsNorm(a, w, 64, 1e-6, DataType::BF16, DataType::FP16, 32));
    EXPECT_EQ(rmsTyped.compute_dtype, DataType::BF16);
    EXPECT_EQ(rmsTyped.output_dtype, DataType::FP16);
    EXPECT_EQ(rmsTyped.rms_norm_packed_row_capacity, 32u);

    // `std::nullopt` skips the compute type, which keeps its fp32 default, while bf16 reaches the
    // output type.
    const Expression layer = Expression::layerNorm(a, w, b, 16, 1e-3, std::nullopt, DataType::BF16, 8);
    EXPECT_EQ(op(layer), ExprOp::LAYERNORM);
    EXPECT_EQ(node(layer).layer_norm_normalized_feature_count, 16u);
    EXPECT_EQ(node(layer).layer_norm_epsilon, 1e-3);
    EXPECT_EQ(node(layer).layer_norm_packed_row_capacity, 8u);
    EXPECT_EQ(node(layer).compute_dtype, DataType::FP32);
    EXPECT_EQ(node(layer).output_dtype, DataType::BF16);
    // The third operand does not fit into the left and right positions and hangs on the node as an
    // auxiliary dependency.
    EXPECT_EQ(&operand(layer, LogicalDependencyKind::Aux), &root(b));

    // Index 0 is a valid padding index, so the node needs a separate flag to tell it from no
    // padding index at all.
    const Expression embedding = Expression::embeddingLookup(a, w, 0ul, DataType::FP16);
    EXPECT_EQ(op(embedding), ExprOp::EMBEDDING_LOOKUP);
    EXPECT_TRUE(node(embedding).embedding_has_padding_index);
    EXPECT_EQ(node(embedding).embedding_padding_index, 0u);
    EXPECT_EQ(node(embedding).output_dtype, DataType::FP16);
    // Unlike the two norms, the embedding sets no compute type when it is built.
    EXPECT_FALSE(node(embedding).compute_dtype.has_value());
    EXPECT_EQ(&lhs(embedding), &root(a));
    EXPECT_FALSE(node(Expression::embeddingLookup(a, w)).embedding_has_padding_index);

    // The node keeps the cuDNN enumerators as plain integers, and both enumerators used here have
    // the value 0.
    const ExprNode softmax = node(a.softmax(CUDNN_SOFTMAX_FAST, CUDNN_SOFTMAX_MODE_INSTANCE));
    EXPECT_EQ(softmax.op, ExprOp::SOFTMAX);
    EXPECT_EQ(softmax.softmax_algorithm, 0);
    EXPECT_EQ(softmax.softmax_mode, 0);
    const ExprNode logSoftmax = node(a.logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL));
    // The caller passes only a mode; the builder itself fills in `CUDNN_SOFTMAX_LOG`, which is 2.
    EXPECT_EQ(logSoftmax.softmax_algorithm, 2);
    EXPECT_EQ(logSoftmax.softmax_mode, 1);

    // NaN fails every ordered comparison, so a check written as `epsilon <= 0` would let it
    // through; the builder has to demand `epsilon > 0`.
    const double nan = std::nan("");
    // These casts make values that cuDNN does not name: 3 comes right after `CUDNN_SOFTMAX_LOG`,
    // and 2 right after `CUDNN_SOFTMAX_MODE_CHANNEL`.
    const auto algorithm = [](int v) { return static_cast<cudnnSoftmaxAlgorithm_t>(v); };
    const auto mode = [](int v) { return static_cast<cudnnSoftmaxMode_t>(v); };
    const Expression empty;
    // Some rows carry two faults, and the expected message tells which check runs first. A count
    // of 0 with an epsilon of -1.0 is reported as the count, an empty operand with a capacity of 0
    // as the empty operand, and `CUDNN_SOFTMAX_LOG` with mode 7 as the wrong algorithm. For
    // softmax the mode is checked even before the expression is found to be empty.
    expectRefusals({
        {"rms count before epsilon", [&] { Expression::rmsNorm(a, w, 0, -1.0); }, Thrown::InvalidArgument,
         "Expression::rmsNorm normalized_feature_count must be non-zero."},
        {"rms epsilon 0", [&] { Expression::rmsNorm(a, w, 4, 0.0); }, Thrown::InvalidArgument,
         "Expression::rmsNorm epsilon must be > 0."},
        {"rms epsilon negative", [&] { Expression::rmsNorm(a, w, 4, -1e-5); }, Thrown::InvalidArgument,
         "Expression::rmsNorm epsilon must be > 0."},
        {"rms epsilon NaN", [&] { Expression::rmsNorm(a, w, 4, nan); }, Thrown::InvalidArgument,
         "Expression::rmsNorm epsilon must be > 0."},
        {"rms empty before capacity", [&] { Expression::rmsNorm(a, empty, 4, 1e-5, {}, {}, 0ul); }, Thrown::Runtime,
         "Cannot combine empty expressions"},
        {"rms capacity 0", [&] { Expression::rmsNorm(a, w, 4, 1e-5, {}, {}, 0ul); }, Thrown::InvalidArgument,
         "Expression::rmsNorm packed_row_capacity must be non-zero when specified."},
        {"layer count", [&] { Expression::layerNorm(a, w, b, 0, 1e-5); }, Thrown::InvalidArgument,
         "Expression::layerNorm normalized_feature_count must be non-zero."},
        {"layer epsilon NaN", [&] { Expression::layerNorm(a, w, b, 4, nan); }, Thrown::InvalidArgument,
         "Expression::layerNorm epsilon must be > 0."},
        {"layer empty", [&] { Expression::layerNorm(a, w, empty, 4, 1e-5); }, Thrown::Runtime,
         "Cannot combine empty expressions"},
        {"layer capacity 0", [&] { Expression::layerNorm(a, w, b, 4, 1e-5, {}, {}, 0ul); }, Thrown::InvalidArgument,
         "Expression::layerNorm packed_row_capacity must be non-zero when specified."},
        {"embedding empty", [&] { Expression::embeddingLookup(empty, w); }, Thrown::Runtime,
         "Cannot combine empty expressions"},
        {"softmax log before mode", [&] { a.softmax(CUDNN_SOFTMAX_LOG, mode(7)); }, Thrown::InvalidArgument,
         "Expression::softmax computes ordinary softmax; use Expression::logSoftmax for CUDNN_SOFTMAX_LOG."},
        {"softmax algorithm 3", [&] { a.softmax(algorithm(3), CUDNN_SOFTMAX_MODE_INSTANCE); }, Thrown::InvalidArgument,
         "Expression::softmax received unsupported cudnnSoftmaxAlgorithm_t."},
        {"softmax mode before emptiness", [&] { empty.softmax(CUDNN_SOFTMAX_ACCURATE, mode(2)); },
         Thrown::InvalidArgument, "Expression::softmax received unsupported cudnnSoftmaxMode_t."},
        {"softmax empty", [&] { empty.softmax(CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL); }, Thrown::Runtime,
         "Cannot apply unary op to empty expression"},
        {"log softmax mode", [&] { a.logSoftmax(mode(2)); }, Thrown::InvalidArgument,
         "Expression::logSoftmax received unsupported cudnnSoftmaxMode_t."},
        {"log softmax empty", [&] { empty.logSoftmax(CUDNN_SOFTMAX_MODE_INSTANCE); }, Thrown::Runtime,
         "Cannot apply unary op to empty expression"},
    });
}

TEST(ConvolutionBuilders, SpatialFieldsAndRefusals) {
    const Expression a = x();
    const Expression w = y();

    // Eight different values, so that any two swapped fields would show. In the comparison below,
    // 5 and 6 are the paddings before and after the height axis, and 7 and 8 those of the width
    // axis.
    ConvolutionSpatial2d s2{1, 2, 3, 4, 5, 6, 7, 8};
    const ExprNode c2 = node(Expression::conv2d(a, w, s2, DataType::TF32, DataType::FP16, 2));
    EXPECT_EQ(c2.op, ExprOp::CONV2D);
    EXPECT_EQ((std::vector<int32_t>{c2.conv_stride_h, c2.conv_stride_w, c2.conv_dilation_h, c2.conv_dilation_w,
                                    c2.conv_pre_padding_h, c2.conv_post_padding_h, c2.conv_pre_padding_w,
                                    c2.conv_post_padding_w}),
              (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(c2.conv_groups, 2u);
    EXPECT_EQ(c2.compute_dtype, DataType::TF32);
    EXPECT_EQ(c2.output_dtype, DataType::FP16);
    // Without a request the compute type stays unset, unlike the fp32 default of the norms.
    EXPECT_FALSE(node(Expression::conv2d(a, w, {})).compute_dtype.has_value());

    // The short 3-D form: dilation 1, each padding on both sides of its axis.
    const ExprNode c3 = node(Expression::conv3d(a, w, 2, 3, 4, 1, 2, 3));
    EXPECT_EQ(c3.op, ExprOp::CONV3D);
    EXPECT_EQ((std::vector<int32_t>{c3.conv3d_stride_d, c3.conv3d_stride_h, c3.conv3d_stride_w}),
              (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ((std::vector<int32_t>{c3.conv3d_dilation_d, c3.conv3d_dilation_h, c3.conv3d_dilation_w}),
              (std::vector<int32_t>{1, 1, 1}));
    EXPECT_EQ((std::vector<int32_t>{c3.conv3d_pre_padding_d, c3.conv3d_post_padding_d, c3.conv3d_pre_padding_h,
                                    c3.conv3d_post_padding_h, c3.conv3d_pre_padding_w, c3.conv3d_post_padding_w}),
              (std::vector<int32_t>{1, 1, 2, 2, 3, 3}));

    // conv1d: reshape, reshape, conv2d over height-1 planes, reshape back.
    const Expression c1 = Expression::conv1d(a, w, {2, 3, 1, 0}, std::nullopt, DataType::BF16, 4);
    EXPECT_EQ(op(c1), ExprOp::RESHAPE);
    // Three dimensions again: the axis of size 1 that the operand reshapes inserted at position 2
    // is gone.
    EXPECT_EQ(node(c1).reshape_dims, (Dims{0, 0, M}));
    const LogicalExpressionNode &conv = lhs(c1);
    EXPECT_EQ(conv.expr.op, ExprOp::CONV2D);
    // The one-dimensional settings {2, 3, 1, 0} are stride, dilation and the paddings before and
    // after. They all land on the width axis, and the height axis gets stride 1, dilation 1 and no
    // padding, so it has no effect.
    EXPECT_EQ(conv.expr.conv_stride_h, 1);
    EXPECT_EQ(conv.expr.conv_stride_w, 2);
    EXPECT_EQ(conv.expr.conv_dilation_h, 1);
    EXPECT_EQ(conv.expr.conv_dilation_w, 3);
    EXPECT_EQ(conv.expr.conv_pre_padding_w, 1);
    EXPECT_EQ(conv.expr.conv_post_padding_w, 0);
    // As `conv2d` refuses negative padding, a sum of 0 means that both values are 0.
    EXPECT_EQ(conv.expr.conv_pre_padding_h + conv.expr.conv_post_padding_h, 0);
    // Groups and output type belong to the inner convolution, not to the reshape that is the root.
    EXPECT_EQ(conv.expr.conv_groups, 4u);
    EXPECT_EQ(conv.expr.output_dtype, DataType::BF16);
    EXPECT_EQ(lhs(conv).expr.reshape_dims, (Dims{0, 0, 1, M}));
    EXPECT_EQ(rhs(conv).expr.reshape_dims, (Dims{0, 0, 1, M}));
    // The reshape sits directly on the caller's input, with no node in between.
    EXPECT_EQ(&lhs(lhs(conv)), &root(a));

    // Each of these structs spoils one field and leaves the others at their defaults, which are
    // valid, as the plain `{}` above builds a node. The message can therefore come only from the
    // spoiled field, unless the call adds a second fault.
    ConvolutionSpatial2d strideW0;
    strideW0.stride_w = 0;
    ConvolutionSpatial2d dilation0;
    dilation0.dilation_h = 0;
    ConvolutionSpatial2d postPaddingW;
    postPaddingW.post_padding_w = -1;
    ConvolutionSpatial3d stride3;
    stride3.stride_d = -1;
    ConvolutionSpatial3d padding3;
    padding3.pre_padding_h = -2;
    const Expression empty;
    // The first row also passes 0 groups, so the stride must be checked before the groups, and the
    // groups in turn before an empty operand. The `conv1d` rows expect messages that name
    // `conv1d`, so it checks its own arguments before handing over to `conv2d`. Its empty operand
    // is reported by the reshape, which is built before the convolution.
    expectRefusals({
        {"2d stride w", [&] { Expression::conv2d(a, w, strideW0, {}, {}, 0); }, Thrown::Runtime,
         "conv2d stride must be positive."},
        {"2d dilation", [&] { Expression::conv2d(a, w, dilation0); }, Thrown::Runtime,
         "conv2d dilation must be positive."},
        {"2d post padding w", [&] { Expression::conv2d(a, w, postPaddingW); }, Thrown::Runtime,
         "conv2d padding must be non-negative."},
        {"2d groups before emptiness", [&] { Expression::conv2d(empty, w, {}, {}, {}, 0); }, Thrown::Runtime,
         "conv2d groups must be positive."},
        {"2d empty", [&] { Expression::conv2d(a, empty, {}); }, Thrown::Runtime, "Cannot combine empty expressions"},
        {"3d stride", [&] { Expression::conv3d(a, w, stride3); }, Thrown::Runtime, "conv3d stride must be positive."},
        {"3d padding", [&] { Expression::conv3d(a, w, padding3); }, Thrown::Runtime,
         "conv3d padding must be non-negative."},
        {"3d short padding", [&] { Expression::conv3d(a, w, 1, 1, 1, 0, -1, 0); }, Thrown::Runtime,
         "conv3d padding must be non-negative."},
        {"3d groups", [&] { Expression::conv3d(a, w, 1, 1, 1, 0, 0, 0, {}, {}, 0); }, Thrown::Runtime,
         "conv3d groups must be positive."},
        {"1d stride", [&] { Expression::conv1d(a, w, {0, 1, 0, 0}); }, Thrown::Runtime,
         "conv1d stride must be positive."},
        {"1d dilation", [&] { Expression::conv1d(a, w, {1, 0, 0, 0}); }, Thrown::Runtime,
         "conv1d dilation must be positive."},
        {"1d padding", [&] { Expression::conv1d(a, w, {1, 1, 0, -1}); }, Thrown::Runtime,
         "conv1d padding must be non-negative."},
        {"1d groups", [&] { Expression::conv1d(a, w, {}, {}, {}, 0); }, Thrown::Runtime,
         "conv1d groups must be positive."},
        {"1d empty reported by reshape", [&] { Expression::conv1d(empty, w, {}); }, Thrown::Runtime,
         "Cannot reshape an empty expression"},
    });
}

}  // namespace
}  // namespace VexaBuilderTest
