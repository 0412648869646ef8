// Operations of ragged expressions that transform the packed values and keep the row partition.
#include "Utilities/Expression/Ragged/RaggedExpression.h"

#include "Utilities/Expression/ExpressionInternalAccess.h"
#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"

#include <cudnn_ops.h>

#include <limits>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

// Builds the operations that rewrite the packed values while the rows stay as they are:
// element-wise arithmetic, casts, softmax, strided slices and transposes, normalization and causal
// convolution. Each one checks its arguments against the descriptor, extends the expression graph
// and pairs the new values with a descriptor of matching type and shape. Most results go through
// withValues, which keeps the partition carrier; conv1d constructs its result directly from the
// same offsets. Element-wise operations, views and convolution read the plain values, while
// softmax and the norms read the values marked with the run-time extent.
bool isSoftmaxValueType(DataType dataType) {
    return dataType == DataType::FP16 || dataType == DataType::FP32 || dataType == DataType::BF16;
}

/// The expression a trailing-axis view is taken of, with its strides and element offset. A values
/// expression that already is a strided view folds into the new one, so a chain of slices and
/// transposes stays a single view over the original values.
struct ViewBase {
    Expression base;
    // In elements, one per values dimension, the leading packed axis included.
    std::vector<uint64_t> strides;
    uint64_t elementOffset = 0;
};

// Dense values of shape [100, 4, 8] give strides [32, 8, 1] and offset 0. Callers must pass the
// plain values: the marked ones have the extent node as their root, so a preceding view would not
// be recognized.
ViewBase trailingViewBase(const Expression &values, const std::vector<uint64_t> &valuesDims,
                          const char *invalidViewMessage, const char *strideName) {
    if (ExpressionInternalAccess::rootOp(values) == ExprOp::VIEW) {
        const LogicalExpressionNode &view = ExpressionInternalAccess::rootSemantics(values);
        // The view must describe exactly the shape the descriptor claims, with one stride per
        // dimension, because callers index its strides by the descriptor's axes.
        if (view.expr.view_dims != valuesDims || view.expr.view_strides.size() != valuesDims.size() ||
            !view.hasDependency(LogicalDependencyKind::Lhs, 0))
            throw std::runtime_error(invalidViewMessage);
        // The strides are taken over, not recomputed. After [100, 4, 8] is sliced to [100, 4, 3]
        // its rows still lie 8 elements apart, while strides derived from the new shape would say
        // 3.
        return {Expression(view.dependency(LogicalDependencyKind::Lhs, 0)), view.expr.view_strides,
                view.expr.view_element_offset};
    }
    ViewBase result{values, std::vector<uint64_t>(valuesDims.size(), 1), 0};
    uint64_t running = 1;
    // Runs from the last axis to axis 0; the test comes before the decrement, so the unsigned
    // index stops cleanly at 0 and an empty shape skips the loop.
    for (size_t axis = valuesDims.size(); axis-- > 0;) {
        result.strides[axis] = running;
        // The final product, by the leading dimension, sets no stride, but it puts the full
        // element count through the checked multiplication too.
        running = raggedCheckedMul(running, valuesDims[axis], strideName);
    }
    return result;
}


}  // namespace

// The descriptor is passed on unchanged, so an op admitted here has to keep the element type and
// the shape of the values.
RaggedExpression RaggedExpression::valuewiseUnary(ExprOp op, const std::string &operation) const {
    validateInitialized(operation);
    if (op != ExprOp::ABS && op != ExprOp::EXP && op != ExprOp::LOG)
        throw std::invalid_argument(raggedOpErrorPrefix(operation) + "op is not supported as a ragged valuewise unary op.");
    return withValues(Expression::unaryOp(values, op), descriptor);
}

