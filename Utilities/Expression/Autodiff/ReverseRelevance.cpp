// Which forward nodes depend on a requested wrt input: gradient rules build nothing for the others.
#include "Utilities/Expression/Autodiff/BackwardOptions.h"

#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// Both ends are included, and the test works on the enumerators' numeric values. Declaration order
// in ExprOp is therefore part of this file's logic: an op inserted between two range ends silently
// takes on that range's operand rule.
bool inRange(ExprOp op, ExprOp first, ExprOp last) {
    const auto value = static_cast<uint16_t>(op);
    return value >= static_cast<uint16_t>(first) && value <= static_cast<uint16_t>(last);
}

// Each value names the operand fields through which a node can inherit dependence on a requested
// input. Operands left out of a category are not followed, even when they lead to such an input.
enum class RelevanceOperands { Never, Input, ValueBranches, LhsRhs, Lhs, LhsRhsAux, Attention, AttentionBackward, Kernel, Unsupported };

// Ops named in the switch are settled first, and only the rest fall through to the enum ranges, so
// an explicit case overrides any range that also covers the op.
RelevanceOperands relevanceOperandsOf(ExprOp op) {
    switch (op) {
        case ExprOp::IN:
            return RelevanceOperands::Input;
        case ExprOp::RIN:
        case ExprOp::TRIN:
        case ExprOp::F32:
        case ExprOp::FILL:
            return RelevanceOperands::Never;
        // Only rhs and aux are followed for WHERE. A requested input that reaches the node through
        // lhs alone leaves it marked false.
        case ExprOp::WHERE:
            return RelevanceOperands::ValueBranches;
        case ExprOp::MATMUL:
        case ExprOp::CONV2D:
        case ExprOp::CONV2D_BWD_DATA:
        case ExprOp::CONV2D_BWD_FILTER:
        case ExprOp::CONV3D:
        case ExprOp::CONV3D_BWD_DATA:
        case ExprOp::CONV3D_BWD_FILTER:
        case ExprOp::RMSNORM:
        case ExprOp::RAGGED_CONV1D_CAUSAL:
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA:
        case ExprOp::SEG_REDUCE_MIN_BW:
        case ExprOp::SEG_REDUCE_MAX_BW:
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER:
        case ExprOp::RAGGED_SOFTMAX_BWD:
            return RelevanceOperands::LhsRhs;
        case ExprOp::LNOT:
        case ExprOp::CAST:
        case ExprOp::SEGMENTED_REDUCE_MEAN:
        case ExprOp::SEGMENTED_BROADCAST:
        case ExprOp::BROADCAST_TO:
        case ExprOp::RSUMSQ:
            return RelevanceOperands::Lhs;
        case ExprOp::GEMM:
        case ExprOp::LAYERNORM:
        // These count as reached like other ops. The refusal of second derivatives comes from the
        // gradient rule, which throws when it meets them.
        case ExprOp::RMSNORM_BW_X:
        case ExprOp::RMSNORM_BW_SCALE:
            return RelevanceOperands::LhsRhsAux;
        case ExprOp::ATTENTION:
            return RelevanceOperands::Attention;
        case ExprOp::ATTN_BW_Q:
        case ExprOp::ATTN_BW_K:
        case ExprOp::ATTN_BW_V:
        case ExprOp::ATTN_BW_BIAS:
            return RelevanceOperands::AttentionBackward;
        case ExprOp::CUDA_KERNEL:
            return RelevanceOperands::Kernel;
        default:
            break;
    }
    if (inRange(op, ExprOp::ADD, ExprOp::LOR) || inRange(op, ExprOp::MIN, ExprOp::MAX_GR))
        return RelevanceOperands::LhsRhs;
    // Only lhs counts here, so the offsets a SEGMENTED_SCAN holds in rhs do not make it relevant.
    // RARGMAX is covered too, and its gradient rule throws.
    if (inRange(op, ExprOp::NEG, ExprOp::SOFTMAX) || inRange(op, ExprOp::RESHAPE, ExprOp::TAKE_ALONG_AXIS) ||
        inRange(op, ExprOp::RSUM, ExprOp::RARGMAX) || inRange(op, ExprOp::RAVG, ExprOp::SCAN) ||
        inRange(op, ExprOp::SEGMENTED_SCAN, ExprOp::RAGGED_VALUEWISE_EXTENT))
        return RelevanceOperands::Lhs;
    return RelevanceOperands::Unsupported;
}

}  // namespace

