/*
 * Writes the canonical text of a node and of everything below it, without recursion. The grammar
 * exists once, in writeBody, which runs against two sinks: OperandCollector records which nodes a
 * body refers to, and TextWriter produces the bytes. textOf first calls discover to list operands
 * and count uses, then build to write texts with operands before users and release those read for
 * the last time. resetWalk clears the scratch state afterwards, while finished root texts stay in
 * the memo for later calls.
 */
#include "Utilities/Expression/Canonical/NodeText.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Canonical/CanonicalForm.h"
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/Serialization/RmsNormFusedActivationNames.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {
namespace {

// Value formats of the grammar. I: signed 32-bit decimal (flags and enumeration codes included);
// U: unsigned decimal; L: signed 64-bit decimal. The casts reproduce the stored format exactly, also
// for the few fields whose width differs from their format.
std::string I(int32_t value) { return std::to_string(value); }
std::string U(uint64_t value) { return std::to_string(static_cast<unsigned long>(value)); }
std::string L(int64_t value) { return std::to_string(static_cast<long long>(value)); }
// Shares the nine-digit format with the rest of the canonical text, so 0.5 is written as 0.5 and
// 1.0 as 1.
std::string F(double value) { return formatFloatCanonical(value); }
std::string R(bool flag) { return flag ? "1" : "0"; }

/// Gathers, in order, the nodes whose texts a body writes.
struct OperandCollector {
    // An operand used twice by one body is appended twice, which is what makes the use counts in
    // discover match the reads in build.
    std::vector<uint32_t> &operands;
    void put(std::string_view) {}
    void node(uint32_t index) { operands.push_back(index); }
    // No ordering here: the operand texts do not exist yet in this pass, and the use counts do not
    // depend on order.
    void commutative(uint32_t a, uint32_t b) {
        operands.push_back(a);
        operands.push_back(b);
    }
};

/// Writes a body with the memo texts of its operands.
struct TextWriter {
    BoundedText &out;
    // The texts of a body's operands must be finished before the body is written. A released or
    // unbuilt entry is an empty string and would silently vanish from the output; build's
    // operand-first order prevents that.
    const std::vector<std::string> &texts;
    void put(std::string_view piece) { out.put(piece); }
    void node(uint32_t index) { out.put(texts[index]); }
    // The smaller text (by byte comparison) first, so a + b and b + a write the same text.
    void commutative(uint32_t a, uint32_t b) {
        const std::string &textA = texts[a];
        const std::string &textB = texts[b];
        // The comparison is textual, not numeric: "F32(10)" sorts before "F32(2)" because '1' is
        // smaller than '2'. With equal texts either order gives the same bytes.
        const bool swap = textA.compare(textB) > 0;
        out.put(swap ? textB : textA);
        out.put(",");
        out.put(swap ? textA : textB);
    }
};

// Keeps the operand order, so SUB of a and b differs from SUB of b and a. Operations whose order
// is irrelevant go through commutative instead.
template <class Sink>
void twoOperands(Sink &s, const ExprNode &n) {
    s.node(n.lhs);
    s.put(",");
    s.node(n.rhs);
}

template <class Sink>
void threeOperands(Sink &s, const ExprNode &n) {
    twoOperands(s, n);
    s.put(",");
    s.node(n.aux);
}

// The name brings its own separator and equals sign, such as ";axis=". The value is formatted in
// the collecting pass as well and then dropped there.
template <class Sink>
void key(Sink &s, std::string_view name, const std::string &value) {
    s.put(name);
    s.put(value);
}

// Shared by MATMUL and GEMM so that both spell these keys alike. The auxiliary epilogue operand is
// a node, not a key, and is added separately by each case.
template <class Sink>
void matmulEpilogueKeys(Sink &s, const ExprNode &n) {
    key(s, ";epilogue=", matmulEpilogueName(n.matmul_epilogue));
    key(s, ";backwardEpilogue=", matmulBackwardEpilogueName(n.matmul_backward_epilogue));
    key(s, ";forwardEpilogueAux=", I(n.matmul_forward_epilogue_aux));
}

template <class Sink>
void optionalNode(Sink &s, std::string_view name, uint32_t index) {
    // An absent operand leaves out its name too, so its absence is what the text records. Writing
    // a placeholder instead would change the stored format for every node lacking that operand.
    if (index == kNoExprNode)
        return;
    s.put(name);
    s.node(index);
}

// A constant factor and a computed one use different key names: alpha 0.5 gives ";alpha=0.5",
// while a node gives ";alphaNode=<text>;alphaScale=0.5". The factor is therefore kept in both
// forms.
template <class Sink>
void gemmScale(Sink &s, const char *name, uint32_t index, double factor) {
    if (index == kNoExprNode) {
        s.put(std::string(";") + name + "=");
        s.put(F(factor));
        return;
    }
    s.put(std::string(";") + name + "Node=");
    s.node(index);
    s.put(std::string(";") + name + "Scale=");
    s.put(F(factor));
}

template <class Sink>
void convolutionTail(Sink &s, const ExprNode &n) {
    key(s, ";groups=", U(n.conv_groups));
    // An empty shape omits the key altogether. Otherwise the dimensions are joined by "x", so {8,
    // 3, 32, 32} gives ";shape=8x3x32x32".
    if (n.fill_dims.empty())
        return;
    std::string shape;
    for (size_t i = 0; i < n.fill_dims.size(); ++i)
        shape += (i == 0 ? "" : "x") + std::to_string(n.fill_dims[i]);
    key(s, ";shape=", shape);
}

// Both lists are written even when empty: reducing axis 1 without squeezing gives
// ";axes=[1];squeeze=[]".
template <class Sink>
void reductionKeys(Sink &s, const ExprNode &n) {
    key(s, ";axes=", formatUIntVectorCanonical(n.reduction_axes));
    key(s, ";squeeze=", formatUIntVectorCanonical(n.squeeze_axes));
}

// Used where the scan has an axis. SEGMENTED_SCAN writes its own keys because it records no axis.
template <class Sink>
void scanTailKeys(Sink &s, const ExprNode &n) {
    key(s, ";mode=", scanModeToString(n.scan_mode));
    key(s, ";axis=", U(n.scan_axis));
    key(s, ";reverse=", R(n.scan_reverse));
}

// These extents are part of the text, so the same ragged operation with another batch size or
// capacity gets another key.
template <class Sink>
void raggedExtentKeys(Sink &s, const ExprNode &n) {
    key(s, ";batch=", U(n.ragged_runtime_batch_size));
    key(s, ";maxActive=", U(n.ragged_runtime_max_active_values));
    key(s, ";elementsPerValue=", U(n.ragged_runtime_elements_per_value));
}

// The scaling parameters are written whatever the scaling kind is. Changing, say, a yarn value on
// an unscaled node still changes the text.
template <class Sink>
void ropeBody(Sink &s, const ExprNode &n) {
    s.node(n.lhs);
    key(s, ";seqAxis=", U(n.rope_sequence_axis));
    key(s, ";dimAxis=", U(n.rope_head_dim_axis));
    key(s, ";rotaryDim=", U(n.rope_rotary_dim));
    key(s, ";base=", F(n.rope_base));
    key(s, ";offset=", L(n.rope_position_offset));
    key(s, ";interleaved=", I(n.rope_interleaved));
    key(s, ";inverse=", I(n.rope_inverse));
    key(s, ";scaling=", I(n.rope_scaling_kind));
    key(s, ";factor=", F(n.rope_scaling_factor));
    key(s, ";originalMax=", U(n.rope_original_max_position_embeddings));
    key(s, ";attentionFactor=", F(n.rope_attention_factor));
    key(s, ";yarnBetaFast=", F(n.rope_yarn_beta_fast));
    key(s, ";yarnBetaSlow=", F(n.rope_yarn_beta_slow));
    key(s, ";llama3LowFreqFactor=", F(n.rope_llama3_low_freq_factor));
    key(s, ";llama3HighFreqFactor=", F(n.rope_llama3_high_freq_factor));
    key(s, ";longRopeShortFactors=", formatDoubleVectorCanonical(n.rope_long_rope_short_factors));
    key(s, ";longRopeLongFactors=", formatDoubleVectorCanonical(n.rope_long_rope_long_factors));
    // The runtime sequence length and the position ids are operands, so they come from the node
    // texts and are also picked up by the collecting pass.
    optionalNode(s, ";effectiveSeqLen=", n.rope_effective_sequence_length_node);
    optionalNode(s, ";positionIds=", n.rope_position_ids_node);
}

template <class Sink>
void attentionBody(Sink &s, const ExprNode &n) {
    threeOperands(s, n);
    // On the forward operation alpha_node carries the bias; on the backward ones alpha_node is the
    // output gradient and beta_node the bias.
    if (n.op == ExprOp::ATTENTION) {
        optionalNode(s, ",bias=", n.alpha_node);
    } else {
        optionalNode(s, ",dO=", n.alpha_node);
        optionalNode(s, ",bias=", n.beta_node);
    }
    // ";bias=" further down is the flag attention_use_bias, while ",bias=" above introduces the
    // bias operand. The two keys differ only in their separator, so neither separator can be
    // changed freely.
    key(s, ";qLayout=", I(n.attention_q_layout));
    key(s, ";kLayout=", I(n.attention_k_layout));
    key(s, ";vLayout=", I(n.attention_v_layout));
    key(s, ";oLayout=", I(n.attention_o_layout));
    key(s, ";mask=", I(n.attention_mask_kind));
    key(s, ";left=", L(n.attention_diagonal_left_bound));
    key(s, ";right=", L(n.attention_diagonal_right_bound));
    key(s, ";hasScale=", I(n.attention_has_scale));
    key(s, ";scale=", F(static_cast<double>(n.attention_scale)));
    key(s, ";alibi=", I(n.attention_use_alibi_mask));
    key(s, ";bias=", I(n.attention_use_bias));
    key(s, ";padding=", I(n.attention_use_padding_mask));
    key(s, ";ragged=", I(n.attention_use_ragged_offsets));
    key(s, ";raggedQMax=", U(n.attention_ragged_query_max_sequence_length));
    key(s, ";raggedKvMax=", U(n.attention_ragged_kv_max_sequence_length));
    key(s, ";dropout=", F(static_cast<double>(n.attention_dropout_probability)));
    // The flag decides, not the node fields: with padding off, sequence length nodes are neither
    // written nor walked, even if they are set. The ragged offsets and the dropout operands below
    // follow the same pattern.
    if (n.attention_use_padding_mask) {
        optionalNode(s, ",seqQ=", n.attention_seq_len_q_node);
        optionalNode(s, ",seqKV=", n.attention_seq_len_kv_node);
    }
    if (n.attention_use_ragged_offsets) {
        optionalNode(s, ",raggedQ=", n.attention_ragged_offset_q_node);
        optionalNode(s, ",raggedKV=", n.attention_ragged_offset_kv_node);
    }
    // At probability 0 the seed and offset are left out, so two nodes that differ only in those
    // operands share a text.
    if (n.attention_dropout_probability > 0.0f) {
        optionalNode(s, ",dropoutSeed=", n.attention_dropout_seed_node);
        optionalNode(s, ",dropoutOffset=", n.attention_dropout_offset_node);
    }
    if (n.attention_use_fp8_forward_scaling) {
        // All eight are written, present or not: an absent one fails as an out-of-range node.
        const std::pair<const char *, uint32_t> scales[] = {
            {",descaleQ=", n.attention_descale_q_node}, {",descaleK=", n.attention_descale_k_node},
            {",descaleV=", n.attention_descale_v_node}, {",descaleS=", n.attention_descale_s_node},
            {",scaleS=", n.attention_scale_s_node},     {",scaleO=", n.attention_scale_o_node},
            {",amaxS=", n.attention_amax_s_node},       {",amaxO=", n.attention_amax_o_node},
        };
        for (const auto &[name, index] : scales) {
            s.put(name);
            s.node(index);
        }
    }
}

template <class Sink>
void conv3dSpatialKeys(Sink &s, const ExprNode &n) {
    // The short form has one padding key per axis, so it can only describe dilation 1 with equal
    // padding on both sides. A width padding of 1 before and 0 after is enough to select the long
    // form.
    const bool longForm = n.conv3d_dilation_d != 1 || n.conv3d_dilation_h != 1 || n.conv3d_dilation_w != 1 ||
                          n.conv3d_pre_padding_d != n.conv3d_post_padding_d ||
                          n.conv3d_pre_padding_h != n.conv3d_post_padding_h ||
                          n.conv3d_pre_padding_w != n.conv3d_post_padding_w;
    if (longForm) {
        key(s, ";sD=", I(n.conv3d_stride_d));
        key(s, ";sH=", I(n.conv3d_stride_h));
        key(s, ";sW=", I(n.conv3d_stride_w));
        key(s, ";preD=", I(n.conv3d_pre_padding_d));
        key(s, ";postD=", I(n.conv3d_post_padding_d));
        key(s, ";preH=", I(n.conv3d_pre_padding_h));
        key(s, ";postH=", I(n.conv3d_post_padding_h));
        key(s, ";preW=", I(n.conv3d_pre_padding_w));
        key(s, ";postW=", I(n.conv3d_post_padding_w));
        key(s, ";dD=", I(n.conv3d_dilation_d));
        key(s, ";dH=", I(n.conv3d_dilation_h));
        key(s, ";dW=", I(n.conv3d_dilation_w));
    } else {
        // The pre padding stands for both sides here, since the test above found them equal.
        // Stride 1 and padding 1 everywhere give ";sD=1;pD=1;sH=1;sW=1;pH=1;pW=1"; this key order
        // differs from the long form and belongs to the format.
        key(s, ";sD=", I(n.conv3d_stride_d));
        key(s, ";pD=", I(n.conv3d_pre_padding_d));
        key(s, ";sH=", I(n.conv3d_stride_h));
        key(s, ";sW=", I(n.conv3d_stride_w));
        key(s, ";pH=", I(n.conv3d_pre_padding_h));
        key(s, ";pW=", I(n.conv3d_pre_padding_w));
    }
}

/// The node's body, without the dtype suffix; operands go through the sink.
template <class Sink>
void writeBody(const PhysicalExpression &expression, const ExprNode &n, Sink &s) {
    // The operation's name opens the text, so renaming an operation in opName changes every key
    // and hash that contains it.
    const std::string M = opName(n.op);
    // Leaves are finished here because they have no operands and do not share the "name(...)"
    // frame below: an input is its name followed directly by its slot number. A case that broke
    // out instead of returning would get a second body.
    switch (n.op) {
        case ExprOp::IN:
        case ExprOp::RIN:
        case ExprOp::TRIN: s.put(M + U(n.input_slot)); return;
        case ExprOp::F32: s.put("F32(" + F(n.scalar_fp) + ")"); return;
        // A zero fill of shape 2 by 3 gives "FILL(0;dims=[2,3])".
        case ExprOp::FILL: s.put("FILL(" + F(n.scalar_fp) + ";dims=" + formatUIntVectorCanonical(n.fill_dims) + ")"); return;
        default: break;
    }

    s.put(M + "(");
    switch (n.op) {
        case ExprOp::ADD:
        case ExprOp::SUB:
        case ExprOp::MUL:
        case ExprOp::DIV:
        case ExprOp::POW:
        case ExprOp::EQ:
        case ExprOp::NE:
        case ExprOp::LT:
        case ExprOp::LE:
        case ExprOp::GT:
        case ExprOp::GE:
        case ExprOp::LAND:
        case ExprOp::LOR:
        case ExprOp::MIN:
        case ExprOp::MAX:
        case ExprOp::MIN_GL:
        case ExprOp::MIN_GR:
        case ExprOp::MAX_GL:
        case ExprOp::MAX_GR:
            // isCommutative alone decides about sorting, so operations grouped in this case may
            // still keep their operand order.
            if (isCommutative(n.op))
                s.commutative(n.lhs, n.rhs);
            else
                twoOperands(s, n);
            break;
        // The packed-row binding and capacity are recorded for MATMUL but not for GEMM.
        case ExprOp::MATMUL:
            twoOperands(s, n);
            key(s, ";tA=", I(n.transpose_lhs));
            key(s, ";tB=", I(n.transpose_rhs));
            matmulEpilogueKeys(s, n);
            key(s, ";packedRowsBinding=", I(static_cast<int32_t>(n.matmul_packed_row_binding)));
            key(s, ";packedRowsCapacity=", U(n.matmul_packed_row_capacity));
            optionalNode(s, ";epilogueAux=", n.matmul_epilogue_aux);
            break;
        // The third operand precedes the scale factors, and either factor may bring in a further
        // operand of its own.
        case ExprOp::GEMM:
            threeOperands(s, n);
            gemmScale(s, "alpha", n.alpha_node, n.alpha_fp);
            gemmScale(s, "beta", n.beta_node, n.beta_fp);
            key(s, ";tA=", I(n.transpose_lhs));
            key(s, ";tB=", I(n.transpose_rhs));
            key(s, ";tC=", I(n.transpose_aux));
            matmulEpilogueKeys(s, n);
            optionalNode(s, ";epilogueAux=", n.matmul_epilogue_aux);
            break;
        // Padding before and after, and dilation, are written in full every time; the shortened
        // form exists for CONV3D only.
        case ExprOp::CONV2D:
        case ExprOp::CONV2D_BWD_DATA:
        case ExprOp::CONV2D_BWD_FILTER:
            twoOperands(s, n);
            key(s, ";sH=", I(n.conv_stride_h));
            key(s, ";sW=", I(n.conv_stride_w));
            key(s, ";preH=", I(n.conv_pre_padding_h));
            key(s, ";postH=", I(n.conv_post_padding_h));
            key(s, ";preW=", I(n.conv_pre_padding_w));
            key(s, ";postW=", I(n.conv_post_padding_w));
            key(s, ";dH=", I(n.conv_dilation_h));
            key(s, ";dW=", I(n.conv_dilation_w));
            convolutionTail(s, n);
            break;
        case ExprOp::CONV3D:
        case ExprOp::CONV3D_BWD_DATA:
        case ExprOp::CONV3D_BWD_FILTER:
            twoOperands(s, n);
            conv3dSpatialKeys(s, n);
            convolutionTail(s, n);
            break;
        case ExprOp::RMSNORM:
            twoOperands(s, n);
            key(s, ";hidden=", U(n.rms_norm_normalized_feature_count));
            key(s, ";epsilon=", F(n.rms_norm_epsilon));
            key(s, ";fusedActivation=", rmsNormFusedActivationName(n.rms_norm_fused_activation));
            key(s, ";packedRowsCapacity=", U(n.rms_norm_packed_row_capacity));
            break;
        case ExprOp::EMBEDDING_LOOKUP:
            twoOperands(s, n);
            // The word "none" keeps a lookup without a padding index apart from one whose padding
            // index is 0.
            key(s, ";padding=", n.embedding_has_padding_index ? U(n.embedding_padding_index) : std::string("none"));
            break;
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
            twoOperands(s, n);
            key(s, ";source=", I(static_cast<int32_t>(n.ragged_runtime_extent_source)));
            raggedExtentKeys(s, n);
            break;
        case ExprOp::SEGMENTED_BROADCAST:
            twoOperands(s, n);
            key(s, ";maxActive=", U(n.ragged_runtime_max_active_values));
            key(s, ";normalize=", I(n.segmented_broadcast_normalize_by_length));
            break;
        // The target type appears here and again as ";out=" in the suffix. A missing one reads
        // "unset" here but "none" there.
        case ExprOp::CAST:
            s.node(n.lhs);
            key(s, ";dtype=",
                n.output_dtype ? TensorDescriptor::getElementTypeName(*n.output_dtype) : std::string("unset"));
            break;
        case ExprOp::WHERE: threeOperands(s, n); break;
        case ExprOp::ROPE: ropeBody(s, n); break;
        case ExprOp::SOFTMAX:
            s.node(n.lhs);
            key(s, ";algorithm=", I(n.softmax_algorithm));
            key(s, ";mode=", I(n.softmax_mode));
            break;
        case ExprOp::RESHAPE:
            s.node(n.lhs);
            key(s, ";dims=", formatUIntVectorCanonical(n.reshape_dims));
            break;
        case ExprOp::VIEW:
            s.node(n.lhs);
            key(s, ";dims=", formatUIntVectorCanonical(n.view_dims));
            key(s, ";strides=", formatUIntVectorCanonical(n.view_strides));
            key(s, ";offset=", U(n.view_element_offset));
            break;
        case ExprOp::VIEW_BWD:
            s.node(n.lhs);
            // fill_dims carries the source shape for this operation; stridedViewBackward stores it
            // there.
            key(s, ";sourceDims=", formatUIntVectorCanonical(n.fill_dims));
            key(s, ";viewDims=", formatUIntVectorCanonical(n.view_dims));
            key(s, ";viewStrides=", formatUIntVectorCanonical(n.view_strides));
            key(s, ";offset=", U(n.view_element_offset));
            break;
        case ExprOp::UNSQ:
            s.node(n.lhs);
            key(s, ";axes=", formatUIntVectorCanonical(n.unsqueeze_axes));
            break;
        case ExprOp::SQZ:
            s.node(n.lhs);
            key(s, ";axes=", formatUIntVectorCanonical(n.squeeze_axes));
            break;
        case ExprOp::TAKE_ALONG_AXIS:
            twoOperands(s, n);
            // takeAlongAxis stores axis -1 as the all-ones value, which is written as
            // 18446744073709551615 where unsigned long has 64 bits. The text "-1" appears only for
            // an empty axis list.
            key(s, ";axis=", n.reduction_axes.empty() ? std::string("-1") : U(n.reduction_axes.front()));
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
            s.node(n.lhs);
            reductionKeys(s, n);
            break;
        case ExprOp::RMIN_BW:
        case ExprOp::RMAX_BW:
            twoOperands(s, n);
            reductionKeys(s, n);
            break;
        case ExprOp::SCAN_MIN_BW:
        case ExprOp::SCAN_MAX_BW:
            twoOperands(s, n);
            scanTailKeys(s, n);
            break;
        case ExprOp::SEG_SCAN_MIN_BW:
        case ExprOp::SEG_SCAN_MAX_BW:
            threeOperands(s, n);
            scanTailKeys(s, n);
            break;
        case ExprOp::SCAN:
            s.node(n.lhs);
            key(s, ";op=", scanOpToString(n.scan_op));
            scanTailKeys(s, n);
            break;
        case ExprOp::SEGMENTED_SCAN:
            twoOperands(s, n);
            key(s, ";op=", scanOpToString(n.scan_op));
            key(s, ";mode=", scanModeToString(n.scan_mode));
            key(s, ";reverse=", R(n.scan_reverse));
            break;
        case ExprOp::LAYERNORM:
            threeOperands(s, n);
            key(s, ";hidden=", U(n.layer_norm_normalized_feature_count));
            key(s, ";epsilon=", F(n.layer_norm_epsilon));
            key(s, ";packedRowsCapacity=", U(n.layer_norm_packed_row_capacity));
            break;
        case ExprOp::RMSNORM_BW_X:
        case ExprOp::RMSNORM_BW_SCALE:
            threeOperands(s, n);
            key(s, ";hidden=", U(n.rms_norm_normalized_feature_count));
            key(s, ";epsilon=", F(n.rms_norm_epsilon));
            break;
        case ExprOp::ATTENTION:
        case ExprOp::ATTN_BW_Q:
        case ExprOp::ATTN_BW_K:
        case ExprOp::ATTN_BW_V:
        case ExprOp::ATTN_BW_BIAS: attentionBody(s, n); break;
        // The kernel is identified by its signature and also by its position in cuda_kernels, so
        // reordering that list changes the text. The output index separates the several results
        // one kernel can have.
        case ExprOp::CUDA_KERNEL: {
            // discover runs this check before any text is built, so a missing kernel fails early
            // and the access below is valid in both passes.
            if (n.cuda_kernel_spec_index >= expression.cuda_kernels.size() ||
                expression.cuda_kernels[n.cuda_kernel_spec_index] == nullptr)
                throw std::runtime_error("CudaKernelExpression node references missing kernel spec while canonicalizing.");
            s.put(expression.cuda_kernels[n.cuda_kernel_spec_index]->cacheSignature());
            key(s, ";spec=", U(n.cuda_kernel_spec_index));
            key(s, ";out=", U(n.cuda_kernel_output_index));
            // The inputs are written in list order, since their position matters to the kernel. An
            // empty list gives ";inputs=[]".
            s.put(";inputs=[");
            for (size_t i = 0; i < n.cuda_kernel_input_nodes.size(); ++i) {
                if (i != 0)
                    s.put(",");
                s.node(n.cuda_kernel_input_nodes[i]);
            }
            s.put("]");
            break;
        }
        case ExprOp::SEGMENTED_REDUCE_SUM:
        case ExprOp::SEGMENTED_REDUCE_MIN:
        case ExprOp::SEGMENTED_REDUCE_MAX:
        case ExprOp::SEGMENTED_REDUCE_MEAN:
            twoOperands(s, n);
            raggedExtentKeys(s, n);
            break;
        case ExprOp::SEG_REDUCE_MIN_BW:
        case ExprOp::SEG_REDUCE_MAX_BW:
            threeOperands(s, n);
            raggedExtentKeys(s, n);
            break;
        case ExprOp::RAGGED_CONV1D_CAUSAL:
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA:
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER:
            threeOperands(s, n);
            // The stride/dilation/padding fields are 32-bit but written unsigned, and the 64-bit
            // channel and width fields are written as 32-bit signed numbers: the stored format.
            key(s, ";stride=", U(static_cast<unsigned long>(static_cast<long>(n.ragged_conv_stride))));
            key(s, ";dilation=", U(static_cast<unsigned long>(static_cast<long>(n.ragged_conv_dilation))));
            key(s, ";left=", U(static_cast<unsigned long>(static_cast<long>(n.ragged_conv_pre_padding))));
            key(s, ";right=", U(static_cast<unsigned long>(static_cast<long>(n.ragged_conv_post_padding))));
            key(s, ";inC=", I(static_cast<int32_t>(n.ragged_conv1d_input_channels)));
            key(s, ";outC=", I(static_cast<int32_t>(n.ragged_conv1d_output_channels)));
            key(s, ";kernel=", I(static_cast<int32_t>(n.ragged_conv1d_kernel_width)));
            key(s, ";groups=", I(static_cast<int32_t>(n.ragged_conv1d_groups)));
            key(s, ";batch=", U(n.ragged_runtime_batch_size));
            key(s, ";maxActive=", U(n.ragged_runtime_max_active_values));
            key(s, ";maxPerRow=", U(n.ragged_runtime_max_values_per_row));
            break;
        case ExprOp::BROADCAST_TO:
            s.node(n.lhs);
            key(s, ";dims=", formatUIntVectorCanonical(n.broadcast_dims));
            break;
        case ExprOp::RAGGED_SOFTMAX_BWD:
            threeOperands(s, n);
            key(s, ";algorithm=", I(n.softmax_algorithm));
            key(s, ";mode=", I(n.softmax_mode));
            raggedExtentKeys(s, n);
            break;
        // Reached by every operation without its own case. A new operation with parameters or a
        // second operand must be added above, or those would be missing from the text and the
        // extra operand would not be walked.
        default:
            // LNOT, NEG through NORMCDF, TRANSPOSE: one operand, no parameters.
            s.node(n.lhs);
            break;
    }
    s.put(")");
}

// Follows the body of each node, leaves included, with all five keys present. A node with only an
// fp32 output type ends in ";input=none;out=fp32;compute=none;bwd_out=none;bwd_compute=none". It
// refers to no operands, so the collecting pass does without it.
void writeDTypeSuffix(BoundedText &out, const ExprNode &n) {
    out.put(";input=");
    out.put(formatOptionalDTypeCanonical(n.input_tensor_dtype));
    out.put(";out=");
    out.put(formatOptionalDTypeCanonical(n.output_dtype));
    out.put(";compute=");
    out.put(formatOptionalDTypeCanonical(n.compute_dtype));
    out.put(";bwd_out=");
    out.put(formatOptionalDTypeCanonical(n.backward_output_dtype));
    out.put(";bwd_compute=");
    out.put(formatOptionalDTypeCanonical(n.backward_compute_dtype));
}

[[noreturn]] void throwNodeIndexOutOfRange() { throw std::runtime_error("canonicalizeNode nodeIndex out of range."); }

}  // namespace

// Refuses a piece before appending it, so the text stays within the limit and the subtraction
// cannot wrap. Comparing the sum of both sizes instead would risk overflow.
void BoundedText::put(std::string_view piece) {
    if (piece.size() > kMaxCanonicalTextBytes - text_.size())
        throw std::runtime_error("Canonical expression text would exceed " + std::to_string(kMaxCanonicalTextBytes) +
                                 " bytes. Shared sub-expressions are written out in full at every use, so this graph "
                                 "repeats them too often to be keyed; share fewer large sub-expressions.");
    text_.append(piece);
}

// Keeps a memo of its own with one slot per node. The expression must keep its node count while
// the builder is in use, as the slots are sized once here.
NodeTextBuilder::NodeTextBuilder(const PhysicalExpression &expression)
    : expression_(expression),
      ownTexts_(expression.nodes.size()),
      ownDone_(expression.nodes.size(), 0),
      texts_(ownTexts_),
      done_(ownDone_) {}

// Works on the caller's memo, so texts finished by one builder can be reused by the next. Both
// vectors must already have one entry per node; canonicalizeNode checks that.
NodeTextBuilder::NodeTextBuilder(const PhysicalExpression &expression, std::vector<std::string> &texts,
                                 std::vector<uint8_t> &done)
    : expression_(expression), texts_(texts), done_(done) {}

// Returns a reference into the memo. Later calls on the same builder leave this text in place,
// because an entry that is already done when a walk starts is not counted and so is not released.
const std::string &NodeTextBuilder::textOf(uint32_t root) {
    if (root >= expression_.nodes.size())
        throwNodeIndexOutOfRange();
    if (done_[root])
        return texts_[root];
    // The scratch vectors are sized on the first walk that has something to build, so a call
    // answered from the memo does not need them.
    if (operands_.size() != expression_.nodes.size()) {
        operands_.resize(expression_.nodes.size());
        pendingUses_.assign(expression_.nodes.size(), 0);
        state_.assign(expression_.nodes.size(), Unseen);
    }
    // The scratch state is cleared on failure too; otherwise leftover operand lists and counts
    // would corrupt the next call. Texts completed before the exception stay in the memo, since
    // each is marked done only once it is whole.
    try {
        discover(root);
        build(root);
    } catch (...) {
        resetWalk();
        throw;
    }
    resetWalk();
    return texts_[root];
}

// Pass 1: every node the root reaches that has no memo text yet, with its operand list and the
// number of times nodes of the walk use it (so pass 2 knows when a text has been read for the last
// time). Operation codes, operand ranges and kernel references are checked here.
void NodeTextBuilder::discover(uint32_t root) {
    const size_t nodeCount = expression_.nodes.size();
    std::vector<uint32_t> stack{root};
    // Nodes are marked when pushed, not when popped, so each enters the stack once and the loop
    // ends even on a cyclic graph. Finding the cycle is left to build.
    state_[root] = Discovered;
    touched_.push_back(root);
    while (!stack.empty()) {
        const uint32_t j = stack.back();
        stack.pop_back();
        const ExprNode &node = expression_.nodes[j];
        // Must come before writeBody, whose default case would otherwise accept an unknown code as
        // a one-operand operation.
        if (!isKnownExprOp(node.op))
            throw std::runtime_error("Unsupported ExprOp in canonicalizeNode: " +
                                     std::to_string(static_cast<uint16_t>(node.op)));
        // Appends to operands_[j], which has to be empty at this point; resetWalk ensures that
        // between walks.
        OperandCollector collector{operands_[j]};
        writeBody(expression_, node, collector);
        for (const uint32_t operand : operands_[j]) {
            if (operand >= nodeCount)
                throwNodeIndexOutOfRange();
            // A text from an earlier call is used as it stands: its own operands are not visited,
            // and its count stays 0, which build reads as "do not release".
            if (done_[operand])
                continue;
            // Counts uses, not users: a node multiplied by itself adds 2. The count also rises
            // when the operand was discovered before, although it is pushed only once.
            ++pendingUses_[operand];
            if (state_[operand] == Unseen) {
                state_[operand] = Discovered;
                touched_.push_back(operand);
                stack.push_back(operand);
            }
        }
    }
}

// Pass 2: post-order over the discovered nodes. A node is on the current path from expansion until
// its text is written; meeting such a node again as an operand means the graph has a cycle.
void NodeTextBuilder::build(uint32_t root) {
    struct Frame {
        uint32_t node;
        // Set once the operands have been pushed. The frame stays on the stack beneath them and
        // writes its text when it comes to the top again.
        bool expanded;
    };
    std::vector<Frame> stack{{root, false}};
    while (!stack.empty()) {
        const uint32_t j = stack.back().node;
        // A shared node can sit on the stack several times, once for each pending use. The first
        // frame to reach the top builds it and the others are dropped here.
        if (done_[j]) {
            stack.pop_back();
            continue;
        }
        if (!stack.back().expanded) {
            // Has to be set before the pushes below, since growing the stack may move its frames.
            stack.back().expanded = true;
            state_[j] = OnPath;
            const std::vector<uint32_t> &operands = operands_[j];
            // Pushed in reverse so that the first operand is on top and is built first.
            for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
                if (done_[*it])
                    continue;
                // An operand on the path is waiting for this very node, so neither text could be
                // finished. A node that uses itself is caught here as well.
                if (state_[*it] == OnPath)
                    throw std::runtime_error("canonicalizeNode found a cycle in the expression graph.");
                stack.push_back(Frame{*it, false});
            }
            continue;
        }
        // Second visit: the operands above this frame have been popped, so their texts are
        // complete and still held, as this node has not yet counted down its uses.
        const ExprNode &node = expression_.nodes[j];
        BoundedText text;
        TextWriter writer{text, texts_};
        writeBody(expression_, node, writer);
        writeDTypeSuffix(text, node);
        // The text is stored before done_ is set, so an exception while writing leaves the entry
        // marked as unfinished.
        texts_[j] = text.take();
        done_[j] = 1;
        // Takes the node off the path, so meeting it again through another user counts as sharing,
        // not as a cycle.
        state_[j] = Discovered;
        stack.pop_back();
        for (const uint32_t operand : operands_[j]) {
            if (pendingUses_[operand] == 0)
                continue;  // had a memo text before this walk; it stays
            // Runs once per listed use. With two users the count goes 2, 1, 0, and the text is
            // dropped after the second has copied it.
            if (--pendingUses_[operand] == 0 && operand != root) {
                // Swapping with an empty string gives the memory back, whereas clear() would
                // normally keep the capacity. On a long chain each text contains the previous one,
                // so keeping them would cost quadratic memory.
                std::string().swap(texts_[operand]);
                // Marks the slot as unbuilt again, so a later call that needs this node rebuilds
                // it instead of reading an empty string.
                done_[operand] = 0;
            }
        }
    }
}

// Visits only the nodes of the last walk, so many small calls on a large expression stay cheap.
// The memo itself is not touched.
void NodeTextBuilder::resetWalk() {
    for (const uint32_t j : touched_) {
        operands_[j].clear();
        pendingUses_[j] = 0;
        state_[j] = Unseen;
    }
    touched_.clear();
}

}  // namespace VexaImplementation
