// Attention stage dims: the dense, paged and ragged (mixed) forms, and the backward routes.
#include "Utilities/Expression/FusedEquation/AttentionStageShapes.h"

#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/Shapes/AttentionShapeInference.h"
#include "Utilities/Expression/Shapes/ShapeFunctions.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// The ragged path reads dims by fixed position, so this is the one layout value it accepts for q,
// k, v and the output.
constexpr int32_t kTokenMajorBshd = 1;

/// (batch, heads, sequence, head dim) of one operand.
struct Logical {
    uint64_t b, h, s, d;
};

// Brings an operand's dims into one order whatever its layout, so the dense checks can compare
// fields by meaning.
Logical logical(const std::vector<uint64_t> &dims, int32_t layout, const char *name) {
    const std::vector<uint64_t> l = logicalAttentionDims(dims, static_cast<AttentionTensorLayout>(layout), name);
    return {l[0], l[1], l[2], l[3]};
}

// Bounds-checked lookup for the optional inputs, whose positions depend on the settings; the
// caller's message says which input was expected.
const std::vector<uint64_t> &input(const std::vector<std::vector<uint64_t>> &inputDims, size_t index,
                                   const char *message) {
    if (index >= inputDims.size())
        throw std::runtime_error(message);
    return inputDims[index];
}

// A null mixedMessage selects the error that spells out the allowed shapes, as the dense path
// does; otherwise the given text is thrown unchanged.
void checkBias(const std::vector<uint64_t> &bias, uint64_t b, uint64_t hq, uint64_t sq, uint64_t skv,
               const char *mixedMessage) {
    if (isAllowedAttentionBiasDims(bias, b, hq, sq, skv))
        return;
    if (mixedMessage != nullptr)
        throw std::runtime_error(mixedMessage);
    throw std::runtime_error("Attention additive bias must have shape " + attentionBiasShapeDescription(b, hq, sq, skv) +
                             ".");
}

// Rounds up: ceilDiv(10, 4) = 13 / 4 = 3. A zero divisor gives 0 instead of a division by zero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// The result takes batch, heads and sequence length from q and the head dim from v. Expects at
// least three shapes, which resolveAttentionOutputDimsFromInputs checks before calling.
std::vector<uint64_t> denseAttentionDims(const CompiledAttentionSettings &s,
                                         const std::vector<std::vector<uint64_t>> &in) {
    const Logical q = logical(in[0], s.qLayout, "q"), k = logical(in[1], s.kLayout, "k"), v = logical(in[2], s.vLayout, "v");
    // With a paged cache, k.s and v.s are block lengths, as the page table checks below use them.
    // They may therefore differ from each other, and the batch dims of k and v are not compared
    // with that of q.
    if (s.pagedKvCache) {
        if (k.h != v.h)
            throw std::runtime_error("Attention k/v head counts must match.");
    } else {
        if (q.b != k.b || q.b != v.b)
            throw std::runtime_error("Attention q/k/v batch dimensions must match.");
        if (k.h != v.h)
            throw std::runtime_error("Attention k/v head counts must match.");
    }
    // The zero test comes first to keep the modulo defined. 8 query heads with 2 key/value heads
    // pass, 8 with 3 do not.
    if (k.h == 0 || q.h % k.h != 0)
        throw std::runtime_error(
            "Attention query heads must be an integer multiple of key/value heads for MHA/MQA/GQA.");
    if (!s.pagedKvCache && k.s != v.s)
        throw std::runtime_error("Attention k/v sequence lengths must match.");
    if (q.d != k.d)
        throw std::runtime_error("Attention q/k head dimensions must match.");
    if (k.s == 0 || v.s == 0 || q.s == 0 || q.d == 0 || v.d == 0)
        throw std::runtime_error("Attention q/k/v dimensions must be non-zero.");
    // The key/value length that the bias is checked against: the real sequence length for a dense
    // cache, the configured maximum for a paged one, where k.s is only one block.
    uint64_t skv = k.s;
    if (s.pagedKvCache) {
        if (s.pagedKvMaxSequenceLength <= 0)
            throw std::runtime_error("Attention paged KV max sequence length must be positive.");
        skv = static_cast<uint64_t>(s.pagedKvMaxSequenceLength);
    }
    // Optional inputs follow q, k and v in a fixed order: bias, the two sequence lengths, then the
    // two page tables. Each one present advances the index, so with a padding mask but no bias the
    // lengths are at 3 and 4 and the page tables at 5 and 6.
    size_t next = 3;
    if (s.bias)
        checkBias(input(in, next++, "Attention stage with additive bias expected a bias input shape."), q.b, q.h, q.s,
                  skv, nullptr);
    if (s.paddingMask) {
        for (int i = 0; i < 2; ++i)
            if (input(in, next++, "Attention stage with padding mask expected q_seq_len and kv_seq_len input shapes.") !=
                std::vector<uint64_t>{q.b})
                throw std::runtime_error("Attention padding-mask sequence lengths must have shape [B].");
    }
    if (s.pagedKvCache) {
        if (!s.paddingMask)
            throw std::runtime_error("Attention paged KV cache requires q_seq_len and kv_seq_len inputs.");
        const char *missing = "Attention stage with paged KV cache expected page_table_k and page_table_v input shapes.";
        // One entry per block for each batch row: a maximum length of 1000 with blocks of 64 needs
        // 16 entries, so the shape is {B, 1, 16, 1}.
        if (input(in, next++, missing) != std::vector<uint64_t>{q.b, 1, ceilDiv(skv, k.s), 1})
            throw std::runtime_error("Attention paged KV page_table_k shape must be [B,1,ceil(Skv/block_k),1].");
        if (input(in, next++, missing) != std::vector<uint64_t>{q.b, 1, ceilDiv(skv, v.s), 1})
            throw std::runtime_error("Attention paged KV page_table_v shape must be [B,1,ceil(Skv/block_v),1].");
    }
    return vexaAttentionDims(static_cast<AttentionTensorLayout>(s.oLayout), q.b, q.h, q.s, v.d);
}

