// Tensor and node attributes of the emulated graph API: plain values set by chained setters.
#pragma once

#include "cudnn_frontend/FrontendTypes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cudnn_frontend::graph {

/// A tensor of a graph: shape, strides, type, identifier and role. A pass-by-value tensor carries
/// its scalar in the attributes instead of a device pointer.
class Tensor_attributes {
public:
    using uid_t = int64_t;

    // Leaves the shape and strides empty, the type NOT_SET and the identifier unassigned. The
    // tensor starts as a non-virtual one with no scalar, so a caller has to fill in at least what
    // its node needs.
    Tensor_attributes() = default;
    /// A pass-by-value fp32 scalar.
    explicit Tensor_attributes(float value)
        : dim{1}, stride{1}, data_type(DataType_t::FLOAT), is_pass_by_value(true), scalar(value) {}

    // Returns the object itself, so calls chain. After a chain on a temporary the result has to be
    // copied or moved out within the same statement: a reference kept to it would dangle.
    Tensor_attributes &set_name(std::string value) { name = std::move(value); return *this; }
    // Records the assignment apart from the value, so that 0 counts as an identifier once it is
    // set here; a fresh tensor also holds 0 but reports has_uid() false.
    Tensor_attributes &set_uid(uid_t value) { uid = value; uid_assigned = true; return *this; }
    // Resets both the value and the flag, which brings the tensor back to the state of one that
    // was never given an identifier.
    Tensor_attributes &clear_uid() { uid = 0; uid_assigned = false; return *this; }
    // Leaves the strides alone, and neither setter compares the two lengths. A caller that changes
    // the rank has to set both.
    Tensor_attributes &set_dim(std::vector<int64_t> value) { dim = std::move(value); return *this; }
    Tensor_attributes &set_stride(std::vector<int64_t> value) { stride = std::move(value); return *this; }
    Tensor_attributes &set_data_type(DataType_t value) { data_type = value; return *this; }
    // Writes the same flag as set_is_virtual, negated: set_output(false) equals
    // set_is_virtual(true). When both are called, the later call decides.
    Tensor_attributes &set_output(bool value) { is_virtual = !value; return *this; }
    Tensor_attributes &set_is_virtual(bool value) { is_virtual = value; return *this; }
    // Changes the flag alone. A tensor marked here has no scalar, so get_pass_by_value() stays
    // empty; the float constructor sets the flag and the scalar together.
    Tensor_attributes &set_is_pass_by_value(bool value) { is_pass_by_value = value; return *this; }
    /// Token rows of variable-length sequences stored back to back, found through these offsets.
    Tensor_attributes &set_ragged_offset(std::shared_ptr<Tensor_attributes> value) { ragged_offset = std::move(value); return *this; }

    const std::string &get_name() const { return name; }
    // Gives 0 both for an unassigned identifier and for an assigned 0; has_uid() tells them apart.
    uid_t get_uid() const { return uid; }
    bool has_uid() const { return uid_assigned; }
    const std::vector<int64_t> &get_dim() const { return dim; }
    const std::vector<int64_t> &get_stride() const { return stride; }
    DataType_t get_data_type() const { return data_type; }
    bool get_is_virtual() const { return is_virtual; }
    bool get_is_pass_by_value() const { return is_pass_by_value; }
    /// The scalar of a pass-by-value tensor.
    std::optional<float> get_pass_by_value() const { return scalar; }
    // Multiplies the extents, so {2, 3, 4} gives 24 and an extent of 0 gives 0. Empty dims give 1,
    // the empty product, so a result of 1 doesn't prove that a shape was set. Strides play no
    // part: gaps in the memory layout are not counted, and a buffer size can't be taken from this
    // alone. The product has to fit in 64 signed bits.
    int64_t get_volume() const {
        int64_t volume = 1;
        for (int64_t extent : dim) volume *= extent;
        return volume;
    }

    std::string name;
    uid_t uid = 0;
    bool uid_assigned = false;
    std::vector<int64_t> dim;
    std::vector<int64_t> stride;
    DataType_t data_type = DataType_t::NOT_SET;
    bool is_virtual = false;
    bool is_pass_by_value = false;
    // Optional so that a scalar of 0.0 differs from no scalar at all.
    std::optional<float> scalar;
    // Shared, not copied: a copy of this tensor's attributes points at the same offsets tensor,
    // and a change made through one is seen through the other. Null for a tensor without ragged
    // rows.
    std::shared_ptr<Tensor_attributes> ragged_offset;
};

