/*
 * Checks the ragged operations that keep the row partition: value-wise arithmetic, softmax,
 * trailing-dimension views, normalisations and causal convolution. A ragged expression's values
 * have an extent-marking node at the root with the plain computation beneath it, and much of the
 * checking is about which of the two a new operation reads: value-wise operations, views and
 * convolution build on the plain values, while softmax and the normalisations read the marked
 * ones. Offsets must stay the same node object, since binary operations compare carriers by
 * identity. Selected graphs are also evaluated on host data, and refusals are matched by exception
 * kind and message.
 */
#include "RaggedTestSupport.h"

#include <cudnn_ops.h>

#include <cstdint>
#include <limits>

namespace RaggedTest {
namespace {

constexpr uint64_t M = 6;

// The default of 4 values per row matters to the convolution, which refuses a partition whose
// maximum is 0.
RaggedExpression inputOf(Dims trailing, DataType dtype = DataType::FP32, uint64_t maxPerRow = 4) {
    return RaggedExpression::input("x", descriptorOf(2, M, std::move(trailing), dtype, maxPerRow));
}

TEST(RaggedValueOperations, ValuewiseOperationsKeepPartitionAndType) {
    const RaggedExpression x = inputOf({3}, DataType::BF16);
    // Built from x so that it shares x's offsets node; a second inputOf would be refused by the
    // binary operations.
    const RaggedExpression other = x.abs();
    struct Row {
        const char *label;
        RaggedExpression built;
        ExprOp op;
        DataType dtype;
    };
    // Comparisons turn the type into BOOLEAN and cast takes its target; the rest keep BF16. relu
    // has no operation of its own and appears as MAX.
    const Row rows[] = {
        {"abs", x.abs(), ExprOp::ABS, DataType::BF16},
        {"free abs", abs(x), ExprOp::ABS, DataType::BF16},
        {"exp", exp(x), ExprOp::EXP, DataType::BF16},
        {"ln", x.ln(), ExprOp::LOG, DataType::BF16},
        {"free log", log(x), ExprOp::LOG, DataType::BF16},
        {"relu", relu(x), ExprOp::MAX, DataType::BF16},
        {"cast", cast(x, DataType::FP32), ExprOp::CAST, DataType::FP32},
        {"+", x + other, ExprOp::ADD, DataType::BF16},
        {"-", x - other, ExprOp::SUB, DataType::BF16},
        {"*", x * other, ExprOp::MUL, DataType::BF16},
        {"/", x / other, ExprOp::DIV, DataType::BF16},
        {"equal", x.equal(other), ExprOp::EQ, DataType::BOOLEAN},
        {"notEqual", x.notEqual(other), ExprOp::NE, DataType::BOOLEAN},
        {"lessThan", x.lessThan(other), ExprOp::LT, DataType::BOOLEAN},
        {"lessEqual", x.lessEqual(other), ExprOp::LE, DataType::BOOLEAN},
        {"greaterThan", x.greaterThan(other), ExprOp::GT, DataType::BOOLEAN},
        {"greaterEqual", x.greaterEqual(other), ExprOp::GE, DataType::BOOLEAN},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        const LogicalExpressionNode &values = plainValuesOf(row.built);
        EXPECT_EQ(values.expr.op, row.op);
        // Value-wise operations build on the plain values, never on the marked ones.
        EXPECT_EQ(&lhsOf(values), &plainValuesOf(x));
        EXPECT_EQ(row.built.getDescriptor().getValuesDescriptor(), TensorDescriptor(row.dtype, {M, 3}));
        EXPECT_EQ(row.built.getDescriptor().getRowPartition(), x.getDescriptor().getRowPartition());
        // Pointer equality, not equal contents: later binary operations accept only operands with
        // the same carrier object.
        EXPECT_EQ(rootPtr(row.built.getOffsets()), rootPtr(x.getOffsets()));
        EXPECT_EQ(rootPtr(row.built.getRuntimeExtent().activeValueCount), rootPtr(x.getRuntimeExtent().activeValueCount));
        EXPECT_EQ(row.built.getExtentSource(), x.getExtentSource());
    }
    // relu compares with an untyped constant 0.
    const RaggedExpression rectified = relu(x);
    const LogicalExpressionNode &zero = rhsOf(plainValuesOf(rectified));
    EXPECT_EQ(zero.expr.op, ExprOp::F32);
    EXPECT_EQ(zero.expr.scalar_fp, 0.0);
    EXPECT_EQ(zero.expr.output_dtype, std::nullopt);
    EXPECT_EQ(zero.expr.compute_dtype, std::nullopt);
    EXPECT_EQ(plainValuesOf(cast(x, DataType::FP32)).expr.output_dtype, DataType::FP32);
}

TEST(RaggedValueOperations, ValuewiseRefusals) {
    const RaggedExpression x = inputOf({3});
    RaggedExpression moved = inputOf({3});
    // Moving out of an expression leaves it uninitialized, the state that the first two refusals
    // test.
    const RaggedExpression keep = std::move(moved);
    // Same names and descriptor as x but its own nodes, so the identity check of the carriers must
    // fail.
    const RaggedExpression separate = inputOf({3});
    // The shape and dtype cases start from x through withValues and cast, so the carrier matches
    // and only the tested property differs. The shapes {1, 3} and {3} both hold three elements per
    // value, which shows that dimensions are compared and not sizes.
    expectRefusals({
        // The free log reports as the member it forwards to.
        {"free log", [&] { log(moved); }, Thrown::Runtime, "RaggedExpression::ln: ragged expression is not initialized."},
        {"other uninitialized", [&] { x * moved; }, Thrown::Runtime,
         "RaggedExpression::operator*: ragged expression is not initialized."},
        {"separate carriers", [&] { x + separate; }, Thrown::InvalidArgument,
         "RaggedExpression::operator+: binary ragged valuewise ops require the exact same partition-carrier expression "
         "object."},
        {"shapes", [&] { x.lessThan(x.withValues(Expression::input("y"), descriptorOf(2, M, {1, 3}, DataType::FP32, 4))); },
         Thrown::InvalidArgument, "RaggedExpression::lessThan: ragged values shapes differ."},
        {"dtypes", [&] { x / x.cast(DataType::FP16); }, Thrown::InvalidArgument,
         "RaggedExpression::operator/: ragged values dtypes differ."},
    });
    EXPECT_NO_THROW(x + x.relu());
}

TEST(RaggedValueOperations, ValuewiseGoldenValues) {
    const RaggedExpression x = inputOf({});
    const HostInputs inputs{{"x.values", {{M}, {-1, 2, -3, 4, 0.5, 6}}}, {"x.offsets", {{3}, {0, 2, 6}}}};
    // A negative value gives 0 + |x|, so -3 becomes 3; a positive one doubles, so 4 becomes 8.
    expectNear(evaluateValues(relu(x) + abs(x), inputs).data, {1, 4, 3, 8, 1, 12});
    // x < relu(x) holds only for negative values, since relu leaves the others equal to x.
    expectNear(evaluateValues(x.lessThan(relu(x)), inputs).data, {1, 0, 1, 0, 0, 0});
    expectNear(evaluateValues(log(exp(x)) - x, inputs).data, {0, 0, 0, 0, 0, 0});
}

TEST(RaggedValueOperations, SoftmaxReadsTheMarkedValues) {
    const RaggedExpression x = inputOf({8}, DataType::FP16);
    // Kept in a variable because plainValuesOf returns a reference into the expression's graph,
    // which must outlive its use.
    const RaggedExpression soft_ = softmax(x);
    const LogicalExpressionNode &soft = plainValuesOf(soft_);
    EXPECT_EQ(soft.expr.op, ExprOp::SOFTMAX);
    EXPECT_EQ(soft.expr.softmax_algorithm, static_cast<int32_t>(CUDNN_SOFTMAX_ACCURATE));
    EXPECT_EQ(soft.expr.softmax_mode, static_cast<int32_t>(CUDNN_SOFTMAX_MODE_CHANNEL));
    // Softmax takes the marked root as its input, unlike the value-wise operations, which reach
    // down to the plain values.
    EXPECT_EQ(&lhsOf(soft), rootPtr(x.getValues()));
    const RaggedExpression logSoft_ = log_softmax(x);
    const LogicalExpressionNode &logSoft = plainValuesOf(logSoft_);
    EXPECT_EQ(logSoft.expr.softmax_algorithm, static_cast<int32_t>(CUDNN_SOFTMAX_LOG));
    EXPECT_EQ(&lhsOf(logSoft), rootPtr(x.getValues()));
    EXPECT_EQ(softmax(x).getDescriptor(), x.getDescriptor());

    expectRefusals({
        {"softmax int32", [&] { softmax(inputOf({8}, DataType::INT32)); }, Thrown::InvalidArgument,
         "RaggedExpression::softmax supports FP16, BF16, and FP32 ragged values."},
        {"softmax rank 1", [&] { inputOf({}).softmax(); }, Thrown::InvalidArgument,
         "RaggedExpression::softmax requires at least one non-zero trailing dimension."},
        {"log_softmax fp64", [&] { log_softmax(inputOf({8}, DataType::FP64)); }, Thrown::InvalidArgument,
         "RaggedExpression::log_softmax supports FP16, BF16, and FP32 ragged values."},
        {"log_softmax rank 1", [&] { inputOf({}).log_softmax(); }, Thrown::InvalidArgument,
         "RaggedExpression::log_softmax requires at least one non-zero trailing dimension."},
    });
}

TEST(RaggedValueOperations, SlicesAndTransposesFoldIntoOneView) {
    const RaggedExpression x = inputOf({8});
    // Trailing axes are numbered from 0 after the slot dimension; the arguments are axis, start
    // and length. Start 6 plus length 2 ends exactly at 8, which is still accepted.
    const RaggedExpression sliced = x.sliceTrailingDimension(0, 6, 2);
    const LogicalExpressionNode &view = plainValuesOf(sliced);
    EXPECT_EQ(view.expr.op, ExprOp::VIEW);
    EXPECT_EQ(view.expr.view_dims, (Dims{M, 2}));
    // The slot stride stays 8, because each value still takes eight elements in the source though
    // only two are seen.
    EXPECT_EQ(view.expr.view_strides, (Dims{8, 1}));
    EXPECT_EQ(view.expr.view_element_offset, 6u);
    EXPECT_EQ(&lhsOf(view), &plainValuesOf(x));
    EXPECT_EQ(sliced.getDescriptor().getValuesDescriptor().getDimensions(), (Dims{M, 2}));
    // The extent must shrink with the slice, or it would still describe eight elements per value.
    EXPECT_EQ(sliced.getRuntimeExtent().elementsPerValue, 2u);

    // Slicing a slice folds the offsets together.
    const RaggedExpression twice_ = sliced.sliceLastDimension(1, 1);
    const LogicalExpressionNode &twice = plainValuesOf(twice_);
    EXPECT_EQ(twice.expr.view_dims, (Dims{M, 1}));
    // This is 6 from the first slice plus 1 from the second. The input checked next is x's plain
    // values again, so no view is stacked on a view.
    EXPECT_EQ(twice.expr.view_element_offset, 7u);
    EXPECT_EQ(&lhsOf(twice), &plainValuesOf(x));

    const RaggedExpression y = inputOf({4, 3});
    const RaggedExpression transposed = y.transposeTrailingDimensions();
    const LogicalExpressionNode &t = plainValuesOf(transposed);
    EXPECT_EQ(t.expr.view_dims, (Dims{M, 3, 4}));
    // Row-major strides of {6, 4, 3} are 12, 3, 1; swapping the two trailing axes swaps their
    // strides and moves no data.
    EXPECT_EQ(t.expr.view_strides, (Dims{12, 1, 3}));
    EXPECT_EQ(t.expr.view_element_offset, 0u);

    // A slice of the transpose is one view over the values the transpose started from.
    const RaggedExpression both = transposed.sliceTrailingDimension(1, 1, 2);
    const LogicalExpressionNode &b = plainValuesOf(both);
    EXPECT_EQ(&lhsOf(b), &plainValuesOf(y));
    EXPECT_EQ(b.expr.view_dims, (Dims{M, 3, 2}));
    EXPECT_EQ(b.expr.view_strides, (Dims{12, 1, 3}));
    // Start 1 along an axis of stride 3 gives 1 * 3 = 3.
    EXPECT_EQ(b.expr.view_element_offset, 3u);

    // And it reads the right elements: element [m, c, r] is y[m, 1 + r, c].
    HostValue source{{M, 4, 3}, {}};
    // Every source element equals its own flat index, so a result value tells which element was
    // read.
    for (uint64_t i = 0; i < M * 12; ++i)
        source.data.push_back(static_cast<double>(i));
    const HostValue result = evaluateValues(both, {{"x.values", source}, {"x.offsets", {{3}, {0, 1, 6}}}});
    std::vector<double> expected;
    // The loops follow the row-major order of the result {6, 3, 2}. For m = 1, c = 2, r = 0 the
    // value is 12 + 3 + 2 = 17.
    for (uint64_t m = 0; m < M; ++m)
        for (uint64_t c = 0; c < 3; ++c)
            for (uint64_t r = 0; r < 2; ++r)
                expected.push_back(static_cast<double>(m * 12 + (1 + r) * 3 + c));
    expectNear(result.data, expected);
}

TEST(RaggedValueOperations, ViewRefusals) {
    const RaggedExpression x = inputOf({8});
    // The source has one trailing dimension of 8. Axis 1 does not exist, and 6 + 3 and 8 + 1 both
    // give 9, one past the end. The last-dimension slice reports under its own name when there is
    // no trailing dimension to pick.
    expectRefusals({
        {"axis", [&] { x.sliceTrailingDimension(1, 0, 1); }, Thrown::InvalidArgument,
         "RaggedExpression::sliceTrailingDimension trailing axis is out of range."},
        {"length 0", [&] { x.sliceTrailingDimension(0, 0, 0); }, Thrown::InvalidArgument,
         "RaggedExpression::sliceTrailingDimension requires a non-zero slice length."},
        {"past end", [&] { x.sliceTrailingDimension(0, 6, 3); }, Thrown::InvalidArgument,
         "RaggedExpression::sliceTrailingDimension slice exceeds the source trailing dimension."},
        {"start at end", [&] { x.sliceTrailingDimension(0, 8, 1); }, Thrown::InvalidArgument,
         "RaggedExpression::sliceTrailingDimension slice exceeds the source trailing dimension."},
        {"last of rank 1", [&] { inputOf({}).sliceLastDimension(0, 1); }, Thrown::InvalidArgument,
         "RaggedExpression::sliceLastDimension requires at least one trailing value dimension."},
        // The checks after the dispatch name the general slice.
        {"last past end", [&] { x.sliceLastDimension(7, 2); }, Thrown::InvalidArgument,
         "RaggedExpression::sliceTrailingDimension slice exceeds the source trailing dimension."},
        {"transpose rank 2", [&] { x.transposeTrailingDimensions(); }, Thrown::InvalidArgument,
         "RaggedExpression::transposeTrailingDimensions requires at least two trailing value dimensions."},
        // A view whose dimensions do not describe the values cannot be folded.
        {"foreign view",
         [&] {
             // The view shows four elements per value while the descriptor still says eight, so
             // its strides cannot stand for the axis being sliced.
             x.withValues(Expression::input("y").stridedView({M, 4}, {8, 1}, 0), x.getDescriptor())
                 .sliceTrailingDimension(0, 0, 1);
         },
         Thrown::Runtime, "RaggedExpression::sliceTrailingDimension encountered an invalid preceding strided view."},
        {"foreign view transpose",
         [&] {
             // The view has the element count of {6, 2, 4} but its trailing dimensions are
             // swapped, so agreement in size is not enough.
             inputOf({2, 4}).mapValues([](const Expression &v) { return v.stridedView({M, 4, 2}, {8, 1, 4}, 0); })
                 .transposeTrailingDimensions();
         },
         Thrown::Runtime, "RaggedExpression::transposeTrailingDimensions encountered an invalid preceding strided view."},
    });
}

TEST(RaggedValueOperations, Normalisations) {
    const RaggedExpression x = inputOf({16}, DataType::BF16);
    const Expression w = Expression::input("w");
    const Expression b = Expression::input("b");

    const RaggedExpression rms = x.rmsNorm(w, 1e-6);
    const LogicalExpressionNode &r = plainValuesOf(rms);
    EXPECT_EQ(r.expr.op, ExprOp::RMSNORM);
    EXPECT_EQ(&lhsOf(r), rootPtr(x.getValues()));
    EXPECT_EQ(r.expr.rms_norm_normalized_feature_count, 16u);
    EXPECT_EQ(r.expr.rms_norm_epsilon, 1e-6);
    // Each value slot is one row to normalise, so the packed row capacity is the slot capacity 6
    // and not the batch size 2.
    EXPECT_EQ(r.expr.rms_norm_packed_row_capacity, M);
    // Without dtype arguments rmsNorm computes in FP32 and still returns the BF16 of its input.
    EXPECT_EQ(r.expr.compute_dtype, DataType::FP32);
    EXPECT_EQ(r.expr.output_dtype, DataType::BF16);
    EXPECT_EQ(rms.getDescriptor().getValuesDescriptor().getDataType(), DataType::BF16);

    // The dtype arguments are the compute type, then the output type; the result descriptor must
    // follow the output type.
    const RaggedExpression ln = x.layerNorm(w, b, 1e-5, DataType::FP16, DataType::FP32);
    const LogicalExpressionNode &l = plainValuesOf(ln);
    EXPECT_EQ(l.expr.op, ExprOp::LAYERNORM);
    EXPECT_EQ(&lhsOf(l), rootPtr(x.getValues()));
    EXPECT_EQ(&auxOf(l), rootPtr(b));
    EXPECT_EQ(l.expr.layer_norm_normalized_feature_count, 16u);
    EXPECT_EQ(l.expr.layer_norm_packed_row_capacity, M);
    EXPECT_EQ(l.expr.compute_dtype, DataType::FP16);
    EXPECT_EQ(l.expr.output_dtype, DataType::FP32);
    EXPECT_EQ(ln.getDescriptor().getValuesDescriptor(), TensorDescriptor(DataType::FP32, {M, 16}));

    // The ragged checks want exactly one trailing dimension. x satisfies them, so a zero epsilon
    // gets through to the builder and is reported as Expression::rmsNorm.
    expectRefusals({
        {"rms rank 1", [&] { inputOf({}).rmsNorm(w, 1e-5); }, Thrown::InvalidArgument,
         "RaggedExpression::rmsNorm currently requires exactly one channel dimension."},
        {"rms rank 3", [&] { inputOf({2, 8}).rmsNorm(w, 1e-5); }, Thrown::InvalidArgument,
         "RaggedExpression::rmsNorm currently requires exactly one channel dimension."},
        {"layer rank 3", [&] { inputOf({2, 8}).layerNorm(w, b, 1e-5); }, Thrown::InvalidArgument,
         "RaggedExpression::layerNorm currently requires exactly one non-zero trailing channel dimension."},
        // The expression builder's own checks pass through.
        {"epsilon", [&] { x.rmsNorm(w, 0.0); }, Thrown::InvalidArgument, "Expression::rmsNorm epsilon must be > 0."},
    });
}

TEST(RaggedValueOperations, CausalConvolution) {
    const RaggedExpression x = inputOf({4}, DataType::FP16);
    const Expression filter = Expression::input("filter");
    // The arguments after the filter are output channels 6, kernel width 3, dilation 2, compute
    // type, output type and groups 2. Both the 4 input and the 6 output channels divide by 2, as
    // the groups require.
    const RaggedExpression conv = x.causalConv1d(filter, 6, 3, 2, DataType::FP32, std::nullopt, 2);

    const LogicalExpressionNode &node = plainValuesOf(conv);
    EXPECT_EQ(node.expr.op, ExprOp::RAGGED_CONV1D_CAUSAL);
    EXPECT_EQ(&lhsOf(node), &plainValuesOf(x));
    EXPECT_EQ(&rhsOf(node), rootPtr(filter));
    // The filter holds the right-hand place, so the offsets that mark the row boundaries go to
    // Aux, unlike in the segment reductions.
    EXPECT_EQ(&auxOf(node), rootPtr(x.getOffsets()));
    EXPECT_EQ(node.expr.ragged_conv_stride, 1);
    EXPECT_EQ(node.expr.ragged_conv_dilation, 2);
    // Dilation 2 times (kernel width 3 - 1) gives 4, all of it in front, so an output depends only
    // on its own and earlier positions and the row length is kept.
    EXPECT_EQ(node.expr.ragged_conv_pre_padding, 4);
    EXPECT_EQ(node.expr.ragged_conv_post_padding, 0);
    EXPECT_EQ(node.expr.ragged_conv1d_input_channels, 4u);
    EXPECT_EQ(node.expr.ragged_conv1d_output_channels, 6u);
    EXPECT_EQ(node.expr.ragged_conv1d_kernel_width, 3u);
    EXPECT_EQ(node.expr.ragged_conv1d_groups, 2u);
    EXPECT_EQ(node.expr.ragged_runtime_batch_size, 2u);
    EXPECT_EQ(node.expr.ragged_runtime_max_active_values, M);
    EXPECT_EQ(node.expr.ragged_runtime_max_values_per_row, 4u);
    EXPECT_EQ(node.expr.ragged_runtime_elements_per_value, 6u);
    // No output type was passed, so the FP16 of the input is kept although the compute type is
    // FP32.
    EXPECT_EQ(node.expr.output_dtype, DataType::FP16);
    EXPECT_EQ(node.expr.compute_dtype, DataType::FP32);
    EXPECT_EQ(plainValuesOf(x.causalConv1d(filter, 4, 1, 1)).expr.compute_dtype, std::nullopt);
    // A kernel of width 1 needs no padding: 1 * (1 - 1) = 0.
    EXPECT_EQ(plainValuesOf(x.causalConv1d(filter, 4, 1, 1)).expr.ragged_conv_pre_padding, 0);

    // A fresh extent for the new channel count, over the same carrier.
    EXPECT_EQ(conv.getDescriptor().getValuesDescriptor(), TensorDescriptor(DataType::FP16, {M, 6}));
    EXPECT_EQ(conv.getRuntimeExtent().elementsPerValue, 6u);
    EXPECT_EQ(rootOf(conv.getValues()).expr.ragged_runtime_elements_per_value, 6u);
    EXPECT_EQ(rootPtr(conv.getOffsets()), rootPtr(x.getOffsets()));

    // The explicit spatial of the same convolution builds the same node.
    ConvolutionSpatial1d spatial;
    spatial.dilation = 2;
    spatial.pre_padding = 4;
    EXPECT_EQ(plainValuesOf(x.conv1d(filter, 6, 3, spatial, DataType::FP32, std::nullopt, 2)).expr.ragged_conv_pre_padding,
              4);

    const RaggedExpression counted = RaggedExpression::input("v", "n", descriptorOf(2, M, {}, DataType::FP16, 4),
                                                             RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
    // For kernel width 3 the plain causal setting is (1, 1, 2, 0), with padding 1 * (3 - 1) = 2.
    // The stride, dilation and padding cases below change one number of it at a time.
    const auto withSpatial = [](int32_t stride, int32_t dilation, int32_t pre, int32_t post) {
        ConvolutionSpatial1d s;
        s.stride = stride;
        s.dilation = dilation;
        s.pre_padding = pre;
        s.post_padding = post;
        return s;
    };
    // Four groups divide the 4 input channels but not the 6 outputs. With dilation 2 the causal
    // padding is 4, so 2 is refused. A dilation of 2147483647 needs twice that as padding, past
    // int32_t, and a kernel width of 2^64 - 1 with dilation 2 overflows the effective size.
    // causalConv1d derives its padding first, so its bad dilation or width is reported by
    // ConvolutionSpatial1d and not by conv1d.
    expectRefusals({
        // The carrier is checked before any shape (these values have no channel dimension).
        {"active count", [&] { counted.causalConv1d(filter, 4, 3, 1); }, Thrown::InvalidArgument,
         "RaggedExpression::conv1d: requires a full device-offsets partition carrier, not DEVICE_ACTIVE_COUNT."},
        {"rank", [&] { inputOf({2, 2}).causalConv1d(filter, 4, 3, 1); }, Thrown::InvalidArgument,
         "RaggedExpression::conv1d requires exactly one trailing channel dimension."},
        {"zero channels", [&] { x.conv1d(filter, 0, 3, withSpatial(1, 1, 2, 0)); }, Thrown::InvalidArgument,
         "RaggedExpression::conv1d requires positive output_channels, kernel_width, and groups."},
        {"zero groups", [&] { x.conv1d(filter, 4, 3, withSpatial(1, 1, 2, 0), std::nullopt, std::nullopt, 0); },
         Thrown::InvalidArgument, "RaggedExpression::conv1d requires positive output_channels, kernel_width, and groups."},
        {"groups", [&] { x.causalConv1d(filter, 6, 3, 1, std::nullopt, std::nullopt, 4); }, Thrown::InvalidArgument,
         "RaggedExpression::conv1d requires input and output channels divisible by groups."},
        {"max per row", [&] { inputOf({4}, DataType::FP16, 0).causalConv1d(filter, 4, 3, 1); }, Thrown::InvalidArgument,
         "RaggedExpression::conv1d requires max_values_per_row in the row-partition descriptor so placement can "
         "prebuild the finite convolution width family."},
        {"stride", [&] { x.conv1d(filter, 4, 3, withSpatial(2, 1, 2, 0)); }, Thrown::InvalidArgument,
         "RaggedExpression::conv1d T6A supports only stride=1."},
        {"dilation", [&] { x.conv1d(filter, 4, 3, withSpatial(1, 0, 2, 0)); }, Thrown::InvalidArgument,
         "RaggedExpression::conv1d dilation must be positive."},
        {"pre padding", [&] { x.conv1d(filter, 4, 3, withSpatial(1, 2, 2, 0)); }, Thrown::InvalidArgument,
         "RaggedExpression::conv1d T6A supports only causal padding."},
        {"post padding", [&] { x.conv1d(filter, 4, 3, withSpatial(1, 1, 2, 1)); }, Thrown::InvalidArgument,
         "RaggedExpression::conv1d T6A supports only causal padding."},
        {"padding range", [&] { x.conv1d(filter, 4, 3, withSpatial(1, std::numeric_limits<int32_t>::max(), 0, 0)); },
         Thrown::Overflow, "ConvolutionSpatial1d padding exceeds int32_t range."},
        {"kernel size overflow",
         [&] { x.conv1d(filter, 4, std::numeric_limits<uint64_t>::max(), withSpatial(1, 2, 0, 0)); }, Thrown::Overflow,
         "ConvolutionSpatial1d effective kernel size overflows uint64_t."},
        {"causal dilation", [&] { x.causalConv1d(filter, 4, 3, 0); }, Thrown::InvalidArgument,
         "ConvolutionSpatial1d dilation must be positive."},
        {"causal width", [&] { x.causalConv1d(filter, 4, 0, 1); }, Thrown::InvalidArgument,
         "ConvolutionSpatial1d kernel_width must be positive."},
        {"causal padding range", [&] { x.causalConv1d(filter, 4, 3, std::numeric_limits<int32_t>::max()); },
         Thrown::Overflow, "ConvolutionSpatial1d padding exceeds int32_t range."},
    });
}

}  // namespace
}  // namespace RaggedTest
