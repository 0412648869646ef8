// Rotary position embedding nodes and the checks of their options.
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {
namespace {

// Every refusal in this file goes through here, so bad options and empty expressions alike raise
// std::runtime_error. The noreturn mark tells the compiler that code after a refusal is not
// reached.
[[noreturn]] void refuseRope(const char *message) { throw std::runtime_error(message); }

// A factor given by the caller wins over any derived one. Otherwise only Yarn and LongRope with a
// scaling factor above 1 derive a value, and the rest get 1.
double derivedAttentionFactor(const RotaryPositionEmbeddingOptions &options) {
    if (options.attention_factor.has_value())
        return *options.attention_factor;
    const double s = options.scaling_factor;
    // For a scaling factor of 4 this gives 1 + 0.1 * ln 4, about 1.139.
    if (options.scaling_kind == RotaryScalingKind::Yarn && s > 1.0)
        return 1.0 + 0.1 * std::log(s);
    if (options.scaling_kind == RotaryScalingKind::LongRope && s > 1.0) {
        // The factor divides by ln(original maximum), which is 0 for a maximum of 1.
        if (options.original_max_position_embeddings == 1)
            refuseRope("LongRoPE scaling requires original_max_position_embeddings > 1 to derive its attention factor.");
        // With a scaling factor of 4 and an original maximum of 4096, ln 4 / ln 4096 is 1/6, and
        // the result is the square root of 7/6, about 1.080.
        return std::sqrt(1.0 + std::log(s) / std::log(static_cast<double>(options.original_max_position_embeddings)));
    }
    return 1.0;
}

// Checks the options in full and then copies them to a new ROPE node. The builders with and
// without extra inputs both use it, so a new rule placed here covers them all.
ExprNode buildRopeSemantics(const RotaryPositionEmbeddingOptions &options) {
    // The comparisons are written as !(value > 0) so that NaN is refused along with zero and
    // negative values.
    if (!(options.base > 0.0))
        refuseRope("RoPE base must be positive.");
    if (!(options.scaling_factor > 0.0))
        refuseRope("RoPE scaling factor must be positive.");
    if (options.attention_factor.has_value() && !(*options.attention_factor > 0.0))
        refuseRope("RoPE attention_factor must be positive.");
    // The rotation works on pairs of features, hence the even count. Zero passes this test and
    // means that no dimension was given; only LongRope insists on one.
    if (options.rotary_dim % 2 != 0)
        refuseRope("RoPE rotary_dim must be even.");
    const RotaryScalingKind kind = options.scaling_kind;
    // Zero stands for an original maximum that was not given. It is an error only for the scaling
    // kinds that need it.
    const bool hasOriginalMax = options.original_max_position_embeddings != 0;
    if (kind == RotaryScalingKind::DynamicNtk && !hasOriginalMax)
        refuseRope("Dynamic-NTK RoPE scaling requires original_max_position_embeddings.");
    if (kind == RotaryScalingKind::Yarn || kind == RotaryScalingKind::LongRope || kind == RotaryScalingKind::Llama3) {
        if (!hasOriginalMax)
            refuseRope("This RoPE scaling kind requires original_max_position_embeddings.");
        if (kind == RotaryScalingKind::Yarn && !(options.yarn_beta_fast > 0.0 && options.yarn_beta_slow > 0.0))
            refuseRope("YaRN RoPE scaling requires positive beta parameters.");
        // The two comparisons together also force the high factor to be positive, and NaN in
        // either one fails them.
        if (kind == RotaryScalingKind::Llama3 &&
            !(options.llama3_low_freq_factor > 0.0 && options.llama3_low_freq_factor < options.llama3_high_freq_factor))
            refuseRope("Llama3 RoPE scaling requires 0 < low_freq_factor < high_freq_factor.");
        if (kind == RotaryScalingKind::LongRope) {
            if (options.rotary_dim == 0)
                refuseRope("LongRoPE scaling requires an explicit rotary_dim.");
            // There is one factor for each feature pair, so a rotary_dim of 64 needs 32 entries in
            // both the short and the long list.
            const uint64_t half = options.rotary_dim / 2;
            if (options.long_rope_short_factors.size() != half || options.long_rope_long_factors.size() != half)
                refuseRope("LongRoPE scaling requires short/long factor lists of length rotary_dim / 2.");
            for (const double factor : options.long_rope_short_factors)
                if (!(factor > 0.0))
                    refuseRope("LongRoPE short factors must be positive.");
            for (const double factor : options.long_rope_long_factors)
                if (!(factor > 0.0))
                    refuseRope("LongRoPE long factors must be positive.");
        }
    }

    ExprNode node;
    node.op = ExprOp::ROPE;
    node.rope_sequence_axis = static_cast<uint32_t>(options.sequence_axis);
    node.rope_head_dim_axis = static_cast<uint32_t>(options.head_dim_axis);
    node.rope_rotary_dim = options.rotary_dim;
    node.rope_base = options.base;
    node.rope_position_offset = options.position_offset;
    node.rope_interleaved = options.interleaved;
    node.rope_inverse = options.inverse;
    node.rope_scaling_kind = static_cast<uint8_t>(options.scaling_kind);
    node.rope_scaling_factor = options.scaling_factor;
    node.rope_original_max_position_embeddings = options.original_max_position_embeddings;
    // Must come after the checks above: they ensure a non-zero original maximum for LongRope, so
    // the logarithm is never taken of 0. The remaining bad value, 1, is refused inside the call
    // when a factor has to be derived.
    node.rope_attention_factor = derivedAttentionFactor(options);
    node.rope_yarn_beta_fast = options.yarn_beta_fast;
    node.rope_yarn_beta_slow = options.yarn_beta_slow;
    node.rope_llama3_low_freq_factor = options.llama3_low_freq_factor;
    node.rope_llama3_high_freq_factor = options.llama3_high_freq_factor;
    node.rope_long_rope_short_factors = options.long_rope_short_factors;
    node.rope_long_rope_long_factors = options.long_rope_long_factors;
    node.output_dtype = options.output_dtype;
    node.compute_dtype = options.compute_dtype;
    node.rope_allow_in_place_materialization = options.allow_in_place_materialization;
    return node;
}

// The builders with extra inputs: null means the builder takes no such input.
Expression ropeWithExtras(const Expression &x, const Expression *positionIds, const Expression *effectiveSequenceLength,
                          const RotaryPositionEmbeddingOptions &options) {
    // A null pointer and an empty expression differ here. The first means the input is not used,
    // while the second is a caller error and is refused.
    if (positionIds != nullptr && !ExpressionInternalAccess::hasRoot(*positionIds))
        refuseRope("RoPE position ids cannot be an empty expression.");
    if (effectiveSequenceLength != nullptr && !ExpressionInternalAccess::hasRoot(*effectiveSequenceLength))
        refuseRope("RoPE effective sequence length cannot be an empty expression.");
    // Adding an offset to ids that already are absolute would shift them twice, so the combination
    // is refused rather than ignored.
    if (positionIds != nullptr && options.position_offset != 0)
        refuseRope("RoPE explicit position ids require position_offset == 0 because the ids are absolute positions.");
    // Hold the cast forms of the extra inputs, so that the dependencies below point to the FP32
    // versions and not to what the caller passed.
    std::optional<Expression> ids;
    std::optional<Expression> length;
    if (positionIds != nullptr)
        ids = positionIds->cast(DataType::FP32);
    if (effectiveSequenceLength != nullptr)
        length = effectiveSequenceLength->cast(DataType::FP32);
    if (!ExpressionInternalAccess::hasRoot(x))
        refuseRope("Cannot build RoPE from an empty expression.");
    ExprNode node = buildRopeSemantics(options);
    // The input comes first, then the ids, then the length, with absent ones left out. The length
    // may therefore be second or third, and its kind is what identifies it.
    std::vector<LogicalDependency> dependencies{{LogicalDependencyKind::Lhs, 0, ExpressionInternalAccess::root(x)}};
    if (ids.has_value())
        dependencies.push_back({LogicalDependencyKind::RopePositionIds, 0, ExpressionInternalAccess::root(*ids)});
    if (length.has_value())
        dependencies.push_back(
            {LogicalDependencyKind::RopeEffectiveSequenceLength, 0, ExpressionInternalAccess::root(*length)});
    return Expression(
        LogicalExpressionNode::create(std::move(node), std::move(dependencies), std::nullopt, std::nullopt, nullptr));
}

}  // namespace

// With a single operand the node can go through unaryOp. The other three builders need extra
// dependency kinds and build their list in ropeWithExtras.
Expression Expression::rotaryPositionEmbedding(const RotaryPositionEmbeddingOptions &options) const {
    if (root_ == nullptr)
        refuseRope("Cannot build RoPE from an empty expression.");
    return unaryOp(*this, buildRopeSemantics(options));
}

Expression Expression::rotaryPositionEmbeddingWithEffectiveSequenceLength(
    const Expression &effectiveSequenceLength, const RotaryPositionEmbeddingOptions &options) const {
    // No position ids are passed, so a non-zero position_offset is still allowed in this form.
    return ropeWithExtras(*this, nullptr, &effectiveSequenceLength, options);
}

Expression Expression::rotaryPositionEmbeddingWithPositionIds(const Expression &positionIds,
                                                              const RotaryPositionEmbeddingOptions &options) const {
    return ropeWithExtras(*this, &positionIds, nullptr, options);
}

Expression Expression::rotaryPositionEmbeddingWithPositionIdsAndEffectiveSequenceLength(
    const Expression &positionIds, const Expression &effectiveSequenceLength,
    const RotaryPositionEmbeddingOptions &options) const {
    // As ids are present, position_offset must be 0 here, even though a length is given too.
    return ropeWithExtras(*this, &positionIds, &effectiveSequenceLength, options);
}

}  // namespace VexaImplementation