using TensorPointer = std::shared_ptr<Tensor_attributes>;

/// What every node's attributes share: a name and the type it computes in.
template <typename Derived>
class NodeAttributes {
public:
    // Returns the derived type, not this base, so that a chain can go on with the node's own
    // setters: set_name("n").set_epsilon(e) compiles on a Layernorm_attributes only because
    // set_name gives that type back.
    Derived &set_name(std::string value) { name = std::move(value); return self(); }
    Derived &set_compute_data_type(DataType_t value) { compute_data_type = value; return self(); }
    const std::string &get_name() const { return name; }

    std::string name;
    DataType_t compute_data_type = DataType_t::NOT_SET;

private:
    // The cast is valid only while each class passes itself as Derived. A class that named another
    // type there would compile, and its setters would then act on an object of the wrong type.
    Derived &self() { return static_cast<Derived &>(*this); }
};

// Epsilon is a tensor here, not a number; a constant can be given as a shared Tensor_attributes
// built from a float, which has dims {1} and type FLOAT.
class Layernorm_attributes : public NodeAttributes<Layernorm_attributes> {
public:
    Layernorm_attributes &set_forward_phase(NormFwdPhase_t value) { forward_phase = value; return *this; }
    Layernorm_attributes &set_epsilon(TensorPointer value) { epsilon = std::move(value); return *this; }
    NormFwdPhase_t forward_phase = NormFwdPhase_t::NOT_SET;
    TensorPointer epsilon;
};

class Layernorm_backward_attributes : public NodeAttributes<Layernorm_backward_attributes> {
public:
    // Takes both statistics in one call, so neither is forgotten. The parameter `mean` hides the
    // member of that name, so `this->` is needed: without it the parameter would be assigned to
    // itself and the member would stay null.
    Layernorm_backward_attributes &set_saved_mean_and_inv_variance(TensorPointer mean, TensorPointer invVariance) {
        this->mean = std::move(mean);
        inv_variance = std::move(invVariance);
        return *this;
    }
    Layernorm_backward_attributes &set_epsilon(TensorPointer value) { epsilon = std::move(value); return *this; }
    TensorPointer mean;
    TensorPointer inv_variance;
    TensorPointer epsilon;
};

// Differs from layer normalisation in having an optional bias among its attributes; a null pointer
// means none was given.
class Rmsnorm_attributes : public NodeAttributes<Rmsnorm_attributes> {
public:
    Rmsnorm_attributes &set_forward_phase(NormFwdPhase_t value) { forward_phase = value; return *this; }
    Rmsnorm_attributes &set_epsilon(TensorPointer value) { epsilon = std::move(value); return *this; }
    Rmsnorm_attributes &set_bias(TensorPointer value) { bias = std::move(value); return *this; }
    NormFwdPhase_t forward_phase = NormFwdPhase_t::NOT_SET;
    TensorPointer epsilon;
    TensorPointer bias;
};

// Holds an inverse variance but no mean, since root-mean-square normalisation subtracts none.
class Rmsnorm_backward_attributes : public NodeAttributes<Rmsnorm_backward_attributes> {
public:
    // A setter despite its name: it stores the choice and returns the node for chaining. The
    // choice is read from `with_dbias`.
    Rmsnorm_backward_attributes &has_dbias(bool value) { with_dbias = value; return *this; }
    Rmsnorm_backward_attributes &set_saved_inv_variance(TensorPointer value) { inv_variance = std::move(value); return *this; }
    bool with_dbias = false;
    TensorPointer inv_variance;
};

class Instancenorm_attributes : public NodeAttributes<Instancenorm_attributes> {
public:
    Instancenorm_attributes &set_forward_phase(NormFwdPhase_t value) { forward_phase = value; return *this; }
    Instancenorm_attributes &set_epsilon(TensorPointer value) { epsilon = std::move(value); return *this; }
    NormFwdPhase_t forward_phase = NormFwdPhase_t::NOT_SET;
    TensorPointer epsilon;
};

// Carries the two saved statistics and no epsilon, unlike the layer normalisation backward node.
class Instancenorm_backward_attributes : public NodeAttributes<Instancenorm_backward_attributes> {
public:
    Instancenorm_backward_attributes &set_saved_mean_and_inv_variance(TensorPointer mean, TensorPointer invVariance) {
        this->mean = std::move(mean);
        inv_variance = std::move(invVariance);
        return *this;
    }
    TensorPointer mean;
    TensorPointer inv_variance;
};