// Returns one flag per node, indexed like expression.nodes. An empty wrtNames gives all false,
// though an unsupported op still throws.
std::vector<bool> computeNodeReachesRequestedInputs(const PhysicalExpression &expression,
                                                    const std::vector<std::string> &wrtNames) {
    // Names become slots once, so the node loop compares integers. Repeated names collapse in the
    // set, and if two inputs share a name only the first one's slot is taken.
    std::unordered_set<uint32_t> requestedSlots;
    for (const std::string &name : wrtNames) {
        bool found = false;
        for (const NamedInput &input : expression.inputs) {
            if (input.name == name) {
                requestedSlots.insert(input.slot);
                found = true;
                break;
            }
        }
        if (!found)
            throw std::runtime_error("Requested gradient for unknown input while computing reverse relevance: " + name);
    }

    const size_t count = expression.nodes.size();
    std::vector<bool> reaches(count, false);
    // An index at or past the node count reads as not relevant, which lets operand fields that
    // point at no node be tested without a separate check.
    const auto relevant = [&](uint32_t operand) { return operand < count && reaches[operand]; };
    // One ascending pass suffices only if operands precede their users, since a later operand
    // would still read false. With node 0 a requested IN, node 1 an F32 and node 2 a MATMUL of 0
    // and 1, the flags become true, false, true.
    for (size_t i = 0; i < count; ++i) {
        const ExprNode &node = expression.nodes[i];
        bool result = false;
        switch (relevanceOperandsOf(node.op)) {
            case RelevanceOperands::Input:
                result = requestedSlots.count(node.input_slot) != 0;
                break;
            case RelevanceOperands::Never:
                break;
            case RelevanceOperands::ValueBranches:
                result = relevant(node.rhs) || relevant(node.aux);
                break;
            case RelevanceOperands::LhsRhs:
                result = relevant(node.lhs) || relevant(node.rhs);
                break;
            case RelevanceOperands::Lhs:
                result = relevant(node.lhs);
                break;
            case RelevanceOperands::LhsRhsAux:
                result = relevant(node.lhs) || relevant(node.rhs) || relevant(node.aux);
                break;
            case RelevanceOperands::Attention:
            case RelevanceOperands::AttentionBackward: {
                // The two forms place the bias differently: the forward node keeps it in
                // alpha_node, while the backward node always uses alpha_node as an operand and
                // keeps the bias in beta_node.
                const bool backward = relevanceOperandsOf(node.op) == RelevanceOperands::AttentionBackward;
                result = relevant(node.lhs) || relevant(node.rhs) || relevant(node.aux);
                if (backward)
                    result = result || relevant(node.alpha_node);
                if (node.attention_use_bias)
                    result = result || relevant(backward ? node.beta_node : node.alpha_node);
                // Optional operands are consulted only when their feature is on, so an index left
                // in a disabled field cannot mark the node.
                if (node.attention_use_padding_mask)
                    result = result || relevant(node.attention_seq_len_q_node) || relevant(node.attention_seq_len_kv_node);
                if (node.attention_use_ragged_offsets)
                    result = result || relevant(node.attention_ragged_offset_q_node) ||
                             relevant(node.attention_ragged_offset_kv_node);
                if (node.attention_use_paged_kv_cache)
                    result = result || relevant(node.attention_page_table_k_node) ||
                             relevant(node.attention_page_table_v_node);
                if (node.attention_dropout_probability > 0.0f)
                    result = result || relevant(node.attention_dropout_seed_node) ||
                             relevant(node.attention_dropout_offset_node);
                break;
            }
            case RelevanceOperands::Kernel:
                // Unlike the other categories, an out-of-range index throws here. The check must
                // come before the unchecked reaches[input], and it runs for every input even after
                // one is found relevant.
                for (const uint32_t input : node.cuda_kernel_input_nodes) {
                    if (input >= count)
                        throw std::runtime_error("CudaKernelExpression reverse relevance encountered an invalid input node.");
                    result = result || reaches[input];
                }
                break;
            case RelevanceOperands::Unsupported:
                // This fires for any unclassified op in the expression, even one unconnected to
                // the requested inputs.
                throw std::runtime_error("Unsupported op while computing reverse relevance: " +
                                         std::to_string(static_cast<uint16_t>(node.op)));
        }
        reaches[i] = result;
    }
    return reaches;
}

}  // namespace VexaImplementation