// Handles a packed query, packed keys/values, or both; a side that is not packed stays dense. The
// batch size comes from the row partitions, as a packed tensor has no batch dim.
std::vector<uint64_t> raggedAttentionDims(const CompiledAttentionSettings &s,
                                          const std::vector<std::vector<uint64_t>> &in) {
    for (const int32_t layout : {s.qLayout, s.kLayout, s.vLayout, s.oLayout})
        if (layout != kTokenMajorBshd)
            throw std::runtime_error("Ragged or mixed attention requires token-major BSHD layouts.");
    const std::vector<uint64_t> &q = in[0], &k = in[1], &v = in[2];
    // Rank alone tells the forms apart: 3 is packed, 4 is dense. The checks below reject other
    // ranks and a v whose rank differs from k's.
    const bool packedQ = q.size() == 3, packedKv = k.size() == 3;
    if ((q.size() != 3 && q.size() != 4) || (k.size() != 3 && k.size() != 4) || v.size() != k.size())
        throw std::runtime_error(
            "Ragged or mixed attention requires Q and O to share one sequence domain and K/V to share the other.");
    // Index of the query row partition, with the key/value one right after it. With neither bias
    // nor mask they are at 3 and 4, with both at 6 and 7.
    const size_t partitions = 3 + (s.bias ? 1 : 0) + (s.paddingMask ? 2 : 0);
    if (in.size() < partitions + 2)
        throw std::runtime_error("Ragged or mixed attention expected query and key/value row partitions.");
    const std::vector<uint64_t> &qOffsets = in[partitions], &kvOffsets = in[partitions + 1];
    // B rows take B + 1 offsets, so a length of 1 or less would mean no rows; rejecting it also
    // keeps the batch subtraction below at 1 or more.
    if (qOffsets.size() != 1 || qOffsets[0] <= 1)
        throw std::runtime_error("Attention ragged q_offsets shape must be [B + 1].");
    if (kvOffsets.size() != 1 || kvOffsets[0] <= 1)
        throw std::runtime_error("Attention ragged kv_offsets shape must be [B + 1].");
    if (qOffsets[0] != kvOffsets[0])
        throw std::runtime_error(
            "Ragged or mixed attention query and key/value row partitions must describe the same batch size.");
    const uint64_t batch = qOffsets[0] - 1;
    // BSHD: a dense tensor is [B, S, H, D], a packed one [T, H, D].
    const uint64_t hq = packedQ ? q[1] : q[2], dq = q.back();
    const uint64_t hk = packedKv ? k[1] : k[2], dk = k.back(), hv = packedKv ? v[1] : v[2], dv = v.back();
    if (!packedQ && q[0] != batch)
        throw std::runtime_error("Dense query batch must match the mixed-attention row-partition batch.");
    if (!packedKv) {
        if (k[0] != batch || v[0] != batch)
            throw std::runtime_error("Dense K/V batch must match the mixed-attention row-partition batch.");
        if (k[1] != v[1] || hk != hv)
            throw std::runtime_error("Dense K/V sequence lengths and head counts must match.");
    } else if (k[0] != v[0] || hk != hv) {
        throw std::runtime_error("Ragged K/V packed token capacities and head counts must match.");
    }
    // Must run before the head-count modulo, which would otherwise divide by zero when hk is 0.
    for (const std::vector<uint64_t> *dims : {&q, &k, &v})
        for (const uint64_t dim : *dims)
            if (dim == 0)
                throw std::runtime_error("Ragged or mixed attention q/k/v dimensions must be non-zero.");
    if (hq % hk != 0)
        throw std::runtime_error(
            "Attention query heads must be an integer multiple of key/value heads for MHA/MQA/GQA.");
    if (dq != dk)
        throw std::runtime_error("Attention q/k head dimensions must match.");
    // A packed shape does not tell how long a single row may be, so the configured maximum is
    // used, or the whole token capacity when that is 0. For q = {500, 8, 64}, a maximum of 128
    // gives 128 and a maximum of 0 gives 500.
    const uint64_t sq = packedQ ? (s.raggedQueryMaxSequenceLength != 0 ? s.raggedQueryMaxSequenceLength : q[0]) : q[1];
    const uint64_t skv = packedKv ? (s.raggedKvMaxSequenceLength != 0 ? s.raggedKvMaxSequenceLength : k[0]) : k[1];
    if (s.bias)
        checkBias(in[3], batch, hq, sq, skv, "Attention additive bias has an incompatible mixed-attention shape.");
    if (s.pagedKvCache)
        throw std::runtime_error("Ragged or mixed attention cannot use paged KV cache.");
    // A packed query gives a packed output with the same token capacity, even when the keys and
    // values are dense.
    if (packedQ)
        return {q[0], hq, dv};
    return vexaAttentionDims(static_cast<AttentionTensorLayout>(s.oLayout), batch, hq, sq, dv);
}

}  // namespace

