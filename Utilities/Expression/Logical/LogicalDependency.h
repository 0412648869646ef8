// The typed edges of the logical expression graph and their physical index fields.
#pragma once

#include "Utilities/Expression/Core/ExprNode.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace VexaImplementation {

class LogicalExpressionNode;

/// The role of an edge. Kinds 0 to 2 are the operands; kinds 3 to 23 are single-node side inputs that
/// the physical form keeps in named index fields. On ATTENTION the alpha edge is the bias; on the
/// attention backward operations alpha is the upstream gradient and beta the bias.
enum class LogicalDependencyKind : uint8_t {
    Lhs = 0,
    Rhs = 1,
    Aux = 2,
    Alpha = 3,
    Beta = 4,
    MatmulEpilogueAux = 5,
    RopeEffectiveSequenceLength = 6,
    RopePositionIds = 7,
    AttentionSeqLenQ = 8,
    AttentionSeqLenKv = 9,
    AttentionRaggedOffsetQ = 10,
    AttentionRaggedOffsetKv = 11,
    AttentionPageTableK = 12,
    AttentionPageTableV = 13,
    AttentionDropoutSeed = 14,
    AttentionDropoutOffset = 15,
    AttentionDescaleQ = 16,
    AttentionDescaleK = 17,
    AttentionDescaleV = 18,
    AttentionDescaleS = 19,
    AttentionScaleS = 20,
    AttentionScaleO = 21,
    AttentionAmaxS = 22,
    AttentionAmaxO = 23,
    /// Sentinel: the number of kinds, never a valid edge.
    Count = 24,
};

/// "lhs", "rhs", ..., "attention_amax_o", "count"; "unknown" for any other code.
const char *logicalDependencyKindName(LogicalDependencyKind kind);

/// One edge: the role, an ordinal that is always 0 (the ordering key is (kind, ordinal)), and the
/// operand node, never null.
struct LogicalDependency {
    LogicalDependencyKind kind = LogicalDependencyKind::Lhs;
    uint32_t ordinal = 0;
    std::shared_ptr<const LogicalExpressionNode> node;
};

/// One row per edge kind 0 to 23, in kind order: the ExprNode field that carries the edge in the
/// physical form, and that field's serialized name. Lowering and import translate between edges and
/// index fields only through this table.
struct ScalarDependencyDescriptor {
    LogicalDependencyKind kind;
    uint32_t ExprNode::*field;
    const char *fieldName;
};

inline constexpr std::array<ScalarDependencyDescriptor, 24> kScalarDependencyDescriptors{{
    {LogicalDependencyKind::Lhs, &ExprNode::lhs, "lhs"},
    {LogicalDependencyKind::Rhs, &ExprNode::rhs, "rhs"},
    {LogicalDependencyKind::Aux, &ExprNode::aux, "aux"},
    {LogicalDependencyKind::Alpha, &ExprNode::alpha_node, "alpha_node"},
    {LogicalDependencyKind::Beta, &ExprNode::beta_node, "beta_node"},
    {LogicalDependencyKind::MatmulEpilogueAux, &ExprNode::matmul_epilogue_aux, "matmul_epilogue_aux"},
    {LogicalDependencyKind::RopeEffectiveSequenceLength, &ExprNode::rope_effective_sequence_length_node,
     "rope_effective_sequence_length_node"},
    {LogicalDependencyKind::RopePositionIds, &ExprNode::rope_position_ids_node, "rope_position_ids_node"},
    {LogicalDependencyKind::AttentionSeqLenQ, &ExprNode::attention_seq_len_q_node, "attention_seq_len_q_node"},
    {LogicalDependencyKind::AttentionSeqLenKv, &ExprNode::attention_seq_len_kv_node, "attention_seq_len_kv_node"},
    {LogicalDependencyKind::AttentionRaggedOffsetQ, &ExprNode::attention_ragged_offset_q_node,
     "attention_ragged_offset_q_node"},
    {LogicalDependencyKind::AttentionRaggedOffsetKv, &ExprNode::attention_ragged_offset_kv_node,
     "attention_ragged_offset_kv_node"},
    {LogicalDependencyKind::AttentionPageTableK, &ExprNode::attention_page_table_k_node, "attention_page_table_k_node"},
    {LogicalDependencyKind::AttentionPageTableV, &ExprNode::attention_page_table_v_node, "attention_page_table_v_node"},
    {LogicalDependencyKind::AttentionDropoutSeed, &ExprNode::attention_dropout_seed_node, "attention_dropout_seed_node"},
    {LogicalDependencyKind::AttentionDropoutOffset, &ExprNode::attention_dropout_offset_node,
     "attention_dropout_offset_node"},
    {LogicalDependencyKind::AttentionDescaleQ, &ExprNode::attention_descale_q_node, "attention_descale_q_node"},
    {LogicalDependencyKind::AttentionDescaleK, &ExprNode::attention_descale_k_node, "attention_descale_k_node"},
    {LogicalDependencyKind::AttentionDescaleV, &ExprNode::attention_descale_v_node, "attention_descale_v_node"},
    {LogicalDependencyKind::AttentionDescaleS, &ExprNode::attention_descale_s_node, "attention_descale_s_node"},
    {LogicalDependencyKind::AttentionScaleS, &ExprNode::attention_scale_s_node, "attention_scale_s_node"},
    {LogicalDependencyKind::AttentionScaleO, &ExprNode::attention_scale_o_node, "attention_scale_o_node"},
    {LogicalDependencyKind::AttentionAmaxS, &ExprNode::attention_amax_s_node, "attention_amax_s_node"},
    {LogicalDependencyKind::AttentionAmaxO, &ExprNode::attention_amax_o_node, "attention_amax_o_node"},
}};

constexpr bool scalarDependencyDescriptorsAreInKindOrder() {
    for (size_t i = 0; i < kScalarDependencyDescriptors.size(); ++i)
        if (static_cast<size_t>(kScalarDependencyDescriptors[i].kind) != i)
            return false;
    return kScalarDependencyDescriptors.size() == static_cast<size_t>(LogicalDependencyKind::Count);
}
static_assert(scalarDependencyDescriptorsAreInKindOrder());

}  // namespace VexaImplementation
