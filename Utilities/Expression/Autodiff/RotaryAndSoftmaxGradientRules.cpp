// Gradient rules of rotary position embedding (the inverse rotation) and softmax, dense and over a
// ragged extent.
#include "Utilities/Expression/Autodiff/FlatBackwardPass.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Builds the backward nodes for ROPE and SOFTMAX forward nodes from the output gradient g. The
// entry function at the end dispatches on the op and, for softmax, on whether the operand is a
// ragged extent node. Each helper stops early when its operand does not reach a differentiated
// input; otherwise it reads the forward attributes from the frame, appends nodes through the
// builder and hands the result to the frame as a contribution to f.lhs. A true result therefore
// means the op belongs here, not that a contribution was made.
void ropeBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    if (!frame.reachesWrt(f.lhs))
        return;
    ExprNode node;
    node.op = ExprOp::ROPE;
    node.lhs = g;
    // The gradient has to be turned by exactly the angles of the forward pass, so every setting
    // below is taken over unchanged; a differing base, offset or scaling would rotate by other
    // angles.
    node.rope_sequence_axis = f.rope_sequence_axis;
    node.rope_head_dim_axis = f.rope_head_dim_axis;
    node.rope_rotary_dim = f.rope_rotary_dim;
    node.rope_base = f.rope_base;
    node.rope_position_offset = f.rope_position_offset;
    node.rope_interleaved = f.rope_interleaved;
    node.rope_scaling_kind = f.rope_scaling_kind;
    node.rope_scaling_factor = f.rope_scaling_factor;
    node.rope_original_max_position_embeddings = f.rope_original_max_position_embeddings;
    node.rope_attention_factor = f.rope_attention_factor;
    node.rope_yarn_beta_fast = f.rope_yarn_beta_fast;
    node.rope_yarn_beta_slow = f.rope_yarn_beta_slow;
    node.rope_llama3_low_freq_factor = f.rope_llama3_low_freq_factor;
    node.rope_llama3_high_freq_factor = f.rope_llama3_high_freq_factor;
    node.rope_long_rope_short_factors = f.rope_long_rope_short_factors;
    node.rope_long_rope_long_factors = f.rope_long_rope_long_factors;
    // A rotation's transpose is the rotation by the opposite angle: for outputs (x cos t - y sin
    // t, x sin t + y cos t) the input gradient is (g0 cos t + g1 sin t, -g0 sin t + g1 cos t).
    // Toggling the flag also covers a forward node that was itself inverse.
    node.rope_inverse = !f.rope_inverse;
    // The optional operands are indices into the forward graph, so they go through forwardValue
    // before a backward node may refer to them.
    if (f.rope_effective_sequence_length_node != kNoExprNode)
        node.rope_effective_sequence_length_node = builder.forwardValue(f.rope_effective_sequence_length_node);
    if (f.rope_position_ids_node != kNoExprNode)
        node.rope_position_ids_node = builder.forwardValue(f.rope_position_ids_node);
    node.rope_allow_in_place_materialization = false;
    node.output_dtype = frame.gradDTypeOf(f.lhs);
    node.compute_dtype = f.compute_dtype;
    // Rotation keeps the shape, so the forward output's dims also describe this contribution.
    frame.contributeToOperand(f.lhs, builder.append(node), frame.dimsOf(index));
}

void denseSoftmaxBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    if (!frame.reachesWrt(f.lhs))
        return;
    // Note [Softmax backward without a rank]
    // The channel mode reduces axis 1 whatever the rank, so a deferred-shape template (dims unknown,
    // unresolved information allowed) builds the same rule and leaves the rank check to the
    // specialisation that knows the dims. The instance mode reduces every axis after the first,
    // which cannot be written without the rank.
    const bool deferredRank = !frame.forwardDimsKnown() && frame.allowUnresolvedForwardInfo();
    std::vector<uint64_t> axes;
    if (f.softmax_mode == 1 && deferredRank) {
        axes = {1};
    } else if (f.softmax_mode == 0 && deferredRank) {
        throw std::runtime_error(
            "Autodiff for cuDNN softmax over every non-batch axis (mode 0) needs the input rank; build the backward "
            "with input dimensions.");
    } else {
        // Softmax keeps the shape, so either node's dims give the rank.
        const std::vector<uint64_t> &dims = frame.forwardDimsKnown() ? frame.dimsOf(f.lhs) : frame.dimsOf(index);
        const size_t rank = dims.size();
        if (rank < 2)
            throw std::runtime_error("Autodiff for cuDNN softmax currently expects rank >= 2 tensors.");
        if (f.softmax_mode == 0) {
            // Rank 4 gives axes 1, 2 and 3; axis 0 stays separate as the batch.
            for (uint64_t axis = 1; axis < rank; ++axis)
                axes.push_back(axis);
        } else if (f.softmax_mode == 1) {
            axes = {1};
        }
    }
    // Any other mode leaves axes empty in the branch above, so it has to be stopped before the
    // first reduction is built.
    if (f.softmax_mode != 0 && f.softmax_mode != 1)
        throw std::runtime_error("Autodiff for cuDNN softmax received unsupported mode.");
    // The empty squeeze list keeps the reduced axes at size one, which lets the sum broadcast
    // against g and y.
    const auto sum = [&](uint32_t v) { return builder.reduction(ExprOp::RSUM, v, axes, {}, std::nullopt, std::nullopt); };
    // Both formulas need only the forward output, not the softmax input.
    const uint32_t y = builder.forwardValue(index);
    uint32_t contribution;
    // Algorithm 2 outputs log-probabilities, hence g - exp(y) * sum(g): with probabilities {0.5,
    // 0.5} and g = {1, 0} this gives {0.5, -0.5}. The other branch is y * (g - sum(g * y)): with y
    // = {0.25, 0.75} and g = {1, 0} the sum is 0.25 and the result {0.1875, -0.1875}.
    if (f.softmax_algorithm == 2)
        contribution = builder.binary(ExprOp::SUB, g, builder.binary(ExprOp::MUL, builder.unary(ExprOp::EXP, y), sum(g)));
    else
        contribution = builder.binary(ExprOp::MUL, y, builder.binary(ExprOp::SUB, g, sum(builder.binary(ExprOp::MUL, g, y))));
    frame.contributeToOperand(f.lhs, contribution, frame.dimsOf(index));
}

