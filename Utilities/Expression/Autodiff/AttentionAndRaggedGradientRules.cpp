// Gradient rules of scaled-dot-product attention, of the operations over packed ragged values
// (segmented reductions and broadcast, the runtime-extent marker, the ragged causal conv1d) and of
// BROADCAST_TO; and the refusals of their backward operations.
#include "Utilities/Expression/Autodiff/AttentionBiasSource.h"
#include "Utilities/Expression/Autodiff/FlatBackwardPass.h"
#include "Utilities/Expression/Autodiff/ForwardShapeInference.h"
#include "Utilities/Expression/EquationCompiler/AttentionStageBuilders.h"
#include "Utilities/Expression/Shapes/AttentionShapeInference.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Appends the nodes that carry a gradient back through attention, segmented reductions and
// broadcast, the ragged extent marker, ragged causal conv1d and BROADCAST_TO.
// applyAttentionAndRaggedGradientRule picks a rule by the forward node's op and hands it the
// frame, the node index and the incoming gradient g. A rule reads the forward node, works out
// which operands lead to a requested input, builds its stages through the frame's builder and
// contributes each result to its operand. Ragged rules rely on the extent metadata of the node,
// where zero means unknown. attentionBiasMatchesForwardBias stands apart: it recognises the bias
// expansion that the attention rule builds.
void attentionBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    const bool surfaceProbe = experimentalCudnnAttentionSupportSurfaceProbeEnabled();
    const bool qkvNeeded = frame.reachesWrt(f.lhs) || frame.reachesWrt(f.rhs) || frame.reachesWrt(f.aux);
    const bool biasPresent = f.attention_use_bias && f.alpha_node != kNoExprNode;
    // The bias is tracked apart from q, k and v because it is optional and gets its gradient from
    // a separate stage with its own shape and type.
    const bool biasNeeded = biasPresent && frame.reachesWrt(f.alpha_node);
    if (f.attention_use_paged_kv_cache && !surfaceProbe && qkvNeeded)
        throw std::runtime_error(
            "Attention-backward with paged KV cache is not enabled; the paged KV path is inference-only until training "
            "semantics are defined.");
    // Forward-only use of FP8 scaling passes: the error is raised only once some operand, the bias
    // included, needs a gradient.
    if (f.attention_use_fp8_forward_scaling && (qkvNeeded || biasNeeded))
        throw std::runtime_error(
            "FP8 cuDNN attention is forward-only in Vexa; cuDNN FP8 SDPA backward is not supported on the validated "
            "support surface.");
    const std::vector<uint64_t> &qDims = frame.dimsOf(f.lhs);
    const std::vector<uint64_t> &kDims = frame.dimsOf(f.rhs);
    const std::vector<uint64_t> &vDims = frame.dimsOf(f.aux);
    const uint32_t q = builder.forwardValue(f.lhs);
    const uint32_t k = builder.forwardValue(f.rhs);
    const uint32_t v = builder.forwardValue(f.aux);

    uint32_t bias = kNoExprNode;
    if (biasPresent) {
        bias = builder.forwardValue(f.alpha_node);
        const std::vector<uint64_t> &biasDims = frame.dimsOf(f.alpha_node);
        if (qDims.size() == 4 && kDims.size() == 4 && biasDims.size() == 4) {
            const std::vector<uint64_t> dense = inferAttentionDenseBiasDims(f, qDims, kDims);
            // Only axes 2 and 3 decide. Bias dims {8,1,1,512} against dense {8,4,256,512} trigger
            // the expansion because axis 2 is 1 instead of 256; {8,1,256,512} does not, although
            // axis 1 differs.
            const bool singletonSequence = (biasDims[2] == 1 && dense[2] != 1) || (biasDims[3] == 1 && dense[3] != 1);
            if (singletonSequence && !surfaceProbe) {
                // The backward surface needs a dense bias. The expansion is recognised as the forward's
                // own bias when the pair is linked (attentionBiasMatchesForwardBias).
                const std::optional<DataType> t = f.compute_dtype.has_value() ? f.compute_dtype : frame.gradDTypeOf(index);
                // The cast goes beneath the broadcast. attentionBiasMatchesForwardBias peels a
                // BROADCAST_TO first and a CAST second, so the reverse order would not be
                // recognised as the forward's bias.
                if (t.has_value())
                    bias = builder.cast(bias, *t);
                bias = builder.broadcastTo(bias, dense);
            }
        }
    }

    // The copy carries the attention settings into the backward stages. Its node references still
    // index the forward graph, so those in use are translated below before the copy is handed to
    // the builder.
    ExprNode copy = f;
    const auto remap = [&](uint32_t &reference) {
        if (reference != kNoExprNode)
            reference = builder.forwardValue(reference);
    };
    // References are translated only for features that are switched on, so a disabled feature does
    // not pull a forward value into the backward graph.
    if (f.attention_use_padding_mask) {
        remap(copy.attention_seq_len_q_node);
        remap(copy.attention_seq_len_kv_node);
    }
    if (f.attention_use_ragged_offsets) {
        remap(copy.attention_ragged_offset_q_node);
        remap(copy.attention_ragged_offset_kv_node);
    }
    if (f.attention_use_paged_kv_cache) {
        remap(copy.attention_page_table_k_node);
        remap(copy.attention_page_table_v_node);
    }
    // The backward stages get the forward's own seed and offset, since the gradient is right only
    // for the weights that the forward pass really dropped.
    if (f.attention_dropout_probability > 0.0f) {
        remap(copy.attention_dropout_seed_node);
        remap(copy.attention_dropout_offset_node);
    }

    const std::pair<ExprOp, uint32_t> operands[] = {
        {ExprOp::ATTN_BW_Q, f.lhs}, {ExprOp::ATTN_BW_K, f.rhs}, {ExprOp::ATTN_BW_V, f.aux}};
    // Each operand that needs a gradient gets a stage of its own. When one node serves as both q
    // and k, as in self-attention, it receives two separate contributions.
    for (const auto &[op, operand] : operands) {
        if (!frame.reachesWrt(operand))
            continue;
        const uint32_t n = builder.attentionBackward(op, q, k, v, g, bias, copy, frame.gradDTypeOf(operand), f.compute_dtype);
        frame.contributeToOperand(operand, n, frame.dimsOf(operand));
    }
    if (biasNeeded) {
        // The bias gradient's shape is inferred from the attention shapes instead of being taken
        // from the bias operand. With unknown forward dims it stays empty.
        const std::vector<uint64_t> dims =
            frame.forwardDimsKnown()
                ? inferAttentionBackwardOutputDims(f, ExprOp::ATTN_BW_BIAS, qDims, kDims, vDims, frame.dimsOf(index))
                : std::vector<uint64_t>{};
        // The stage computes dBias in q's gradient type.
        const std::optional<DataType> t = frame.gradDTypeOf(f.lhs);
        const uint32_t n = builder.attentionBackward(ExprOp::ATTN_BW_BIAS, q, k, v, g, bias, copy, t, f.compute_dtype);
        frame.contributeToOperand(f.alpha_node, n, dims, t);
    }
}

