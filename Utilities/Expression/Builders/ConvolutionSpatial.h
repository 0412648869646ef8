// The spatial geometry (stride, dilation, padding per axis) of 1-D, 2-D and 3-D convolution nodes.
#pragma once

#include "Utilities/Expression/Core/ExprNode.h"

#include <cstdint>

namespace VexaImplementation {

/// One spatial axis. Builders refuse a stride or dilation below 1 and a negative padding.
struct ConvolutionSpatial1d {
    int32_t stride = 1;
    int32_t dilation = 1;
    int32_t pre_padding = 0;
    int32_t post_padding = 0;

    /// The causal record of a `kernelWidth`-tap filter: pre-padding (kernelWidth - 1) * dilation, no
    /// post-padding, so output position t sees inputs up to t only. std::invalid_argument for a
    /// dilation or kernel width below 1, std::overflow_error when the padding does not fit int32.
    static ConvolutionSpatial1d causal(uint64_t kernelWidth, int32_t stride, int32_t dilation);
};

/// Height and width; copied unchanged into the node's conv_* attributes of the same names.
struct ConvolutionSpatial2d {
    int32_t stride_h = 1;
    int32_t stride_w = 1;
    int32_t dilation_h = 1;
    int32_t dilation_w = 1;
    int32_t pre_padding_h = 0;
    int32_t post_padding_h = 0;
    int32_t pre_padding_w = 0;
    int32_t post_padding_w = 0;
};

/// Depth, height and width, in that order within each group.
struct ConvolutionSpatial3d {
    int32_t stride_d = 1;
    int32_t stride_h = 1;
    int32_t stride_w = 1;
    int32_t dilation_d = 1;
    int32_t dilation_h = 1;
    int32_t dilation_w = 1;
    int32_t pre_padding_d = 0;
    int32_t post_padding_d = 0;
    int32_t pre_padding_h = 0;
    int32_t post_padding_h = 0;
    int32_t pre_padding_w = 0;
    int32_t post_padding_w = 0;
};

/// The argument checks of Expression::conv1d, conv2d and conv3d, in their fixed order: std::runtime_error
/// "conv2d stride must be positive." (and "conv1d"/"conv3d"), then the dilation, the padding
/// ("must be non-negative.") and the groups. Layers run them before they compute output extents.
void validateConvolutionArguments(const ConvolutionSpatial1d &s, uint64_t groups);
void validateConvolutionArguments(const ConvolutionSpatial2d &s, uint64_t groups);
void validateConvolutionArguments(const ConvolutionSpatial3d &s, uint64_t groups);

/// Makes `node` a CONV2D node with the geometry `s` (its conv_* group; the rest is left as it is).
inline void setConvolutionGeometry(ExprNode &node, const ConvolutionSpatial2d &s) {
    node.op = ExprOp::CONV2D;
    node.conv_stride_h = s.stride_h;
    node.conv_stride_w = s.stride_w;
    node.conv_dilation_h = s.dilation_h;
    node.conv_dilation_w = s.dilation_w;
    node.conv_pre_padding_h = s.pre_padding_h;
    node.conv_post_padding_h = s.post_padding_h;
    node.conv_pre_padding_w = s.pre_padding_w;
    node.conv_post_padding_w = s.post_padding_w;
}

/// Makes `node` a CONV3D node with the geometry `s` (its conv3d_* group; the rest is left as it is).
inline void setConvolutionGeometry(ExprNode &node, const ConvolutionSpatial3d &s) {
    node.op = ExprOp::CONV3D;
    node.conv3d_stride_d = s.stride_d;
    node.conv3d_stride_h = s.stride_h;
    node.conv3d_stride_w = s.stride_w;
    node.conv3d_dilation_d = s.dilation_d;
    node.conv3d_dilation_h = s.dilation_h;
    node.conv3d_dilation_w = s.dilation_w;
    node.conv3d_pre_padding_d = s.pre_padding_d;
    node.conv3d_post_padding_d = s.post_padding_d;
    node.conv3d_pre_padding_h = s.pre_padding_h;
    node.conv3d_post_padding_h = s.post_padding_h;
    node.conv3d_pre_padding_w = s.pre_padding_w;
    node.conv3d_post_padding_w = s.post_padding_w;
}

}  // namespace VexaImplementation
