// 1-D, 2-D and 3-D convolution nodes; the 1-D form is a 2-D convolution over height-1 planes.
#include "Utilities/Expression/Expression.h"

#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace VexaImplementation {
namespace {

// Checks convolution arguments and turns two operands and a geometry record into a convolution
// node. The conv2d builder and the record form of conv3d validate geometry and groups first, then
// refuse empty operands, then fill a fresh ExprNode and pass it to binaryOp. The conv1d builder
// does not make a node kind of its own: it reshapes both operands to height-1 planes, calls conv2d
// and removes the height axis again. The argument checks can also be called on their own, before a
// node is built.
bool allPositive(std::initializer_list<int32_t> values) {
    for (const int32_t v : values)
        if (v <= 0)
            return false;
    return true;
}

// Zero passes here, unlike in allPositive, because a convolution without padding is valid.
bool noneNegative(std::initializer_list<int32_t> values) {
    for (const int32_t v : values)
        if (v < 0)
            return false;
    return true;
}

// The argument checks shared by the three convolution builders, in their fixed order.
void validateConvolution(const char *name, std::initializer_list<int32_t> strides,
                         std::initializer_list<int32_t> dilations, std::initializer_list<int32_t> paddings,
                         uint64_t groups) {
    // The first failing check decides the message: a stride of 0 together with 0 groups is
    // reported as a stride error.
    if (!allPositive(strides))
        throw std::runtime_error(std::string(name) + " stride must be positive.");
    if (!allPositive(dilations))
        throw std::runtime_error(std::string(name) + " dilation must be positive.");
    if (!noneNegative(paddings))
        throw std::runtime_error(std::string(name) + " padding must be non-negative.");
    if (groups == 0)
        throw std::runtime_error(std::string(name) + " groups must be positive.");
}

// Marks the one reshape dimension whose extent follows from the element count. It can stand only
// once in a dimension list, since two unknown extents would be ambiguous.
constexpr uint64_t kInferDimension = std::numeric_limits<uint64_t>::max();

}  // namespace

void validateConvolutionArguments(const ConvolutionSpatial1d &s, uint64_t groups) {
    validateConvolution("conv1d", {s.stride}, {s.dilation}, {s.pre_padding, s.post_padding}, groups);
}

