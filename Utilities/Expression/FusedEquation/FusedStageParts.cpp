// Cutting a fused-kernel stage down to some of its outputs.
#include "Utilities/Expression/FusedEquation/FusedStageParts.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace VexaImplementation {

namespace {

// Extracts from a fused stage the subgraph that a chosen set of outputs depends on, and renumbers
// it as a compact stage. It first walks backwards from the outputs to mark nodes, then marks the
// input slots that the marked leaves read. Two old-to-new maps, one for slots and one for nodes,
// then drive the rewrite of every copied reference. Slots must be mapped before nodes are copied,
// because leaves are rewritten through the slot map. The source stage is only read.
bool isInputLeaf(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

/// Applies `visit` to every field of `node` that names another node.
template <typename Visit>
void forEachNodeReference(ExprNode &node, Visit &&visit) {
    // Both the reachability walk and the renumbering go through this list. A node field missing
    // from it would be neither followed nor remapped, so the copied node would keep an index into
    // the old stage.
    for (uint32_t *field :
         {&node.lhs, &node.rhs, &node.aux, &node.alpha_node, &node.beta_node, &node.matmul_epilogue_aux,
          &node.attention_seq_len_q_node, &node.attention_seq_len_kv_node, &node.attention_ragged_offset_q_node,
          &node.attention_ragged_offset_kv_node, &node.attention_page_table_k_node, &node.attention_page_table_v_node,
          &node.attention_dropout_seed_node, &node.attention_dropout_offset_node, &node.attention_descale_q_node,
          &node.attention_descale_k_node, &node.attention_descale_v_node, &node.attention_descale_s_node,
          &node.attention_scale_s_node, &node.attention_scale_o_node, &node.attention_amax_s_node,
          &node.attention_amax_o_node, &node.rope_effective_sequence_length_node, &node.rope_position_ids_node})
        if (*field != kNoExprNode)
            visit(*field);
    for (uint32_t &field : node.cuda_kernel_input_nodes)
        if (field != kNoExprNode)
            visit(field);
}

}  // namespace

FusedStagePart fusedStagePartForOutputs(const CompiledExecutionStage &stage, const std::vector<uint32_t> &outputIndices,
                                        const std::vector<RuntimeInput> &arguments) {
    const PhysicalExpression &expr = stage.expr;
    if (arguments.size() != expr.inputs.size())
        throw std::runtime_error("Fused stage part received " + std::to_string(arguments.size()) +
                                 " arguments for a stage of " + std::to_string(expr.inputs.size()) + " inputs.");
    // Every node the chosen outputs reach, through any field that names a node.
    std::vector<bool> kept(expr.nodes.size(), false);
    std::vector<uint32_t> pending;
    // Repeating an index is harmless to the walk, but yields a repeated entry in the part's
    // outputs.
    for (const uint32_t index : outputIndices) {
        if (index >= stage.outputs.size())
            throw std::runtime_error("Broadcast group output index out of range.");
        pending.push_back(stage.outputs[index].node);
    }
    while (!pending.empty()) {
        const uint32_t node = pending.back();
        pending.pop_back();
        // Checked on popping, before `kept` is indexed, so it covers output nodes and operands
        // alike.
        if (node >= expr.nodes.size())
            throw std::runtime_error("Fused stage part saw a node index out of range.");
        // Shared operands can be pushed several times; only the first visit expands them.
        if (kept[node])
            continue;
        kept[node] = true;
        // The visitor needs a mutable node and the stage is const, so the walk reads from a copy.
        ExprNode copy = expr.nodes[node];
        forEachNodeReference(copy, [&](uint32_t &operand) { pending.push_back(operand); });
    }

    // The slots the kept leaves read keep their relative order.
    std::vector<bool> slotRead(expr.inputs.size(), false);
    for (size_t node = 0; node < expr.nodes.size(); ++node)
        if (kept[node] && isInputLeaf(expr.nodes[node].op)) {
            if (expr.nodes[node].input_slot >= expr.inputs.size())
                throw std::runtime_error("Fused stage part saw an input slot out of range.");
            slotRead[expr.nodes[node].input_slot] = true;
        }
    std::unordered_map<uint32_t, uint32_t> slotMap;
    // Starts from a full copy so that stage fields not reset below carry over. `expr` still refers
    // to the source, so clearing the copy's lists loses nothing.
    FusedStagePart part{stage, {}};
    CompiledExecutionStage &cut = part.stage;
    cut.expr.nodes.clear();
    cut.expr.inputs.clear();
    cut.inputValueIds.clear();
    cut.nodeMultiplicities.clear();
    cut.outputs.clear();
    // The stage's flat kernel computes every output; a part is always compiled for itself.
    cut.compiledEquation = nullptr;
    // If only slots 1 and 3 of four are read, they become 0 and 1, and the arguments become those
    // of old slots 1 and 3.
    for (uint32_t slot = 0; slot < expr.inputs.size(); ++slot) {
        if (!slotRead[slot])
            continue;
        slotMap.emplace(slot, static_cast<uint32_t>(cut.expr.inputs.size()));
        NamedInput input = expr.inputs[slot];
        input.slot = static_cast<uint32_t>(cut.expr.inputs.size());
        cut.expr.inputs.push_back(input);
        // The id list may be shorter than the inputs. Slots are visited in ascending order, so the
        // ids that exist still line up with the first new slots.
        if (slot < stage.inputValueIds.size())
            cut.inputValueIds.push_back(stage.inputValueIds[slot]);
        part.arguments.push_back(arguments[slot]);
    }

    std::unordered_map<uint32_t, uint32_t> nodeMap;
    for (uint32_t node = 0; node < expr.nodes.size(); ++node) {
        if (!kept[node])
            continue;
        nodeMap.emplace(node, static_cast<uint32_t>(cut.expr.nodes.size()));
        ExprNode copy = expr.nodes[node];
        // Operands precede their users, so every operand is already renumbered.
        forEachNodeReference(copy, [&](uint32_t &operand) { operand = nodeMap.at(operand); });
        if (isInputLeaf(copy.op))
            copy.input_slot = slotMap.at(copy.input_slot);
        // This field names an input slot, not a node, so the walk never follows it. Its slot
        // survives only if some kept leaf reads it.
        if (copy.ragged_runtime_offset_slot != kNoExprNode) {
            const auto offsets = slotMap.find(copy.ragged_runtime_offset_slot);
            if (offsets == slotMap.end())
                throw std::runtime_error("Fused stage part lost the ragged runtime-offset input of a kept node.");
            copy.ragged_runtime_offset_slot = offsets->second;
        }
        cut.expr.nodes.push_back(std::move(copy));
        if (node < stage.nodeMultiplicities.size())
            cut.nodeMultiplicities.push_back(stage.nodeMultiplicities[node]);
    }
    // The copied value is an old node number. It is set again only when the part has exactly one
    // output.
    cut.expr.output_node = kNoExprNode;
    for (const uint32_t index : outputIndices) {
        CompiledStageOutput output = stage.outputs[index];
        output.node = nodeMap.at(output.node);
        cut.outputs.push_back(output);
    }
    if (cut.outputs.size() == 1)
        cut.expr.output_node = cut.outputs.front().node;
    return part;
}

}  // namespace VexaImplementation