/// B, M and E of a segmented reduction, checked against the forward dims when they are known.
struct RaggedExtent {
    // Number of rows; the offsets hold one entry more than this.
    uint64_t batch = 0;
    // Leading extent of the packed values, shared by all rows together.
    uint64_t capacity = 0;
    // Product of the values' trailing extents, so {100,4,4} has 16.
    uint64_t elements = 0;
    // Zero marks an extent as unknown, so a single zero makes the whole record unusable for
    // building a stage.
    bool complete() const { return batch != 0 && capacity != 0 && elements != 0; }
};

// Error texts for one family of reductions, so that sum/mean and min/max share the same checks yet
// report under their own names.
struct SegmentedMessages {
    const char *shapes;
    const char *elementsMismatch;
    const char *unresolved;
    const char *label;
};

// Starts from the node's metadata and, when forward dims are known, replaces batch and capacity
// with values read from the shapes. Elements per value is the one field where metadata and shapes
// must agree.
RaggedExtent segmentedReductionExtent(FlatBackwardFrame &frame, uint32_t index, const SegmentedMessages &messages) {
    const ExprNode &f = frame.forwardNode(index);
    RaggedExtent extent{f.ragged_runtime_batch_size, f.ragged_runtime_max_active_values, f.ragged_runtime_elements_per_value};
    // Without shapes the metadata is returned unchecked and may be incomplete; the caller tests
    // complete().
    if (!frame.forwardDimsKnown())
        return extent;
    const std::vector<uint64_t> &values = frame.dimsOf(f.lhs);
    const std::vector<uint64_t> &offsets = frame.dimsOf(f.rhs);
    const std::vector<uint64_t> &output = frame.dimsOf(index);
    // The zero tests protect the subtraction and the division below. Values {100,16}, offsets {9}
    // and output {8,16} pass and give batch 8, capacity 100 and 1600 / 100 = 16 elements.
    if (values.empty() || output.empty() || offsets.size() != 1 || offsets[0] == 0 || values[0] == 0 ||
        offsets[0] != output[0] + 1)
        throw std::runtime_error(messages.shapes);
    extent.batch = offsets[0] - 1;
    extent.capacity = values[0];
    const uint64_t perValue = dynamicDimsNumel(values, messages.label) / values[0];
    // Zero metadata counts as not recorded and is filled from the shapes; only a conflicting
    // nonzero value is an error.
    if (extent.elements != 0 && extent.elements != perValue)
        throw std::runtime_error(messages.elementsMismatch);
    extent.elements = perValue;
    return extent;
}