// The stride is stored unchecked; a value below 1 is refused once the record passes through
// validateConvolutionArguments.
ConvolutionSpatial1d ConvolutionSpatial1d::causal(uint64_t kernelWidth, int32_t stride, int32_t dilation) {
    // Must come before the cast to uint64_t below, where a negative dilation would wrap to a huge
    // value.
    if (dilation <= 0)
        throw std::invalid_argument("ConvolutionSpatial1d dilation must be positive.");
    // A width of 0 would make the unsigned kernelWidth - 1 wrap around.
    if (kernelWidth == 0)
        throw std::invalid_argument(std::string("ConvolutionSpatial1d ") + "kernel_width" + " must be positive.");
    uint64_t padding = 0;
    // A width of 3 with dilation 2 gives (3 - 1) * 2 = 4, so output t reads inputs t - 4, t - 2
    // and t. The builtin returns true when the product does not fit.
    if (__builtin_mul_overflow(kernelWidth - 1, static_cast<uint64_t>(dilation), &padding))
        throw std::overflow_error("ConvolutionSpatial1d effective kernel size overflows uint64_t.");
    // Keeps the narrowing cast to int32_t below lossless.
    if (padding > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::overflow_error("ConvolutionSpatial1d padding exceeds int32_t range.");
    ConvolutionSpatial1d spatial;
    spatial.stride = stride;
    spatial.dilation = dilation;
    spatial.pre_padding = static_cast<int32_t>(padding);
    spatial.post_padding = 0;
    return spatial;
}

void validateConvolutionArguments(const ConvolutionSpatial2d &s, uint64_t groups) {
    validateConvolution("conv2d", {s.stride_h, s.stride_w}, {s.dilation_h, s.dilation_w},
                        {s.pre_padding_h, s.post_padding_h, s.pre_padding_w, s.post_padding_w}, groups);
}

void validateConvolutionArguments(const ConvolutionSpatial3d &s, uint64_t groups) {
    validateConvolution("conv3d", {s.stride_d, s.stride_h, s.stride_w}, {s.dilation_d, s.dilation_h, s.dilation_w},
                        {s.pre_padding_d, s.post_padding_d, s.pre_padding_h, s.post_padding_h, s.pre_padding_w,
                         s.post_padding_w},
                        groups);
}

Expression Expression::conv2d(const Expression &x, const Expression &w, const ConvolutionSpatial2d &s,
                              std::optional<DataType> computeDType, std::optional<DataType> outputDType,
                              uint64_t groups) {
    // Runs before the operand check, so a bad geometry is reported even when an operand is empty.
    validateConvolutionArguments(s, groups);
    if (x.root_ == nullptr || w.root_ == nullptr)
        throw std::runtime_error("Cannot combine empty expressions");
    ExprNode node;
    // Sets the operation and the geometry fields; groups and data types are not part of the record
    // and are set separately below.
    setConvolutionGeometry(node, s);
    node.conv_groups = groups;
    node.compute_dtype = computeDType;
    node.output_dtype = outputDType;
    return binaryOp(x, w, std::move(node));
}

Expression Expression::conv3d(const Expression &x, const Expression &w, const ConvolutionSpatial3d &s,
                              std::optional<DataType> computeDType, std::optional<DataType> outputDType,
                              uint64_t groups) {
    validateConvolutionArguments(s, groups);
    if (x.root_ == nullptr || w.root_ == nullptr)
        throw std::runtime_error("Cannot combine empty expressions");
    ExprNode node;
    // The record's type selects the overload that makes a CONV3D node. The group count still goes
    // into conv_groups, the same field conv2d uses.
    setConvolutionGeometry(node, s);
    node.conv_groups = groups;
    node.compute_dtype = computeDType;
    node.output_dtype = outputDType;
    return binaryOp(x, w, std::move(node));
}

// Shorthand for symmetric padding. Dilation stays at the record's default of 1, and validation is
// left to the overload it calls.
Expression Expression::conv3d(const Expression &x, const Expression &w, int strideD, int strideH, int strideW,
                              int paddingD, int paddingH, int paddingW, std::optional<DataType> computeDType,
                              std::optional<DataType> outputDType, uint64_t groups) {
    ConvolutionSpatial3d spatial;
    spatial.stride_d = strideD;
    spatial.stride_h = strideH;
    spatial.stride_w = strideW;
    spatial.pre_padding_d = spatial.post_padding_d = paddingD;
    spatial.pre_padding_h = spatial.post_padding_h = paddingH;
    spatial.pre_padding_w = spatial.post_padding_w = paddingW;
    return conv3d(x, w, spatial, computeDType, outputDType, groups);
}

Expression Expression::conv1d(const Expression &x, const Expression &w, const ConvolutionSpatial1d &s,
                              std::optional<DataType> computeDType, std::optional<DataType> outputDType,
                              uint64_t groups) {
    // Checking here makes errors name conv1d; conv2d repeats the checks under its own name.
    validateConvolutionArguments(s, groups);
    // [N, C, L] becomes [N, C, 1, L] (0 copies the source dimension), so the length is the width.
    const std::vector<uint64_t> planeDims{0, 0, 1, kInferDimension};
    const Expression xPlane = x.reshape(planeDims);
    const Expression wPlane = w.reshape(planeDims);
    ConvolutionSpatial2d spatial;
    // With input and kernel both of height 1, stride 1 and the default zero height padding keep
    // the output height at 1, which the final reshape relies on.
    spatial.stride_h = 1;
    spatial.stride_w = s.stride;
    spatial.dilation_h = 1;
    spatial.dilation_w = s.dilation;
    spatial.pre_padding_w = s.pre_padding;
    spatial.post_padding_w = s.post_padding;
    // Turns [N, C, 1, L] back into [N, C, L]. A length of 10 with a width-3 kernel, dilation 2 and
    // causal padding 4 stays 10.
    return conv2d(xPlane, wPlane, spatial, computeDType, outputDType, groups).reshape({0, 0, kInferDimension});
}

}  // namespace VexaImplementation
