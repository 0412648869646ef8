// Every node reference an expression node holds, for graph walks that must not miss an operand.
#pragma once

#include "Utilities/Expression/Core/ExprNode.h"

#include <cstdint>

namespace VexaImplementation {

/// The node references of a node in visiting order: the three operands, the matmul scale and
/// auxiliary nodes, the RoPE side nodes and the sixteen attention side nodes. A user kernel's input
/// nodes (`cuda_kernel_input_nodes`) follow them.
inline constexpr uint32_t ExprNode::*kExprNodeReferenceFields[] = {
    &ExprNode::lhs,
    &ExprNode::rhs,
    &ExprNode::aux,
    &ExprNode::alpha_node,
    &ExprNode::beta_node,
    &ExprNode::matmul_epilogue_aux,
    &ExprNode::rope_effective_sequence_length_node,
    &ExprNode::rope_position_ids_node,
    &ExprNode::attention_seq_len_q_node,
    &ExprNode::attention_seq_len_kv_node,
    &ExprNode::attention_ragged_offset_q_node,
    &ExprNode::attention_ragged_offset_kv_node,
    &ExprNode::attention_page_table_k_node,
    &ExprNode::attention_page_table_v_node,
    &ExprNode::attention_dropout_seed_node,
    &ExprNode::attention_dropout_offset_node,
    &ExprNode::attention_descale_q_node,
    &ExprNode::attention_descale_k_node,
    &ExprNode::attention_descale_v_node,
    &ExprNode::attention_descale_s_node,
    &ExprNode::attention_scale_s_node,
    &ExprNode::attention_scale_o_node,
    &ExprNode::attention_amax_s_node,
    &ExprNode::attention_amax_o_node,
};

/// Calls `visit` with each operand reference of `node` (kNoExprNode entries included), the fixed
/// fields first, then a user kernel's input nodes.
template <typename Visit>
void forEachOperandReference(const ExprNode &node, Visit &&visit) {
    for (const auto field : kExprNodeReferenceFields)
        visit(node.*field);
    for (const uint32_t operand : node.cuda_kernel_input_nodes)
        visit(operand);
}

/// The same walk over writable references, for graph copies that renumber operands.
template <typename Visit>
void forEachOperandSlot(ExprNode &node, Visit &&visit) {
    for (const auto field : kExprNodeReferenceFields)
        visit(node.*field);
    for (uint32_t &operand : node.cuda_kernel_input_nodes)
        visit(operand);
}

}  // namespace VexaImplementation