// Leaves out the trailing axis for scalar values: 100 rows of 1 element give {100}, 100 rows of 16
// give {100,16}. Several trailing axes come out flattened into one.
std::vector<uint64_t> packedValueDims(uint64_t rows, uint64_t elements) {
    return elements == 1 ? std::vector<uint64_t>{rows} : std::vector<uint64_t>{rows, elements};
}

// Sends a per-row gradient back to the packed values. Sum and mean broadcast it over each row's
// values, while min and max need a dedicated stage that also reads the forward values, because the
// gradient depends on which of them was the extreme.
void segmentedReductionBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    if (!frame.reachesWrt(f.lhs))
        return;
    const bool minMax = f.op == ExprOp::SEGMENTED_REDUCE_MIN || f.op == ExprOp::SEGMENTED_REDUCE_MAX;
    const SegmentedMessages messages =
        minMax ? SegmentedMessages{"Segmented ragged min/max backward requires values [N,D...], output [B,D...], and offsets [B+1].",
                                   "Segmented ragged min/max backward elements-per-value metadata mismatch.",
                                   "Segmented ragged min/max backward requires ragged extent metadata or forward input dimensions.",
                                   "segmented min/max backward values"}
               : SegmentedMessages{"Segmented ragged reduction backward requires values [N,D...], output [B,D...], and offsets [B+1].",
                                   "Segmented ragged reduction backward elements-per-value metadata mismatch.",
                                   "Segmented ragged reduction backward requires ragged extent metadata or forward input dimensions.",
                                   "segmented reduction backward values"};
    const RaggedExtent extent = segmentedReductionExtent(frame, index, messages);
    if (!extent.complete()) {
        if (!frame.allowUnresolvedForwardInfo())
            throw std::runtime_error(messages.unresolved);
        // With no extent there is no stage to build, so a frame that tolerates unresolved shapes
        // gets g passed on as it is, still in the reduction's shape.
        builder.addContribution(f.lhs, g);
        return;
    }
    const uint32_t offsets = builder.forwardValue(f.rhs);
    const std::optional<DataType> t = frame.gradDTypeOf(f.lhs);
    double constant = 0.0;
    // A constant-like gradient may not have the reduction's shape, and no forward dims are there
    // to supply it. It is rebuilt with one entry per row, for example {8,16} for 8 rows of 16
    // elements, before being spread over the values.
    if (!frame.forwardDimsKnown() && builder.tryGetConstantLikeValue(g, constant))
        g = builder.fill(constant, packedValueDims(extent.batch, extent.elements), t);
    if (t.has_value())
        g = builder.cast(g, *t);

    ExprNode node;
    // The operand order differs between the two forms: the min/max stage takes values, gradient,
    // offsets, while the broadcast takes gradient, offsets.
    if (minMax) {
        node.op = f.op == ExprOp::SEGMENTED_REDUCE_MIN ? ExprOp::SEG_REDUCE_MIN_BW : ExprOp::SEG_REDUCE_MAX_BW;
        node.lhs = builder.forwardValue(f.lhs);
        node.rhs = g;
        node.aux = offsets;
        node.compute_dtype = f.compute_dtype;
    } else {
        node.op = ExprOp::SEGMENTED_BROADCAST;
        node.lhs = g;
        node.rhs = offsets;
        // A mean divides by the row length, so its gradient does too: 6 arriving at a row of 3
        // values gives 2 to each value.
        node.segmented_broadcast_normalize_by_length = f.op == ExprOp::SEGMENTED_REDUCE_MEAN;
    }
    node.ragged_runtime_batch_size = extent.batch;
    node.ragged_runtime_max_active_values = extent.capacity;
    node.ragged_runtime_elements_per_value = extent.elements;
    node.output_dtype = t;
    // The stage result is wrapped in an extent marker with the same offsets and extents, so later
    // nodes still see it as packed ragged values and not as a plain dense array.
    const uint32_t r = builder.raggedValuewiseExtent(builder.append(node), offsets, extent.batch, extent.capacity,
                                                     extent.elements, t, RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    // The contribution has the shape of the values, with capacity rows, and not that of the
    // reduced output, with batch rows.
    frame.contributeToOperand(f.lhs, r,
                              frame.forwardDimsKnown() ? frame.dimsOf(f.lhs) : packedValueDims(extent.capacity, extent.elements), t);
}

