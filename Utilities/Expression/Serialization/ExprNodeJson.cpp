#include "Utilities/Expression/Serialization/ExprNodeJson.h"

#include "Utilities/Expression/Builders/ConvolutionSpatial.h"
#include "Utilities/Expression/Serialization/DataTypeJson.h"
#include "Utilities/Expression/Serialization/JsonFieldReaders.h"
#include "Utilities/Expression/Serialization/RmsNormFusedActivationNames.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {
namespace {

using nlohmann::json;

bool isConv2dOp(ExprOp op) {
    return op == ExprOp::CONV2D || op == ExprOp::CONV2D_BWD_DATA || op == ExprOp::CONV2D_BWD_FILTER;
}

bool isConv3dOp(ExprOp op) {
    return op == ExprOp::CONV3D || op == ExprOp::CONV3D_BWD_DATA || op == ExprOp::CONV3D_BWD_FILTER;
}

bool isRaggedConv1dOp(ExprOp op) {
    return op == ExprOp::RAGGED_CONV1D_CAUSAL || op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA ||
           op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER;
}

MatmulEpilogue matmulEpilogueFromName(const std::string &name) {
    for (const MatmulEpilogue epilogue : {MatmulEpilogue::Default, MatmulEpilogue::Relu, MatmulEpilogue::Gelu})
        if (name == matmulEpilogueName(epilogue))
            return epilogue;
    throw std::runtime_error("Unknown matmul epilogue name in serialized expression: " + name);
}

MatmulBackwardEpilogue matmulBackwardEpilogueFromName(const std::string &name) {
    for (const MatmulBackwardEpilogue epilogue :
         {MatmulBackwardEpilogue::Default, MatmulBackwardEpilogue::DRelu, MatmulBackwardEpilogue::DGelu})
        if (name == matmulBackwardEpilogueName(epilogue))
            return epilogue;
    throw std::runtime_error("Unknown matmul backward epilogue name in serialized expression: " + name);
}

ScanOp scanOpFromName(const std::string &name) {
    for (const ScanOp op : {ScanOp::Sum, ScanOp::Min, ScanOp::Max, ScanOp::Product, ScanOp::ArgMin, ScanOp::ArgMax})
        if (name == scanOpToString(op))
            return op;
    throw std::runtime_error("Unknown scan op '" + name + "'.");
}

ScanMode scanModeFromName(const std::string &name) {
    for (const ScanMode mode : {ScanMode::Exclusive, ScanMode::Inclusive})
        if (name == scanModeToString(mode))
            return mode;
    throw std::runtime_error("Unknown scan mode '" + name + "'.");
}

json optionalDTypeToJson(const std::optional<DataType> &dtype) { return dtype ? json(*dtype) : json(nullptr); }

/// Reads the members of one node object with the defaults of a fresh node.
class NodeObjectReader {
   public:
    explicit NodeObjectReader(const json &object) : object_(object) {}

    bool has(const char *key) const { return object_.contains(key); }

    template <std::integral T>
    void integer(const char *key, T &field) const {
        field = readJsonIntegerOr<T>(object_, key, field);
    }
    template <std::integral T>
    T requiredInteger(const char *key) const {
        return readJsonRequiredInteger<T>(object_, key);
    }
    void boolean(const char *key, bool &field) const {
        if (const auto found = object_.find(key); found != object_.end())
            field = found->get<bool>();
    }
    void real(const char *key, double &field) const {
        if (const auto found = object_.find(key); found != object_.end())
            field = readJsonReal(*found, key);
    }
    void real(const char *key, float &field) const {
        if (const auto found = object_.find(key); found != object_.end()) {
            // A double beyond the float range would become an infinity, which the writer saves as null.
            const double value = readFiniteJsonNumber(*found, key);
            if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
                throw std::runtime_error("Serialized expression field '" + std::string(key) + "' holds " +
                                         found->dump() + ", which is outside the range of its 32-bit float type.");
            field = static_cast<float>(value);
        }
    }
    std::optional<std::string> text(const char *key) const {
        if (const auto found = object_.find(key); found != object_.end())
            return found->get<std::string>();
        return std::nullopt;
    }
    template <std::integral T>
    void integerList(const char *key, std::vector<T> &field) const {
        const auto found = object_.find(key);
        if (found == object_.end())
            return;
        if (!found->is_array()) {
            field = found->get<std::vector<T>>();  // the JSON library's type error
            return;
        }
        field.clear();
        field.reserve(found->size());
        for (const json &element : *found)
            field.push_back(readJsonInteger<T>(element, key));
    }
    void realList(const char *key, std::vector<double> &field) const {
        const auto found = object_.find(key);
        if (found == object_.end())
            return;
        if (!found->is_array()) {
            field = found->get<std::vector<double>>();  // the JSON library's type error
            return;
        }
        field.clear();
        field.reserve(found->size());
        for (const json &element : *found)
            field.push_back(readFiniteJsonNumber(element, key));
    }
    void dtype(const char *key, std::optional<DataType> &field) const {
        const auto found = object_.find(key);
        if (found == object_.end() || found->is_null())
            field.reset();
        else
            field = found->get<DataType>();
    }