class AdaLayernorm_attributes : public NodeAttributes<AdaLayernorm_attributes> {
public:
    AdaLayernorm_attributes &set_forward_phase(NormFwdPhase_t value) { forward_phase = value; return *this; }
    AdaLayernorm_attributes &set_epsilon(TensorPointer value) { epsilon = std::move(value); return *this; }
    NormFwdPhase_t forward_phase = NormFwdPhase_t::NOT_SET;
    TensorPointer epsilon;
};

class AdaLayernorm_backward_attributes : public NodeAttributes<AdaLayernorm_backward_attributes> {
public:
    AdaLayernorm_backward_attributes &set_saved_mean_and_inv_variance(TensorPointer mean, TensorPointer invVariance) {
        this->mean = std::move(mean);
        inv_variance = std::move(invVariance);
        return *this;
    }
    TensorPointer mean;
    TensorPointer inv_variance;
};

class Pointwise_attributes : public NodeAttributes<Pointwise_attributes> {
public:
    Pointwise_attributes &set_mode(PointwiseMode_t value) { mode = value; return *this; }
    PointwiseMode_t get_mode() const { return mode; }
    // Starts as NOT_SET, so a node whose mode was forgotten can be told from one that chose an
    // operation.
    PointwiseMode_t mode = PointwiseMode_t::NOT_SET;
};

/// A reduction: every output axis of extent 1 where the input's is larger is folded with the mode;
/// the output's dims are set by the caller, as they say which axes are reduced.
class Reduction_attributes : public NodeAttributes<Reduction_attributes> {
public:
    Reduction_attributes &set_mode(ReductionMode_t value) { mode = value; return *this; }
    ReductionMode_t get_mode() const { return mode; }
    ReductionMode_t mode = ReductionMode_t::NOT_SET;
};

/// What the three convolution nodes share: padding before and after each spatial axis, stride,
/// dilation and mode.
template <typename Derived>
class ConvolutionAttributes : public NodeAttributes<Derived> {
public:
    // Pads both sides alike: {1, 2} adds 2 in total on the first axis and 4 on the second. The
    // copy into `pre_padding` has to come before the move, which leaves `value` without its
    // contents. It overwrites both sides, so for uneven padding call it first and then
    // set_pre_padding or set_post_padding.
    Derived &set_padding(std::vector<int64_t> value) { pre_padding = value; post_padding = std::move(value); return self(); }
    Derived &set_pre_padding(std::vector<int64_t> value) { pre_padding = std::move(value); return self(); }
    Derived &set_post_padding(std::vector<int64_t> value) { post_padding = std::move(value); return self(); }
    Derived &set_stride(std::vector<int64_t> value) { stride = std::move(value); return self(); }
    Derived &set_dilation(std::vector<int64_t> value) { dilation = std::move(value); return self(); }
    Derived &set_convolution_mode(ConvolutionMode_t value) { math_mode = value; return self(); }
    const std::vector<int64_t> &get_pre_padding() const { return pre_padding; }
    const std::vector<int64_t> &get_post_padding() const { return post_padding; }
    const std::vector<int64_t> &get_stride() const { return stride; }
    const std::vector<int64_t> &get_dilation() const { return dilation; }

    std::vector<int64_t> pre_padding;
    std::vector<int64_t> post_padding;
    // Empty until set: no stride or dilation of 1 is filled in here, so a reader can't index these
    // vectors without checking their size.
    std::vector<int64_t> stride;
    std::vector<int64_t> dilation;
    // Has a usable default, unlike the modes of the pointwise and reduction nodes, which start as
    // NOT_SET.
    ConvolutionMode_t math_mode = ConvolutionMode_t::CROSS_CORRELATION;

private:
    // The base's self() is private to it, so this level needs its own. It too returns the final
    // node type, which lets inherited and convolution setters mix in one chain.
    Derived &self() { return static_cast<Derived &>(*this); }
};

// The three nodes add no state of their own. They are separate types so that attributes of one
// direction can't be passed where another's are expected.
class Conv_fprop_attributes : public ConvolutionAttributes<Conv_fprop_attributes> {};
class Conv_dgrad_attributes : public ConvolutionAttributes<Conv_dgrad_attributes> {};
class Conv_wgrad_attributes : public ConvolutionAttributes<Conv_wgrad_attributes> {};