// The reverse of copying one entry to every value of a row is to add the row's gradients up. If
// the forward also divided by the row length, the sum becomes a mean: gradients 1, 2, 3 give 6 in
// the plain case and 2 in the normalised one.
void segmentedBroadcastBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    if (!frame.reachesWrt(f.lhs))
        return;
    const RaggedExtent extent{f.ragged_runtime_batch_size, f.ragged_runtime_max_active_values, f.ragged_runtime_elements_per_value};
    // There is no pass-through here, even in a frame that tolerates unresolved shapes: a missing
    // extent is an error.
    if (!extent.complete())
        throw std::runtime_error("Segmented broadcast backward requires complete ragged extent metadata.");
    const uint32_t offsets = builder.forwardValue(f.rhs);
    const std::optional<DataType> t = frame.gradDTypeOf(f.lhs);
    uint32_t r = builder.segmentedReduce(
        g, offsets, f.segmented_broadcast_normalize_by_length ? ExprOp::SEGMENTED_REDUCE_MEAN : ExprOp::SEGMENTED_REDUCE_SUM,
        extent.batch, extent.capacity, extent.elements, t);
    if (t.has_value())
        r = builder.cast(r, *t);
    // The broadcast's input has one entry per row, so the fallback shape uses batch, where the
    // reduction rule uses capacity.
    frame.contributeToOperand(f.lhs, r,
                              frame.forwardDimsKnown() ? frame.dimsOf(f.lhs) : packedValueDims(extent.batch, extent.elements), t);
}

// The marker leaves values unchanged, so the gradient passes straight through and is only marked
// again with the same offsets and extents.
void raggedExtentBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    if (!frame.reachesWrt(f.lhs))
        return;
    if (f.ragged_runtime_batch_size == 0 || f.ragged_runtime_max_active_values == 0 || f.ragged_runtime_elements_per_value == 0)
        throw std::runtime_error("Ragged valuewise autodiff encountered incomplete runtime-extent metadata.");
    const std::optional<DataType> t = frame.gradDTypeOf(f.lhs);
    // The extent source is copied from the forward node, unlike in the other ragged rules here,
    // which state DEVICE_OFFSETS themselves.
    const uint32_t r = builder.raggedValuewiseExtent(g, builder.forwardValue(f.rhs), f.ragged_runtime_batch_size,
                                                     f.ragged_runtime_max_active_values, f.ragged_runtime_elements_per_value, t,
                                                     f.ragged_runtime_extent_source);
    // The marker does not change the shape, so its own dims serve for its input as well.
    frame.contributeToOperand(f.lhs, r, frame.dimsOf(index), t);
}

