// One node of a physical expression: the operation and every operation's parameters.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/Core/MatmulAttributes.h"
#include "Utilities/Expression/Core/RmsNormFusedActivation.h"
#include "Utilities/Expression/Core/ScanAttributes.h"
#include "Utilities/Expression/Ragged/RaggedRuntimeExtentSource.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// The "no node" value of every node reference, and the "no slot" value of input slots.
inline constexpr uint32_t kNoExprNode = std::numeric_limits<uint32_t>::max();

// Note [ExprNode layout]
// An ExprNode carries the parameters of every operation; each operation reads only its own group
// and leaves the others at their defaults. Fields are named by the keys under which the node JSON
// writes them, in declaration order. Node references are 32-bit indices into the expression's node
// vector, kNoExprNode for none. In a logical node (the graph behind Expression) every reference is
// kNoExprNode: the graph lives in the node's typed dependencies instead.
//
// The two convolution groups share their JSON keys: the 2-D group (conv_stride_h ...) serves the
// three conv2d operations and is written under the plain keys for them; the 3-D group (conv3d_...)
// serves the three conv3d operations and is what every other operation writes as conv_stride_d/h/w
// and conv_pad_d/h/w.
struct ExprNode {
    ExprOp op = static_cast<ExprOp>(0);
    uint32_t lhs = kNoExprNode;
    uint32_t rhs = kNoExprNode;
    uint32_t aux = kNoExprNode;
    uint32_t input_slot = kNoExprNode;
    double scalar_fp = 0.0;
    double alpha_fp = 1.0;
    double beta_fp = 0.0;
    uint32_t alpha_node = kNoExprNode;
    uint32_t beta_node = kNoExprNode;
    bool transpose_lhs = false;
    bool transpose_rhs = false;
    bool transpose_aux = false;
    MatmulEpilogue matmul_epilogue = MatmulEpilogue::Default;
    MatmulBackwardEpilogue matmul_backward_epilogue = MatmulBackwardEpilogue::Default;
    uint32_t matmul_epilogue_aux = kNoExprNode;
    bool matmul_forward_epilogue_aux = false;
    MatmulPackedRowBinding matmul_packed_row_binding = MatmulPackedRowBinding::None;
    uint64_t matmul_packed_row_capacity = 0;

    // 2-D convolution group.
    int32_t conv_stride_h = 1;
    int32_t conv_stride_w = 1;
    int32_t conv_dilation_h = 1;
    int32_t conv_dilation_w = 1;
    int32_t conv_pre_padding_h = 0;
    int32_t conv_post_padding_h = 0;
    int32_t conv_pre_padding_w = 0;
    int32_t conv_post_padding_w = 0;
    // 3-D convolution group.
    int32_t conv3d_stride_d = 1;
    int32_t conv3d_stride_h = 1;
    int32_t conv3d_stride_w = 1;
    int32_t conv3d_dilation_d = 1;
    int32_t conv3d_dilation_h = 1;
    int32_t conv3d_dilation_w = 1;
    int32_t conv3d_pre_padding_d = 0;
    int32_t conv3d_post_padding_d = 0;
    int32_t conv3d_pre_padding_h = 0;
    int32_t conv3d_post_padding_h = 0;
    int32_t conv3d_pre_padding_w = 0;
    int32_t conv3d_post_padding_w = 0;
    uint64_t conv_groups = 1;

    int32_t ragged_conv_stride = 1;
    int32_t ragged_conv_dilation = 1;
    int32_t ragged_conv_pre_padding = 0;
    int32_t ragged_conv_post_padding = 0;
    uint64_t ragged_conv1d_input_channels = 0;
    uint64_t ragged_conv1d_output_channels = 0;
    uint64_t ragged_conv1d_kernel_width = 0;
    uint64_t ragged_conv1d_groups = 1;

    int32_t softmax_algorithm = 1;
    int32_t softmax_mode = 1;

    int32_t attention_q_layout = 0;
    int32_t attention_k_layout = 0;
    int32_t attention_v_layout = 0;
    int32_t attention_o_layout = 0;
    int32_t attention_mask_kind = 0;
    int64_t attention_diagonal_left_bound = 0;
    int64_t attention_diagonal_right_bound = 0;
    bool attention_has_scale = false;
    float attention_scale = 0.0f;
    bool attention_use_alibi_mask = false;
    bool attention_use_bias = false;
    bool attention_use_padding_mask = false;
    bool attention_use_ragged_offsets = false;
    uint64_t attention_ragged_query_max_sequence_length = 0;
    uint64_t attention_ragged_kv_max_sequence_length = 0;
    bool attention_use_paged_kv_cache = false;
    int64_t attention_paged_kv_max_sequence_length = 0;
    float attention_dropout_probability = 0.0f;
    bool attention_use_fp8_forward_scaling = false;
    uint32_t attention_seq_len_q_node = kNoExprNode;
    uint32_t attention_seq_len_kv_node = kNoExprNode;
    uint32_t attention_ragged_offset_q_node = kNoExprNode;
    uint32_t attention_ragged_offset_kv_node = kNoExprNode;
    uint32_t attention_page_table_k_node = kNoExprNode;
    uint32_t attention_page_table_v_node = kNoExprNode;
    uint32_t attention_dropout_seed_node = kNoExprNode;
    uint32_t attention_dropout_offset_node = kNoExprNode;
    uint32_t attention_descale_q_node = kNoExprNode;
    uint32_t attention_descale_k_node = kNoExprNode;
    uint32_t attention_descale_v_node = kNoExprNode;
    uint32_t attention_descale_s_node = kNoExprNode;
    uint32_t attention_scale_s_node = kNoExprNode;
    uint32_t attention_scale_o_node = kNoExprNode;
    uint32_t attention_amax_s_node = kNoExprNode;
    uint32_t attention_amax_o_node = kNoExprNode;

