// Attention shape rules; see AttentionShapeInference.h.
#include "Utilities/Expression/Shapes/AttentionShapeInference.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// The cast does no range check. An unknown value is caught afterwards, by the BSHD comparison on
// the ragged path or by the default case of the layout switches.
AttentionTensorLayout layoutOf(int32_t value) { return static_cast<AttentionTensorLayout>(value); }

/// Heads, sequence (or packed capacity) and head dim of one ragged-attention operand: a packed
/// [T, H, D] tensor, or a dense rank-4 BSHD one.
struct RaggedOperandDims {
    // Stays 0 for a packed operand, whose dims have no batch axis, so it means something only for
    // rank 4.
    uint64_t batch = 0;
    uint64_t heads = 0;
    uint64_t sequence = 0;
    uint64_t headDim = 0;
};

// Every size other than 3 is indexed as rank 4, so the caller must have checked the rank. Packed
// [100, 8, 64] gives 8 heads, sequence 100 and head dim 64; dense [2, 50, 8, 64] gives batch 2, 8
// heads, sequence 50 and head dim 64.
RaggedOperandDims raggedOperandDims(const std::vector<uint64_t> &dims) {
    if (dims.size() == 3)
        return {0, dims[1], dims[0], dims[2]};
    return {dims[0], dims[2], dims[1], dims[3]};
}

// Checks ranks, then layouts, then extents; the query alone decides the rank of the output. A
// packed query may meet dense keys and values or the reverse, but K and V must share one rank.
std::vector<uint64_t> inferRaggedAttentionOutputDims(const ExprNode &attention, const std::vector<uint64_t> &qDims,
                                                     const std::vector<uint64_t> &kDims,
                                                     const std::vector<uint64_t> &vDims) {
    const bool queryRankOk = qDims.size() == 3 || qDims.size() == 4;
    const bool keyValueRankOk = kDims.size() == vDims.size() && (kDims.size() == 3 || kDims.size() == 4);
    if (!queryRankOk || !keyValueRankOk)
        throw std::runtime_error(
            "Autodiff ragged attention requires Q to be packed rank-3 or dense rank-4 and K/V to share the same "
            "rank-3/rank-4 domain.");
    // Must pass before the extents are read, because raggedOperandDims takes heads and sequence
    // from fixed BSHD positions whatever the layout fields say.
    for (const int32_t layout : {attention.attention_q_layout, attention.attention_k_layout,
                                 attention.attention_v_layout, attention.attention_o_layout})
        if (layoutOf(layout) != AttentionTensorLayout::BSHD)
            throw std::runtime_error("Autodiff ragged/mixed attention requires BSHD logical layout.");

    const RaggedOperandDims q = raggedOperandDims(qDims);
    const RaggedOperandDims k = raggedOperandDims(kDims);
    const RaggedOperandDims v = raggedOperandDims(vDims);
    // k.heads has to be non-zero before the modulo below. v.heads and k.headDim are not listed
    // because the equality checks that follow tie them to k.heads and q.headDim.
    if (q.heads == 0 || q.headDim == 0 || k.heads == 0 || k.sequence == 0 || v.headDim == 0 || v.sequence == 0)
        throw std::runtime_error("Autodiff ragged/mixed attention q/k/v dimensions must be non-zero.");
    if (k.heads != v.heads || k.sequence != v.sequence)
        throw std::runtime_error("Autodiff ragged/mixed attention found mismatched K/V dimensions.");
    if (q.heads % k.heads != 0)
        throw std::runtime_error("Autodiff attention query heads must be an integer multiple of key/value heads.");
    if (q.headDim != k.headDim)
        throw std::runtime_error("Autodiff attention q/k head dimensions must match.");

    // A packed query gives a packed output that keeps its capacity and heads and takes V's head
    // dim: Q [100, 8, 64] with a V head dim of 32 gives [100, 8, 32].
    if (qDims.size() == 3) {
        if (q.sequence == 0)
            throw std::runtime_error("Autodiff ragged attention query packed capacity must be non-zero.");
        return {q.sequence, q.heads, v.headDim};
    }
    // Batches are comparable only when both sides are dense; a packed K reports batch 0 and would
    // never match a real one.
    if (kDims.size() == 4 && q.batch != k.batch)
        throw std::runtime_error("Autodiff attention shape inference found mismatched q/k batch dimensions.");
    return attentionOutputDimsForAutodiff(layoutOf(attention.attention_o_layout), q.batch, q.heads, q.sequence,
                                          v.headDim);
}

}  // namespace

// The rank test guards the fixed indices below. BSHD [2, 50, 8, 64] becomes logical [2, 8, 50,
// 64], that is batch, heads, sequence, head dim.
std::vector<uint64_t> logicalAttentionDims(const std::vector<uint64_t> &dims, AttentionTensorLayout layout,
                                           const std::string &name) {
    if (dims.size() != 4)
        throw std::runtime_error("Attention stage requires rank-4 tensor '" + name + "'.");
    switch (layout) {
        case AttentionTensorLayout::BHSD: return dims;
        case AttentionTensorLayout::BSHD: return {dims[0], dims[2], dims[1], dims[3]};
        default: throw std::runtime_error("Unsupported attention layout for tensor '" + name + "'.");
    }
}

// Keep the axis mapping equal to logicalAttentionDims, and its reverse in
// attentionOutputDimsForAutodiff; a layout added to one of the three is needed in the others.
std::vector<uint64_t> logicalAttentionDimsForAutodiff(const std::vector<uint64_t> &dims, AttentionTensorLayout layout,
                                                      const std::string &name) {
    if (dims.size() != 4)
        throw std::runtime_error("Autodiff attention shape inference requires rank-4 " + name + " tensor.");
    switch (layout) {
        case AttentionTensorLayout::BHSD: return dims;
        case AttentionTensorLayout::BSHD: return {dims[0], dims[2], dims[1], dims[3]};
        default:
            throw std::runtime_error("Autodiff attention shape inference does not support the configured layout for " +
                                     name + ".");
    }
}

