/*
 * Turns one expression node into a JSON object and back. Both directions walk the same list of
 * plain members and handle by hand the fields saved as names, as widened integers or as nullable
 * types. The op is read first, because it decides which fields are required and which convolution
 * layout applies. Keys such as conv_stride_h belong to the conv_ members for a 2-D convolution and
 * to the conv3d_ members for the other ops, so writer and reader must branch alike. Plain members
 * absent from the object keep the value of a fresh node, while refused values throw.
 */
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
#include <type_traits>
#include <vector>

namespace VexaImplementation {
namespace {

using nlohmann::json;

// The backward ops count as conv2d too, so they are saved and checked with the same layout as the
// forward op.
bool isConv2dOp(ExprOp op) {
    return op == ExprOp::CONV2D || op == ExprOp::CONV2D_BWD_DATA || op == ExprOp::CONV2D_BWD_FILTER;
}

// These three ops are written with separate leading and trailing paddings and with dilations in
// three dimensions; readConv3d also takes the symmetric form for them.
bool isConv3dOp(ExprOp op) {
    return op == ExprOp::CONV3D || op == ExprOp::CONV3D_BWD_DATA || op == ExprOp::CONV3D_BWD_FILTER;
}

// Not conv3d ops here: their geometry sits in the ragged_conv members of the plain list, and their
// conv_ keys use the symmetric form like those of an ordinary op.
bool isRaggedConv1dOp(ExprOp op) {
    return op == ExprOp::RAGGED_CONV1D_CAUSAL || op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA ||
           op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER;
}

// Inverts matmulEpilogueName by trying the listed values, so the spelling is kept in one place. A
// new enumerator must be added to this list as well, or a document saved with it is refused on
// reading.
MatmulEpilogue matmulEpilogueFromName(const std::string &name) {
    for (const MatmulEpilogue epilogue : {MatmulEpilogue::Default, MatmulEpilogue::Relu, MatmulEpilogue::Gelu})
        if (name == matmulEpilogueName(epilogue))
            return epilogue;
    throw std::runtime_error("Unknown matmul epilogue name in serialized expression: " + name);
}

// Searches like matmulEpilogueFromName, but over the backward enumeration, whose names come from a
// function of their own.
MatmulBackwardEpilogue matmulBackwardEpilogueFromName(const std::string &name) {
    for (const MatmulBackwardEpilogue epilogue :
         {MatmulBackwardEpilogue::Default, MatmulBackwardEpilogue::DRelu, MatmulBackwardEpilogue::DGelu})
        if (name == matmulBackwardEpilogueName(epilogue))
            return epilogue;
    throw std::runtime_error("Unknown matmul backward epilogue name in serialized expression: " + name);
}

// The list must cover what exprNodeToJson can write: scan_op is saved whatever the node's op is,
// so a value left out here would make even a node without a scan unreadable.
ScanOp scanOpFromName(const std::string &name) {
    for (const ScanOp op : {ScanOp::Sum, ScanOp::Min, ScanOp::Max, ScanOp::Product, ScanOp::ArgMin, ScanOp::ArgMax})
        if (name == scanOpToString(op))
            return op;
    throw std::runtime_error("Unknown scan op '" + name + "'.");
}

// The comparison is exact, so a name that differs in case is refused. As with scan_op, the mode is
// saved for nodes of every op.
ScanMode scanModeFromName(const std::string &name) {
    for (const ScanMode mode : {ScanMode::Exclusive, ScanMode::Inclusive})
        if (name == scanModeToString(mode))
            return mode;
    throw std::runtime_error("Unknown scan mode '" + name + "'.");
}

// An unset type is saved as null, not dropped, so its key is present in the document;
// NodeObjectReader::dtype turns the null back into an empty optional.
json optionalDTypeToJson(const std::optional<DataType> &dtype) { return dtype ? json(*dtype) : json(nullptr); }

/// Reads the members of one node object with the defaults of a fresh node.
class NodeObjectReader {
   public:
    // Keeps a reference, not a copy: the JSON object must outlive the reader, and a temporary
    // passed here would dangle.
    explicit NodeObjectReader(const json &object) : object_(object) {}