// Lets code that takes a forward attention stage work from a backward one: the settings are
// copied, while the compute dtype and the name suffix come from the caller.
CompiledAttention makeForwardAttentionView(const CompiledAttentionBackward &backward, DataType computeDType,
                                           const std::string &nameSuffix) {
    CompiledAttention view;
    view.settings = backward.settings;
    view.computeDType = computeDType;
    view.graphName = backward.graphName + nameSuffix;
    return view;
}

std::vector<uint64_t> resolveAttentionOutputDimsFromInputs(const CompiledAttentionSettings &settings,
                                                           const std::vector<std::vector<uint64_t>> &inputDims) {
    // Both helpers index the first three shapes without a check of their own and rely on this one.
    if (inputDims.size() < 3)
        throw std::runtime_error("Attention stage expected q/k/v input shapes.");
    return settings.raggedOffsets ? raggedAttentionDims(settings, inputDims) : denseAttentionDims(settings, inputDims);
}

std::vector<uint64_t> resolveAttentionBackwardOutputDimsFromInputs(const CompiledAttentionSettings &settings,
                                                                   const std::vector<std::vector<uint64_t>> &inputDims,
                                                                   ExprOp route) {
    if (inputDims.size() < 4)
        throw std::runtime_error("Attention-backward stage expected q/k/v/dO input shapes.");
    // The backward inputs have dO at position 3, which the forward order lacks, so the forward
    // list is rebuilt without it: {q, k, v, dO, bias, qOffsets, kvOffsets} becomes {q, k, v, bias,
    // qOffsets, kvOffsets}. Page table shapes are not passed on, so settings with pagedKvCache end
    // in an exception from the forward check.
    std::vector<std::vector<uint64_t>> forward{inputDims[0], inputDims[1], inputDims[2]};
    size_t next = 4;
    if (settings.bias)
        forward.push_back(input(inputDims, next++, "Attention stage with additive bias expected a bias input shape."));
    if (settings.paddingMask)
        for (int i = 0; i < 2; ++i)
            forward.push_back(input(inputDims, next++,
                                    "Attention-backward stage with padding mask expected q_seq_len and kv_seq_len "
                                    "input shapes."));
    if (settings.raggedOffsets)
        for (int i = 0; i < 2; ++i)
            forward.push_back(input(inputDims, next++,
                                    "Attention-backward stage with ragged offsets expected q_ragged_offsets and "
                                    "kv_ragged_offsets input shapes."));
    // Besides comparing dO, this runs all the forward shape checks on the backward stage's inputs.
    if (resolveAttentionOutputDimsFromInputs(settings, forward) != inputDims[3])
        throw std::runtime_error("Attention-backward dO shape must match the corresponding forward attention output shape.");
    // The gradients of q, k and v have the shape of the input they belong to.
    switch (route) {
        case ExprOp::ATTN_BW_Q:
            return inputDims[0];
        case ExprOp::ATTN_BW_K:
            return inputDims[1];
        case ExprOp::ATTN_BW_V:
            return inputDims[2];
        case ExprOp::ATTN_BW_BIAS: {
            if (!settings.bias)
                throw std::runtime_error("Attention-backward dBias output requested for an unbiased attention stage.");
            // Built from q and k rather than copied from the bias input, so dBias has the full [B,
            // Hq, Sq, Skv] shape whichever allowed shape the bias came in.
            const Logical q = logical(inputDims[0], settings.qLayout, "q"), k = logical(inputDims[1], settings.kLayout, "k");
            return {q.b, q.h, q.s, k.s};
        }
        default:
            throw std::runtime_error("Attention-backward output shape requested for non-attention-backward op.");
    }
}

}  // namespace VexaImplementation