   private:
    const json &object_;
};

void requireRaggedConv1dFields(const NodeObjectReader &in) {
    static constexpr std::array<const char *, 14> kRequired{
        "ragged_conv_stride",
        "ragged_conv_dilation",
        "ragged_conv_pre_padding",
        "ragged_conv_post_padding",
        "ragged_conv1d_input_channels",
        "ragged_conv1d_output_channels",
        "ragged_conv1d_kernel_width",
        "ragged_conv1d_groups",
        "ragged_runtime_batch_size",
        "ragged_runtime_max_active_values",
        "ragged_runtime_max_values_per_row",
        "ragged_runtime_elements_per_value",
        "output_dtype",
        "compute_dtype",
    };
    for (const char *key : kRequired)
        if (!in.has(key))
            throw std::runtime_error(std::string("Serialized ragged causal Conv1D requires current field '") + key +
                                     "'; legacy convolution serialization is not supported.");
}


void checkRaggedConv1d(const ExprNode &node) {
    const uint64_t groups = node.ragged_conv1d_groups;
    const bool valid = node.ragged_conv_stride == 1 && node.ragged_conv_dilation > 0 &&
                       node.ragged_conv1d_input_channels != 0 && node.ragged_conv1d_output_channels != 0 &&
                       groups != 0 && node.ragged_conv1d_kernel_width != 0 &&
                       node.ragged_conv1d_input_channels % groups == 0 &&
                       node.ragged_conv1d_output_channels % groups == 0;
    if (!valid)
        throw std::runtime_error("Serialized ragged causal Conv1D metadata is invalid.");
    const int32_t prePadding =
        ConvolutionSpatial1d::causal(node.ragged_conv1d_kernel_width, 1, node.ragged_conv_dilation).pre_padding;
    if (node.ragged_conv_pre_padding != prePadding || node.ragged_conv_post_padding != 0)
        throw std::runtime_error("Serialized ragged Conv1D must use stride-1 causal padding.");
}

void readConv2d(const NodeObjectReader &in, ExprNode &node) {
    for (const char *key : {"conv_pre_padding_h", "conv_post_padding_h", "conv_pre_padding_w", "conv_post_padding_w",
                            "conv_groups"})
        if (!in.has(key))
            throw std::runtime_error(
                "Serialized Conv2D expression requires current explicit pre/post padding and groups fields; legacy "
                "convolution serialization is not supported.");
    node.conv_groups = in.requiredInteger<uint64_t>("conv_groups");
    if (node.conv_groups == 0)
        throw std::runtime_error("Serialized Conv2D expression groups must be positive.");
    node.conv_stride_h = in.requiredInteger<int32_t>("conv_stride_h");
    node.conv_stride_w = in.requiredInteger<int32_t>("conv_stride_w");
    node.conv_dilation_h = in.requiredInteger<int32_t>("conv_dilation_h");
    node.conv_dilation_w = in.requiredInteger<int32_t>("conv_dilation_w");
    node.conv_pre_padding_h = in.requiredInteger<int32_t>("conv_pre_padding_h");
    node.conv_post_padding_h = in.requiredInteger<int32_t>("conv_post_padding_h");
    node.conv_pre_padding_w = in.requiredInteger<int32_t>("conv_pre_padding_w");
    node.conv_post_padding_w = in.requiredInteger<int32_t>("conv_post_padding_w");
    if (node.conv_stride_h < 1 || node.conv_stride_w < 1)
        throw std::runtime_error("Serialized Conv2D expression stride must be positive.");
    if (node.conv_dilation_h < 1 || node.conv_dilation_w < 1)
        throw std::runtime_error("Serialized Conv2D expression dilation must be positive.");
    if (node.conv_pre_padding_h < 0 || node.conv_post_padding_h < 0 || node.conv_pre_padding_w < 0 ||
        node.conv_post_padding_w < 0)
        throw std::runtime_error("Serialized Conv2D expression padding must be non-negative.");
}

// Strides and the symmetric legacy paddings that every operation but conv2d and the explicit conv3d
// form carries in the 3-D group.
void readStridesAndSymmetricPaddings(const NodeObjectReader &in, ExprNode &node) {
    in.integer("conv_stride_d", node.conv3d_stride_d);
    in.integer("conv_stride_h", node.conv3d_stride_h);
    in.integer("conv_stride_w", node.conv3d_stride_w);
    int32_t padD = 0, padH = 0, padW = 0;
    in.integer("conv_pad_d", padD);
    in.integer("conv_pad_h", padH);
    in.integer("conv_pad_w", padW);
    node.conv3d_pre_padding_d = node.conv3d_post_padding_d = padD;
    node.conv3d_pre_padding_h = node.conv3d_post_padding_h = padH;
    node.conv3d_pre_padding_w = node.conv3d_post_padding_w = padW;
}

void readConv3d(const NodeObjectReader &in, ExprNode &node) {
    if (!in.has("conv_groups"))
        throw std::runtime_error("Serialized Conv3D expression requires current groups field.");
    node.conv_groups = in.requiredInteger<uint64_t>("conv_groups");
    if (node.conv_groups == 0)
        throw std::runtime_error("Serialized Conv3D expression groups must be positive.");
    static constexpr std::array<const char *, 9> kExplicit{
        "conv_pre_padding_d", "conv_post_padding_d", "conv_pre_padding_h", "conv_post_padding_h", "conv_pre_padding_w",
        "conv_post_padding_w", "conv_dilation_d", "conv_dilation_h", "conv_dilation_w"};
    size_t present = 0;
    for (const char *key : kExplicit)
        present += in.has(key) ? 1 : 0;
    if (present != 0 && present != kExplicit.size())
        throw std::runtime_error("Serialized Conv3D expression has an incomplete spatial descriptor.");
    readStridesAndSymmetricPaddings(in, node);
    if (present == kExplicit.size()) {
        node.conv3d_pre_padding_d = in.requiredInteger<int32_t>("conv_pre_padding_d");
        node.conv3d_post_padding_d = in.requiredInteger<int32_t>("conv_post_padding_d");
        node.conv3d_pre_padding_h = in.requiredInteger<int32_t>("conv_pre_padding_h");
        node.conv3d_post_padding_h = in.requiredInteger<int32_t>("conv_post_padding_h");
        node.conv3d_pre_padding_w = in.requiredInteger<int32_t>("conv_pre_padding_w");
        node.conv3d_post_padding_w = in.requiredInteger<int32_t>("conv_post_padding_w");
        node.conv3d_dilation_d = in.requiredInteger<int32_t>("conv_dilation_d");
        node.conv3d_dilation_h = in.requiredInteger<int32_t>("conv_dilation_h");
        node.conv3d_dilation_w = in.requiredInteger<int32_t>("conv_dilation_w");
    }
    if (node.conv3d_stride_d < 1 || node.conv3d_stride_h < 1 || node.conv3d_stride_w < 1)
        throw std::runtime_error("Serialized Conv3D expression stride must be positive.");
    if (node.conv3d_dilation_d < 1 || node.conv3d_dilation_h < 1 || node.conv3d_dilation_w < 1)
        throw std::runtime_error("Serialized Conv3D expression dilation must be positive.");
    if (node.conv3d_pre_padding_d < 0 || node.conv3d_post_padding_d < 0 || node.conv3d_pre_padding_h < 0 ||
        node.conv3d_post_padding_h < 0 || node.conv3d_pre_padding_w < 0 || node.conv3d_post_padding_w < 0)
        throw std::runtime_error("Serialized Conv3D expression padding must be non-negative.");
}

}  // namespace

