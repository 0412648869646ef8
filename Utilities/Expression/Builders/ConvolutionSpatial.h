// The spatial geometry (stride, dilation, padding per axis) of 1-D, 2-D and 3-D convolution nodes.
#pragma once

#include <cstdint>

namespace VexaImplementation {

/// One spatial axis. Builders refuse a stride or dilation below 1 and a negative padding.
struct ConvolutionSpatial1d {
    int32_t stride = 1;
    int32_t dilation = 1;
    int32_t pre_padding = 0;
    int32_t post_padding = 0;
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

}  // namespace VexaImplementation
