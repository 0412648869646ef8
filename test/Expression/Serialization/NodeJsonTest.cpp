/*
 * Pins down how expression nodes and data types are written to JSON and read back. Round trips
 * write a node, read it and write it again, then compare the two JSON documents, so nodes need no
 * equality operator; asserts on single keys and fields cover what such a comparison cannot show.
 * Refusals are matched by their exact message through thrownText, or by exception type where the
 * JSON library itself throws. The tests share helpers and no mutable state, so they can run in any
 * order.
 */
#include "SerializationTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/Expression/Serialization/DataTypeJson.h"
#include "Utilities/Expression/Serialization/ExprNodeJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace SerializationTest;
using VexaTest::thrownText;

/// A node in which every field the JSON carries differs from its default.
ExprNode populatedNode(ExprOp op) {
    // A round trip reveals a field the reader skips only when its value differs from the default
    // the reader falls back to. A field added to the JSON therefore needs a non-default value here
    // too. The 2-D convolution group, the 3-D dilations and conv_groups are left alone here; the
    // convolution test sets values for them on its own copies.
    ExprNode n;
    n.op = op;
    // Neighbouring indices differ on purpose. If the reader swapped lhs and rhs, the second
    // writing would hold 2 and 1 instead of 1 and 2 and the comparison would fail; equal values
    // would hide the swap.
    n.lhs = 1, n.rhs = 2, n.aux = 3, n.input_slot = 4;
    n.scalar_fp = 0.25, n.alpha_fp = 2.0, n.beta_fp = -1.5, n.alpha_node = 5, n.beta_node = 6;
    n.transpose_lhs = n.transpose_rhs = n.transpose_aux = true;
    n.matmul_epilogue = MatmulEpilogue::Gelu;
    n.matmul_backward_epilogue = MatmulBackwardEpilogue::DRelu;
    n.matmul_epilogue_aux = 7, n.matmul_forward_epilogue_aux = true;
    n.matmul_packed_row_binding = MatmulPackedRowBinding::RowsOfB, n.matmul_packed_row_capacity = 99;
    n.conv3d_stride_d = 2, n.conv3d_stride_h = 3, n.conv3d_stride_w = 4;
    // Pre and post padding are equal on each axis because operations other than the convolutions
    // write a single conv_pad key per axis, which has room for one value. The attention node below
    // shows this with conv_pad_w, written as 3.
    n.conv3d_pre_padding_d = n.conv3d_post_padding_d = 1;
    n.conv3d_pre_padding_h = n.conv3d_post_padding_h = 2;
    n.conv3d_pre_padding_w = n.conv3d_post_padding_w = 3;
    n.ragged_conv_stride = 5, n.ragged_conv_dilation = 6, n.ragged_conv_pre_padding = 7, n.ragged_conv_post_padding = 8;
    n.ragged_conv1d_input_channels = 9, n.ragged_conv1d_output_channels = 10, n.ragged_conv1d_kernel_width = 11;
    n.ragged_conv1d_groups = 12;
    n.softmax_algorithm = 2, n.softmax_mode = 0;
    n.attention_q_layout = n.attention_k_layout = n.attention_v_layout = n.attention_o_layout = 1;
    n.attention_mask_kind = 3, n.attention_diagonal_left_bound = -4, n.attention_diagonal_right_bound = 5;
    // 0.1f has no exact binary form, so the round trip also shows that a float passes through the
    // JSON number without drifting.
    n.attention_has_scale = true, n.attention_scale = 0.1f;
    n.attention_use_alibi_mask = n.attention_use_bias = n.attention_use_padding_mask = true;
    n.attention_use_ragged_offsets = true;
    n.attention_ragged_query_max_sequence_length = 64, n.attention_ragged_kv_max_sequence_length = 128;
    n.attention_use_paged_kv_cache = true, n.attention_paged_kv_max_sequence_length = -1;
    n.attention_dropout_probability = 0.3f, n.attention_use_fp8_forward_scaling = true;
    // Hands out 20 to 37 to the eighteen optional node references in list order. Distinct numbers
    // matter here because the fields have the same type and similar names, so a mix-up between two
    // keys would otherwise go unnoticed.
    uint32_t next = 20;
    for (uint32_t *field :
         {&n.attention_seq_len_q_node, &n.attention_seq_len_kv_node, &n.attention_ragged_offset_q_node,
          &n.attention_ragged_offset_kv_node, &n.attention_page_table_k_node, &n.attention_page_table_v_node,
          &n.attention_dropout_seed_node, &n.attention_dropout_offset_node, &n.attention_descale_q_node,
          &n.attention_descale_k_node, &n.attention_descale_v_node, &n.attention_descale_s_node,
          &n.attention_scale_s_node, &n.attention_scale_o_node, &n.attention_amax_s_node, &n.attention_amax_o_node,
          &n.rope_effective_sequence_length_node, &n.rope_position_ids_node})
        *field = next++;
    n.rope_sequence_axis = 1, n.rope_head_dim_axis = 0, n.rope_rotary_dim = 32, n.rope_base = 500000.0;
    n.rope_position_offset = -3, n.rope_interleaved = n.rope_inverse = true, n.rope_scaling_kind = 2;
    n.rope_scaling_factor = 8.0, n.rope_original_max_position_embeddings = 8192, n.rope_attention_factor = 0.5;
    n.rope_yarn_beta_fast = 16.0, n.rope_yarn_beta_slow = 2.0;
    n.rope_llama3_low_freq_factor = 1.5, n.rope_llama3_high_freq_factor = 3.5;
    // The two factor lists differ in length as well as in content, so reading one in place of the
    // other changes the document.
    n.rope_long_rope_short_factors = {1.0, 1.25}, n.rope_long_rope_long_factors = {2.0};
    n.rope_allow_in_place_materialization = true;
    n.rms_norm_normalized_feature_count = 4096, n.rms_norm_epsilon = 1e-6;
    n.rms_norm_fused_activation = CudnnRmsNormFusedActivation::Swish, n.rms_norm_packed_row_capacity = 17;
    n.layer_norm_normalized_feature_count = 512, n.layer_norm_epsilon = 1e-3, n.layer_norm_packed_row_capacity = 18;
    n.embedding_has_padding_index = true, n.embedding_padding_index = 19;
    n.scan_op = ScanOp::ArgMax, n.scan_mode = ScanMode::Inclusive, n.scan_axis = 2, n.scan_reverse = true;
    n.ragged_runtime_extent_source = RaggedRuntimeExtentSource::HOST_EXTENT;
    n.ragged_runtime_batch_size = 8, n.ragged_runtime_max_active_values = 800, n.ragged_runtime_max_values_per_row = 100;
    n.ragged_runtime_elements_per_value = 3, n.segmented_broadcast_normalize_by_length = true;
    // Five different types for the five type fields, again so that an exchange between, say,
    // output and compute type shows up in the second writing.
    n.input_tensor_dtype = DataType::FP8_E4M3, n.output_dtype = DataType::BOOLEAN, n.compute_dtype = DataType::BF16;
    n.backward_output_dtype = DataType::FP16, n.backward_compute_dtype = DataType::TF32;
    n.reduction_axes = {0, 2}, n.reshape_dims = {4, 5}, n.view_dims = {6}, n.view_strides = {7};
    n.view_element_offset = 8, n.squeeze_axes = {1}, n.unsqueeze_axes = {3}, n.fill_dims = {9, 10};
    n.broadcast_dims = {11, 12};
    n.cuda_kernel_spec_index = 1, n.cuda_kernel_output_index = 2, n.cuda_kernel_input_nodes = {3, 4};
    return n;
}