void raggedConv1dBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    const bool dataNeeded = frame.reachesWrt(f.lhs);
    const bool filterNeeded = frame.reachesWrt(f.rhs);
    // Leaves before the metadata check, so incomplete metadata is no error when neither the data
    // nor the filter needs a gradient.
    if (!dataNeeded && !filterNeeded)
        return;
    if (f.ragged_runtime_batch_size == 0 || f.ragged_runtime_max_active_values == 0 || f.ragged_runtime_max_values_per_row == 0 ||
        f.ragged_conv1d_input_channels == 0 || f.ragged_conv1d_output_channels == 0 || f.ragged_conv1d_groups == 0)
        throw std::runtime_error("Ragged causal Conv1D backward requires complete retained-representation metadata.");
    const uint32_t offsets = builder.forwardValue(f.aux);
    // Builds either backward stage. Gradient, offsets and convolution settings are common to both;
    // the caller supplies what differs: the other forward operand as lhs, the elements per value
    // and the output type.
    const auto stageNode = [&](ExprOp op, uint32_t lhs, uint64_t elements, std::optional<DataType> t) {
        ExprNode node;
        node.op = op;
        node.lhs = lhs;
        node.rhs = g;
        node.aux = offsets;
        node.ragged_conv_stride = f.ragged_conv_stride;
        node.ragged_conv_dilation = f.ragged_conv_dilation;
        node.ragged_conv_pre_padding = f.ragged_conv_pre_padding;
        node.ragged_conv_post_padding = f.ragged_conv_post_padding;
        node.ragged_conv1d_input_channels = f.ragged_conv1d_input_channels;
        node.ragged_conv1d_output_channels = f.ragged_conv1d_output_channels;
        node.ragged_conv1d_kernel_width = f.ragged_conv1d_kernel_width;
        node.ragged_conv1d_groups = f.ragged_conv1d_groups;
        node.ragged_runtime_batch_size = f.ragged_runtime_batch_size;
        node.ragged_runtime_max_active_values = f.ragged_runtime_max_active_values;
        node.ragged_runtime_max_values_per_row = f.ragged_runtime_max_values_per_row;
        node.ragged_runtime_elements_per_value = elements;
        node.output_dtype = t;
        node.compute_dtype = f.compute_dtype;
        return builder.append(node);
    };
    const uint64_t c = f.ragged_conv1d_input_channels;
    if (dataNeeded) {
        const std::optional<DataType> t = frame.gradDTypeOf(f.lhs);
        // The data gradient is computed from the forward filter and has input channels per value,
        // like the data it belongs to.
        const uint32_t node = stageNode(ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA, builder.forwardValue(f.rhs), c, t);
        const uint32_t r = builder.raggedValuewiseExtent(node, offsets, f.ragged_runtime_batch_size,
                                                         f.ragged_runtime_max_active_values, c, t,
                                                         RaggedRuntimeExtentSource::DEVICE_OFFSETS);
        frame.contributeToOperand(f.lhs, r,
                                  frame.forwardDimsKnown() ? frame.dimsOf(f.lhs)
                                                           : std::vector<uint64_t>{f.ragged_runtime_max_active_values, c},
                                  t);
    }
    if (filterNeeded) {
        // The filter stage reads the forward input, which is first marked with the offsets and
        // extents so that it is treated as packed rows. No type is given for the marker, as this
        // is a forward value and not a gradient.
        const uint32_t x = builder.raggedValuewiseExtent(builder.forwardValue(f.lhs), offsets, f.ragged_runtime_batch_size,
                                                         f.ragged_runtime_max_active_values, c, std::nullopt,
                                                         RaggedRuntimeExtentSource::DEVICE_OFFSETS);
        const std::optional<DataType> t = frame.gradDTypeOf(f.rhs);
        const uint32_t node = stageNode(ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER, x, f.ragged_conv1d_output_channels, t);
        // The filter is an ordinary dense array, so its gradient gets no extent marker. Without
        // forward dims its shape comes from the metadata: 64 input channels, 4 groups, 128 output
        // channels and width 3 give {128,16,3}.
        frame.contributeToOperand(f.rhs, node,
                                  frame.forwardDimsKnown()
                                      ? frame.dimsOf(f.rhs)
                                      : std::vector<uint64_t>{f.ragged_conv1d_output_channels, c / f.ragged_conv1d_groups,
                                                              f.ragged_conv1d_kernel_width},
                                  t);
    }
}

// An input entry copied to several places collects the gradients of all its copies, so g is summed
// over the expanded axes: for input {1,4} broadcast to {3,4}, the three rows add up to one.
void broadcastToBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    const ExprNode f = frame.forwardNode(index);
    if (!frame.reachesWrt(f.lhs))
        return;
    if (frame.forwardDimsKnown()) {
        const std::optional<DataType> t = frame.gradDTypeOf(f.lhs);
        const uint32_t r = sumToShape(frame.builder(), g, frame.dimsOf(index), frame.dimsOf(f.lhs), t);
        frame.contributeToOperand(f.lhs, r, frame.dimsOf(f.lhs), t);
        return;
    }
    if (!frame.allowUnresolvedForwardInfo())
        throw std::runtime_error("BROADCAST_TO autodiff requires resolved forward shapes to reduce the gradient to the input shape.");
    // Passes g on unreduced, with the dims of the broadcast result, because the axes to sum are
    // not known.
    frame.contributeToOperand(f.lhs, g, frame.dimsOf(index));
}

}  // namespace