RaggedExpression RaggedExpression::valuewiseBinary(const RaggedExpression &other, ExprOp op,
                                                   const std::string &operation) const {
    validateInitialized(operation);
    other.validateInitialized(operation);
    if (!Expression::isBinaryOp(op))
        throw std::invalid_argument(raggedOpErrorPrefix(operation) + "requested op is not binary.");
    // Equal descriptors do not prove equal row lengths, because those are held only in the
    // offsets. Sharing the carrier object is what guarantees that position i belongs to the same
    // row on both sides.
    requireSameOffsetsObject(*this, other, operation);
    requireSameValueShape(*this, other, operation);
    switch (op) {
        case ExprOp::ADD: return withValues(values + other.values, descriptor);
        case ExprOp::SUB: return withValues(values - other.values, descriptor);
        case ExprOp::MUL: return withValues(values * other.values, descriptor);
        case ExprOp::DIV: return withValues(values / other.values, descriptor);
        case ExprOp::EQ:
        case ExprOp::NE:
        case ExprOp::LT:
        case ExprOp::LE:
        case ExprOp::GT:
        case ExprOp::GE:
            // The result type differs from the operands' type, so the descriptor has to change
            // along with the values.
            return withValues(Expression::binaryOp(values, other.values, op),
                              descriptorWithValuesDataType(descriptor, DataType::BOOLEAN));
        default:
            throw std::invalid_argument(raggedOpErrorPrefix(operation) +
                                        "op is not supported as a ragged valuewise binary op.");
    }
}

RaggedExpression RaggedExpression::abs() const { return valuewiseUnary(ExprOp::ABS, "abs"); }
RaggedExpression RaggedExpression::exp() const { return valuewiseUnary(ExprOp::EXP, "exp"); }
RaggedExpression RaggedExpression::ln() const { return valuewiseUnary(ExprOp::LOG, "ln"); }

// Built as max(values, 0) because valuewiseUnary admits only ABS, EXP and LOG.
RaggedExpression RaggedExpression::relu() const {
    validateInitialized("relu");
    return withValues(Expression::binaryOp(values, Expression(0.0), ExprOp::MAX), descriptor);
}

// The descriptor and the values change type together; a mismatch would make later type checks,
// such as the one in softmax, judge the wrong type.
RaggedExpression RaggedExpression::cast(DataType dataType) const {
    validateInitialized("cast");
    RaggedTensorDescriptor castDescriptor = descriptorWithValuesDataType(descriptor, dataType);
    return withValues(values.cast(dataType), std::move(castDescriptor));
}

RaggedExpression RaggedExpression::operator+(const RaggedExpression &other) const {
    return valuewiseBinary(other, ExprOp::ADD, "operator+");
}
RaggedExpression RaggedExpression::operator-(const RaggedExpression &other) const {
    return valuewiseBinary(other, ExprOp::SUB, "operator-");
}
RaggedExpression RaggedExpression::operator*(const RaggedExpression &other) const {
    return valuewiseBinary(other, ExprOp::MUL, "operator*");
}
RaggedExpression RaggedExpression::operator/(const RaggedExpression &other) const {
    return valuewiseBinary(other, ExprOp::DIV, "operator/");
}
RaggedExpression RaggedExpression::equal(const RaggedExpression &other) const {
    return valuewiseBinary(other, ExprOp::EQ, "equal");
}
RaggedExpression RaggedExpression::notEqual(const RaggedExpression &other) const {
    return valuewiseBinary(other, ExprOp::NE, "notEqual");
}
RaggedExpression RaggedExpression::lessThan(const RaggedExpression &other) const {
    return valuewiseBinary(other, ExprOp::LT, "lessThan");
}
RaggedExpression RaggedExpression::lessEqual(const RaggedExpression &other) const {
    return valuewiseBinary(other, ExprOp::LE, "lessEqual");
}
RaggedExpression RaggedExpression::greaterThan(const RaggedExpression &other) const {
    return valuewiseBinary(other, ExprOp::GT, "greaterThan");
}
RaggedExpression RaggedExpression::greaterEqual(const RaggedExpression &other) const {
    return valuewiseBinary(other, ExprOp::GE, "greaterEqual");
}

RaggedExpression RaggedExpression::softmax() const {
    validateInitialized("softmax");
    const std::vector<uint64_t> trailing = descriptor.getTrailingDimensions();
    // Without a trailing dimension, the only axis would be the packed one, which runs across rows.
    // Normalizing along each row is the job of segment_softmax.
    if (trailing.empty() || trailing.back() == 0)
        throw std::invalid_argument("RaggedExpression::softmax requires at least one non-zero trailing dimension.");
    if (!isSoftmaxValueType(descriptor.getValuesDescriptor().getDataType()))
        throw std::invalid_argument("RaggedExpression::softmax supports FP16, BF16, and FP32 ragged values.");
    // The channel mode normalizes over the last axis alone, so for values [100, 4, 8] each group
    // of 8 sums to 1. The marked values are used because the kernel has to know how many of the
    // 100 are live.
    return withValues(executionValues.softmax(CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL), descriptor);
}