// Arguments come in logical order, heads before sequence, for either layout. All four share one
// type, so swapped arguments would still compile.
std::vector<uint64_t> attentionOutputDimsForAutodiff(AttentionTensorLayout layout, uint64_t b, uint64_t h, uint64_t s,
                                                     uint64_t d) {
    switch (layout) {
        case AttentionTensorLayout::BHSD: return {b, h, s, d};
        case AttentionTensorLayout::BSHD: return {b, s, h, d};
        default:
            throw std::runtime_error("Autodiff attention shape inference does not support the configured output layout.");
    }
}

std::vector<uint64_t> inferAttentionOutputDims(const ExprNode &attention, const std::vector<uint64_t> &qDims,
                                               const std::vector<uint64_t> &kDims, const std::vector<uint64_t> &vDims) {
    // Branches off before the layout mapping, which would reject a packed rank-3 operand.
    if (attention.attention_use_ragged_offsets)
        return inferRaggedAttentionOutputDims(attention, qDims, kDims, vDims);

    // From here on index 0 is batch, 1 heads, 2 sequence and 3 head dim for all three operands, so
    // Q, K and V may each be stored in a different layout.
    const std::vector<uint64_t> q = logicalAttentionDimsForAutodiff(qDims, layoutOf(attention.attention_q_layout), "q");
    const std::vector<uint64_t> k = logicalAttentionDimsForAutodiff(kDims, layoutOf(attention.attention_k_layout), "k");
    const std::vector<uint64_t> v = logicalAttentionDimsForAutodiff(vDims, layoutOf(attention.attention_v_layout), "v");
    if (q[0] != k[0] || q[0] != v[0])
        throw std::runtime_error("Autodiff attention shape inference found mismatched q/k/v batch dimensions.");
    if (k[1] != v[1])
        throw std::runtime_error("Autodiff attention shape inference found mismatched k/v head counts.");
    // The zero test on k[1] short-circuits ahead of the modulo and so prevents a division by zero.
    // Query heads may be grouped: 8 over 2 passes, 8 over 3 does not.
    if (k[1] == 0 || q[1] == 0 || q[1] % k[1] != 0)
        throw std::runtime_error("Autodiff attention query heads must be an integer multiple of key/value heads.");
    if (k[2] != v[2])
        throw std::runtime_error("Autodiff attention shape inference found mismatched k/v sequence lengths.");
    if (q[3] != k[3])
        throw std::runtime_error("Autodiff attention q/k head dimensions must match.");
    // v[2] and k[3] need no test of their own, being equal to k[2] and q[3] by now. V's head dim
    // may differ from Q's, so it is tested separately.
    if (k[2] == 0 || q[2] == 0 || q[3] == 0 || v[3] == 0)
        throw std::runtime_error("Autodiff attention q/k/v dimensions must be non-zero.");
    // With BSHD throughout, Q [2, 50, 8, 64], K [2, 70, 2, 64] and V [2, 70, 2, 32] give [2, 50,
    // 8, 32].
    return attentionOutputDimsForAutodiff(layoutOf(attention.attention_o_layout), q[0], q[1], q[2], v[3]);
}

// Compares only the batches; the head and zero-extent rules are applied in
// inferAttentionOutputDims, not here.
std::vector<uint64_t> inferAttentionDenseBiasDims(const ExprNode &attention, const std::vector<uint64_t> &qDims,
                                                  const std::vector<uint64_t> &kDims) {
    if (attention.attention_use_ragged_offsets)
        throw std::runtime_error(
            "Autodiff ragged/mixed attention dBias shape inference is unavailable because production ragged "
            "score-bias backward is unsupported.");
    const std::vector<uint64_t> q = logicalAttentionDimsForAutodiff(qDims, layoutOf(attention.attention_q_layout), "q");
    const std::vector<uint64_t> k = logicalAttentionDimsForAutodiff(kDims, layoutOf(attention.attention_k_layout), "k");
    if (q[0] != k[0])
        throw std::runtime_error("Autodiff attention dBias shape inference found mismatched q/k batch dimensions.");
    // Heads come from the query, and the order is logical whatever layouts the operands use:
    // logical Q [2, 8, 50, 64] and K [2, 2, 70, 64] give [2, 8, 50, 70].
    return {q[0], q[1], q[2], k[2]};
}

// Each axis may broadcast independently. For extents (2, 8, 50, 70), [1, 1, 50, 70] and [2, 1, 1,
// 70] pass, [2, 2, 50, 70] fails because 2 is neither 1 nor 8, and [50, 70] fails because leading
// axes are not implied.
bool isAllowedAttentionBiasDims(const std::vector<uint64_t> &dims, uint64_t b, uint64_t hq, uint64_t sq, uint64_t skv) {
    if (dims.size() != 4)
        return false;
    const uint64_t extents[4] = {b, hq, sq, skv};
    for (size_t axis = 0; axis < 4; ++axis)
        if (dims[axis] != 1 && dims[axis] != extents[axis])
            return false;
    return true;
}

// Spells out the rule that isAllowedAttentionBiasDims applies, so the two have to change together.
std::string attentionBiasShapeDescription(uint64_t b, uint64_t hq, uint64_t sq, uint64_t skv) {
    return "[1|B,1|Hq,1|Sq,1|Skv] for B/Hq/Sq/Skv=[" + std::to_string(b) + "," + std::to_string(hq) + "," +
           std::to_string(sq) + "," + std::to_string(skv) + "]";
}

}  // namespace VexaImplementation