    uint32_t rope_sequence_axis = 2;
    uint32_t rope_head_dim_axis = 3;
    uint64_t rope_rotary_dim = 0;
    double rope_base = 10000.0;
    int64_t rope_position_offset = 0;
    bool rope_interleaved = false;
    bool rope_inverse = false;
    uint8_t rope_scaling_kind = 0;
    double rope_scaling_factor = 1.0;
    uint64_t rope_original_max_position_embeddings = 0;
    double rope_attention_factor = 1.0;
    double rope_yarn_beta_fast = 32.0;
    double rope_yarn_beta_slow = 1.0;
    double rope_llama3_low_freq_factor = 1.0;
    double rope_llama3_high_freq_factor = 4.0;
    std::vector<double> rope_long_rope_short_factors;
    std::vector<double> rope_long_rope_long_factors;
    uint32_t rope_effective_sequence_length_node = kNoExprNode;
    uint32_t rope_position_ids_node = kNoExprNode;
    bool rope_allow_in_place_materialization = false;

    uint64_t rms_norm_normalized_feature_count = 0;
    double rms_norm_epsilon = 1e-5;
    CudnnRmsNormFusedActivation rms_norm_fused_activation = CudnnRmsNormFusedActivation::None;
    uint64_t rms_norm_packed_row_capacity = 0;
    uint64_t layer_norm_normalized_feature_count = 0;
    double layer_norm_epsilon = 1e-5;
    uint64_t layer_norm_packed_row_capacity = 0;

    bool embedding_has_padding_index = false;
    uint64_t embedding_padding_index = 0;

    ScanOp scan_op = ScanOp::Sum;
    ScanMode scan_mode = ScanMode::Exclusive;
    uint64_t scan_axis = std::numeric_limits<uint64_t>::max();
    bool scan_reverse = false;

    RaggedRuntimeExtentSource ragged_runtime_extent_source = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    /// Input slot of the row offsets that a ragged operation reads at run time; not serialized
    /// (a saved definition carries the offsets as an ordinary operand).
    uint32_t ragged_runtime_offset_slot = kNoExprNode;
    uint64_t ragged_runtime_batch_size = 0;
    uint64_t ragged_runtime_max_active_values = 0;
    uint64_t ragged_runtime_max_values_per_row = 0;
    uint64_t ragged_runtime_elements_per_value = 1;
    bool segmented_broadcast_normalize_by_length = false;

    std::optional<DataType> input_tensor_dtype;
    std::optional<DataType> output_dtype;
    std::optional<DataType> compute_dtype;
    std::optional<DataType> backward_output_dtype;
    std::optional<DataType> backward_compute_dtype;

    std::vector<uint64_t> reduction_axes;
    std::vector<uint64_t> reshape_dims;
    std::vector<uint64_t> view_dims;
    std::vector<uint64_t> view_strides;
    uint64_t view_element_offset = 0;
    std::vector<uint64_t> squeeze_axes;
    std::vector<uint64_t> unsqueeze_axes;
    std::vector<uint64_t> fill_dims;
    std::vector<uint64_t> broadcast_dims;

    /// For CUDA_KERNEL nodes: the kernel's position in the expression's kernel list, which of its
    /// outputs this node is, and the kernel's input nodes in ABI order.
    uint32_t cuda_kernel_spec_index = kNoExprNode;
    uint32_t cuda_kernel_output_index = kNoExprNode;
    std::vector<uint32_t> cuda_kernel_input_nodes;
};

// The node-reference widths are part of the layout that generated plans and saved files assume.
static_assert(sizeof(ExprOp) == 2);
static_assert(sizeof(MatmulEpilogue) == 1 && sizeof(MatmulBackwardEpilogue) == 1 && sizeof(MatmulPackedRowBinding) == 1);
static_assert(sizeof(ScanOp) == 1 && sizeof(ScanMode) == 1 && sizeof(RaggedRuntimeExtentSource) == 1);

}  // namespace VexaImplementation
