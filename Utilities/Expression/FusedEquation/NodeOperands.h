// Every node reference an expression node holds, for graph walks that must not miss an operand.
#pragma once

#include "Utilities/Expression/Core/ExprNode.h"

#include <cstdint>

namespace VexaImplementation {

/// Calls `visit` with each operand reference of `node` (kNoExprNode entries included): the three
/// operands, the matmul scale and auxiliary nodes, the RoPE and attention side nodes and a user
/// kernel's input nodes.
template <typename Visit>
void forEachOperandReference(const ExprNode &node, Visit &&visit) {
    for (const uint32_t operand :
         {node.lhs, node.rhs, node.aux, node.alpha_node, node.beta_node, node.matmul_epilogue_aux,
          node.rope_effective_sequence_length_node, node.rope_position_ids_node, node.attention_seq_len_q_node,
          node.attention_seq_len_kv_node, node.attention_ragged_offset_q_node, node.attention_ragged_offset_kv_node,
          node.attention_page_table_k_node, node.attention_page_table_v_node, node.attention_dropout_seed_node,
          node.attention_dropout_offset_node, node.attention_descale_q_node, node.attention_descale_k_node,
          node.attention_descale_v_node, node.attention_descale_s_node, node.attention_scale_s_node,
          node.attention_scale_o_node, node.attention_amax_s_node, node.attention_amax_o_node})
        visit(operand);
    for (const uint32_t operand : node.cuda_kernel_input_nodes)
        visit(operand);
}

}  // namespace VexaImplementation
