// inferForwardNodeDims: one pass over the forward nodes, each node's dims from its operands' dims.
#include "Utilities/Expression/Autodiff/ForwardShapeInference.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/Shapes/AttentionShapeInference.h"
#include "Utilities/Expression/Shapes/OperationShapeRules.h"
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"
#include "Utilities/Expression/Shapes/ShapeFunctions.h"

#include <map>
#include <stdexcept>

namespace VexaImplementation {

namespace {

using Dims = std::vector<uint64_t>;

// Computes the dims of each forward node in one ascending pass, reading the dims already stored
// for its operands, so operands must come before their consumers. Tensor inputs get their dims
// from the caller's map; simple cases are settled in the main switch, while convolutions,
// reductions, kernels and ragged operations go through helpers that also check operand shapes
// against the node's metadata. Empty dims stand for a scalar or an absent operand and do not
// constrain a broadcast. Contradictory shapes throw, whereas a missing input map gives an empty
// table, which the backward pass reads as unknown dims.
struct SpatialAxis {
    int64_t stride, prePadding, postPadding, dilation;
};

// The order of the axes is part of the contract: entry i is paired with tensor dimension i + 2,
// after the batch and channel dimensions. That gives height then width for 2D, and depth, height,
// width for 3D.
std::vector<SpatialAxis> spatialAxesOf(const ExprNode &node, bool threeDimensional) {
    if (!threeDimensional)
        return {{node.conv_stride_h, node.conv_pre_padding_h, node.conv_post_padding_h, node.conv_dilation_h},
                {node.conv_stride_w, node.conv_pre_padding_w, node.conv_post_padding_w, node.conv_dilation_w}};
    return {{node.conv3d_stride_d, node.conv3d_pre_padding_d, node.conv3d_post_padding_d, node.conv3d_dilation_d},
            {node.conv3d_stride_h, node.conv3d_pre_padding_h, node.conv3d_post_padding_h, node.conv3d_dilation_h},
            {node.conv3d_stride_w, node.conv3d_pre_padding_w, node.conv3d_post_padding_w, node.conv3d_dilation_w}};
}

void requirePositiveGeometry(const std::vector<SpatialAxis> &axes) {
    // A node read from a saved definition is not checked by the builders; a zero stride or dilation
    // must not reach a division.
    for (const SpatialAxis &axis : axes)
        if (axis.stride < 1 || axis.dilation < 1)
            throw std::runtime_error("Autodiff convolution shape inference requires positive strides and dilations.");
}

// One function serves the forward convolution and both of its gradients, and lhs and rhs change
// roles between them: input and filter, then filter and dY, then x and dY. Tensors are laid out as
// [batch, channels, spatial...] and filters as [output channels, input channels / groups,
// spatial...].
Dims convolutionDims(const ExprNode &node, const Dims &lhs, const Dims &rhs) {
    const bool three = node.op == ExprOp::CONV3D || node.op == ExprOp::CONV3D_BWD_DATA || node.op == ExprOp::CONV3D_BWD_FILTER;
    const size_t rank = three ? 5 : 4;
    const std::vector<SpatialAxis> axes = spatialAxesOf(node, three);
    requirePositiveGeometry(axes);
    const uint64_t groups = node.conv_groups;
    using Wide = __int128;
    // The extent formulas below run in signed 128-bit integers. Extents are unsigned 64-bit, so a
    // subtraction that goes below zero would otherwise wrap to a huge value and escape the range
    // checks.
    if (node.op == ExprOp::CONV2D || node.op == ExprOp::CONV3D) {
        if (lhs.size() != rank || rhs.size() != rank)
            throw std::runtime_error(three ? "Autodiff CONV3D shape inference requires rank-5 tensors."
                                           : "Autodiff CONV2D shape inference requires rank-4 tensors.");
        // The zero test comes first so that the modulo is not reached with zero groups. With 2
        // groups and a filter of [8,3,...] the input must have 6 channels, and the 8 output
        // channels must divide evenly by 2.
        if (groups == 0 || static_cast<unsigned __int128>(groups) * rhs[1] != lhs[1] || rhs[0] % groups != 0)
            throw std::runtime_error("Autodiff convolution shape inference found invalid grouped input/filter channels.");
        Dims out{lhs[0], rhs[0]};
        for (size_t i = 0; i < axes.size(); ++i) {
            // This is the padded input less the dilated filter span, which is the room left for
            // the filter to slide. Input 7, padding 1 and 1, filter 3 and dilation 1 give 7 + 2 -
            // 2 - 1 = 6, and stride 2 then yields 6 / 2 + 1 = 4.
            const Wide t = Wide(lhs[i + 2]) + axes[i].prePadding + axes[i].postPadding -
                           Wide(axes[i].dilation) * (Wide(rhs[i + 2]) - 1) - 1;
            // The sign has to be tested before the division. Integer division rounds toward zero,
            // so t = -1 with stride 2 would give 0 + 1 = 1 and look like a valid extent.
            if (t < 0)
                throw std::runtime_error("Autodiff convolution shape inference produced negative output extent.");
            out.push_back(static_cast<uint64_t>(t / axes[i].stride + 1));
        }
        return out;
    }
    if (node.op == ExprOp::CONV2D_BWD_DATA || node.op == ExprOp::CONV3D_BWD_DATA) {
        const Dims &w = lhs, &dy = rhs;
        if (w.size() != rank || dy.size() != rank)
            throw std::runtime_error(three ? "Autodiff CONV3D_BACKWARD_DATA shape inference requires rank-5 tensors."
                                           : "Autodiff CONV2D_BACKWARD_DATA shape inference requires rank-4 tensors.");
        // The filter is lhs here, so w[0] is the forward output channel count. It must divide by
        // the groups and, in the next check, match the channels of dY.
        if (groups == 0 || w[0] % groups != 0)
            throw std::runtime_error("Autodiff convolution backward-data shape inference found invalid groups.");
        if (w[0] != dy[1])
            throw std::runtime_error("Autodiff convolution backward-data shape inference found mismatched filter/output channels.");
        const unsigned __int128 channels = static_cast<unsigned __int128>(groups) * w[1];
        // With a stride above 1 the forward input extent cannot be recovered from dY alone: with
        // the numbers used above, inputs of 7 and 8 both give 4. A recorded shape settles it and
        // wins over the formula, once its rank, batch and channels agree with the operands.
        if (!node.fill_dims.empty()) {
            if (node.fill_dims.size() != rank)
                throw std::runtime_error("Autodiff convolution backward-data explicit output shape rank mismatch.");
            if (node.fill_dims[0] != dy[0] || node.fill_dims[1] != channels)
                throw std::runtime_error(
                    "Autodiff convolution backward-data explicit output shape is incompatible with batch/channels.");
            return node.fill_dims;
        }
        Dims out{dy[0], static_cast<uint64_t>(channels)};
        for (size_t i = 0; i < axes.size(); ++i) {
            // This inverts the forward formula and gives the smallest input that produces dY. For
            // dY 4, stride 2, filter 3, dilation 1 and padding 1 and 1 it is 2 * 3 + 1 * 2 - 2 + 1
            // = 7.
            const Wide e = Wide(axes[i].stride) * (Wide(dy[i + 2]) - 1) + Wide(axes[i].dilation) * (Wide(w[i + 2]) - 1) -
                           axes[i].prePadding - axes[i].postPadding + 1;
            if (e <= 0)
                throw std::runtime_error("Autodiff convolution backward-data shape inference produced non-positive output extent.");
            out.push_back(static_cast<uint64_t>(e));
        }
        return out;
    }
    const Dims &x = lhs, &dy = rhs;
    if (x.size() != rank || dy.size() != rank)
        throw std::runtime_error(three ? "Autodiff CONV3D_BACKWARD_FILTER shape inference requires rank-5 tensors."
                                       : "Autodiff CONV2D_BACKWARD_FILTER shape inference requires rank-4 tensors.");
    if (dy[0] != x[0])
        throw std::runtime_error("Autodiff convolution backward-filter shape inference found mismatched batch sizes.");
    if (groups == 0 || x[1] % groups != 0 || dy[1] % groups != 0)
        throw std::runtime_error("Autodiff convolution backward-filter shape inference found invalid groups/channels.");
    // As with backward data, the recorded shape takes precedence because the formula below can
    // only recover one of several possible filter extents.
    if (!node.fill_dims.empty()) {
        if (node.fill_dims.size() != rank)
            throw std::runtime_error("Autodiff convolution backward-filter explicit output shape rank mismatch.");
        if (node.fill_dims[0] != dy[1] || node.fill_dims[1] != x[1] / groups)
            throw std::runtime_error("Autodiff convolution backward-filter explicit output shape is incompatible with channels.");
        return node.fill_dims;
    }
    Dims out{dy[1], x[1] / groups};
    for (size_t i = 0; i < axes.size(); ++i) {
        // The span is the largest one that still yields dY. Input 7, padding 1 and 1, stride 2 and
        // dY 4 give 7 + 2 - 6 = 3, but input 8 gives 4 although a filter of 3 also fits, which is
        // when the recorded shape matters.
        const Wide e = Wide(x[i + 2]) + axes[i].prePadding + axes[i].postPadding - Wide(axes[i].stride) * (Wide(dy[i + 2]) - 1);
        if (e < 1)
            throw std::runtime_error("Autodiff convolution backward-filter shape inference produced non-positive filter extent.");
        // A dilated filter of n taps spans dilation * (n - 1) + 1 elements. With dilation 2, a
        // span of 5 means 3 taps, while a span of 4 matches no whole number of taps and is
        // rejected.
        if ((e - 1) % axes[i].dilation != 0)
            throw std::runtime_error("Autodiff convolution backward-filter shape inference found geometry incompatible with dilation.");
        out.push_back(static_cast<uint64_t>((e - 1) / axes[i].dilation + 1));
    }
    return out;
}

// Leaves scalars and absent operands out of the broadcast, since both have empty dims and fit any
// shape. A WHERE with a [2,3] condition and two scalar branches therefore gives [2,3], and an
// operation on scalars alone gives empty dims.
Dims broadcastOfNonEmpty(const std::vector<const Dims *> &operands) {
    std::vector<Dims> present;
    for (const Dims *dims : operands)
        if (dims != nullptr && !dims->empty())
            present.push_back(*dims);
    if (present.empty())
        return {};
    if (present.size() == 1)
        return present.front();
    Dims out;
    resolveBroadcastedDims(present, out);
    return out;
}

// The axes are positions in the output, not in the input, and must be ascending and distinct
// because a single cursor moves through them. Input [4,5] with axes 0 and 2 gives [1,4,1,5].
Dims unsqueezeDims(const Dims &input, const std::vector<uint64_t> &axes) {
    const size_t rank = input.size() + axes.size();
    Dims out;
    size_t nextAxis = 0, nextExtent = 0;
    for (size_t position = 0; position < rank; ++position) {
        if (nextAxis < axes.size() && axes[nextAxis] == position) {
            out.push_back(1);
            ++nextAxis;
            continue;
        }
        // Running out of input extents means that some axis was not matched at its position. Input
        // [4,5] with axis 5 has output rank 3, so position 2 finds neither an axis nor an extent
        // and throws.
        if (nextExtent >= input.size())
            throw std::runtime_error("inferForwardNodeDims unsqueeze axes are out of range.");
        out.push_back(input[nextExtent++]);
    }
    if (nextAxis != axes.size())
        throw std::runtime_error("inferForwardNodeDims unsqueeze axes are out of range.");
    return out;
}

// The axes are first resolved against the input rank and range checked, then the reduction is
// applied, and the squeeze works on the reduced dims. The squeeze axes must therefore be numbered
// for the reduction's output.
Dims reductionDims(const ExprNode &node, const Dims &input) {
    const std::vector<uint64_t> axes = resolveReductionAxesForInputRank(node.reduction_axes, input.size());
    for (const uint64_t axis : axes)
        if (axis >= input.size())
            throw std::runtime_error("Reduction axis out of range.");
    Dims kept = reductionOutputDims(input, axes);
    Dims out = applySqueezeDims(kept, node.squeeze_axes);
    // A reduction with every dimension squeezed away is reported as [1], so that its result
    // remains a one-element tensor. Empty dims would make it look like a scalar operand to later
    // nodes.
    if (out.empty())
        out = {1};
    return out;
}

// Resolves one output of a kernel that may have several; each CUDA_KERNEL node names the kernel
// and the output index it stands for. The indices are checked before the kernel is dereferenced.
Dims cudaKernelDims(const PhysicalExpression &forward, const ExprNode &node, const std::vector<Dims> &dims) {
    if (node.cuda_kernel_spec_index >= forward.cuda_kernels.size() || forward.cuda_kernels[node.cuda_kernel_spec_index] == nullptr)
        throw std::runtime_error("inferForwardNodeDims CudaKernelExpression node references an invalid kernel spec.");
    const CudaKernelExpression &kernel = *forward.cuda_kernels[node.cuda_kernel_spec_index];
    // The node's input list runs parallel to the kernel's declared inputs, so the counts must
    // match for the loop below to pair them by position.
    if (node.cuda_kernel_output_index >= kernel.outputs().size() ||
        node.cuda_kernel_input_nodes.size() != kernel.inputs().size())
        throw std::runtime_error("inferForwardNodeDims CudaKernelExpression node has invalid ABI metadata.");
    CudaKernelShapeMap inputShapes;
    for (size_t i = 0; i < kernel.inputs().size(); ++i) {
        const uint32_t input = node.cuda_kernel_input_nodes[i];
        if (input >= dims.size())
            throw std::runtime_error("inferForwardNodeDims CudaKernelExpression input node is out of range.");
        // Shapes are keyed by the declared parameter name, since both ways of giving an output
        // shape refer to inputs by name and not by node index.
        inputShapes[kernel.inputs()[i].name] = dims[input];
    }
    // An output takes the shape of a named tensor input or its declared shape over the input shapes.
    const CudaKernelExpression::OutputParamSpec &output = kernel.outputs()[node.cuda_kernel_output_index];
    // An output declared like an input copies that shape and ignores any declared extents. A name
    // that is not among the inputs makes at() throw.
    if (!output.like.empty())
        return inputShapes.at(output.like);
    Dims out;
    for (const CudaKernelExpression::DimExpr &extent : output.shape)
        out.push_back(extent.resolve(inputShapes));
    return out;
}

// The filter must match the metadata exactly. With 8 input channels, 16 output channels, 4 groups
// and width 3 the only accepted shape is [16,2,3]. The zero test on groups guards the modulo and
// the division that follow it.
void requireRaggedConvFilter(const ExprNode &node, const Dims &w, const char *message) {
    const uint64_t c = node.ragged_conv1d_input_channels, k = node.ragged_conv1d_output_channels;
    const uint64_t groups = node.ragged_conv1d_groups;
    if (groups == 0 || c % groups != 0 || k % groups != 0 || w != Dims{k, c / groups, node.ragged_conv1d_kernel_width})
        throw std::runtime_error(message);
}

// Packed values are sized by their capacity m, not by the number of active values, so the result
// dims do not depend on runtime row lengths. The forward operation and its data gradient both keep
// m and change only the channel count.
Dims raggedConvDims(const ExprNode &node, const Dims &lhs, const Dims &rhs, const Dims &aux) {
    const uint64_t m = node.ragged_runtime_max_active_values, c = node.ragged_conv1d_input_channels;
    const uint64_t k = node.ragged_conv1d_output_channels, groups = node.ragged_conv1d_groups;
    // Offsets hold one boundary more than there are rows: a batch of 4 needs shape [5].
    const Dims offsets{node.ragged_runtime_batch_size + 1};
    if (node.op == ExprOp::RAGGED_CONV1D_CAUSAL) {
        if (lhs != Dims{m, c})
            throw std::runtime_error("inferForwardNodeDims ragged Conv1D packed values shape does not match logical metadata.");
        requireRaggedConvFilter(node, rhs, "inferForwardNodeDims ragged Conv1D filter shape must be [K,C/groups,R].");
        if (aux != offsets)
            throw std::runtime_error("inferForwardNodeDims ragged Conv1D offsets shape must be [batch+1].");
        return {m, k};
    }
    // For the data gradient the filter arrives as lhs and dY as rhs, so the output channels k are
    // checked on rhs and the result has the input channels c.
    if (node.op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA) {
        if (rhs != Dims{m, k})
            throw std::runtime_error("inferForwardNodeDims ragged Conv1D dgrad dY shape does not match logical metadata.");
        requireRaggedConvFilter(node, lhs, "inferForwardNodeDims ragged Conv1D dgrad filter shape must be [K,C/groups,R].");
        if (aux != offsets)
            throw std::runtime_error("inferForwardNodeDims ragged Conv1D dgrad offsets shape must be [batch+1].");
        return {m, c};
    }
    // What is left is the filter gradient, with X as lhs and dY as rhs. The filter is not an
    // operand here, so its shape is built entirely from the metadata.
    if (lhs != Dims{m, c})
        throw std::runtime_error("inferForwardNodeDims ragged Conv1D wgrad X shape does not match logical metadata.");
    if (rhs != Dims{m, k})
        throw std::runtime_error("inferForwardNodeDims ragged Conv1D wgrad dY shape does not match logical metadata.");
    // This check repeats the group rules of requireRaggedConvFilter because there is no filter to
    // pass to it. It must come before the return, which divides by groups.
    if (groups == 0 || c % groups != 0 || k % groups != 0)
        throw std::runtime_error("inferForwardNodeDims ragged Conv1D wgrad has invalid grouped channel geometry.");
    if (aux != offsets)
        throw std::runtime_error("inferForwardNodeDims ragged Conv1D wgrad offsets shape must be [batch+1].");
    return {k, c / groups, node.ragged_conv1d_kernel_width};
}

// Selects the operations whose result has exactly the dims of lhs. Other operands, such as the
// offsets of SEGMENTED_SCAN, do not affect the result and are not examined.
bool isOperandLikeElementwise(ExprOp op) {
    switch (op) {
        case ExprOp::LNOT:
        case ExprOp::CAST:
        case ExprOp::ROPE:
        case ExprOp::SOFTMAX:
        case ExprOp::SCAN:
        case ExprOp::SEGMENTED_SCAN:
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
        case ExprOp::SEG_REDUCE_MIN_BW:
        case ExprOp::SEG_REDUCE_MAX_BW:
            return true;
        default:
            break;
    }
    // The range test depends on the declaration order of ExprOp. A new operation placed between
    // NEG and NORMCDF is treated as shape preserving without any change here, so an operation that
    // alters dims must be declared outside that range.
    const auto value = static_cast<uint16_t>(op);
    // NEG through NORMCDF: the unary element-wise operations.
    return value >= static_cast<uint16_t>(ExprOp::NEG) && value <= static_cast<uint16_t>(ExprOp::NORMCDF);
}

}  // namespace

std::vector<std::vector<uint64_t>> inferForwardNodeDims(const PhysicalExpression &forward,
                                                        const std::optional<InputDimsMap> &inputDims) {
    // An empty outer table means that dims are unknown as a whole. That differs from a filled
    // table in which single entries are empty because their nodes are scalars.
    if (!inputDims.has_value())
        return {};
    std::map<uint32_t, Dims> slotDims;
    for (const NamedInput &input : forward.inputs) {
        // Inputs that are not tensors are entered with empty dims and need no entry in the
        // caller's map. A tensor input without an entry is an error, so no partial shape table is
        // produced.
        if (input.kind != NamedInput::Kind::TENSOR) {
            slotDims[input.slot] = {};
            continue;
        }
        const auto found = inputDims->find(input.name);
        if (found == inputDims->end())
            throw std::runtime_error("Missing forward input dimensions for autodiff shape specialization input: " +
                                     input.name);
        slotDims[input.slot] = found->second;
    }

    const size_t count = forward.nodes.size();
    // The table gets its full size up front. References into it, both the operand dims returned by
    // the lambda and the out reference, therefore stay valid for the whole pass.
    std::vector<Dims> dims(count);
    static const Dims kNone;
    const auto of = [&](uint32_t operand) -> const Dims & {
        // An absent operand reads as empty dims, which lets the switch pass optional operands
        // without testing each one. Cases that require an operand have to check for kNoExprNode
        // themselves.
        if (operand == kNoExprNode)
            return kNone;
        if (operand >= count)
            throw std::runtime_error("inferForwardNodeDims operand index is out of range.");
        return dims[operand];
    };
    for (size_t i = 0; i < count; ++i) {
        const ExprNode &node = forward.nodes[i];
        const ExprOp op = node.op;
        Dims &out = dims[i];
        // Handled ahead of the switch because part of this group is defined by an enum range.
        // Reaching the switch with one of them would end in the default case, which accepts only
        // binary operations.
        if (isOperandLikeElementwise(op)) {
            out = of(node.lhs);
            continue;
        }
        switch (op) {
            case ExprOp::IN: {
                // The lookup goes by slot and not by node, so several IN nodes reading the same
                // input get the same dims.
                const auto found = slotDims.find(node.input_slot);
                if (found == slotDims.end())
                    throw std::runtime_error("Autodiff shape inference missing INPUT dims for slot " +
                                             std::to_string(node.input_slot) + ".");
                out = found->second;
                break;
            }
            case ExprOp::RIN:
            case ExprOp::TRIN:
            case ExprOp::F32:
                out = {};
                break;
            case ExprOp::FILL:
                out = node.fill_dims;
                break;
            case ExprOp::WHERE:
                out = broadcastOfNonEmpty({&of(node.lhs), &of(node.rhs), &of(node.aux)});
                break;
            case ExprOp::RESHAPE:
                out = resolveBackwardAliasDims(of(node.lhs), node.reshape_dims, true, "AutoDiff reshape");
                break;
            case ExprOp::VIEW:
                out = resolveBackwardAliasDims(of(node.lhs), node.view_dims, false, "AutoDiff strided_view");
                break;
            case ExprOp::UNSQ:
                out = unsqueezeDims(of(node.lhs), node.unsqueeze_axes);
                break;
            case ExprOp::SQZ:
                out = applySqueezeDims(of(node.lhs), node.squeeze_axes);
                break;
            case ExprOp::TRANSPOSE:
                out = inferAutodiffTransposeOutputDims(of(node.lhs));
                break;
            case ExprOp::MATMUL:
                out = inferMatmulOutputDims(node, of(node.lhs), of(node.rhs), std::nullopt);
                break;
            case ExprOp::GEMM:
                // A missing third operand is passed as nullopt and not as empty dims, so that no
                // addend can be told apart from a scalar one.
                out = inferMatmulOutputDims(node, of(node.lhs), of(node.rhs),
                                            node.aux == kNoExprNode ? std::nullopt : std::optional<Dims>(of(node.aux)));
                break;
            case ExprOp::CONV2D:
            case ExprOp::CONV3D:
            case ExprOp::CONV2D_BWD_DATA:
            case ExprOp::CONV3D_BWD_DATA:
            case ExprOp::CONV2D_BWD_FILTER:
            case ExprOp::CONV3D_BWD_FILTER:
                out = convolutionDims(node, of(node.lhs), of(node.rhs));
                break;
            case ExprOp::RSUM:
            case ExprOp::RPROD:
            case ExprOp::RMIN:
            case ExprOp::RMAX:
            case ExprOp::RARGMIN:
            case ExprOp::RARGMAX:
            case ExprOp::RAVG:
            case ExprOp::RNORM1:
            case ExprOp::RNORM2:
            case ExprOp::RSUMSQ:
                out = reductionDims(node, of(node.lhs));
                break;
            case ExprOp::RMSNORM: {
                const uint64_t h = node.rms_norm_normalized_feature_count;
                const Dims &x = of(node.lhs);
                // Both the feature count in the metadata and the scale operand must agree with the
                // last dimension of x. For h = 64 an input of [10,64] with a scale of [64] passes,
                // and the output keeps [10,64].
                if (x.size() != 2 || x[1] != h || of(node.rhs) != Dims{h})
                    throw std::runtime_error("inferForwardNodeDims RMSNorm expects [outer, hidden] input and [hidden] scale tensors.");
                out = x;
                break;
            }
            case ExprOp::LAYERNORM: {
                const uint64_t h = node.layer_norm_normalized_feature_count;
                const Dims &x = of(node.lhs);
                if (x.size() != 2 || x[1] != h || of(node.rhs) != Dims{h} || of(node.aux) != Dims{h})
                    throw std::runtime_error(
                        "inferForwardNodeDims LayerNorm expects [outer, hidden] input and [hidden] scale/bias tensors.");
                out = x;
                break;
            }
            case ExprOp::RMSNORM_BW_X:
            case ExprOp::RMSNORM_BW_SCALE: {
                const uint64_t h = node.rms_norm_normalized_feature_count;
                const Dims &x = of(node.lhs);
                // Here aux is dY and must have the full shape of x, since the normalisation leaves
                // the shape unchanged.
                if (x.size() != 2 || x[1] != h || of(node.rhs) != Dims{h} || of(node.aux) != x)
                    throw std::runtime_error("inferForwardNodeDims RMSNorm backward expects x/dY [outer, hidden] and scale [hidden].");
                // Each gradient takes the shape of the operand it belongs to: [outer, hidden] for
                // x and [hidden] for the scale.
                out = op == ExprOp::RMSNORM_BW_X ? x : of(node.rhs);
                break;
            }
            case ExprOp::ATTENTION:
                out = inferAttentionOutputDims(node, of(node.lhs), of(node.rhs), of(node.aux));
                break;
            case ExprOp::ATTN_BW_BIAS:
                // The bias is not among the operands whose dims are passed on below, so its
                // absence would go unnoticed without this test. After it, the bias gradient shares
                // the inference of the other three.
                if (node.beta_node == kNoExprNode)
                    throw std::runtime_error("Autodiff attention-backward bias node is missing the forward bias input.");
                [[fallthrough]];
            case ExprOp::ATTN_BW_Q:
            case ExprOp::ATTN_BW_K:
            case ExprOp::ATTN_BW_V:
                out = inferAttentionBackwardOutputDims(node, op, of(node.lhs), of(node.rhs), of(node.aux), of(node.alpha_node));
                break;
            case ExprOp::CUDA_KERNEL:
                out = cudaKernelDims(forward, node, dims);
                break;
            case ExprOp::SEGMENTED_REDUCE_SUM:
            case ExprOp::SEGMENTED_REDUCE_MIN:
            case ExprOp::SEGMENTED_REDUCE_MAX:
            case ExprOp::SEGMENTED_REDUCE_MEAN: {
                const Dims &values = of(node.lhs), &offsets = of(node.rhs);
                // The zero test on offsets matters because the row count is computed as offsets[0]
                // - 1 in unsigned arithmetic, which would wrap to a huge extent.
                if (values.empty() || offsets.size() != 1 || offsets[0] == 0)
                    throw std::runtime_error("inferForwardNodeDims segmented reduce requires values [N,D...] and non-empty rank-1 offsets.");
                const uint64_t e = node.ragged_runtime_elements_per_value;
                // The zero test on values[0] protects the division in the same condition. For
                // values of [10,4,2] the elements per value are 80 / 10 = 8, and the metadata must
                // say the same.
                if (values[0] == 0 || e == 0 ||
                    dynamicDimsNumel(values, "inferForwardNodeDims segmented reduce values") / values[0] != e)
                    throw std::runtime_error("inferForwardNodeDims segmented reduce elements-per-value metadata mismatch.");
                out = values;
                // One row remains per pair of neighbouring offsets: values [10,4,2] with offsets
                // [5] give [4,4,2].
                out[0] = offsets[0] - 1;
                break;
            }
            case ExprOp::SEGMENTED_BROADCAST: {
                const uint64_t m = node.ragged_runtime_max_active_values, e = node.ragged_runtime_elements_per_value;
                // The packed extent cannot be derived from the operands' shapes, because the row
                // lengths are stored in the offsets' contents. It has to come from the metadata,
                // so a zero there is an error.
                if (m == 0 || e == 0)
                    throw std::runtime_error("inferForwardNodeDims segmented broadcast is missing packed capacity metadata.");
                const Dims &values = of(node.lhs), &offsets = of(node.rhs);
                // This is the reverse of the segmented reduction: one value per row is spread over
                // the elements of that row. Values [4,8] with offsets [5] and a capacity of 10
                // give [10,8].
                if (values.empty() || offsets.size() != 1 || offsets[0] != values[0] + 1)
                    throw std::runtime_error("inferForwardNodeDims segmented broadcast requires values [B,D...] and offsets [B+1].");
                if (values[0] == 0 ||
                    dynamicDimsNumel(values, "inferForwardNodeDims segmented broadcast values") / values[0] != e)
                    throw std::runtime_error("inferForwardNodeDims segmented broadcast elements-per-value metadata mismatch.");
                out = values;
                out[0] = m;
                break;
            }
            case ExprOp::RAGGED_CONV1D_CAUSAL:
            case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA:
            case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER:
                out = raggedConvDims(node, of(node.lhs), of(node.rhs), of(node.aux));
                break;
            case ExprOp::BROADCAST_TO:
                out = inferBroadcastToOutputDims(of(node.lhs), node.broadcast_dims);
                break;
            case ExprOp::RAGGED_SOFTMAX_BWD:
                // Only the shapes of Y and dY are compared; for aux it is enough that the operand
                // is present.
                if (node.rhs == kNoExprNode || node.aux == kNoExprNode || of(node.rhs) != of(node.lhs))
                    throw std::runtime_error("Ragged Softmax backward requires Y and dY with identical shapes.");
                out = of(node.lhs);
                break;
            default: {
                const auto value = static_cast<uint16_t>(op);
                // Like the unary group, the binary operations are found by two ranges in the
                // declaration order of ExprOp. An operation outside both ranges and without a case
                // of its own throws, so a new operation is not given guessed dims.
                const bool binary = (value >= static_cast<uint16_t>(ExprOp::ADD) && value <= static_cast<uint16_t>(ExprOp::LOR)) ||
                                    (value >= static_cast<uint16_t>(ExprOp::MIN) && value <= static_cast<uint16_t>(ExprOp::MAX_GR));
                if (!binary)
                    throw std::runtime_error("inferForwardNodeDims encountered unknown ExprOp.");
                out = broadcastOfNonEmpty({&of(node.lhs), &of(node.rhs)});
                break;
            }
        }
    }
    return dims;
}

}  // namespace VexaImplementation
