// The fused scaled-dot-product attention node and the forwarders that fill its metadata slots.
#include "Utilities/Expression/Expression.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {
namespace {

// Validates a fused attention request and packs it into a single ATTENTION node. The public
// overloads differ only in which optional tensors they take: each passes those by address, passes
// nullptr for the rest, and some force a mode flag on their own copy of the options. All of them
// end in attentionWithOptionalMetadata, which derives the modes, throws at the first broken rule,
// and only then copies the options into the node and links the tensors as dependencies. An
// environment switch lifts some, but not all, of the rules on combining modes.
[[noreturn]] void refuse(const char *message) { throw std::runtime_error(message); }

// Read at every call so a test or a probing run can flip it without restarting the process.
bool experimentalCudnnAttentionSupportSurfaceProbeEnabled() {
    // One of these names is enough, and its value must be exactly "1"; "0", "true" or an empty
    // value leaves the probe off.
    for (const char *name : {"VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE",
                             "VEXA_RUN_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE",
                             "VEXA_RUN_EXPERIMENTAL_CUDNN_FP8_ATTENTION_SUPPORT_SURFACE"}) {
        const char *value = std::getenv(name);
        // getenv returns null for an unset variable, so that test has to precede strcmp.
        if (value != nullptr && std::strcmp(value, "1") == 0)
            return true;
    }
    return false;
}

bool isDiagonalMask(AttentionMaskKind kind) {
    const auto v = static_cast<int32_t>(kind);
    // The range relies on the numeric values of the enumerators, so renumbering AttentionMaskKind
    // would change which masks count as diagonal.
    return v >= 1 && v <= 4;
}

bool isBottomRightMask(AttentionMaskKind kind) {
    return kind == AttentionMaskKind::CausalBottomRight || kind == AttentionMaskKind::SlidingWindowBottomRight;
}

}  // namespace