TEST(NodeJson, AnObjectWithOnlyAnOperationReadsAsADefaultNode) {
    ExprNode expected;
    expected.op = ExprOp::ADD;
    // A document may leave out everything but the operation. Comparing written forms shows that
    // the reader starts from the same defaults as a freshly constructed node.
    const ExprNode read = exprNodeFromJson(json{{"op", "add"}});
    EXPECT_EQ(exprNodeToJson(read), exprNodeToJson(expected));
    // Direct checks of a few defaults. The comparison above would still pass if a default changed
    // in the node type, since both sides would change together, yet documents that omit the key
    // would then silently read differently.
    EXPECT_EQ(read.lhs, kNoExprNode);
    EXPECT_EQ(read.rope_base, 10000.0);
    EXPECT_EQ(read.scan_axis, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(read.ragged_runtime_elements_per_value, 1u);
    EXPECT_FALSE(read.output_dtype.has_value());

    const json written = exprNodeToJson(expected);
    // A missing operand is written as the plain number 2^32 - 1 and not as null. An unset data
    // type is written as null, while an empty broadcast_dims is left out of the document
    // altogether.
    EXPECT_EQ(written.at("lhs"), 4294967295u);
    EXPECT_TRUE(written.at("output_dtype").is_null());
    EXPECT_FALSE(written.contains("broadcast_dims"));
    EXPECT_EQ(written.at("rms_norm_fused_activation"), "none");
    EXPECT_EQ(written.at("scan_mode"), "exclusive");
}

TEST(NodeJson, EveryFieldSurvivesWritingAndReading) {
    // The keys checked in the loop are expected for all three operations; attention_scale, for
    // one, is written for ROPE and MATMUL nodes as well. On failure opName tells which operation
    // was being tried.
    for (const ExprOp op : {ExprOp::ATTENTION, ExprOp::ROPE, ExprOp::MATMUL}) {
        const json written = exprNodeToJson(populatedNode(op));
        // A field that the writer leaves out is absent from both documents and does not fail this
        // comparison, which is why some keys are also looked up by name below.
        EXPECT_EQ(exprNodeToJson(exprNodeFromJson(written)), written) << opName(op);
        EXPECT_EQ(written.at("output_dtype"), "boolean");
        EXPECT_EQ(written.at("backward_compute_dtype"), "tf32");
        EXPECT_EQ(written.at("broadcast_dims"), json::array({11, 12}));
        // The float is widened to double before it is written, giving about 0.1000000015.
        // Comparing with the double literal 0.1 would fail.
        EXPECT_EQ(written.at("attention_scale").get<double>(), static_cast<double>(0.1f));
    }
}

TEST(NodeJson, ConvolutionGroupsAreWrittenUnderTheirOperationsKeys) {
    // The conv_* keys are shared between two groups of node fields. For CONV2D the height and
    // width keys come from the conv_* fields and the depth keys from the conv3d_* fields; for
    // CONV3D the conv3d_* fields supply the depth, height and width keys.
    ExprNode conv2d = populatedNode(ExprOp::CONV2D);
    // A conv2d node keeps the 3-D group at its defaults (builders never set it): those keys are
    // written from it but ignored on reading.
    const ExprNode defaults;
    // Without this reset the round trip could not hold: populatedNode sets conv3d_stride_d to 2,
    // which would be written as 2, ignored by the reader and written as the default 1 the second
    // time.
    conv2d.conv3d_stride_d = defaults.conv3d_stride_d, conv2d.conv3d_stride_h = defaults.conv3d_stride_h;
    conv2d.conv3d_stride_w = defaults.conv3d_stride_w;
    conv2d.conv3d_pre_padding_d = conv2d.conv3d_post_padding_d = 0;
    conv2d.conv3d_pre_padding_h = conv2d.conv3d_post_padding_h = 0;
    conv2d.conv3d_pre_padding_w = conv2d.conv3d_post_padding_w = 0;
    // Pre and post padding differ on both axes, so collapsing them into one value would be
    // noticed. A height stride of 2 also differs from the 3-D default of 1, which lets the assert
    // below tell which group was written.
    conv2d.conv_stride_h = 2, conv2d.conv_stride_w = 3, conv2d.conv_dilation_h = 4, conv2d.conv_dilation_w = 5;
    conv2d.conv_pre_padding_h = 1, conv2d.conv_post_padding_h = 2, conv2d.conv_pre_padding_w = 3;
    conv2d.conv_post_padding_w = 4, conv2d.conv_groups = 2;
    const json written2d = exprNodeToJson(conv2d);
    EXPECT_EQ(written2d.at("conv_stride_h"), 2);
    EXPECT_EQ(written2d.at("conv_post_padding_w"), 4);
    // The depth keys are present with the 3-D defaults, stride 1 and padding 0. conv_pad_h is
    // absent because a 2-D node spells out its height and width padding as separate pre and post
    // keys.
    EXPECT_EQ(written2d.at("conv_stride_d"), 1);
    EXPECT_EQ(written2d.at("conv_pad_d"), 0);
    EXPECT_FALSE(written2d.contains("conv_pad_h"));
    EXPECT_EQ(exprNodeToJson(exprNodeFromJson(written2d)), written2d);
    // Changes the depth keys in the document itself. The reader must still return stride 1 and
    // padding 0, which proves that these keys have no effect on a conv2d node.
    json strided = written2d;
    strided["conv_stride_d"] = 5;
    strided["conv_pad_d"] = 5;
    const ExprNode read2d = exprNodeFromJson(strided);
    EXPECT_EQ(read2d.conv3d_stride_d, 1);
    EXPECT_EQ(read2d.conv3d_pre_padding_d, 0);

    ExprNode conv3d = populatedNode(ExprOp::CONV3D);
    // The post padding of 9 now differs from the pre padding of 3 set by populatedNode. Such
    // asymmetric padding survives because CONV3D writes both sides under their own keys, so the
    // single conv_pad keys are not written.
    conv3d.conv3d_post_padding_w = 9, conv3d.conv3d_dilation_d = 2, conv3d.conv_groups = 3;
    const json written3d = exprNodeToJson(conv3d);
    EXPECT_EQ(written3d.at("conv_post_padding_w"), 9);
    EXPECT_EQ(written3d.at("conv_dilation_d"), 2);
    EXPECT_FALSE(written3d.contains("conv_pad_d"));
    EXPECT_EQ(exprNodeToJson(exprNodeFromJson(written3d)), written3d);

    // An operation that is no convolution still writes the 3-D group, but in the short form: one
    // conv_pad key per axis, and neither pre/post padding nor dilation keys.
    const json other = exprNodeToJson(populatedNode(ExprOp::ATTENTION));
    EXPECT_EQ(other.at("conv_pad_w"), 3);
    EXPECT_FALSE(other.contains("conv_pre_padding_h"));
    EXPECT_FALSE(other.contains("conv_dilation_h"));
}

TEST(NodeJson, LegacyConv3dPaddingAndTheExplicitForm) {
    // In the short form one padding number stands for both sides, so conv_pad_h = 2 gives 2 before
    // and 2 after, and the dilation falls back to 1.
    const ExprNode legacy = exprNodeFromJson(json{{"op", "conv3d"}, {"conv_groups", 1}, {"conv_pad_h", 2}});
    EXPECT_EQ(legacy.conv3d_pre_padding_h, 2);
    EXPECT_EQ(legacy.conv3d_post_padding_h, 2);
    EXPECT_EQ(legacy.conv3d_dilation_h, 1);
    // A dilation key belongs to the explicit form. Once one such key appears the reader wants the
    // whole set and refuses the node, instead of filling the gaps with short-form defaults.
    EXPECT_EQ(thrownText([] { exprNodeFromJson(json{{"op", "conv3d"}, {"conv_groups", 1}, {"conv_dilation_w", 2}}); }),
              "Serialized Conv3D expression has an incomplete spatial descriptor.");
}

TEST(NodeJson, RaggedCausalConvolutionNeedsCurrentCausalMetadata) {
    // Builds a consistent causal convolution in which the padding is the one variable. With kernel
    // width 3 and dilation 2 the causal padding is 2 * (3 - 1) = 4, placed entirely in front, so 4
    // reads and 3 is refused. Both channel counts, 4 and 6, divide evenly by the 2 groups.
    const auto node = [](int32_t prePadding) {
        return json{{"op", "ragged_conv1d_causal"},
                    {"ragged_conv_stride", 1},
                    {"ragged_conv_dilation", 2},
                    {"ragged_conv_pre_padding", prePadding},
                    {"ragged_conv_post_padding", 0},
                    {"ragged_conv1d_input_channels", 4},
                    {"ragged_conv1d_output_channels", 6},
                    {"ragged_conv1d_kernel_width", 3},
                    {"ragged_conv1d_groups", 2},
                    {"ragged_runtime_batch_size", 2},
                    {"ragged_runtime_max_active_values", 10},
                    {"ragged_runtime_max_values_per_row", 5},
                    {"ragged_runtime_elements_per_value", 6},
                    {"output_dtype", "fp32"},
                    {"compute_dtype", "fp32"}};
    };
    EXPECT_EQ(exprNodeFromJson(node(4)).ragged_conv_pre_padding, 4);
    EXPECT_EQ(thrownText([&] { exprNodeFromJson(node(3)); }), "Serialized ragged Conv1D must use stride-1 causal padding.");
    // Five output channels cannot be split into 2 groups. The padding stays at the valid 4, so the
    // refusal comes from the channel metadata and not from the padding check.
    json uneven = node(4);
    uneven["ragged_conv1d_output_channels"] = 5;
    EXPECT_EQ(thrownText([&] { exprNodeFromJson(uneven); }), "Serialized ragged causal Conv1D metadata is invalid.");
    // Leaving out the group count is an error with its own message, not a request for a default of
    // 1.
    json legacy = node(4);
    legacy.erase("ragged_conv1d_groups");
    EXPECT_EQ(thrownText([&] { exprNodeFromJson(legacy); }),
              "Serialized ragged causal Conv1D requires current field 'ragged_conv1d_groups'; legacy convolution "
              "serialization is not supported.");
}

TEST(NodeJson, FusedActivationSpellings) {
    // "silu" and "swish" name the same function and both are read, but the writer knows one
    // spelling. Reading and writing a document again therefore turns "silu" into "swish".
    const ExprNode silu = exprNodeFromJson(json{{"op", "rmsnorm"}, {"rms_norm_fused_activation", "silu"}});
    EXPECT_EQ(silu.rms_norm_fused_activation, CudnnRmsNormFusedActivation::Swish);
    EXPECT_EQ(exprNodeToJson(silu).at("rms_norm_fused_activation"), "swish");
    ExprNode odd;
    odd.op = ExprOp::RMSNORM;
    // An enum value without a name does not stop the writer, which puts "unknown" in the document;
    // the reader then rejects that name. The failure thus appears on loading and not on saving.
    odd.rms_norm_fused_activation = static_cast<CudnnRmsNormFusedActivation>(7);
    const json written = exprNodeToJson(odd);
    EXPECT_EQ(written.at("rms_norm_fused_activation"), "unknown");
    EXPECT_THROW(exprNodeFromJson(written), std::invalid_argument);
}

TEST(NodeJson, MalformedNodesAreRefused) {
    // A conv2d node with its full set of required keys. The cases below change or remove one key
    // at a time, so each message can be traced to that one change.
    const json conv2dComplete{{"op", "conv2d"},          {"conv_pre_padding_h", 0}, {"conv_post_padding_h", 0},
                              {"conv_pre_padding_w", 0}, {"conv_post_padding_w", 0}, {"conv_groups", 1},
                              {"conv_stride_h", 1},      {"conv_stride_w", 1},       {"conv_dilation_h", 1},
                              {"conv_dilation_w", 1}};
    // Both helpers take the object by value and return the changed copy, so the shared base
    // documents stay intact from one case to the next.
    const auto with = [](json object, const char *key, json value) {
        object[key] = std::move(value);
        return object;
    };
    const auto without = [](json object, const char *key) {
        object.erase(key);
        return object;
    };
    // Much less is required of conv3d than of conv2d: the group count must be there, while stride
    // and padding may be missing, as the short-form test above shows.
    const json conv3d{{"op", "conv3d"}, {"conv_groups", 1}};
    // Pairs a bad document with the exact text it must produce. The integer limits guard against
    // wrap-around: as a 32-bit unsigned value -1 would become 4294967295, the "no node" marker,
    // and 4294967296 would become 0, a real node index. The float cases exceed the largest float,
    // about 3.4e38: 1e300 by far and -3.5e38 just barely. Names are checked per field, so "swish",
    // a valid fused activation, is refused as a matmul epilogue.
    const std::pair<json, std::string> cases[] = {
        {json{{"op", "plus"}}, "Unknown expression op 'plus'."},
        {json{{"op", "matmul"}, {"matmul_epilogue", "swish"}},
         "Unknown matmul epilogue name in serialized expression: swish"},
        {json{{"op", "matmul"}, {"matmul_backward_epilogue", "gelu"}},
         "Unknown matmul backward epilogue name in serialized expression: gelu"},
        {json{{"op", "scan"}, {"scan_op", "Sum"}}, "Unknown scan op 'Sum'."},
        {json{{"op", "scan"}, {"scan_mode", "both"}}, "Unknown scan mode 'both'."},
        {without(conv2dComplete, "conv_groups"),
         "Serialized Conv2D expression requires current explicit pre/post padding and groups fields; legacy "
         "convolution serialization is not supported."},
        {with(conv2dComplete, "conv_groups", 0), "Serialized Conv2D expression groups must be positive."},
        {with(conv2dComplete, "conv_stride_w", 0), "Serialized Conv2D expression stride must be positive."},
        {with(conv2dComplete, "conv_dilation_h", 0), "Serialized Conv2D expression dilation must be positive."},
        {with(conv2dComplete, "conv_post_padding_h", -1), "Serialized Conv2D expression padding must be non-negative."},
        {json{{"op", "conv3d"}}, "Serialized Conv3D expression requires current groups field."},
        {with(conv3d, "conv_groups", 0), "Serialized Conv3D expression groups must be positive."},
        {with(conv3d, "conv_stride_d", 0), "Serialized Conv3D expression stride must be positive."},
        {with(conv3d, "conv_pad_w", -2), "Serialized Conv3D expression padding must be non-negative."},
        {json{{"op", "add"}, {"ragged_runtime_extent_source", 3}},
         "Serialized ragged runtime extent has an invalid physical source."},
        // Data types by their saved names only.
        {json{{"op", "add"}, {"output_dtype", "bool"}},
         "Unknown data type name 'bool' in serialized JSON. Known names are boolean, int8, uint8, int16, uint16, "
         "int32, uint32, int64, uint64, fp16, fp32, fp64, bf16, tf32, fp8_e4m3, fp8_e5m2."},
        // Integer fields take only integers of their range (no wrap-around into other nodes).
        {json{{"op", "neg"}, {"lhs", -1}},
         "Serialized expression field 'lhs' holds -1, which is outside the range of its 32-bit unsigned integer type."},
        {json{{"op", "neg"}, {"lhs", 4294967296u}},
         "Serialized expression field 'lhs' holds 4294967296, which is outside the range of its 32-bit unsigned "
         "integer type."},
        {json{{"op", "neg"}, {"lhs", 1.5}}, "Serialized expression field 'lhs' must be an integer, not a floating-point number."},
        {json{{"op", "reduce_sum"}, {"reduction_axes", json::array({1, -2})}},
         "Serialized expression field 'reduction_axes' holds -2, which is outside the range of its 64-bit unsigned "
         "integer type."},
        // Floating-point fields take only finite values of their own type's range: a saved infinity
        // would be written as null and the document would no longer read.
        {json{{"op", "attention"}, {"attention_scale", 1e300}},
         "Serialized expression field 'attention_scale' holds 1e+300, which is outside the range of its 32-bit float "
         "type."},
        {json{{"op", "attention"}, {"attention_dropout_probability", -3.5e38}},
         "Serialized expression field 'attention_dropout_probability' holds -3.5e+38, which is outside the range of "
         "its 32-bit float type."},
        {json{{"op", "neg"}, {"scalar_fp", std::numeric_limits<double>::infinity()}},
         "Serialized expression field 'scalar_fp' holds +infinity, which JSON cannot carry."},
        {json{{"op", "rope"}, {"rope_long_rope_long_factors", json::array({1.0, std::nan("")})}},
         "Serialized expression field 'rope_long_rope_long_factors' holds NaN, which JSON cannot carry."},
    };
    // The dumped node identifies the failing case. The infinity and NaN inputs appear as null in
    // that text, since the JSON library prints non-finite numbers that way.
    for (const auto &[node, message] : cases)
        EXPECT_EQ(thrownText([&] { exprNodeFromJson(node); }), message) << node.dump();

    // The float range's own bounds still read, exactly.
    const float largest = std::numeric_limits<float>::max();
    // Each float is exactly representable as a double, so the bound survives widening and
    // narrowing and can be compared for equality.
    EXPECT_EQ(exprNodeFromJson(json{{"op", "attention"}, {"attention_scale", -static_cast<double>(largest)}})
                  .attention_scale,
              -largest);

    // Wrong JSON types fail with the JSON library's own errors.
    EXPECT_THROW(exprNodeFromJson(json{{"op", "neg"}, {"lhs", true}}), json::type_error);
    // Nothing is converted between JSON types: the string "1" is not parsed as a number, and a
    // data type given as a numeric code is refused because types are read by name.
    EXPECT_THROW(exprNodeFromJson(json{{"op", "neg"}, {"scalar_fp", "1"}}), json::type_error);
    EXPECT_THROW(exprNodeFromJson(json{{"op", "neg"}, {"output_dtype", 11}}), json::type_error);
    EXPECT_THROW(exprNodeFromJson(json::array({"add"})), json::type_error);
    // The operation is the one key no node can do without. A missing conv2d stride also ends in
    // the library's out_of_range error, whereas the missing group count in the table above gets a
    // message of the serializer's own.
    EXPECT_THROW(exprNodeFromJson(json{{"lhs", 0}}), json::out_of_range);
    EXPECT_THROW(exprNodeFromJson(without(conv2dComplete, "conv_stride_h")), json::out_of_range);
}

TEST(DataTypeJson, NamesOfEveryType) {
    // Saved documents depend on these sixteen spellings, so changing one makes existing documents
    // unreadable. A new data type needs a row here and a place in the list of known names quoted
    // by the refusal test above.
    const std::pair<DataType, const char *> names[] = {
        {DataType::BOOLEAN, "boolean"}, {DataType::INT8, "int8"},         {DataType::UINT8, "uint8"},
        {DataType::INT16, "int16"},     {DataType::UINT16, "uint16"},     {DataType::INT32, "int32"},
        {DataType::UINT32, "uint32"},   {DataType::INT64, "int64"},       {DataType::UINT64, "uint64"},
        {DataType::FP16, "fp16"},       {DataType::FP32, "fp32"},         {DataType::FP64, "fp64"},
        {DataType::BF16, "bf16"},       {DataType::TF32, "tf32"},         {DataType::FP8_E4M3, "fp8_e4m3"},
        {DataType::FP8_E5M2, "fp8_e5m2"},
    };
    for (const auto &[type, name] : names) {
        // Both directions are checked, since writing and reading could disagree about a name.
        EXPECT_EQ(json(type), name);
        EXPECT_EQ(json(name).get<DataType>(), type);
    }
    // Names are case-sensitive. For a code without a name the writer throws at once, unlike the
    // fused activation above, which is written as "unknown".
    EXPECT_THROW(json("FP32").get<DataType>(), std::runtime_error);
    EXPECT_EQ(thrownText([] { json(static_cast<DataType>(26)); }), "Cannot serialize unknown data type code 26.");
}

}  // namespace
