// Convolution backward shape rules: extents inverted from the forward rule
// out = (in + pre + post - dilation * (taps - 1) - 1) / stride + 1.
#include "Utilities/Expression/FusedEquation/ConvolutionBackwardShapes.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Works out the result shape of convolution backward nodes, for the gradient of the data and for
// that of the filter. Both functions check ranks, batch and channels, return the node's explicit
// shape if it has one, and otherwise solve the forward extent rule axis by axis. They share this
// per-axis record, listed in the order of the spatial dims, so that entry i belongs to dimension 2
// + i. The forward rule rounds down, so several extents can fit one output extent, and the
// explicit shape is the way to select another.
struct AxisGeometry {
    int64_t stride, dilation, prePadding, postPadding;
};

/// The spatial geometry of a 2-D (h, w) or 3-D (d, h, w) convolution node.
std::vector<AxisGeometry> spatialGeometry(const ExprNode &node, bool is3d) {
    // The initialisers are positional and must keep the order stride, dilation, pre-padding,
    // post-padding. All four are integers, so a swap would compile and give wrong extents.
    if (!is3d)
        return {{node.conv_stride_h, node.conv_dilation_h, node.conv_pre_padding_h, node.conv_post_padding_h},
                {node.conv_stride_w, node.conv_dilation_w, node.conv_pre_padding_w, node.conv_post_padding_w}};
    return {{node.conv3d_stride_d, node.conv3d_dilation_d, node.conv3d_pre_padding_d, node.conv3d_post_padding_d},
            {node.conv3d_stride_h, node.conv3d_dilation_h, node.conv3d_pre_padding_h, node.conv3d_post_padding_h},
            {node.conv3d_stride_w, node.conv3d_dilation_w, node.conv3d_pre_padding_w, node.conv3d_post_padding_w}};
}

}  // namespace

std::vector<uint64_t> inferExpressionConvolutionBackwardDataOutputDims(const ExprNode &node,
                                                                       const std::vector<uint64_t> &filter,
                                                                       const std::vector<uint64_t> &gradOutput) {
    const bool is3d = node.op == ExprOp::CONV3D_BWD_DATA;
    const size_t rank = is3d ? 5 : 4;
    if (filter.size() != rank || gradOutput.size() != rank)
        throw std::runtime_error(is3d ? "CONV3D_BACKWARD_DATA shape inference requires rank-5 tensors."
                                      : "CONV2D_BACKWARD_DATA shape inference requires rank-4 tensors.");
    const uint64_t groups = node.conv_groups;
    // The zero test comes first because the remainder by zero is undefined.
    if (groups == 0 || filter[0] % groups != 0)
        throw std::runtime_error("Convolution backward-data shape inference found invalid groups.");
    if (filter[0] != gradOutput[1])
        throw std::runtime_error("Convolution backward-data shape inference found mismatched filter/output channels.");
    // The filter holds channels per group: a filter [8, 2, 3, 3] with 4 groups gives 2 * 4 = 8
    // data channels.
    const uint64_t channels = filter[1] * groups;
    // Only rank, batch and channels of an explicit shape are checked; its spatial extents are
    // returned as given.
    if (!node.fill_dims.empty()) {
        if (node.fill_dims.size() != rank)
            throw std::runtime_error("Convolution backward-data explicit output shape rank mismatch.");
        if (node.fill_dims[0] != gradOutput[0] || node.fill_dims[1] != channels)
            throw std::runtime_error("Convolution backward-data explicit output shape is incompatible with batch/channels.");
        return node.fill_dims;
    }
    std::vector<uint64_t> out{gradOutput[0], channels};
    const std::vector<AxisGeometry> geometry = spatialGeometry(node, is3d);
    for (size_t axis = 0; axis < geometry.size(); ++axis) {
        const AxisGeometry &g = geometry[axis];
        // Gives the smallest extent that fits. With output 16, stride 2, padding 1 + 1, dilation 1
        // and 3 taps it is 15 * 2 - 2 + 2 + 1 = 31; an input of 32 also yields 16 in the forward
        // rule and needs fill_dims. The arithmetic is signed so that large padding shows up as a
        // value below 1 and not as a huge unsigned one.
        const int64_t extent = (static_cast<int64_t>(gradOutput[2 + axis]) - 1) * g.stride - g.prePadding -
                               g.postPadding + g.dilation * (static_cast<int64_t>(filter[2 + axis]) - 1) + 1;
        if (extent <= 0)
            throw std::runtime_error("Convolution backward-data shape inference produced non-positive output extent.");
        out.push_back(static_cast<uint64_t>(extent));
    }
    return out;
}

std::vector<uint64_t> inferExpressionConvolutionBackwardFilterOutputDims(const ExprNode &node,
                                                                         const std::vector<uint64_t> &input,
                                                                         const std::vector<uint64_t> &gradOutput) {
    const bool is3d = node.op == ExprOp::CONV3D_BWD_FILTER;
    const size_t rank = is3d ? 5 : 4;
    if (input.size() != rank || gradOutput.size() != rank)
        throw std::runtime_error(is3d ? "CONV3D_BACKWARD_FILTER shape inference requires rank-5 tensors."
                                      : "CONV2D_BACKWARD_FILTER shape inference requires rank-4 tensors.");
    if (input[0] != gradOutput[0])
        throw std::runtime_error("Convolution backward-filter shape inference found mismatched batch sizes.");
    const uint64_t groups = node.conv_groups;
    // Both channel counts must divide by the groups, since each group joins its own share of input
    // channels to its own share of output channels.
    if (groups == 0 || input[1] % groups != 0 || gradOutput[1] % groups != 0)
        throw std::runtime_error("Convolution backward-filter shape inference found invalid groups/channels.");
    const uint64_t groupChannels = input[1] / groups;
    if (!node.fill_dims.empty()) {
        if (node.fill_dims.size() != rank)
            throw std::runtime_error("Convolution backward-filter explicit output shape rank mismatch.");
        if (node.fill_dims[0] != gradOutput[1] || node.fill_dims[1] != groupChannels)
            throw std::runtime_error("Convolution backward-filter explicit output shape is incompatible with channels.");
        return node.fill_dims;
    }
    std::vector<uint64_t> out{gradOutput[1], groupChannels};
    const std::vector<AxisGeometry> geometry = spatialGeometry(node, is3d);
    for (size_t axis = 0; axis < geometry.size(); ++axis) {
        const AxisGeometry &g = geometry[axis];
        // dilation * (taps - 1) = in + pre + post - 1 - (out - 1) * stride
        const int64_t span = static_cast<int64_t>(input[2 + axis]) + g.prePadding + g.postPadding - 1 -
                             (static_cast<int64_t>(gradOutput[2 + axis]) - 1) * g.stride;
        // The dilation is tested first so that the remainder is not taken by zero. A negative span
        // is reported as such even when the dilation is invalid too.
        if (g.dilation <= 0 || span < 0 || span % g.dilation != 0) {
            if (span < 0)
                throw std::runtime_error("Convolution backward-filter shape inference produced non-positive filter extent.");
            throw std::runtime_error("Convolution backward-filter shape inference found geometry incompatible with dilation.");
        }
        // There is one more tap than there are gaps: span 4 at dilation 2 makes 3 taps, and span 0
        // makes 1.
        out.push_back(static_cast<uint64_t>(span / g.dilation + 1));
    }
    return out;
}

}  // namespace VexaImplementation