// A null pointer means the tensor was not supplied, while a pointer to an expression without a
// root is an error. The numbered checks run in order, so a request that breaks several rules
// reports the first; later steps also rely on what earlier ones established. No node exists until
// step 12, so a refused request leaves nothing half built.
Expression Expression::attentionWithOptionalMetadata(
    const Expression &q, const Expression &k, const Expression &v, const Expression *bias, const Expression *qSeqLen,
    const Expression *kvSeqLen, const Expression *qRaggedOffsets, const Expression *kvRaggedOffsets,
    const Expression *pageTableK, const Expression *pageTableV, const Expression *dropoutSeed,
    const Expression *dropoutOffset, AttentionOptions options, const Expression *descaleQ, const Expression *descaleK,
    const Expression *descaleV, const Expression *descaleS, const Expression *scaleS, const Expression *scaleO,
    const Expression *amaxS, const Expression *amaxO) {
    // Metadata in the order of its dependency kinds (bias rides on the alpha edge).
    const std::pair<const Expression *, LogicalDependencyKind> metadata[] = {
        {bias, LogicalDependencyKind::Alpha},
        {qSeqLen, LogicalDependencyKind::AttentionSeqLenQ},
        {kvSeqLen, LogicalDependencyKind::AttentionSeqLenKv},
        {qRaggedOffsets, LogicalDependencyKind::AttentionRaggedOffsetQ},
        {kvRaggedOffsets, LogicalDependencyKind::AttentionRaggedOffsetKv},
        {pageTableK, LogicalDependencyKind::AttentionPageTableK},
        {pageTableV, LogicalDependencyKind::AttentionPageTableV},
        {dropoutSeed, LogicalDependencyKind::AttentionDropoutSeed},
        {dropoutOffset, LogicalDependencyKind::AttentionDropoutOffset},
        {descaleQ, LogicalDependencyKind::AttentionDescaleQ},
        {descaleK, LogicalDependencyKind::AttentionDescaleK},
        {descaleV, LogicalDependencyKind::AttentionDescaleV},
        {descaleS, LogicalDependencyKind::AttentionDescaleS},
        {scaleS, LogicalDependencyKind::AttentionScaleS},
        {scaleO, LogicalDependencyKind::AttentionScaleO},
        {amaxS, LogicalDependencyKind::AttentionAmaxS},
        {amaxO, LogicalDependencyKind::AttentionAmaxO},
    };

    // 1. Emptiness.
    bool empty = q.root_ == nullptr || k.root_ == nullptr || v.root_ == nullptr;
    // Absent metadata is skipped here; only a supplied expression without a root counts as empty.
    for (const auto &[expression, kind] : metadata)
        empty = empty || (expression != nullptr && expression->root_ == nullptr);
    if (empty)
        refuse("Cannot build attention from empty expressions.");

    // 2. Pairs.
    if ((qRaggedOffsets != nullptr) != (kvRaggedOffsets != nullptr))
        refuse("q_ragged_offsets and kv_ragged_offsets must be provided together for ragged attention.");
    // Once both pair checks have passed, testing one pointer of a pair answers for the other,
    // which the derived modes below make use of.
    if ((pageTableK != nullptr) != (pageTableV != nullptr))
        refuse("page_table_k and page_table_v must be provided together for paged KV attention.");

    // 3. Derived modes.
    const bool ragged = qRaggedOffsets != nullptr;
    const bool pageTables = pageTableK != nullptr;
    // Supplying the tables turns paged mode on even if the option is false. The option without
    // tables also counts as paged, and step 9 refuses it.
    const bool paged = pageTables || options.use_paged_kv_cache;
    const bool hasBias = bias != nullptr;
    // One length is enough to set this, so a lone q or kv length is caught too when the padding
    // option is off.
    const bool hasSeqLen = qSeqLen != nullptr || kvSeqLen != nullptr;
    // Read once here, so all checks of one call see the same answer even if the variable changes
    // meanwhile.
    const bool probe = experimentalCudnnAttentionSupportSurfaceProbeEnabled();
    const float dropout = options.dropout_probability;

    // 4. Ragged maxima and layouts.
    if (ragged) {
        // Zero stands for an unspecified capacity: 0 and 0 or 64 and 128 pass, while 0 and 128 is
        // refused.
        if ((options.ragged_query_max_sequence_length == 0) != (options.ragged_kv_max_sequence_length == 0))
            refuse("Attention packed-ragged q/kv max-sequence capacities must either both be specified or both use "
                   "legacy inference.");
        // The output layout is checked along with the three inputs, so one deviating layout among
        // the four is enough to refuse.
        for (const AttentionTensorLayout layout : {options.q_layout, options.k_layout, options.v_layout, options.o_layout})
            if (layout != AttentionTensorLayout::BSHD)
                refuse("Ragged attention requires BSHD physical layouts for q/k/v/o because cuDNN ragged offsets index "
                       "packed token-contiguous THD storage.");
    } else if (options.ragged_query_max_sequence_length != 0 || options.ragged_kv_max_sequence_length != 0) {
        // Rejecting stray capacities means the values copied into the node in step 12 are both
        // zero unless the request is ragged.
        refuse("Attention ragged max-sequence capacities are valid only when canonical ragged offsets are supplied.");
    }

    // 5. Bounds.
    if (options.diagonal_left_bound < 0 || options.diagonal_right_bound < 0)
        refuse("Attention diagonal/sliding-window bounds must be non-negative.");

    // 6. ALiBi.
    if (options.use_alibi_mask && !probe && (!isDiagonalMask(options.mask_kind) || options.diagonal_right_bound != 0))
        refuse("AttentionOptions::use_alibi_mask requires causal diagonal masking with diagonal_right_bound == 0 "
               "because cuDNN rejects ALiBi with positive right bounds.");

    // 7. Dropout range; written so that a NaN probability fails too.
    if (!(dropout >= 0.0f && dropout < 1.0f))
        refuse("AttentionOptions::dropout_probability must be in [0, 1).");

    // 8. Mode combinations.
    if (ragged && paged && !probe)
        refuse("Ragged attention and paged KV cache are separate variable-length modes and cannot be combined.");
    // The capacity and padding rules hold even under the probe; only the bias and dropout
    // restrictions are lifted by it.
    if (paged) {
        if (options.paged_kv_max_sequence_length < 1)
            refuse("Paged KV attention requires paged_kv_max_sequence_length > 0.");
        // Only the option is tested here. Whether both length tensors were really supplied is
        // checked further down, for paged and other requests alike.
        if (!options.use_padding_mask)
            refuse("Paged KV attention requires q_seq_len and kv_seq_len padding-mask tensors.");
        if (hasBias && !probe)
            refuse("Paged KV attention with additive bias is disabled until the paged-bias layout is defined.");
        if (dropout > 0.0f && !probe)
            refuse("Paged KV attention is inference-only and cannot currently be combined with dropout.");
    }
    // Bias, ALiBi and dropout each suffice to refuse a bottom-right mask, unless the probe is on.
    if (!probe && isBottomRightMask(options.mask_kind) && (hasBias || options.use_alibi_mask || dropout > 0.0f))
        refuse("AttentionMaskKind::CausalBottomRight/SlidingWindowBottomRight is currently supported only without "
               "additive bias, ALiBi, or dropout in the cuDNN primary SDPA path.");
    // Held in a variable because ragged requests with lengths are refused in two places, with the
    // padding option on and with it off.
    const char *const redundantSeqLen =
        "Ragged attention uses canonical q/kv row partitions; explicit q_seq_len/kv_seq_len padding metadata is "
        "redundant and unsupported.";
    if (options.use_padding_mask) {
        // Missing lengths are reported before the conflict with ragged mode, so a ragged request
        // that sets the option without lengths gets this message.
        if (qSeqLen == nullptr || kvSeqLen == nullptr)
            refuse("AttentionOptions::use_padding_mask requires q_seq_len and kv_seq_len expressions.");
        if (ragged)
            refuse(redundantSeqLen);
    } else if (hasSeqLen) {
        // The ragged message takes priority over the general one: switching the padding option on
        // would not make such a request valid.
        if (ragged)
            refuse(redundantSeqLen);
        refuse("q_seq_len/kv_seq_len were provided but AttentionOptions::use_padding_mask is false.");
    }

    // 9. Paged mode needs its tables.
    if (paged && !pageTables)
        refuse("AttentionOptions::use_paged_kv_cache requires page_table_k and page_table_v expressions.");

    // 10. Dropout metadata.
    const bool hasSeed = dropoutSeed != nullptr;
    const bool hasOffset = dropoutOffset != nullptr;
    // Covers only the case where both tensors are missing. With probability 0.1 and a seed but no
    // offset, the pair check below gives the message instead.
    if (dropout > 0.0f && !hasSeed && !hasOffset)
        refuse("AttentionOptions::dropout_probability requires dropout_seed and dropout_offset expressions.");
    if (hasSeed != hasOffset)
        refuse("dropout_seed and dropout_offset must be provided together for attention dropout.");
    // The pair check has passed, so hasSeed speaks for the offset too. Step 7 has already excluded
    // negative and NaN probabilities, so what remains is either zero or a usable rate.
    if (dropout == 0.0f && hasSeed)
        refuse("dropout_seed/dropout_offset were provided but AttentionOptions::dropout_probability is zero.");

    // 11. FP8 forward scaling.
    const char *const fp8RequiresAll =
        "FP8 attention forward requires all descale_q/descale_k/descale_v/descale_s/scale_s/scale_o/amax_s/amax_o "
        "expressions.";
    // All eight tensors are needed together; a partial set is refused on either path below.
    const bool allFp8 = descaleQ != nullptr && descaleK != nullptr && descaleV != nullptr && descaleS != nullptr &&
                        scaleS != nullptr && scaleO != nullptr && amaxS != nullptr && amaxO != nullptr;
    bool fp8 = false;
    // descaleQ or descaleK marks the request as FP8. The restrictions in this branch do not
    // consult the probe, so it cannot lift them.
    if (descaleQ != nullptr || descaleK != nullptr) {
        if (!allFp8)
            refuse(fp8RequiresAll);
        if (hasBias)
            refuse("FP8 attention forward does not support additive bias on the validated cuDNN support surface.");
        if (hasSeed || hasOffset || dropout > 0.0f)
            refuse("FP8 attention forward does not support dropout on the validated cuDNN support surface.");
        if (ragged)
            refuse("FP8 attention forward is not enabled for ragged offsets on the validated cuDNN support surface.");
        // pageTables already implies paged, so the second operand does not widen the condition.
        if (paged || pageTables)
            refuse("FP8 attention forward is not enabled for paged KV on the validated cuDNN support surface.");
        if (options.use_alibi_mask)
            refuse("FP8 attention forward is not enabled for ALiBi on the validated cuDNN support surface.");
        const auto mask = static_cast<int32_t>(options.mask_kind);
        // Tests the numeric values of the enumerators: of the four kinds isDiagonalMask accepts, 1
        // passes and 2 to 4 are refused.
        if (mask >= 2 && mask <= 4)
            refuse("FP8 attention forward is enabled only for no-mask or causal-top-left mask semantics.");
        // The flag follows from the tensors, so a complete set enables FP8 scaling even if the
        // option was left false.
        fp8 = true;
    } else if (descaleV != nullptr || descaleS != nullptr || scaleS != nullptr || scaleO != nullptr ||
               amaxS != nullptr || amaxO != nullptr || options.use_fp8_forward_scaling) {
        // Reached without descaleQ and descaleK, so the set cannot be complete. Setting only the
        // option ends here as well, rather than falling back silently to unscaled attention.
        refuse(fp8RequiresAll);
    }

    // 12. The node.
    ExprNode node;
    node.op = ExprOp::ATTENTION;
    // Enumerators are stored as their plain int32 values, so whatever reads the node depends on
    // the same numbering.
    node.attention_q_layout = static_cast<int32_t>(options.q_layout);
    node.attention_k_layout = static_cast<int32_t>(options.k_layout);
    node.attention_v_layout = static_cast<int32_t>(options.v_layout);
    node.attention_o_layout = static_cast<int32_t>(options.o_layout);
    node.attention_mask_kind = static_cast<int32_t>(options.mask_kind);
    node.attention_diagonal_left_bound = options.diagonal_left_bound;
    node.attention_diagonal_right_bound = options.diagonal_right_bound;
    // The separate flag tells an unset scale from an explicit 0.0; the 0.0f stored below is only a
    // filler when the flag is false.
    node.attention_has_scale = options.scale.has_value();
    node.attention_scale = options.scale.value_or(0.0f);
    node.attention_use_alibi_mask = options.use_alibi_mask;
    // Bias and ragged use are recorded from the supplied tensors, so these flags cannot disagree
    // with the dependencies added in step 13.
    node.attention_use_bias = hasBias;
    // Taken from the option, which step 8 has already matched against the length tensors.
    node.attention_use_padding_mask = options.use_padding_mask;
    node.attention_use_ragged_offsets = ragged;
    node.attention_ragged_query_max_sequence_length = options.ragged_query_max_sequence_length;
    node.attention_ragged_kv_max_sequence_length = options.ragged_kv_max_sequence_length;
    // Stores the derived mode rather than the option, so a request that gave only the tables is
    // still marked as paged.
    node.attention_use_paged_kv_cache = paged;
    node.attention_paged_kv_max_sequence_length = options.paged_kv_max_sequence_length;
    node.attention_dropout_probability = dropout;
    node.attention_use_fp8_forward_scaling = fp8;
    node.compute_dtype = options.compute_dtype;
    node.output_dtype = options.output_dtype;

    // 13. Operands first, then each given metadata expression.
    std::vector<LogicalDependency> dependencies;
    // Room for the three operands and all 17 metadata entries, so the vector does not have to
    // grow.
    dependencies.reserve(20);
    // q, k and v take the Lhs, Rhs and Aux edges, which leaves Alpha free for the bias.
    dependencies.push_back({LogicalDependencyKind::Lhs, 0, q.root_});
    dependencies.push_back({LogicalDependencyKind::Rhs, 0, k.root_});
    dependencies.push_back({LogicalDependencyKind::Aux, 0, v.root_});
    // Absent entries leave no gap, so a dependency has to be found by its kind and not by its
    // position. With bias and dropout the list reads Lhs, Rhs, Aux, Alpha, AttentionDropoutSeed,
    // AttentionDropoutOffset.
    for (const auto &[expression, kind] : metadata)
        if (expression != nullptr)
            dependencies.push_back({kind, 0, expression->root_});
    return Expression(
        LogicalExpressionNode::create(std::move(node), std::move(dependencies), std::nullopt, std::nullopt, nullptr));
}