/// Scaled-dot-product attention: O = softmax(scale * Q K^T + bias, masked) V over [B, H, S, D]
/// tensors, with the row statistics (log-sum-exp) when asked for.
class SDPA_attributes : public NodeAttributes<SDPA_attributes> {
public:
    SDPA_attributes &set_generate_stats(bool value) { generate_stats = value; return *this; }
    SDPA_attributes &set_attn_scale(float value) { attn_scale = value; return *this; }
    SDPA_attributes &set_diagonal_alignment(DiagonalAlignment_t value) { diagonal_alignment = value; return *this; }
    // Stored as an optional, so a bound of 0 is a real bound and differs from leaving that side of
    // the band open.
    SDPA_attributes &set_diagonal_band_left_bound(int value) { left_bound = value; return *this; }
    SDPA_attributes &set_diagonal_band_right_bound(int value) { right_bound = value; return *this; }
    SDPA_attributes &set_alibi_mask(bool value) { alibi_mask = value; return *this; }
    SDPA_attributes &set_padding_mask(bool value) { padding_mask = value; return *this; }
    SDPA_attributes &set_seq_len_q(TensorPointer value) { seq_len_q = std::move(value); return *this; }
    SDPA_attributes &set_seq_len_kv(TensorPointer value) { seq_len_kv = std::move(value); return *this; }
    SDPA_attributes &set_bias(TensorPointer value) { bias = std::move(value); return *this; }
    // The key table, the value table and the maximum length are set by separate calls, and none
    // checks for the others.
    SDPA_attributes &set_paged_attention_k_table(TensorPointer value) { page_table_k = std::move(value); return *this; }
    SDPA_attributes &set_paged_attention_v_table(TensorPointer value) { page_table_v = std::move(value); return *this; }
    SDPA_attributes &set_paged_attention_max_seq_len_kv(int value) { max_seq_len_kv = value; return *this; }
    /// Dropout drawn from a seed and an offset.
    SDPA_attributes &set_dropout(float probability, TensorPointer seed, TensorPointer offset) {
        // Fills other fields than the mask overload does, and neither overload clears what the
        // other stored. Call one of them per node.
        dropout_probability = probability;
        dropout_seed = std::move(seed);
        dropout_offset = std::move(offset);
        return *this;
    }
    /// Dropout from an explicit mask and the scale applied to kept elements.
    SDPA_attributes &set_dropout(TensorPointer mask, TensorPointer scale) {
        // Leaves `dropout_probability` at its default of 0, so a probability of 0 alone doesn't
        // mean that the node has no dropout; `dropout_mask` has to be looked at too.
        dropout_mask = std::move(mask);
        dropout_scale = std::move(scale);
        return *this;
    }

    bool generate_stats = false;
    // Empty means that no scale was given, which a default of 1 could not express.
    std::optional<float> attn_scale;
    DiagonalAlignment_t diagonal_alignment = DiagonalAlignment_t::NOT_SET;
    std::optional<int> left_bound;
    std::optional<int> right_bound;
    bool alibi_mask = false;
    bool padding_mask = false;
    TensorPointer seq_len_q, seq_len_kv, bias, page_table_k, page_table_v;
    std::optional<int> max_seq_len_kv;
    float dropout_probability = 0.0f;
    TensorPointer dropout_seed, dropout_offset, dropout_mask, dropout_scale;
};

/// Scaled-dot-product attention backward: dQ, dK and dV (and dBias when asked for) from Q, K, V, O,
/// dO and the forward statistics.
class SDPA_backward_attributes : public NodeAttributes<SDPA_backward_attributes> {
public:
    // The scale is a factor in the gradients of Q and K, so it has to equal the forward node's for
    // the two passes to agree.
    SDPA_backward_attributes &set_attn_scale(float value) { attn_scale = value; return *this; }
    SDPA_backward_attributes &set_deterministic_algorithm(bool value) { deterministic = value; return *this; }
    SDPA_backward_attributes &set_diagonal_alignment(DiagonalAlignment_t value) { diagonal_alignment = value; return *this; }
    SDPA_backward_attributes &set_diagonal_band_left_bound(int value) { left_bound = value; return *this; }
    SDPA_backward_attributes &set_diagonal_band_right_bound(int value) { right_bound = value; return *this; }
    SDPA_backward_attributes &set_alibi_mask(bool value) { alibi_mask = value; return *this; }
    SDPA_backward_attributes &set_padding_mask(bool value) { padding_mask = value; return *this; }
    SDPA_backward_attributes &set_seq_len_q(TensorPointer value) { seq_len_q = std::move(value); return *this; }
    SDPA_backward_attributes &set_seq_len_kv(TensorPointer value) { seq_len_kv = std::move(value); return *this; }
    SDPA_backward_attributes &set_max_total_seq_len_q(int64_t value) { max_total_seq_len_q = value; return *this; }
    SDPA_backward_attributes &set_max_total_seq_len_kv(int64_t value) { max_total_seq_len_kv = value; return *this; }
    SDPA_backward_attributes &set_bias(TensorPointer value) { bias = std::move(value); return *this; }
    // The tensor for the gradient of the bias, held apart from `bias`, the forward input; null
    // when no such gradient was asked for.
    SDPA_backward_attributes &set_dbias(TensorPointer value) { dbias = std::move(value); return *this; }
    SDPA_backward_attributes &set_dropout(float probability, TensorPointer seed, TensorPointer offset) {
        // Probability, seed and offset have to repeat the forward node's, or the gradients would
        // belong to a different set of dropped elements. This node has no form that takes an
        // explicit mask.
        dropout_probability = probability;
        dropout_seed = std::move(seed);
        dropout_offset = std::move(offset);
        return *this;
    }