// Has the same preconditions as softmax, but builds a log-softmax node directly instead of taking
// the logarithm of a softmax result.
RaggedExpression RaggedExpression::log_softmax() const {
    validateInitialized("log_softmax");
    const std::vector<uint64_t> trailing = descriptor.getTrailingDimensions();
    if (trailing.empty() || trailing.back() == 0)
        throw std::invalid_argument(
            "RaggedExpression::log_softmax requires at least one non-zero trailing dimension.");
    if (!isSoftmaxValueType(descriptor.getValuesDescriptor().getDataType()))
        throw std::invalid_argument("RaggedExpression::log_softmax supports FP16, BF16, and FP32 ragged values.");
    return withValues(executionValues.logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL), descriptor);
}

// No data is copied: a slice changes one dimension and the start offset and leaves the strides
// alone. Cutting [100, 4, 8] at axis 1, start 2, length 3 gives shape [100, 4, 3], strides [32, 8,
// 1] and offset 2. Cutting that at axis 0, start 1, length 2 gives [100, 2, 3] and offset 2 + 1 *
// 8 = 10, still a single view.
RaggedExpression RaggedExpression::sliceTrailingDimension(uint64_t axis, uint64_t start, uint64_t length) const {
    validateInitialized("sliceTrailingDimension");
    const std::vector<uint64_t> trailing = descriptor.getTrailingDimensions();
    if (axis >= trailing.size())
        throw std::invalid_argument("RaggedExpression::sliceTrailingDimension trailing axis is out of range.");
    if (length == 0)
        throw std::invalid_argument("RaggedExpression::sliceTrailingDimension requires a non-zero slice length.");
    // Testing start first keeps the subtraction from wrapping, and comparing with the remainder
    // avoids the sum start + length, which could overflow. For a dimension of 8 and start 6,
    // length 2 passes and length 3 is refused.
    if (start >= trailing[axis] || length > trailing[axis] - start)
        throw std::invalid_argument("RaggedExpression::sliceTrailingDimension slice exceeds the source trailing dimension.");

    std::vector<uint64_t> dims = descriptor.getValuesDescriptor().getDimensions();
    const ViewBase base =
        trailingViewBase(values, dims, "RaggedExpression::sliceTrailingDimension encountered an invalid preceding strided view.",
                         "ragged trailing slice source stride");
    // Axis 0 of the values is the packed axis, which the caller cannot slice: cutting it would
    // break the row partition.
    const uint64_t valuesAxis = axis + 1;
    // The start is scaled by the stride of the base, not of the visible shape, so it stays correct
    // after an earlier slice or transpose.
    const uint64_t startOffset = raggedCheckedMul(start, base.strides[valuesAxis], "ragged trailing slice element offset");
    uint64_t elementOffset = 0;
    // A preceding view may already start at an offset, so the two are added, with overflow refused
    // instead of wrapping to a wrong element.
    if (__builtin_add_overflow(base.elementOffset, startOffset, &elementOffset))
        throw std::invalid_argument("ragged trailing slice element offset overflows uint64_t.");
    dims[valuesAxis] = length;

    Expression sliced = base.base.stridedView(dims, base.strides, elementOffset);
    RaggedTensorDescriptor slicedDescriptor = descriptorWithValuesDescriptor(
        descriptor, TensorDescriptor(descriptor.getValuesDescriptor().getDataType(), dims));
    return withValues(std::move(sliced), std::move(slicedDescriptor));
}

// The empty case needs its own check, since size() - 1 would wrap around for a value without
// trailing dimensions.
RaggedExpression RaggedExpression::sliceLastDimension(uint64_t start, uint64_t length) const {
    validateInitialized("sliceLastDimension");
    const std::vector<uint64_t> trailing = descriptor.getTrailingDimensions();
    if (trailing.empty())
        throw std::invalid_argument("RaggedExpression::sliceLastDimension requires at least one trailing value dimension.");
    return sliceTrailingDimension(trailing.size() - 1, start, length);
}