// Supplies no metadata, so options that ask for a padding mask, paging, FP8 scaling or a nonzero
// dropout probability are refused by the checks.
Expression Expression::scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                 AttentionOptions options) {
    return attentionWithOptionalMetadata(q, k, v, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, options, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
}

// The fourth expression is the bias. Bottom-right masks are refused with it unless the probe is
// on.
Expression Expression::scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                 const Expression &bias, AttentionOptions options) {
    return attentionWithOptionalMetadata(q, k, v, &bias, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, options, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr);
}

Expression Expression::scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                 const Expression &qSeqLen, const Expression &kvSeqLen,
                                                 AttentionOptions options) {
    // Lengths are refused while this option is false, so the overload sets it. options is passed
    // by value, so the caller's object stays as it was.
    options.use_padding_mask = true;
    return attentionWithOptionalMetadata(q, k, v, nullptr, &qSeqLen, &kvSeqLen, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, options, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
}

// The bias precedes the lengths; all six parameters have the same type, so swapped arguments would
// compile without complaint.
Expression Expression::scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                 const Expression &bias, const Expression &qSeqLen,
                                                 const Expression &kvSeqLen, AttentionOptions options) {
    options.use_padding_mask = true;
    return attentionWithOptionalMetadata(q, k, v, &bias, &qSeqLen, &kvSeqLen, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, options, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
}

// Needs a dropout probability above zero in the options, because step 10 refuses a seed and offset
// with a probability of zero.
Expression Expression::scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                 const Expression &qSeqLen, const Expression &kvSeqLen,
                                                 const Expression &dropoutSeed, const Expression &dropoutOffset,
                                                 AttentionOptions options) {
    options.use_padding_mask = true;
    return attentionWithOptionalMetadata(q, k, v, nullptr, &qSeqLen, &kvSeqLen, nullptr, nullptr, nullptr, nullptr,
                                         &dropoutSeed, &dropoutOffset, options, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
}

// The fullest form without a special mode: bias, lengths and dropout together, which rules out
// bottom-right masks unless the probe is on.
Expression Expression::scaledDotProductAttention(const Expression &q, const Expression &k, const Expression &v,
                                                 const Expression &bias, const Expression &qSeqLen,
                                                 const Expression &kvSeqLen, const Expression &dropoutSeed,
                                                 const Expression &dropoutOffset, AttentionOptions options) {
    options.use_padding_mask = true;
    return attentionWithOptionalMetadata(q, k, v, &bias, &qSeqLen, &kvSeqLen, nullptr, nullptr, nullptr, nullptr,
                                         &dropoutSeed, &dropoutOffset, options, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
}

// Has its own name because q, k, v, seed and offset would have the same parameter types as the
// overload taking two lengths. The padding option is left alone, and setting it fails since no
// lengths are passed.
Expression Expression::scaledDotProductAttentionWithDropout(const Expression &q, const Expression &k,
                                                            const Expression &v, const Expression &dropoutSeed,
                                                            const Expression &dropoutOffset, AttentionOptions options) {
    return attentionWithOptionalMetadata(q, k, v, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         &dropoutSeed, &dropoutOffset, options, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
}

// Here too the separate name avoids a clash, this time with the overload taking bias and two
// lengths, which also has six expressions.
Expression Expression::scaledDotProductAttentionWithDropout(const Expression &q, const Expression &k,
                                                            const Expression &v, const Expression &bias,
                                                            const Expression &dropoutSeed,
                                                            const Expression &dropoutOffset, AttentionOptions options) {
    return attentionWithOptionalMetadata(q, k, v, &bias, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         &dropoutSeed, &dropoutOffset, options, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
}

// Takes all eight scaling tensors by reference, so the completeness check of step 11 is met by the
// signature. Bias and dropout are not offered, as that step refuses both.
Expression Expression::scaledDotProductAttentionFp8Forward(
    const Expression &q, const Expression &k, const Expression &v, const Expression &descaleQ,
    const Expression &descaleK, const Expression &descaleV, const Expression &descaleS, const Expression &scaleS,
    const Expression &scaleO, const Expression &amaxS, const Expression &amaxO, AttentionOptions options) {
    options.use_fp8_forward_scaling = true;
    return attentionWithOptionalMetadata(q, k, v, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, options, &descaleQ, &descaleK, &descaleV, &descaleS, &scaleS,
                                         &scaleO, &amaxS, &amaxO);
}

// Padding lengths are the one kind of optional metadata that step 11 does not refuse beside the
// scaling tensors.
Expression Expression::scaledDotProductAttentionFp8Forward(
    const Expression &q, const Expression &k, const Expression &v, const Expression &qSeqLen,
    const Expression &kvSeqLen, const Expression &descaleQ, const Expression &descaleK, const Expression &descaleV,
    const Expression &descaleS, const Expression &scaleS, const Expression &scaleO, const Expression &amaxS,
    const Expression &amaxO, AttentionOptions options) {
    options.use_padding_mask = true;
    options.use_fp8_forward_scaling = true;
    return attentionWithOptionalMetadata(q, k, v, nullptr, &qSeqLen, &kvSeqLen, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, options, &descaleQ, &descaleK, &descaleV, &descaleS, &scaleS,
                                         &scaleO, &amaxS, &amaxO);
}

// Forces both the padding and the paging option, but the capacity still has to come from the
// caller: paged_kv_max_sequence_length must be at least 1.
Expression Expression::scaledDotProductAttentionPagedKv(const Expression &q, const Expression &k, const Expression &v,
                                                        const Expression &qSeqLen, const Expression &kvSeqLen,
                                                        const Expression &pageTableK, const Expression &pageTableV,
                                                        AttentionOptions options) {
    options.use_padding_mask = true;
    options.use_paged_kv_cache = true;
    return attentionWithOptionalMetadata(q, k, v, nullptr, &qSeqLen, &kvSeqLen, nullptr, nullptr, &pageTableK,
                                         &pageTableV, nullptr, nullptr, options, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
}

Expression Expression::scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                       const Expression &qRaggedOffsets,
                                                       const Expression &kvRaggedOffsets, AttentionOptions options) {
    // Ragged offsets already delimit the rows, and step 8 refuses a padding mask beside them.
    // Clearing the option lets callers reuse options that had it set.
    options.use_padding_mask = false;
    return attentionWithOptionalMetadata(q, k, v, nullptr, nullptr, nullptr, &qRaggedOffsets, &kvRaggedOffsets,
                                         nullptr, nullptr, nullptr, nullptr, options, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Additive bias is accepted with ragged offsets, unlike in paged mode; the BSHD rule for the four
// layouts applies as before.
Expression Expression::scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                       const Expression &bias, const Expression &qRaggedOffsets,
                                                       const Expression &kvRaggedOffsets, AttentionOptions options) {
    options.use_padding_mask = false;
    return attentionWithOptionalMetadata(q, k, v, &bias, nullptr, nullptr, &qRaggedOffsets, &kvRaggedOffsets, nullptr,
                                         nullptr, nullptr, nullptr, options, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
}

// Combines ragged rows with dropout, so the options need a probability above zero and below one.
Expression Expression::scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                       const Expression &qRaggedOffsets,
                                                       const Expression &kvRaggedOffsets,
                                                       const Expression &dropoutSeed, const Expression &dropoutOffset,
                                                       AttentionOptions options) {
    options.use_padding_mask = false;
    return attentionWithOptionalMetadata(q, k, v, nullptr, nullptr, nullptr, &qRaggedOffsets, &kvRaggedOffsets,
                                         nullptr, nullptr, &dropoutSeed, &dropoutOffset, options, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Bias comes first, then the offsets, then seed and offset, in the same order as the parameters of
// attentionWithOptionalMetadata.
Expression Expression::scaledDotProductAttentionRagged(const Expression &q, const Expression &k, const Expression &v,
                                                       const Expression &bias, const Expression &qRaggedOffsets,
                                                       const Expression &kvRaggedOffsets,
                                                       const Expression &dropoutSeed, const Expression &dropoutOffset,
                                                       AttentionOptions options) {
    options.use_padding_mask = false;
    return attentionWithOptionalMetadata(q, k, v, &bias, nullptr, nullptr, &qRaggedOffsets, &kvRaggedOffsets, nullptr,
                                         nullptr, &dropoutSeed, &dropoutOffset, options, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace VexaImplementation
