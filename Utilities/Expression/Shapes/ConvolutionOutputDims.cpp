// The forward convolution shape rule; see ConvolutionOutputDims.h.
#include "Utilities/Expression/Shapes/ConvolutionOutputDims.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// One spatial axis of a convolution, so that CONV2D and CONV3D share the same extent arithmetic:
// the rank decides only how many of these are built.
struct AxisGeometry {
    int32_t stride;
    int32_t dilation;
    int32_t prePadding;
    int32_t postPadding;
};

uint64_t outputExtent(uint64_t input, uint64_t filter, const AxisGeometry &axis) {
    // A node read from a saved definition is not checked by the builders; a zero stride must not
    // reach the division.
    if (axis.stride < 1 || axis.dilation < 1)
        throw std::runtime_error("Convolution shape inference requires positive strides and dilations.");
    // Wide arithmetic: 64-bit extents plus paddings cannot wrap here.
    const __int128 span = static_cast<__int128>(input) + axis.prePadding + axis.postPadding -
                          static_cast<__int128>(axis.dilation) * (static_cast<__int128>(filter) - 1) - 1;
    // This must come before the division, which truncates toward zero: a span of -1 at stride 2
    // would give 0, then an extent of 1, for a filter that does not fit. A span of exactly 0 is
    // valid and means one filter position.
    if (span < 0)
        throw std::runtime_error("Convolution shape inference produced negative output extent.");
    // Input 224, filter 7, stride 2, dilation 1 and padding 3 on both sides give span 224 + 6 - 6
    // - 1 = 223, then 223 / 2 = 111, and an extent of 112.
    const __int128 extent = span / axis.stride + 1;
    // An input near the 64-bit limit plus padding at stride 1 can exceed uint64_t, and the
    // narrowing cast below would wrap.
    if (extent > static_cast<__int128>(std::numeric_limits<uint64_t>::max()))
        throw std::runtime_error("Convolution shape inference produced negative output extent.");
    return static_cast<uint64_t>(extent);
}

}  // namespace

std::vector<uint64_t> inferExpressionConvolutionOutputDims(const ExprNode &node, const std::vector<uint64_t> &dataDims,
                                                           const std::vector<uint64_t> &filterDims) {
    // Entry i describes dimension i + 2 of both data and filter, so the initialisers below must
    // keep the order of the spatial dimensions.
    std::vector<AxisGeometry> axes;
    if (node.op == ExprOp::CONV2D) {
        if (dataDims.size() != 4 || filterDims.size() != 4)
            throw std::runtime_error("CONV2D shape inference requires rank-4 NCHW input/filter tensors.");
        axes = {{node.conv_stride_h, node.conv_dilation_h, node.conv_pre_padding_h, node.conv_post_padding_h},
                {node.conv_stride_w, node.conv_dilation_w, node.conv_pre_padding_w, node.conv_post_padding_w}};
    } else if (node.op == ExprOp::CONV3D) {
        if (dataDims.size() != 5 || filterDims.size() != 5)
            throw std::runtime_error("CONV3D shape inference requires rank-5 NCDHW input/filter tensors.");
        axes = {{node.conv3d_stride_d, node.conv3d_dilation_d, node.conv3d_pre_padding_d, node.conv3d_post_padding_d},
                {node.conv3d_stride_h, node.conv3d_dilation_h, node.conv3d_pre_padding_h, node.conv3d_post_padding_h},
                {node.conv3d_stride_w, node.conv3d_dilation_w, node.conv3d_pre_padding_w, node.conv3d_post_padding_w}};
    } else {
        throw std::runtime_error("Convolution shape inference requires a CONV2D or CONV3D node.");
    }
    const uint64_t groups = node.conv_groups;
    // The product is formed in 128 bits because a wrapped 64-bit one could equal the data channel
    // count by accident. For example, 32 groups with filter [64, 1, 3, 3] need 32 * 1 = 32 data
    // channels, and 64 % 32 = 0 passes as well.
    unsigned __int128 groupedChannels = static_cast<unsigned __int128>(groups) * filterDims[1];
    // The zero test stands first so that the modulo is never evaluated with zero groups.
    if (groups == 0 || groupedChannels != dataDims[1] || filterDims[0] % groups != 0)
        throw std::runtime_error("Convolution shape inference found invalid grouped input/filter channels.");

    std::vector<uint64_t> out{dataDims[0], filterDims[0]};
    for (size_t axis = 0; axis < axes.size(); ++axis)
        out.push_back(outputExtent(dataDims[axis + 2], filterDims[axis + 2], axes[axis]));
    return out;
}

}  // namespace VexaImplementation