// Returns true once a rule has handled the op, even if no operand needed a gradient, and false
// when the op has no rule here. Backward ops throw instead, so that asking for a second derivative
// fails with a clear message.
bool applyAttentionAndRaggedGradientRule(FlatBackwardFrame &frame, uint32_t node, uint32_t g) {
    switch (frame.forwardNode(node).op) {
        case ExprOp::ATTENTION:
            attentionBackward(frame, node, g);
            return true;
        case ExprOp::ATTN_BW_Q:
        case ExprOp::ATTN_BW_K:
        case ExprOp::ATTN_BW_V:
        case ExprOp::ATTN_BW_BIAS:
            throw std::runtime_error("Vexa expressions autodiff does not support second derivatives for attention backward yet.");
        case ExprOp::SEGMENTED_REDUCE_SUM:
        case ExprOp::SEGMENTED_REDUCE_MEAN:
        case ExprOp::SEGMENTED_REDUCE_MIN:
        case ExprOp::SEGMENTED_REDUCE_MAX:
            segmentedReductionBackward(frame, node, g);
            return true;
        case ExprOp::SEG_REDUCE_MIN_BW:
        case ExprOp::SEG_REDUCE_MAX_BW:
            throw std::runtime_error(
                "Vexa expressions autodiff does not support second derivatives through segmented min/max backward yet.");
        case ExprOp::SEGMENTED_BROADCAST:
            segmentedBroadcastBackward(frame, node, g);
            return true;
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
            raggedExtentBackward(frame, node, g);
            return true;
        case ExprOp::RAGGED_CONV1D_CAUSAL:
            raggedConv1dBackward(frame, node, g);
            return true;
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA:
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER:
            throw std::runtime_error(
                "Vexa expressions autodiff does not support second derivatives through ragged Conv1D backward stages yet.");
        case ExprOp::BROADCAST_TO:
            broadcastToBackward(frame, node, g);
            return true;
        case ExprOp::RAGGED_SOFTMAX_BWD:
            throw std::runtime_error("Second-order autodiff through ragged Softmax backward is not supported.");
        default:
            return false;
    }
}

// Walks down from the backward graph's bias through an optional BROADCAST_TO, and a CAST directly
// beneath it, to an input node whose name must equal the forward bias input's. A CAST with no
// broadcast above it does not match.
bool attentionBiasMatchesForwardBias(const PhysicalExpression &backward, uint32_t backwardBias,
                                     const std::string &forwardBiasInputName, const std::vector<uint64_t> &forwardBiasDims) {
    if (backwardBias >= backward.nodes.size())
        return false;
    uint32_t source = backwardBias;
    const ExprNode &top = backward.nodes[source];
    std::vector<uint64_t> expandedDims;
    if (top.op == ExprOp::BROADCAST_TO) {
        expandedDims = top.broadcast_dims;
        source = top.lhs;
        if (source < backward.nodes.size() && backward.nodes[source].op == ExprOp::CAST)
            source = backward.nodes[source].lhs;
    }
    // The order of these tests matters: each index is checked before the next test uses it to read
    // a node or an input.
    if (source >= backward.nodes.size() || backward.nodes[source].op != ExprOp::IN ||
        backward.nodes[source].input_slot >= backward.inputs.size() ||
        backward.inputs[backward.nodes[source].input_slot].name != forwardBiasInputName)
        return false;
    // With no expansion to compare, the matching input name settles it and the dims are not looked
    // at.
    if (expandedDims.empty())
        return true;
    // An expansion only fills in singleton extents of the forward's bias.
    if (forwardBiasDims.size() != expandedDims.size())
        return false;
    // Forward dims {8,1,1,512} match an expansion to {8,4,256,512}. {8,1,2,512} do not, because 2
    // is neither 1 nor 256.
    for (size_t a = 0; a < expandedDims.size(); ++a)
        if (forwardBiasDims[a] != 1 && forwardBiasDims[a] != expandedDims[a])
            return false;
    return true;
}

}  // namespace VexaImplementation
