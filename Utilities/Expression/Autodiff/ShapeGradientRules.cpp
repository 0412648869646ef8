// Gradient rules of the layout operations: reshape, unsqueeze, squeeze, transpose and strided views.
#include "Utilities/Expression/Autodiff/FlatBackwardPass.h"

#include "Utilities/Expression/Autodiff/ForwardShapeInference.h"
#include "Utilities/Expression/Shapes/ShapeFunctions.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Carries a gradient back through layout operations by applying the opposite layout change. The
// entry function claims five ops, skips operands that reach no differentiated input, handles four
// ops directly and leaves strided views to viewBackward. That helper scatters the gradient into
// the source shape and, if the gradient has a ragged extent, wraps the result again with the
// source's row width. Row width is the product of the dims after the first, so {64, 2, 4} gives 8
// and rank 0 or 1 gives 1.
uint64_t rowWidth(const std::vector<uint64_t> &dims, const std::string &label) {
    if (dims.size() <= 1)
        return 1;
    return dynamicDimsNumel(std::vector<uint64_t>(dims.begin() + 1, dims.end()), label);
}

void viewBackward(FlatBackwardFrame &frame, const ExprNode &node, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    std::optional<std::vector<uint64_t>> sourceDims;
    if (frame.forwardDimsKnown())
        sourceDims = frame.dimsOf(node.lhs);
    else
        sourceDims = inferPackedDenseSourceDimsForStridedViewBackward(node);
    if (!sourceDims.has_value()) {
        if (!frame.allowUnresolvedForwardInfo())
            throw std::runtime_error("AutoDiff strided_view backward requires forward shape information.");
        builder.addContribution(node.lhs, g);
        return;
    }
    const std::optional<DataType> dtype = frame.gradDTypeOf(node.lhs);
    // The gradient has the view's shape, so the view's strides and offset decide where each
    // element lands in a tensor of sourceDims.
    const uint32_t scattered = builder.stridedViewBackward(g, *sourceDims, node.view_dims, node.view_strides,
                                                           node.view_element_offset, dtype, dtype);
    const std::optional<FrontierRaggedExtent> extent = builder.tryGetFrontierRaggedExtent(g);
    if (!extent.has_value()) {
        builder.addContribution(node.lhs, scattered);
        return;
    }
    // The extent counts rows along dimension zero, so it carries over only if source and view both
    // have the packed capacity there.
    if (sourceDims->empty() || node.view_dims.empty() || (*sourceDims)[0] != extent->maxActiveValues ||
        node.view_dims[0] != extent->maxActiveValues)
        throw std::runtime_error("AutoDiff ragged strided_view backward requires the packed-row capacity as dimension zero.");
    const uint64_t sourceWidth = rowWidth(*sourceDims, "ragged strided_view source");
    const uint64_t viewWidth = rowWidth(node.view_dims, "ragged strided_view view");
    if (viewWidth != extent->elementsPerValue)
        throw std::runtime_error(
            "AutoDiff ragged strided_view backward received a gradient extent that does not match the view width.");
    // The offsets and capacity are kept, but the width becomes the source's: for source {64, 8}
    // and view {64, 4} the incoming extent must say 4 and the outgoing one says 8.
    builder.addContribution(node.lhs,
                            builder.raggedValuewiseExtent(scattered, extent->offsetsNode, extent->batchSize,
                                                          extent->maxActiveValues, sourceWidth, dtype, extent->extentSource));
}

}  // namespace

bool applyShapeGradientRule(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode node = frame.forwardNode(index);
    // This first switch only filters, so foreign ops return false before their operands are looked
    // at.
    switch (node.op) {
        case ExprOp::RESHAPE:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
        case ExprOp::TRANSPOSE:
        case ExprOp::VIEW:
            break;
        default:
            return false;
    }
    if (!frame.reachesWrt(node.lhs))
        return true;
    const bool known = frame.forwardDimsKnown();
    switch (node.op) {
        case ExprOp::RESHAPE:
            if (known)
                builder.addContribution(node.lhs, builder.reshape(g, frame.dimsOf(node.lhs)));
            else if (frame.allowUnresolvedForwardInfo())
                builder.addContribution(node.lhs, g);
            else
                throw std::runtime_error("AutoDiff reshape backward requires forward shape information.");
            break;
        case ExprOp::UNSQ:
            // Axes are normalised against the input dims when these are known; otherwise the axes
            // stored on the node are used as they are.
            builder.addContribution(
                node.lhs, builder.squeeze(g, known ? normalizeUnsqueezeAxesForInputDims(frame.dimsOf(node.lhs), node.unsqueeze_axes)
                                                   : node.unsqueeze_axes));
            break;
        case ExprOp::SQZ:
            builder.addContribution(
                node.lhs, builder.unsqueeze(g, known ? normalizeSqueezeAxesForInputDims(frame.dimsOf(node.lhs), node.squeeze_axes)
                                                     : node.squeeze_axes));
            break;
        case ExprOp::TRANSPOSE: {
            // Swapping the same axes a second time restores the input layout, so the op serves as
            // its own gradient.
            const uint32_t transposed = builder.unary(ExprOp::TRANSPOSE, g);
            if (known)
                frame.contributeToOperand(node.lhs, transposed, frame.dimsOf(node.lhs));
            else
                builder.addContribution(node.lhs, transposed);
            break;
        }
        default:
            // Only VIEW can arrive here, since the first switch let through just the four ops
            // above and this one.
            viewBackward(frame, node, g);
            break;
    }
    return true;
}

}  // namespace VexaImplementation