    // Tests presence alone: a key holding null counts as present. readConv2d and readConv3d follow
    // it with requiredInteger, which reads the value itself.
    bool has(const char *key) const { return object_.contains(key); }

    template <std::integral T>
    void integer(const char *key, T &field) const {
        // The current value of the field is passed as the fallback, so an absent key leaves what
        // the caller put there.
        field = readJsonIntegerOr<T>(object_, key, field);
    }
    // Takes no fallback, unlike integer: used where a default taken silently would change the
    // geometry of a convolution.
    template <std::integral T>
    T requiredInteger(const char *key) const {
        return readJsonRequiredInteger<T>(object_, key);
    }
    // The library's bool conversion takes a JSON true or false; a number such as 1 raises its type
    // error.
    void boolean(const char *key, bool &field) const {
        if (const auto found = object_.find(key); found != object_.end())
            field = found->get<bool>();
    }
    // Reads through readJsonReal, whereas the float overload below goes through
    // readFiniteJsonNumber; the type of the field decides which one runs.
    void real(const char *key, double &field) const {
        if (const auto found = object_.find(key); found != object_.end())
            field = readJsonReal(*found, key);
    }
    void real(const char *key, float &field) const {
        if (const auto found = object_.find(key); found != object_.end()) {
            // A double beyond the float range would become an infinity, which the writer saves as null.
            const double value = readFiniteJsonNumber(*found, key);
            // Checked before the cast because converting a double outside the float range is
            // undefined in C++. The float limit is about 3.4e38, so 1e39 and, through fabs, -1e39
            // throw, while 1e38 passes.
            if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
                throw std::runtime_error("Serialized expression field '" + std::string(key) + "' holds " +
                                         found->dump() + ", which is outside the range of its 32-bit float type.");
            field = static_cast<float>(value);
        }
    }
    // An empty result means the key is absent, and the callers then keep the node's default. A
    // value that is not a string, null included, raises the library's type error.
    std::optional<std::string> text(const char *key) const {
        if (const auto found = object_.find(key); found != object_.end())
            return found->get<std::string>();
        return std::nullopt;
    }
    template <std::integral T>
    void integerList(const char *key, std::vector<T> &field) const {
        // Without the key the field keeps its contents; an empty array is a different case and
        // empties it.
        const auto found = object_.find(key);
        if (found == object_.end())
            return;
        if (!found->is_array()) {
            field = found->get<std::vector<T>>();  // the JSON library's type error
            return;
        }
        // Drops the defaults first, since the loop appends. An element that throws leaves the list
        // partly filled, which does no harm in exprNodeFromJson because the exception discards its
        // local node.
        field.clear();
        field.reserve(found->size());
        // Elements are read one at a time through readJsonInteger, because the library's own
        // vector conversion casts numbers to T without a range check: 300 would become 44 in a
        // uint8_t.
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
        // Goes through the finite reader, as the library dumps a NaN or an infinity as null and
        // the value could not be recovered from that.
        for (const json &element : *found)
            field.push_back(readFiniteJsonNumber(element, key));
    }
    /// One member of the shared list, read by its type.
    template <typename T>
    void member(const char *key, T &field) const {
        // bool must be tested first, because std::is_integral_v holds for it too and a JSON true
        // would go to the integer reader. Vectors of doubles are split off before the last branch,
        // whose integerList is constrained to integral elements; a member of an enumeration type
        // would also end up there and fail to compile.
        if constexpr (std::is_same_v<T, bool>)
            boolean(key, field);
        else if constexpr (std::is_integral_v<T>)
            integer(key, field);
        else if constexpr (std::is_floating_point_v<T>)
            real(key, field);
        else if constexpr (std::is_same_v<T, std::vector<double>>)
            realList(key, field);
        else
            integerList(key, field);
    }
    // Unlike the other readers this one does not keep the default: an absent key and a null both
    // clear the field.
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

// Note [One list of node members]
// Most members go to the document as they are and come back over the value of a fresh node under
// the same key; they are listed once here, in reading order, and the writer and the reader walk
// the list. The members written as names, as a wider integer, as text for a non-finite value, in
// a layout of their own (the convolutions) or only when set stay with the writer and the reader.
template <typename Node, typename Visit>
void forEachPlainMember(Node &n, Visit &&visit) {
    // Node is deduced as const ExprNode for the writer and as ExprNode for the reader, so one list
    // serves both. A key is part of the saved format: after a rename, the walk would not fail on
    // an older document, but would ignore the value under the old key and leave the default in
    // place.
    visit("lhs", n.lhs);
    visit("rhs", n.rhs);
    visit("aux", n.aux);
    visit("input_slot", n.input_slot);
    visit("alpha_node", n.alpha_node);
    visit("beta_node", n.beta_node);
    visit("transpose_lhs", n.transpose_lhs);
    visit("transpose_rhs", n.transpose_rhs);
    visit("transpose_aux", n.transpose_aux);
    visit("matmul_epilogue_aux", n.matmul_epilogue_aux);
    visit("matmul_forward_epilogue_aux", n.matmul_forward_epilogue_aux);
    visit("matmul_packed_row_capacity", n.matmul_packed_row_capacity);

    // For a ragged causal Conv1D, requireRaggedConv1dFields has checked that the eight ragged_conv
    // keys are present before this list is read, and checkRaggedConv1d tests their values
    // afterwards.
    visit("ragged_conv_stride", n.ragged_conv_stride);
    visit("ragged_conv_dilation", n.ragged_conv_dilation);
    visit("ragged_conv_pre_padding", n.ragged_conv_pre_padding);
    visit("ragged_conv_post_padding", n.ragged_conv_post_padding);
    visit("ragged_conv1d_input_channels", n.ragged_conv1d_input_channels);
    visit("ragged_conv1d_output_channels", n.ragged_conv1d_output_channels);
    visit("ragged_conv1d_kernel_width", n.ragged_conv1d_kernel_width);
    visit("ragged_conv1d_groups", n.ragged_conv1d_groups);
    visit("softmax_algorithm", n.softmax_algorithm);
    visit("softmax_mode", n.softmax_mode);

    visit("attention_q_layout", n.attention_q_layout);
    visit("attention_k_layout", n.attention_k_layout);
    visit("attention_v_layout", n.attention_v_layout);
    visit("attention_o_layout", n.attention_o_layout);
    visit("attention_mask_kind", n.attention_mask_kind);
    visit("attention_diagonal_left_bound", n.attention_diagonal_left_bound);
    visit("attention_diagonal_right_bound", n.attention_diagonal_right_bound);
    visit("attention_has_scale", n.attention_has_scale);
    visit("attention_scale", n.attention_scale);
    visit("attention_use_alibi_mask", n.attention_use_alibi_mask);
    visit("attention_use_bias", n.attention_use_bias);
    visit("attention_use_padding_mask", n.attention_use_padding_mask);
    visit("attention_use_ragged_offsets", n.attention_use_ragged_offsets);
    visit("attention_ragged_query_max_sequence_length", n.attention_ragged_query_max_sequence_length);
    visit("attention_ragged_kv_max_sequence_length", n.attention_ragged_kv_max_sequence_length);
    visit("attention_use_paged_kv_cache", n.attention_use_paged_kv_cache);
    visit("attention_paged_kv_max_sequence_length", n.attention_paged_kv_max_sequence_length);
    visit("attention_dropout_probability", n.attention_dropout_probability);
    visit("attention_use_fp8_forward_scaling", n.attention_use_fp8_forward_scaling);
    visit("attention_seq_len_q_node", n.attention_seq_len_q_node);
    visit("attention_seq_len_kv_node", n.attention_seq_len_kv_node);
    visit("attention_ragged_offset_q_node", n.attention_ragged_offset_q_node);
    visit("attention_ragged_offset_kv_node", n.attention_ragged_offset_kv_node);
    visit("attention_page_table_k_node", n.attention_page_table_k_node);
    visit("attention_page_table_v_node", n.attention_page_table_v_node);
    visit("attention_dropout_seed_node", n.attention_dropout_seed_node);
    visit("attention_dropout_offset_node", n.attention_dropout_offset_node);
    visit("attention_descale_q_node", n.attention_descale_q_node);
    visit("attention_descale_k_node", n.attention_descale_k_node);
    visit("attention_descale_v_node", n.attention_descale_v_node);
    visit("attention_descale_s_node", n.attention_descale_s_node);
    visit("attention_scale_s_node", n.attention_scale_s_node);
    visit("attention_scale_o_node", n.attention_scale_o_node);
    visit("attention_amax_s_node", n.attention_amax_s_node);
    visit("attention_amax_o_node", n.attention_amax_o_node);

    visit("rope_sequence_axis", n.rope_sequence_axis);
    visit("rope_head_dim_axis", n.rope_head_dim_axis);
    visit("rope_rotary_dim", n.rope_rotary_dim);
    visit("rope_base", n.rope_base);
    visit("rope_position_offset", n.rope_position_offset);
    visit("rope_interleaved", n.rope_interleaved);
    visit("rope_inverse", n.rope_inverse);
    visit("rope_scaling_factor", n.rope_scaling_factor);
    visit("rope_original_max_position_embeddings", n.rope_original_max_position_embeddings);
    visit("rope_attention_factor", n.rope_attention_factor);
    visit("rope_yarn_beta_fast", n.rope_yarn_beta_fast);
    visit("rope_yarn_beta_slow", n.rope_yarn_beta_slow);
    visit("rope_llama3_low_freq_factor", n.rope_llama3_low_freq_factor);
    visit("rope_llama3_high_freq_factor", n.rope_llama3_high_freq_factor);
    visit("rope_long_rope_short_factors", n.rope_long_rope_short_factors);
    visit("rope_long_rope_long_factors", n.rope_long_rope_long_factors);
    visit("rope_effective_sequence_length_node", n.rope_effective_sequence_length_node);
    visit("rope_position_ids_node", n.rope_position_ids_node);
    visit("rope_allow_in_place_materialization", n.rope_allow_in_place_materialization);

    visit("rms_norm_normalized_feature_count", n.rms_norm_normalized_feature_count);
    visit("rms_norm_epsilon", n.rms_norm_epsilon);
    visit("rms_norm_packed_row_capacity", n.rms_norm_packed_row_capacity);
    visit("layer_norm_normalized_feature_count", n.layer_norm_normalized_feature_count);
    visit("layer_norm_epsilon", n.layer_norm_epsilon);
    visit("layer_norm_packed_row_capacity", n.layer_norm_packed_row_capacity);
    visit("embedding_has_padding_index", n.embedding_has_padding_index);
    visit("embedding_padding_index", n.embedding_padding_index);

    visit("scan_axis", n.scan_axis);
    visit("scan_reverse", n.scan_reverse);

    // The four ragged_runtime members are optional for other ops, but a ragged causal Conv1D is
    // refused beforehand if one of their keys is absent.
    visit("ragged_runtime_batch_size", n.ragged_runtime_batch_size);
    visit("ragged_runtime_max_active_values", n.ragged_runtime_max_active_values);
    visit("ragged_runtime_max_values_per_row", n.ragged_runtime_max_values_per_row);
    visit("ragged_runtime_elements_per_value", n.ragged_runtime_elements_per_value);
    visit("segmented_broadcast_normalize_by_length", n.segmented_broadcast_normalize_by_length);

    // broadcast_dims is left out of these lists because the writer omits it when empty;
    // exprNodeFromJson reads it on its own.
    visit("reduction_axes", n.reduction_axes);
    visit("reshape_dims", n.reshape_dims);
    visit("view_dims", n.view_dims);
    visit("view_strides", n.view_strides);
    visit("view_element_offset", n.view_element_offset);
    visit("squeeze_axes", n.squeeze_axes);
    visit("unsqueeze_axes", n.unsqueeze_axes);
    visit("fill_dims", n.fill_dims);
    visit("cuda_kernel_spec_index", n.cuda_kernel_spec_index);
    visit("cuda_kernel_output_index", n.cuda_kernel_output_index);
    visit("cuda_kernel_input_nodes", n.cuda_kernel_input_nodes);
}

// Must run before the plain members are read: those keep a fresh node's value for an absent key,
// so a Conv1D lacking its kernel width would load with a default in silence. Presence is what
// counts here: output_dtype may hold null and then reads as unset.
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
    // Zero groups are rejected earlier in the && chain than the two remainders, which would
    // otherwise divide by zero. With 2 groups, 6 input and 4 output channels pass; with 4 groups,
    // 6 % 4 leaves 2 and the node is refused.
    const bool valid = node.ragged_conv_stride == 1 && node.ragged_conv_dilation > 0 &&
                       node.ragged_conv1d_input_channels != 0 && node.ragged_conv1d_output_channels != 0 &&
                       groups != 0 && node.ragged_conv1d_kernel_width != 0 &&
                       node.ragged_conv1d_input_channels % groups == 0 &&
                       node.ragged_conv1d_output_channels % groups == 0;
    if (!valid)
        throw std::runtime_error("Serialized ragged causal Conv1D metadata is invalid.");
    // The leading padding is recomputed from kernel width and dilation and compared with the saved
    // one, so a document cannot carry a padding that disagrees with its kernel. This follows the
    // checks above so that causal gets a non-zero width and a positive dilation.
    const int32_t prePadding =
        ConvolutionSpatial1d::causal(node.ragged_conv1d_kernel_width, 1, node.ragged_conv_dilation).pre_padding;
    if (node.ragged_conv_pre_padding != prePadding || node.ragged_conv_post_padding != 0)
        throw std::runtime_error("Serialized ragged Conv1D must use stride-1 causal padding.");
}

void readConv2d(const NodeObjectReader &in, ExprNode &node) {
    // The five keys are tested together first, so that an object with symmetric conv_pad keys gets
    // this message and not a complaint about a single field. Strides and dilations are not part of
    // the test and are left to requiredInteger.
    for (const char *key : {"conv_pre_padding_h", "conv_post_padding_h", "conv_pre_padding_w", "conv_post_padding_w",
                            "conv_groups"})
        if (!in.has(key))
            throw std::runtime_error(
                "Serialized Conv2D expression requires current explicit pre/post padding and groups fields; legacy "
                "convolution serialization is not supported.");
    node.conv_groups = in.requiredInteger<uint64_t>("conv_groups");
    if (node.conv_groups == 0)
        throw std::runtime_error("Serialized Conv2D expression groups must be positive.");
    // These go to the conv_ members, not to the conv3d_ members that the other ops fill from the
    // same stride keys.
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
    // Zero padding is allowed, whereas strides and dilations start at 1; the two sides of an axis
    // may differ.
    if (node.conv_pre_padding_h < 0 || node.conv_post_padding_h < 0 || node.conv_pre_padding_w < 0 ||
        node.conv_post_padding_w < 0)
        throw std::runtime_error("Serialized Conv2D expression padding must be non-negative.");
}

// Strides and the symmetric legacy paddings that every operation but conv2d and the explicit conv3d
// form carries in the 3-D group.
void readStridesAndSymmetricPaddings(const NodeObjectReader &in, ExprNode &node) {
    // The key says conv_stride_h, but the value goes to conv3d_stride_h. An absent key leaves the
    // stride of the fresh node.
    in.integer("conv_stride_d", node.conv3d_stride_d);
    in.integer("conv_stride_h", node.conv3d_stride_h);
    in.integer("conv_stride_w", node.conv3d_stride_w);
    // Starting from 0 means that an absent pad key clears both sides, whatever the fresh node
    // holds. A saved conv_pad_h of 2 gives 2 before and 2 after.
    int32_t padD = 0, padH = 0, padW = 0;
    in.integer("conv_pad_d", padD);
    in.integer("conv_pad_h", padH);
    in.integer("conv_pad_w", padW);
    node.conv3d_pre_padding_d = node.conv3d_post_padding_d = padD;
    node.conv3d_pre_padding_h = node.conv3d_post_padding_h = padH;
    node.conv3d_pre_padding_w = node.conv3d_post_padding_w = padW;
}

// Accepts two layouts: the explicit one with nine padding and dilation keys, which exprNodeToJson
// writes, and the symmetric one with conv_pad keys, where the dilations keep a fresh node's
// values. The range checks at the end cover both.
void readConv3d(const NodeObjectReader &in, ExprNode &node) {
    if (!in.has("conv_groups"))
        throw std::runtime_error("Serialized Conv3D expression requires current groups field.");
    node.conv_groups = in.requiredInteger<uint64_t>("conv_groups");
    if (node.conv_groups == 0)
        throw std::runtime_error("Serialized Conv3D expression groups must be positive.");
    static constexpr std::array<const char *, 9> kExplicit{
        "conv_pre_padding_d", "conv_post_padding_d", "conv_pre_padding_h", "conv_post_padding_h", "conv_pre_padding_w",
        "conv_post_padding_w", "conv_dilation_d", "conv_dilation_h", "conv_dilation_w"};
    // Counting the keys tells the layouts apart: 0 is the symmetric one, 9 the explicit one, and a
    // number between, such as 8, is refused rather than completed with defaults.
    size_t present = 0;
    for (const char *key : kExplicit)
        present += in.has(key) ? 1 : 0;
    if (present != 0 && present != kExplicit.size())
        throw std::runtime_error("Serialized Conv3D expression has an incomplete spatial descriptor.");
    // Needed for both layouts, since it also reads the strides. In the explicit one the paddings
    // it sets, 0 when the conv_pad keys are absent, are overwritten just below, so this call has
    // to come first.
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
    // Strides and, in the symmetric layout, dilations may still be defaults at this point, so the
    // ranges are tested on the finished node and not while reading.
    if (node.conv3d_stride_d < 1 || node.conv3d_stride_h < 1 || node.conv3d_stride_w < 1)
        throw std::runtime_error("Serialized Conv3D expression stride must be positive.");
    if (node.conv3d_dilation_d < 1 || node.conv3d_dilation_h < 1 || node.conv3d_dilation_w < 1)
        throw std::runtime_error("Serialized Conv3D expression dilation must be positive.");
    if (node.conv3d_pre_padding_d < 0 || node.conv3d_post_padding_d < 0 || node.conv3d_pre_padding_h < 0 ||
        node.conv3d_post_padding_h < 0 || node.conv3d_pre_padding_w < 0 || node.conv3d_post_padding_w < 0)
        throw std::runtime_error("Serialized Conv3D expression padding must be non-negative.");
}

}  // namespace

// Default values are written too: apart from broadcast_dims and the convolution keys, the set of
// keys does not depend on the node.
json exprNodeToJson(const ExprNode &n) {
    json j = json::object();
    // The library picks the JSON form from the member's type: a bool, a number or an array.
    forEachPlainMember(n, [&](const char *key, const auto &field) { j[key] = field; });
    j["op"] = exprOpExternalName(n.op);
    // The library would dump a non-finite number as null and lose it; writeJsonReal saves such a
    // value as text instead.
    j["scalar_fp"] = writeJsonReal(n.scalar_fp);
    j["alpha_fp"] = writeJsonReal(n.alpha_fp);
    j["beta_fp"] = writeJsonReal(n.beta_fp);
    j["matmul_epilogue"] = matmulEpilogueName(n.matmul_epilogue);
    j["matmul_backward_epilogue"] = matmulBackwardEpilogueName(n.matmul_backward_epilogue);
    // This member, rope_scaling_kind and ragged_runtime_extent_source are saved by number, so
    // renumbering their values would change the meaning of saved documents.
    j["matmul_packed_row_binding"] = static_cast<int32_t>(n.matmul_packed_row_binding);
    j["rope_scaling_kind"] = static_cast<int32_t>(n.rope_scaling_kind);

    // Must mirror the branches of exprNodeFromJson: the shared height and width keys come from the
    // conv_ members here and from the conv3d_ members in the else branch. A key moved to the wrong
    // branch would still give valid JSON, but would load into a different member.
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
        // The nine explicit keys are written together, because readConv3d refuses a partial set.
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
            // One number per axis is saved, taken from the leading padding, and the reader gives
            // it to both sides, so this form suits nodes whose two paddings are equal.
            j["conv_pad_d"] = n.conv3d_pre_padding_d;
            j["conv_pad_h"] = n.conv3d_pre_padding_h;
            j["conv_pad_w"] = n.conv3d_pre_padding_w;
        }
    }
    j["conv_groups"] = n.conv_groups;

    j["rms_norm_fused_activation"] = rmsNormFusedActivationName(n.rms_norm_fused_activation);
    j["scan_op"] = scanOpToString(n.scan_op);
    j["scan_mode"] = scanModeToString(n.scan_mode);
    j["ragged_runtime_extent_source"] = static_cast<int32_t>(n.ragged_runtime_extent_source);

    j["input_tensor_dtype"] = optionalDTypeToJson(n.input_tensor_dtype);
    j["output_dtype"] = optionalDTypeToJson(n.output_dtype);
    j["compute_dtype"] = optionalDTypeToJson(n.compute_dtype);
    j["backward_output_dtype"] = optionalDTypeToJson(n.backward_output_dtype);
    j["backward_compute_dtype"] = optionalDTypeToJson(n.backward_compute_dtype);
    // An empty list leaves no key behind, and the reader then keeps the list of a fresh node.
    if (!n.broadcast_dims.empty())
        j["broadcast_dims"] = n.broadcast_dims;
    return j;
}