json exprNodeToJson(const ExprNode &n) {
    json j = json::object();
    j["op"] = exprOpExternalName(n.op);
    j["lhs"] = n.lhs;
    j["rhs"] = n.rhs;
    j["aux"] = n.aux;
    j["input_slot"] = n.input_slot;
    j["scalar_fp"] = writeJsonReal(n.scalar_fp);
    j["alpha_fp"] = writeJsonReal(n.alpha_fp);
    j["beta_fp"] = writeJsonReal(n.beta_fp);
    j["alpha_node"] = n.alpha_node;
    j["beta_node"] = n.beta_node;
    j["transpose_lhs"] = n.transpose_lhs;
    j["transpose_rhs"] = n.transpose_rhs;
    j["transpose_aux"] = n.transpose_aux;
    j["matmul_epilogue"] = matmulEpilogueName(n.matmul_epilogue);
    j["matmul_backward_epilogue"] = matmulBackwardEpilogueName(n.matmul_backward_epilogue);
    j["matmul_epilogue_aux"] = n.matmul_epilogue_aux;
    j["matmul_forward_epilogue_aux"] = n.matmul_forward_epilogue_aux;
    j["matmul_packed_row_binding"] = static_cast<int32_t>(n.matmul_packed_row_binding);
    j["matmul_packed_row_capacity"] = n.matmul_packed_row_capacity;

    if (isConv2dOp(n.op)) {
        j["conv_stride_d"] = n.conv3d_stride_d;
        j["conv_stride_h"] = n.conv_stride_h;
        j["conv_stride_w"] = n.conv_stride_w;
        j["conv_pad_d"] = n.conv3d_pre_padding_d;
        j["conv_pre_padding_h"] = n.conv_pre_padding_h;
        j["conv_post_padding_h"] = n.conv_post_padding_h;
        j["conv_pre_padding_w"] = n.conv_pre_padding_w;
        j["conv_post_padding_w"] = n.conv_post_padding_w;
        j["conv_dilation_h"] = n.conv_dilation_h;
        j["conv_dilation_w"] = n.conv_dilation_w;
    } else {
        j["conv_stride_d"] = n.conv3d_stride_d;
        j["conv_stride_h"] = n.conv3d_stride_h;
        j["conv_stride_w"] = n.conv3d_stride_w;
        if (isConv3dOp(n.op)) {
            j["conv_pre_padding_d"] = n.conv3d_pre_padding_d;
            j["conv_post_padding_d"] = n.conv3d_post_padding_d;
            j["conv_pre_padding_h"] = n.conv3d_pre_padding_h;
            j["conv_post_padding_h"] = n.conv3d_post_padding_h;
            j["conv_pre_padding_w"] = n.conv3d_pre_padding_w;
            j["conv_post_padding_w"] = n.conv3d_post_padding_w;
            j["conv_dilation_d"] = n.conv3d_dilation_d;
            j["conv_dilation_h"] = n.conv3d_dilation_h;
            j["conv_dilation_w"] = n.conv3d_dilation_w;
        } else {
            j["conv_pad_d"] = n.conv3d_pre_padding_d;
            j["conv_pad_h"] = n.conv3d_pre_padding_h;
            j["conv_pad_w"] = n.conv3d_pre_padding_w;
        }
    }
    j["conv_groups"] = n.conv_groups;

    j["ragged_conv_stride"] = n.ragged_conv_stride;
    j["ragged_conv_dilation"] = n.ragged_conv_dilation;
    j["ragged_conv_pre_padding"] = n.ragged_conv_pre_padding;
    j["ragged_conv_post_padding"] = n.ragged_conv_post_padding;
    j["ragged_conv1d_input_channels"] = n.ragged_conv1d_input_channels;
    j["ragged_conv1d_output_channels"] = n.ragged_conv1d_output_channels;
    j["ragged_conv1d_kernel_width"] = n.ragged_conv1d_kernel_width;
    j["ragged_conv1d_groups"] = n.ragged_conv1d_groups;
    j["softmax_algorithm"] = n.softmax_algorithm;
    j["softmax_mode"] = n.softmax_mode;

    j["attention_q_layout"] = n.attention_q_layout;
    j["attention_k_layout"] = n.attention_k_layout;
    j["attention_v_layout"] = n.attention_v_layout;
    j["attention_o_layout"] = n.attention_o_layout;
    j["attention_mask_kind"] = n.attention_mask_kind;
    j["attention_diagonal_left_bound"] = n.attention_diagonal_left_bound;
    j["attention_diagonal_right_bound"] = n.attention_diagonal_right_bound;
    j["attention_has_scale"] = n.attention_has_scale;
    j["attention_scale"] = static_cast<double>(n.attention_scale);
    j["attention_use_alibi_mask"] = n.attention_use_alibi_mask;
    j["attention_use_bias"] = n.attention_use_bias;
    j["attention_use_padding_mask"] = n.attention_use_padding_mask;
    j["attention_use_ragged_offsets"] = n.attention_use_ragged_offsets;
    j["attention_ragged_query_max_sequence_length"] = n.attention_ragged_query_max_sequence_length;
    j["attention_ragged_kv_max_sequence_length"] = n.attention_ragged_kv_max_sequence_length;
    j["attention_use_paged_kv_cache"] = n.attention_use_paged_kv_cache;
    j["attention_paged_kv_max_sequence_length"] = n.attention_paged_kv_max_sequence_length;
    j["attention_dropout_probability"] = static_cast<double>(n.attention_dropout_probability);
    j["attention_use_fp8_forward_scaling"] = n.attention_use_fp8_forward_scaling;
    j["attention_seq_len_q_node"] = n.attention_seq_len_q_node;
    j["attention_seq_len_kv_node"] = n.attention_seq_len_kv_node;
    j["attention_ragged_offset_q_node"] = n.attention_ragged_offset_q_node;
    j["attention_ragged_offset_kv_node"] = n.attention_ragged_offset_kv_node;
    j["attention_page_table_k_node"] = n.attention_page_table_k_node;
    j["attention_page_table_v_node"] = n.attention_page_table_v_node;
    j["attention_dropout_seed_node"] = n.attention_dropout_seed_node;
    j["attention_dropout_offset_node"] = n.attention_dropout_offset_node;
    j["attention_descale_q_node"] = n.attention_descale_q_node;
    j["attention_descale_k_node"] = n.attention_descale_k_node;
    j["attention_descale_v_node"] = n.attention_descale_v_node;
    j["attention_descale_s_node"] = n.attention_descale_s_node;
    j["attention_scale_s_node"] = n.attention_scale_s_node;
    j["attention_scale_o_node"] = n.attention_scale_o_node;
    j["attention_amax_s_node"] = n.attention_amax_s_node;
    j["attention_amax_o_node"] = n.attention_amax_o_node;

    j["rope_sequence_axis"] = n.rope_sequence_axis;
    j["rope_head_dim_axis"] = n.rope_head_dim_axis;
    j["rope_rotary_dim"] = n.rope_rotary_dim;
    j["rope_base"] = n.rope_base;
    j["rope_position_offset"] = n.rope_position_offset;
    j["rope_interleaved"] = n.rope_interleaved;
    j["rope_inverse"] = n.rope_inverse;
    j["rope_scaling_kind"] = static_cast<int32_t>(n.rope_scaling_kind);
    j["rope_scaling_factor"] = n.rope_scaling_factor;
    j["rope_original_max_position_embeddings"] = n.rope_original_max_position_embeddings;
    j["rope_attention_factor"] = n.rope_attention_factor;
    j["rope_yarn_beta_fast"] = n.rope_yarn_beta_fast;
    j["rope_yarn_beta_slow"] = n.rope_yarn_beta_slow;
    j["rope_llama3_low_freq_factor"] = n.rope_llama3_low_freq_factor;
    j["rope_llama3_high_freq_factor"] = n.rope_llama3_high_freq_factor;
    j["rope_long_rope_short_factors"] = n.rope_long_rope_short_factors;
    j["rope_long_rope_long_factors"] = n.rope_long_rope_long_factors;
    j["rope_effective_sequence_length_node"] = n.rope_effective_sequence_length_node;
    j["rope_position_ids_node"] = n.rope_position_ids_node;
    j["rope_allow_in_place_materialization"] = n.rope_allow_in_place_materialization;

    j["rms_norm_normalized_feature_count"] = n.rms_norm_normalized_feature_count;
    j["rms_norm_epsilon"] = n.rms_norm_epsilon;
    j["rms_norm_fused_activation"] = rmsNormFusedActivationName(n.rms_norm_fused_activation);
    j["rms_norm_packed_row_capacity"] = n.rms_norm_packed_row_capacity;
    j["layer_norm_normalized_feature_count"] = n.layer_norm_normalized_feature_count;
    j["layer_norm_epsilon"] = n.layer_norm_epsilon;
    j["layer_norm_packed_row_capacity"] = n.layer_norm_packed_row_capacity;
    j["embedding_has_padding_index"] = n.embedding_has_padding_index;
    j["embedding_padding_index"] = n.embedding_padding_index;

    j["scan_op"] = scanOpToString(n.scan_op);
    j["scan_mode"] = scanModeToString(n.scan_mode);
    j["scan_axis"] = n.scan_axis;
    j["scan_reverse"] = n.scan_reverse;

    j["ragged_runtime_extent_source"] = static_cast<int32_t>(n.ragged_runtime_extent_source);
    j["ragged_runtime_batch_size"] = n.ragged_runtime_batch_size;
    j["ragged_runtime_max_active_values"] = n.ragged_runtime_max_active_values;
    j["ragged_runtime_max_values_per_row"] = n.ragged_runtime_max_values_per_row;
    j["ragged_runtime_elements_per_value"] = n.ragged_runtime_elements_per_value;
    j["segmented_broadcast_normalize_by_length"] = n.segmented_broadcast_normalize_by_length;

    j["input_tensor_dtype"] = optionalDTypeToJson(n.input_tensor_dtype);
    j["output_dtype"] = optionalDTypeToJson(n.output_dtype);
    j["compute_dtype"] = optionalDTypeToJson(n.compute_dtype);
    j["backward_output_dtype"] = optionalDTypeToJson(n.backward_output_dtype);
    j["backward_compute_dtype"] = optionalDTypeToJson(n.backward_compute_dtype);

    j["reduction_axes"] = n.reduction_axes;
    j["reshape_dims"] = n.reshape_dims;
    j["view_dims"] = n.view_dims;
    j["view_strides"] = n.view_strides;
    j["view_element_offset"] = n.view_element_offset;
    j["squeeze_axes"] = n.squeeze_axes;
    j["unsqueeze_axes"] = n.unsqueeze_axes;
    j["fill_dims"] = n.fill_dims;
    if (!n.broadcast_dims.empty())
        j["broadcast_dims"] = n.broadcast_dims;

    j["cuda_kernel_spec_index"] = n.cuda_kernel_spec_index;
    j["cuda_kernel_output_index"] = n.cuda_kernel_output_index;
    j["cuda_kernel_input_nodes"] = n.cuda_kernel_input_nodes;
    return j;
}