RaggedExpression RaggedExpression::transposeTrailingDimensions() const {
    validateInitialized("transposeTrailingDimensions");
    std::vector<uint64_t> dims = descriptor.getValuesDescriptor().getDimensions();
    // The count includes the packed axis, so two trailing axes mean three dimensions. With fewer,
    // the swap would move the packed axis.
    if (dims.size() < 3)
        throw std::invalid_argument(
            "RaggedExpression::transposeTrailingDimensions requires at least two trailing value dimensions.");
    ViewBase base = trailingViewBase(
        values, dims, "RaggedExpression::transposeTrailingDimensions encountered an invalid preceding strided view.",
        "ragged trailing transpose source stride");
    const size_t last = dims.size() - 1;
    // Dimensions and strides must be swapped as a pair. Dense [100, 4, 8] with strides [32, 8, 1]
    // becomes [100, 8, 4] with strides [32, 1, 8]; the element offset does not move.
    std::swap(dims[last - 1], dims[last]);
    std::swap(base.strides[last - 1], base.strides[last]);

    Expression transposed = base.base.stridedView(dims, base.strides, base.elementOffset);
    RaggedTensorDescriptor transposedDescriptor = descriptorWithValuesDescriptor(
        descriptor, TensorDescriptor(descriptor.getValuesDescriptor().getDataType(), dims));
    return withValues(std::move(transposed), std::move(transposedDescriptor));
}

// Both type arguments are optional and independent: FP16 values with neither given are computed in
// FP32 and returned as FP16.
RaggedExpression RaggedExpression::rmsNorm(const Expression &weight, double epsilon, std::optional<DataType> computeDType,
                                           std::optional<DataType> outputDType) const {
    validateInitialized("rmsNorm");
    const std::vector<uint64_t> trailing = descriptor.getTrailingDimensions();
    if (trailing.size() != 1 || trailing[0] == 0)
        throw std::invalid_argument("RaggedExpression::rmsNorm currently requires exactly one channel dimension.");
    const DataType outputType = outputDType.value_or(descriptor.getValuesDescriptor().getDataType());
    // Takes the marked values, so the live count reaches the kernel; maxTotalValues is passed only
    // as the capacity.
    Expression normalized =
        Expression::rmsNorm(executionValues, weight, trailing[0], epsilon, computeDType.value_or(DataType::FP32),
                            outputType, descriptor.getRowPartition().getMaxTotalValues());
    return withValues(std::move(normalized), descriptorWithValuesDataType(descriptor, outputType));
}

// Follows rmsNorm in its shape rule, default types and use of the marked values, with a bias as an
// additional operand.
RaggedExpression RaggedExpression::layerNorm(const Expression &weight, const Expression &bias, double epsilon,
                                             std::optional<DataType> computeDType,
                                             std::optional<DataType> outputDType) const {
    validateInitialized("layerNorm");
    const std::vector<uint64_t> trailing = descriptor.getTrailingDimensions();
    if (trailing.size() != 1 || trailing[0] == 0)
        throw std::invalid_argument(
            "RaggedExpression::layerNorm currently requires exactly one non-zero trailing channel dimension.");
    const DataType outputType = outputDType.value_or(descriptor.getValuesDescriptor().getDataType());
    Expression normalized =
        Expression::layerNorm(executionValues, weight, bias, trailing[0], epsilon,
                              computeDType.value_or(DataType::FP32), outputType,
                              descriptor.getRowPartition().getMaxTotalValues());
    return withValues(std::move(normalized), descriptorWithValuesDataType(descriptor, outputType));
}