    std::optional<float> attn_scale;
    bool deterministic = false;
    DiagonalAlignment_t diagonal_alignment = DiagonalAlignment_t::NOT_SET;
    std::optional<int> left_bound;
    std::optional<int> right_bound;
    bool alibi_mask = false;
    bool padding_mask = false;
    TensorPointer seq_len_q, seq_len_kv, bias, dbias;
    // Optional 64-bit totals, separate from the length tensors above: setting one kind doesn't
    // fill in the other.
    std::optional<int64_t> max_total_seq_len_q, max_total_seq_len_kv;
    float dropout_probability = 0.0f;
    TensorPointer dropout_seed, dropout_offset;
};

/// FP8 scaled-dot-product attention: Q, K and V in an FP8 format with their descale factors; the
/// probabilities S and the output O are quantised with the scale factors given to the node, and the
/// absolute maxima of S and O (before scaling) are written out for the next step's scales.
class SDPA_fp8_attributes : public NodeAttributes<SDPA_fp8_attributes> {
public:
    SDPA_fp8_attributes &set_generate_stats(bool value) { generate_stats = value; return *this; }
    SDPA_fp8_attributes &set_attn_scale(float value) { attn_scale = value; return *this; }
    SDPA_fp8_attributes &set_diagonal_alignment(DiagonalAlignment_t value) { diagonal_alignment = value; return *this; }
    // Only the right side of the band can be bounded on this node; it has no left bound.
    SDPA_fp8_attributes &set_diagonal_band_right_bound(int value) { right_bound = value; return *this; }
    SDPA_fp8_attributes &set_padding_mask(bool value) { padding_mask = value; return *this; }
    SDPA_fp8_attributes &set_seq_len_q(TensorPointer value) { seq_len_q = std::move(value); return *this; }
    SDPA_fp8_attributes &set_seq_len_kv(TensorPointer value) { seq_len_kv = std::move(value); return *this; }

    bool generate_stats = false;
    std::optional<float> attn_scale;
    DiagonalAlignment_t diagonal_alignment = DiagonalAlignment_t::NOT_SET;
    std::optional<int> right_bound;
    bool padding_mask = false;
    // Null until set, independently of `padding_mask`: turning the mask on doesn't supply the
    // lengths.
    TensorPointer seq_len_q, seq_len_kv;
};

/// FP8 scaled-dot-product attention backward: dQ, dK and dV quantised with their scale factors, and
/// the absolute maxima of dQ, dK, dV and of the score gradient dP.
class SDPA_fp8_backward_attributes : public NodeAttributes<SDPA_fp8_backward_attributes> {
public:
    // Has to repeat the forward node's scale, as do the alignment and right bound below, so that
    // the gradients are taken through the same scores and mask.
    SDPA_fp8_backward_attributes &set_attn_scale(float value) { attn_scale = value; return *this; }
    SDPA_fp8_backward_attributes &set_diagonal_alignment(DiagonalAlignment_t value) { diagonal_alignment = value; return *this; }
    SDPA_fp8_backward_attributes &set_diagonal_band_right_bound(int value) { right_bound = value; return *this; }

    std::optional<float> attn_scale;
    DiagonalAlignment_t diagonal_alignment = DiagonalAlignment_t::NOT_SET;
    // Empty means unbounded on the right; 0 is a bound like any other.
    std::optional<int> right_bound;
};

}  // namespace cudnn_frontend::graph