ExprNode exprNodeFromJson(const json &object) {
    ExprNode n;
    n.op = exprOpFromExternalName(object.at("op").get<std::string>());
    const NodeObjectReader in(object);
    if (isRaggedConv1dOp(n.op))
        requireRaggedConv1dFields(in);

    in.integer("lhs", n.lhs);
    in.integer("rhs", n.rhs);
    in.integer("aux", n.aux);
    in.integer("input_slot", n.input_slot);
    in.real("scalar_fp", n.scalar_fp);
    in.real("alpha_fp", n.alpha_fp);
    in.real("beta_fp", n.beta_fp);
    in.integer("alpha_node", n.alpha_node);
    in.integer("beta_node", n.beta_node);
    in.boolean("transpose_lhs", n.transpose_lhs);
    in.boolean("transpose_rhs", n.transpose_rhs);
    in.boolean("transpose_aux", n.transpose_aux);
    if (const auto name = in.text("matmul_epilogue"))
        n.matmul_epilogue = matmulEpilogueFromName(*name);
    if (const auto name = in.text("matmul_backward_epilogue"))
        n.matmul_backward_epilogue = matmulBackwardEpilogueFromName(*name);
    in.integer("matmul_epilogue_aux", n.matmul_epilogue_aux);
    in.boolean("matmul_forward_epilogue_aux", n.matmul_forward_epilogue_aux);
    uint8_t packedRowBinding = static_cast<uint8_t>(n.matmul_packed_row_binding);
    in.integer("matmul_packed_row_binding", packedRowBinding);
    n.matmul_packed_row_binding = static_cast<MatmulPackedRowBinding>(packedRowBinding);
    in.integer("matmul_packed_row_capacity", n.matmul_packed_row_capacity);

    in.integer("ragged_conv_stride", n.ragged_conv_stride);
    in.integer("ragged_conv_dilation", n.ragged_conv_dilation);
    in.integer("ragged_conv_pre_padding", n.ragged_conv_pre_padding);
    in.integer("ragged_conv_post_padding", n.ragged_conv_post_padding);
    in.integer("ragged_conv1d_input_channels", n.ragged_conv1d_input_channels);
    in.integer("ragged_conv1d_output_channels", n.ragged_conv1d_output_channels);
    in.integer("ragged_conv1d_kernel_width", n.ragged_conv1d_kernel_width);
    in.integer("ragged_conv1d_groups", n.ragged_conv1d_groups);
    in.integer("softmax_algorithm", n.softmax_algorithm);
    in.integer("softmax_mode", n.softmax_mode);

    in.integer("attention_q_layout", n.attention_q_layout);
    in.integer("attention_k_layout", n.attention_k_layout);
    in.integer("attention_v_layout", n.attention_v_layout);
    in.integer("attention_o_layout", n.attention_o_layout);
    in.integer("attention_mask_kind", n.attention_mask_kind);
    in.integer("attention_diagonal_left_bound", n.attention_diagonal_left_bound);
    in.integer("attention_diagonal_right_bound", n.attention_diagonal_right_bound);
    in.boolean("attention_has_scale", n.attention_has_scale);
    in.real("attention_scale", n.attention_scale);
    in.boolean("attention_use_alibi_mask", n.attention_use_alibi_mask);
    in.boolean("attention_use_bias", n.attention_use_bias);
    in.boolean("attention_use_padding_mask", n.attention_use_padding_mask);
    in.boolean("attention_use_ragged_offsets", n.attention_use_ragged_offsets);
    in.integer("attention_ragged_query_max_sequence_length", n.attention_ragged_query_max_sequence_length);
    in.integer("attention_ragged_kv_max_sequence_length", n.attention_ragged_kv_max_sequence_length);
    in.boolean("attention_use_paged_kv_cache", n.attention_use_paged_kv_cache);
    in.integer("attention_paged_kv_max_sequence_length", n.attention_paged_kv_max_sequence_length);
    in.real("attention_dropout_probability", n.attention_dropout_probability);
    in.boolean("attention_use_fp8_forward_scaling", n.attention_use_fp8_forward_scaling);
    in.integer("attention_seq_len_q_node", n.attention_seq_len_q_node);
    in.integer("attention_seq_len_kv_node", n.attention_seq_len_kv_node);
    in.integer("attention_ragged_offset_q_node", n.attention_ragged_offset_q_node);
    in.integer("attention_ragged_offset_kv_node", n.attention_ragged_offset_kv_node);
    in.integer("attention_page_table_k_node", n.attention_page_table_k_node);
    in.integer("attention_page_table_v_node", n.attention_page_table_v_node);
    in.integer("attention_dropout_seed_node", n.attention_dropout_seed_node);
    in.integer("attention_dropout_offset_node", n.attention_dropout_offset_node);
    in.integer("attention_descale_q_node", n.attention_descale_q_node);
    in.integer("attention_descale_k_node", n.attention_descale_k_node);
    in.integer("attention_descale_v_node", n.attention_descale_v_node);
    in.integer("attention_descale_s_node", n.attention_descale_s_node);
    in.integer("attention_scale_s_node", n.attention_scale_s_node);
    in.integer("attention_scale_o_node", n.attention_scale_o_node);
    in.integer("attention_amax_s_node", n.attention_amax_s_node);
    in.integer("attention_amax_o_node", n.attention_amax_o_node);

    in.integer("rope_sequence_axis", n.rope_sequence_axis);
    in.integer("rope_head_dim_axis", n.rope_head_dim_axis);
    in.integer("rope_rotary_dim", n.rope_rotary_dim);
    in.real("rope_base", n.rope_base);
    in.integer("rope_position_offset", n.rope_position_offset);
    in.boolean("rope_interleaved", n.rope_interleaved);
    in.boolean("rope_inverse", n.rope_inverse);
    in.integer("rope_scaling_kind", n.rope_scaling_kind);
    in.real("rope_scaling_factor", n.rope_scaling_factor);
    in.integer("rope_original_max_position_embeddings", n.rope_original_max_position_embeddings);
    in.real("rope_attention_factor", n.rope_attention_factor);
    in.real("rope_yarn_beta_fast", n.rope_yarn_beta_fast);
    in.real("rope_yarn_beta_slow", n.rope_yarn_beta_slow);
    in.real("rope_llama3_low_freq_factor", n.rope_llama3_low_freq_factor);
    in.real("rope_llama3_high_freq_factor", n.rope_llama3_high_freq_factor);
    in.realList("rope_long_rope_short_factors", n.rope_long_rope_short_factors);
    in.realList("rope_long_rope_long_factors", n.rope_long_rope_long_factors);
    in.integer("rope_effective_sequence_length_node", n.rope_effective_sequence_length_node);
    in.integer("rope_position_ids_node", n.rope_position_ids_node);
    in.boolean("rope_allow_in_place_materialization", n.rope_allow_in_place_materialization);

    in.integer("rms_norm_normalized_feature_count", n.rms_norm_normalized_feature_count);
    in.real("rms_norm_epsilon", n.rms_norm_epsilon);
    in.integer("rms_norm_packed_row_capacity", n.rms_norm_packed_row_capacity);
    in.integer("layer_norm_normalized_feature_count", n.layer_norm_normalized_feature_count);
    in.real("layer_norm_epsilon", n.layer_norm_epsilon);
    in.integer("layer_norm_packed_row_capacity", n.layer_norm_packed_row_capacity);
    in.boolean("embedding_has_padding_index", n.embedding_has_padding_index);
    in.integer("embedding_padding_index", n.embedding_padding_index);

    if (const auto name = in.text("scan_op"))
        n.scan_op = scanOpFromName(*name);
    if (const auto name = in.text("scan_mode"))
        n.scan_mode = scanModeFromName(*name);
    in.integer("scan_axis", n.scan_axis);
    in.boolean("scan_reverse", n.scan_reverse);

    in.integer("ragged_runtime_batch_size", n.ragged_runtime_batch_size);
    in.integer("ragged_runtime_max_active_values", n.ragged_runtime_max_active_values);
    in.integer("ragged_runtime_max_values_per_row", n.ragged_runtime_max_values_per_row);
    in.integer("ragged_runtime_elements_per_value", n.ragged_runtime_elements_per_value);
    in.boolean("segmented_broadcast_normalize_by_length", n.segmented_broadcast_normalize_by_length);

    in.integerList("reduction_axes", n.reduction_axes);
    in.integerList("reshape_dims", n.reshape_dims);
    in.integerList("view_dims", n.view_dims);
    in.integerList("view_strides", n.view_strides);
    in.integer("view_element_offset", n.view_element_offset);
    in.integerList("squeeze_axes", n.squeeze_axes);
    in.integerList("unsqueeze_axes", n.unsqueeze_axes);
    in.integerList("fill_dims", n.fill_dims);
    in.integerList("broadcast_dims", n.broadcast_dims);
    in.integer("cuda_kernel_spec_index", n.cuda_kernel_spec_index);
    in.integer("cuda_kernel_output_index", n.cuda_kernel_output_index);
    in.integerList("cuda_kernel_input_nodes", n.cuda_kernel_input_nodes);

    if (isRaggedConv1dOp(n.op))
        checkRaggedConv1d(n);
    if (isConv2dOp(n.op))
        readConv2d(in, n);
    else if (isConv3dOp(n.op))
        readConv3d(in, n);
    else
        readStridesAndSymmetricPaddings(in, n);

    if (const auto name = in.text("rms_norm_fused_activation"))
        n.rms_norm_fused_activation = rmsNormFusedActivationFromName(*name);

    int64_t extentSource = static_cast<int64_t>(n.ragged_runtime_extent_source);
    in.integer("ragged_runtime_extent_source", extentSource);
    if (extentSource < 0 || extentSource > 2)
        throw std::runtime_error("Serialized ragged runtime extent has an invalid physical source.");
    n.ragged_runtime_extent_source = static_cast<RaggedRuntimeExtentSource>(extentSource);

    in.dtype("input_tensor_dtype", n.input_tensor_dtype);
    in.dtype("output_dtype", n.output_dtype);
    in.dtype("compute_dtype", n.compute_dtype);
    in.dtype("backward_output_dtype", n.backward_output_dtype);
    in.dtype("backward_compute_dtype", n.backward_compute_dtype);
    return n;
}

}  // namespace VexaImplementation