// Every output position has to map to one input position, because the result reuses the offsets of
// the input. The checks on stride and padding below enforce this.
RaggedExpression RaggedExpression::conv1d(const Expression &filter, uint64_t outputChannels, uint64_t kernelWidth,
                                          const ConvolutionSpatial1d &spatial, std::optional<DataType> computeDType,
                                          std::optional<DataType> outputDType, uint64_t groups) const {
    validateInitialized("conv1d");
    // A live count alone does not say where rows begin, and the padding has to be applied at the
    // start of each row.
    requireDeviceOffsets("conv1d");
    const std::vector<uint64_t> trailing = descriptor.getTrailingDimensions();
    if (trailing.size() != 1)
        throw std::invalid_argument("RaggedExpression::conv1d requires exactly one trailing channel dimension.");
    const uint64_t inputChannels = trailing[0];
    if (kernelWidth == 0 || groups == 0 || outputChannels == 0)
        throw std::invalid_argument("RaggedExpression::conv1d requires positive output_channels, kernel_width, and groups.");
    // With 8 input and 12 output channels, 4 groups pass and 3 are refused, because 8 is not
    // divisible by 3.
    if (inputChannels % groups != 0 || outputChannels % groups != 0)
        throw std::invalid_argument("RaggedExpression::conv1d requires input and output channels divisible by groups.");
    const RowPartitionDescriptor &partition = descriptor.getRowPartition();
    if (partition.getMaxValuesPerRow() == 0)
        throw std::invalid_argument(
            "RaggedExpression::conv1d requires max_values_per_row in the row-partition descriptor so placement can "
            "prebuild the finite convolution width family.");
    // A larger stride would yield fewer outputs than inputs per row, and the offsets would no
    // longer fit.
    if (spatial.stride != 1)
        throw std::invalid_argument("RaggedExpression::conv1d T6A supports only stride=1.");
    if (spatial.dilation < 1)
        throw std::invalid_argument("RaggedExpression::conv1d dilation must be positive.");
    const uint64_t padding = static_cast<uint64_t>(ConvolutionSpatial1d::causal(kernelWidth, 1, spatial.dilation).pre_padding);
    // For width 3 and dilation 2 the padding must be 4: output t then reads inputs t - 4, t - 2
    // and t, never a later one. A row of n values yields n + 4 - 4 = n outputs, so its length is
    // kept.
    if (static_cast<int64_t>(spatial.pre_padding) != static_cast<int64_t>(padding) || spatial.post_padding != 0)
        throw std::invalid_argument("RaggedExpression::conv1d T6A supports only causal padding.");

    const DataType outputType = outputDType.value_or(descriptor.getValuesDescriptor().getDataType());
    ExprNode node;
    node.op = ExprOp::RAGGED_CONV1D_CAUSAL;
    node.ragged_conv_stride = spatial.stride;
    node.ragged_conv_dilation = spatial.dilation;
    node.ragged_conv_pre_padding = spatial.pre_padding;
    node.ragged_conv_post_padding = spatial.post_padding;
    node.ragged_conv1d_input_channels = inputChannels;
    node.ragged_conv1d_output_channels = outputChannels;
    node.ragged_conv1d_kernel_width = kernelWidth;
    node.ragged_conv1d_groups = groups;
    node.ragged_runtime_batch_size = partition.getBatchSize();
    node.ragged_runtime_max_active_values = partition.getMaxTotalValues();
    node.ragged_runtime_max_values_per_row = partition.getMaxValuesPerRow();
    // Describes the output, not the input: one result value holds outputChannels elements.
    node.ragged_runtime_elements_per_value = outputChannels;
    node.output_dtype = outputType;
    // With no compute type given the field keeps the node's own default, unlike the norms, which
    // fill in FP32 here.
    if (computeDType.has_value())
        node.compute_dtype = computeDType;

    // The offsets are the third operand, so the node depends on the carrier itself and not just on
    // the sizes copied into it.
    Expression convolved = Expression::ternaryOp(values, filter, offsets, std::move(node));
    // The packed dimension stays at maxTotalValues and only the channels and the element type may
    // change, which leaves the row partition as it was.
    RaggedTensorDescriptor convolvedDescriptor =
        descriptorWithValuesDescriptor(descriptor, TensorDescriptor(outputType, {partition.getMaxTotalValues(), outputChannels}));
    // The channel count changes, so the extent is rebuilt rather than carried over.
    return RaggedExpression(std::move(convolved), offsets, std::move(convolvedDescriptor), extentSource);
}

// The padding comes from the same causal() call that conv1d compares against, so it matches there
// by construction. The remaining argument checks are left to conv1d, and their messages name
// conv1d.
RaggedExpression RaggedExpression::causalConv1d(const Expression &filter, uint64_t outputChannels, uint64_t kernelWidth,
                                                int32_t dilation, std::optional<DataType> computeDType,
                                                std::optional<DataType> outputDType, uint64_t groups) const {
    const ConvolutionSpatial1d spatial = ConvolutionSpatial1d::causal(kernelWidth, 1, dilation);
    return conv1d(filter, outputChannels, kernelWidth, spatial, computeDType, outputDType, groups);
}

RaggedExpression abs(const RaggedExpression &x) { return x.abs(); }
RaggedExpression exp(const RaggedExpression &x) { return x.exp(); }
// The member goes by ln, and that is the name a failed call reports.
RaggedExpression log(const RaggedExpression &x) { return x.ln(); }
RaggedExpression relu(const RaggedExpression &x) { return x.relu(); }
RaggedExpression cast(const RaggedExpression &x, DataType dataType) { return x.cast(dataType); }
RaggedExpression softmax(const RaggedExpression &x) { return x.softmax(); }
RaggedExpression log_softmax(const RaggedExpression &x) { return x.log_softmax(); }

}  // namespace VexaImplementation
