// The options of a fused scaled-dot-product attention node: layouts, mask, scale, dropout and modes.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <optional>

namespace VexaImplementation {

/// The physical order of an attention tensor's four axes. Ragged attention accepts only BSHD.
enum class AttentionTensorLayout : int32_t {
    /// batch, head, sequence, head dimension.
    BHSD = 0,
    /// batch, sequence, head, head dimension.
    BSHD = 1,
};

/// Kinds 1 to 4 are the diagonal (causal or banded) masks whose band the two diagonal bounds give.
enum class AttentionMaskKind : int32_t {
    None = 0,
    /// Causal, aligned at the top-left corner.
    Causal = 1,
    CausalBottomRight = 2,
    /// Sliding window, aligned at the top-left corner.
    SlidingWindow = 3,
    SlidingWindowBottomRight = 4,
};

/// Passed by value; the attention builders refuse combinations the fused attention path does not
/// support (see Expression::attentionWithOptionalMetadata).
struct AttentionOptions {
    AttentionTensorLayout q_layout = AttentionTensorLayout::BHSD;
    AttentionTensorLayout k_layout = AttentionTensorLayout::BHSD;
    AttentionTensorLayout v_layout = AttentionTensorLayout::BHSD;
    AttentionTensorLayout o_layout = AttentionTensorLayout::BHSD;
    AttentionMaskKind mask_kind = AttentionMaskKind::None;
    int64_t diagonal_left_bound = 0;
    int64_t diagonal_right_bound = 0;
    /// The softmax scale; absent: the attention stage's default.
    std::optional<float> scale;
    bool use_alibi_mask = false;
    bool use_padding_mask = false;
    /// 0: not given (inferred by the stage).
    uint64_t ragged_query_max_sequence_length = 0;
    uint64_t ragged_kv_max_sequence_length = 0;
    float dropout_probability = 0.0f;
    bool use_fp8_forward_scaling = false;
    bool use_paged_kv_cache = false;
    int64_t paged_kv_max_sequence_length = 0;
    std::optional<DataType> compute_dtype;
    std::optional<DataType> output_dtype;
};

}  // namespace VexaImplementation