void raggedSoftmaxBackward(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    BackwardGraphBuilder &builder = frame.builder();
    const ExprNode f = frame.forwardNode(index);
    if (!frame.reachesWrt(f.lhs))
        return;
    // The softmax operand is the extent node; its own lhs holds the packed values and its rhs is
    // passed on as the aux operand below.
    const ExprNode extent = frame.forwardNode(f.lhs);
    if (!frame.forwardDimsKnown()) {
        if (!frame.allowUnresolvedForwardInfo())
            throw std::runtime_error("Ragged Softmax autodiff requires resolved forward dimensions.");
        // With unresolved dims allowed, g itself is contributed and the metadata checks below do
        // not run.
        frame.contributeToOperand(f.lhs, g, frame.dimsOf(index));
        return;
    }
    // A zero count is treated as missing metadata, and only the channel mode has a ragged rule.
    if (f.softmax_mode != 1 || extent.ragged_runtime_batch_size == 0 || extent.ragged_runtime_max_active_values == 0 ||
        extent.ragged_runtime_elements_per_value == 0)
        throw std::runtime_error("Ragged Softmax autodiff encountered invalid runtime-extent metadata.");
    g = frame.conformGradientToNodeDims(g, index, frame.dimsOf(index));
    const ExprNode &packed = frame.forwardNode(extent.lhs);
    if (!packed.output_dtype.has_value())
        throw std::runtime_error("Ragged Softmax autodiff requires resolved packed-value dtype.");
    if (!f.output_dtype.has_value())
        throw std::runtime_error("Ragged Softmax autodiff requires resolved output dtype.");
    ExprNode node;
    node.op = ExprOp::RAGGED_SOFTMAX_BWD;
    node.lhs = builder.forwardValue(index);
    // The cast gives the gradient the same dtype as the forward output in lhs.
    node.rhs = builder.cast(g, *f.output_dtype);
    node.aux = builder.forwardValue(extent.rhs);
    node.softmax_algorithm = f.softmax_algorithm;
    node.softmax_mode = 1;
    node.ragged_runtime_batch_size = extent.ragged_runtime_batch_size;
    node.ragged_runtime_max_active_values = extent.ragged_runtime_max_active_values;
    node.ragged_runtime_elements_per_value = extent.ragged_runtime_elements_per_value;
    node.output_dtype = packed.output_dtype;
    uint32_t result = builder.append(node);
    const std::optional<DataType> d = frame.gradDTypeOf(extent.lhs);
    // The backward node produces the packed-value dtype; a cast is added only when the gradient is
    // wanted in another one.
    if (d.has_value() && *d != *packed.output_dtype)
        result = builder.cast(result, *d);
    frame.contributeToOperand(f.lhs, result, frame.dimsOf(index), d);
}

}  // namespace

bool applyRotaryAndSoftmaxGradientRule(FlatBackwardFrame &frame, uint32_t index, uint32_t g) {
    const ExprNode &node = frame.forwardNode(index);
    if (node.op == ExprOp::ROPE) {
        ropeBackward(frame, index, g);
        return true;
    }
    if (node.op != ExprOp::SOFTMAX)
        return false;
    // The kNoExprNode test comes first so that forwardNode is not asked for an absent operand.
    if (node.lhs != kNoExprNode && frame.forwardNode(node.lhs).op == ExprOp::RAGGED_VALUEWISE_EXTENT)
        raggedSoftmaxBackward(frame, index, g);
    else
        denseSoftmaxBackward(frame, index, g);
    return true;
}

}  // namespace VexaImplementation