ExprNode exprNodeFromJson(const json &object) {
    ExprNode n;
    // at throws the library's error when the key is absent or the document is not an object. The
    // find calls in NodeObjectReader would take both cases for an absent member, so this line is
    // what stops a non-object from loading as a default node.
    n.op = exprOpFromExternalName(object.at("op").get<std::string>());
    const NodeObjectReader in(object);
    if (isRaggedConv1dOp(n.op))
        requireRaggedConv1dFields(in);

    in.real("scalar_fp", n.scalar_fp);
    in.real("alpha_fp", n.alpha_fp);
    in.real("beta_fp", n.beta_fp);
    if (const auto name = in.text("matmul_epilogue"))
        n.matmul_epilogue = matmulEpilogueFromName(*name);
    if (const auto name = in.text("matmul_backward_epilogue"))
        n.matmul_backward_epilogue = matmulBackwardEpilogueFromName(*name);
    // integer accepts integral types, so the enumeration passes through a uint8_t that starts from
    // the node's default; with the key absent, the cast back restores that same value.
    uint8_t packedRowBinding = static_cast<uint8_t>(n.matmul_packed_row_binding);
    in.integer("matmul_packed_row_binding", packedRowBinding);
    n.matmul_packed_row_binding = static_cast<MatmulPackedRowBinding>(packedRowBinding);
    in.integer("rope_scaling_kind", n.rope_scaling_kind);
    if (const auto name = in.text("scan_op"))
        n.scan_op = scanOpFromName(*name);
    if (const auto name = in.text("scan_mode"))
        n.scan_mode = scanModeFromName(*name);
    // Has to come before checkRaggedConv1d, which tests members filled here.
    forEachPlainMember(n, [&](const char *key, auto &field) { in.member(key, field); });
    in.integerList("broadcast_dims", n.broadcast_dims);

    if (isRaggedConv1dOp(n.op))
        checkRaggedConv1d(n);
    // A ragged Conv1D matches neither test, so it takes the last branch with the ordinary ops and
    // gets strides and symmetric paddings in the conv3d_ members.
    if (isConv2dOp(n.op))
        readConv2d(in, n);
    else if (isConv3dOp(n.op))
        readConv3d(in, n);
    else
        readStridesAndSymmetricPaddings(in, n);

    if (const auto name = in.text("rms_norm_fused_activation"))
        n.rms_norm_fused_activation = rmsNormFusedActivationFromName(*name);

    // Read into an int64_t so that the check sees an out-of-range number before it is cast to the
    // enumeration. The values 0, 1 and 2 pass; -1 and 3 throw.
    int64_t extentSource = static_cast<int64_t>(n.ragged_runtime_extent_source);
    in.integer("ragged_runtime_extent_source", extentSource);
    if (extentSource < 0 || extentSource > 2)
        throw std::runtime_error("Serialized ragged runtime extent has an invalid physical source.");
    n.ragged_runtime_extent_source = static_cast<RaggedRuntimeExtentSource>(extentSource);

    // Names become types through from_json in DataTypeJson.cpp, so an unknown name throws there
    // and the half-built node is discarded.
    in.dtype("input_tensor_dtype", n.input_tensor_dtype);
    in.dtype("output_dtype", n.output_dtype);
    in.dtype("compute_dtype", n.compute_dtype);
    in.dtype("backward_output_dtype", n.backward_output_dtype);
    in.dtype("backward_compute_dtype", n.backward_compute_dtype);
    return n;
}

}  // namespace VexaImplementation
