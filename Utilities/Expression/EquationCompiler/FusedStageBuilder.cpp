// Fused-stage construction and node de-duplication.
#include "Utilities/Expression/EquationCompiler/FusedStageBuilder.h"

#include "Utilities/Expression/EquationCompiler/EquationSignature.h"
#include "Utilities/Expression/Serialization/ExprNodeJson.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Builds one fused stage from a set of planned nodes. The region is copied in index order into a
// self-contained expression, with each operand from outside replaced by an input leaf that reads a
// stage slot. Equal nodes are then merged, the stage outputs are pointed at the survivors, and
// slots no longer read are removed. Throughout, operands must come before their users, and a slot
// number must index both the stage's inputs and its inputValueIds.
bool isInputLeaf(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

bool hasRhs(ExprOp op) { return exprOpIsBinary(op) || exprOpIsTernary(op); }

// Calls `visit(field, role)` for each operand reference a fused node carries, in the order lhs,
// RoPE sequence length and position ids (when present), rhs, aux.
template <typename Node, typename Visit>
void forEachFusedOperand(Node &node, Visit &&visit) {
    // These nodes are treated as having no operands, so whatever their operand fields hold is
    // neither checked nor renumbered.
    if (node.op == ExprOp::F32 || node.op == ExprOp::FILL || isInputLeaf(node.op))
        return;
    visit(node.lhs, "lhs");
    if (node.op == ExprOp::ROPE) {
        // An absent operand must not reach the visitor, which would look it up as a node and
        // throw.
        if (node.rope_effective_sequence_length_node != kNoExprNode)
            visit(node.rope_effective_sequence_length_node, "RoPE effective sequence length");
        if (node.rope_position_ids_node != kNoExprNode)
            visit(node.rope_position_ids_node, "RoPE position ids");
    }
    if (hasRhs(node.op))
        visit(node.rhs, "rhs");
    if (exprOpIsTernary(node.op))
        visit(node.aux, "aux");
}

// Builds the identity by which nodes are merged: operation, operands and the text of the remaining
// attributes. The node is taken by value because its operand fields are cleared on the way.
StageNodeKey keyOf(ExprNode node) {
    StageNodeKey key;
    key.op = node.op;
    key.lhs = node.lhs;
    key.rhs = node.rhs;
    key.aux = node.aux;
    // Operands 5, 2 and 2, 5 of a commutative operation both give the key 2, 5. Only the key is
    // swapped; the node that is kept retains its own operand order.
    if (isCommutative(node.op) && key.rhs < key.lhs)
        std::swap(key.lhs, key.rhs);
    // Operands are compared through the key's own fields. Left in the text, they would keep
    // swapped commutative nodes apart.
    node.lhs = node.rhs = node.aux = kNoExprNode;
    // The one field the node JSON leaves out.
    key.attributes = exprNodeToJson(node).dump() + "|" + std::to_string(node.ragged_runtime_offset_slot);
    return key;
}

}  // namespace

size_t StageNodeKeyHash::operator()(const StageNodeKey &key) const {
    uint64_t h = 0;
    h = hashCombine(h, static_cast<uint16_t>(key.op));
    h = hashCombine(h, key.lhs);
    h = hashCombine(h, key.rhs);
    h = hashCombine(h, key.aux);
    h = hashCombine(h, key.attributes.size());
    h = hashCombine(h, std::hash<std::string>{}(key.attributes));
    return static_cast<size_t>(h);
}

// Merges equal nodes in place and returns, for each node kept, how many original nodes it stands
// for. Take two identical input leaves 0 and 1 and a sum of both at 2: leaf 1 maps to 0, the sum
// becomes node 1 reading 0 twice, and the result is {2, 1}.
std::vector<uint32_t> deduplicateFusedStageExpr(PhysicalExpression &expr, std::vector<uint32_t> &outputNodes) {
    if (outputNodes.empty())
        throw std::runtime_error("deduplicateFusedStageExpr requires at least one stage output.");
    const size_t count = expr.nodes.size();
    std::vector<ExprNode> nodes;
    std::vector<uint32_t> multiplicities;
    std::vector<uint32_t> newIndex(count, kNoExprNode);
    std::unordered_map<StageNodeKey, uint32_t, StageNodeKeyHash> interned;

    // Operands precede their users, so one pass in index order interns every input first.
    for (uint32_t index = 0; index < count; ++index) {
        ExprNode node = expr.nodes[index];
        // Operands are renumbered before the key is made, so once two operands have merged, their
        // users can become equal and merge in turn.
        forEachFusedOperand(node, [&](uint32_t &operand, const char *) {
            // newIndex is filled only below the current index, so a reference to the node itself
            // or a later one has no answer yet.
            if (operand >= index)
                throw std::runtime_error("deduplicateFusedStageExpr saw node index out of range.");
            operand = newIndex[operand];
        });
        StageNodeKey key = keyOf(node);
        const auto found = interned.find(key);
        if (found != interned.end()) {
            uint32_t &multiplicity = multiplicities[found->second];
            if (multiplicity == std::numeric_limits<uint32_t>::max())
                throw std::runtime_error("Fused-stage logical node multiplicity overflow.");
            ++multiplicity;
            newIndex[index] = found->second;
            continue;
        }
        const auto position = static_cast<uint32_t>(nodes.size());
        nodes.push_back(std::move(node));
        multiplicities.push_back(1);
        interned.emplace(std::move(key), position);
        newIndex[index] = position;
    }
    // Two outputs may end up on the same node. The list keeps its length and order, which the
    // caller relies on.
    for (uint32_t &output : outputNodes) {
        if (output >= count)
            throw std::runtime_error("deduplicateFusedStageExpr saw node index out of range.");
        output = newIndex[output];
    }
    expr.nodes = std::move(nodes);
    // An output node outside the list is reset to kNoExprNode here, whereas a bad entry in
    // outputNodes throws.
    if (expr.output_node != kNoExprNode)
        expr.output_node = expr.output_node < count ? newIndex[expr.output_node] : kNoExprNode;
    return multiplicities;
}

// Each operand outside the region must already have a value id, so the stages or aliases that
// provide it are planned first. Each requested node must lie inside the region. The planned
// expression is only read.
PhysicalExecutionStage buildFusedStage(const PhysicalExpression &expr, const std::unordered_set<uint32_t> &region,
                                       const std::vector<RequestedStageOutput> &requests,
                                       const std::unordered_map<uint32_t, uint32_t> &valueIdByNode) {
    if (requests.empty())
        throw std::runtime_error("buildFusedStage requires at least one requested output.");
    // The set has no defined order. Ascending indices put operands before their users and give the
    // same region the same node order each time.
    std::vector<uint32_t> ordered(region.begin(), region.end());
    std::sort(ordered.begin(), ordered.end());

    PhysicalExecutionStage stage;
    stage.kind = 0;
    PhysicalExpression &local = stage.expr;
    local.nodes.reserve(ordered.size());
    local.cuda_kernels = expr.cuda_kernels;
    std::unordered_map<uint32_t, uint32_t> stageNodeOf;
    std::unordered_map<uint32_t, uint32_t> slotOfValueId;
    std::unordered_map<uint32_t, uint32_t> leafOfBoundaryNode;

    // The stage slot of value `valueId`, appending a slot named "__arg<slot>" for a new one.
    const auto slotForValue = [&](uint32_t valueId, const NamedInput *named) {
        // There is one slot per value id, so outside nodes that share a value share a slot, even
        // though each has its own leaf. The first reader decides the slot's name: a value first
        // met as an outside operand keeps its "__arg" name if a named input with the same id
        // follows.
        if (const auto found = slotOfValueId.find(valueId); found != slotOfValueId.end())
            return found->second;
        const auto slot = static_cast<uint32_t>(local.inputs.size());
        NamedInput input = named != nullptr ? *named : NamedInput{"__arg" + std::to_string(slot), slot,
                                                                  NamedInput::Kind::TENSOR};
        input.slot = slot;
        // Both lists grow together, so a slot indexes the input and its value id alike.
        local.inputs.push_back(std::move(input));
        stage.inputValueIds.push_back(valueId);
        slotOfValueId.emplace(valueId, slot);
        return slot;
    };

    for (const uint32_t plannedIndex : ordered) {
        ExprNode copy = expr.nodes.at(plannedIndex);
        if (isInputLeaf(copy.op)) {
            // An input's value id is its own slot.
            const NamedInput &named = expr.inputs.at(copy.input_slot);
            copy.input_slot = slotForValue(copy.input_slot, &named);
        } else {
            forEachFusedOperand(copy, [&](uint32_t &operand, const char *role) {
                // An operand inside the region was copied earlier, thanks to the ascending order,
                // so its stage index is known.
                if (const auto copied = stageNodeOf.find(operand); copied != stageNodeOf.end()) {
                    operand = copied->second;
                    return;
                }
                // A value from outside the region: one input leaf per outside node, reading its slot.
                if (const auto leaf = leafOfBoundaryNode.find(operand); leaf != leafOfBoundaryNode.end()) {
                    operand = leaf->second;
                    return;
                }
                const auto valueId = valueIdByNode.find(operand);
                if (valueId == valueIdByNode.end())
                    throw std::runtime_error(std::string("Missing value id for fused stage ") + role +
                                             " boundary input.");
                const ExprNode &boundary = expr.nodes.at(operand);
                ExprNode leaf;
                leaf.op = ExprOp::IN;
                leaf.input_slot = slotForValue(valueId->second, nullptr);
                // Both types are the producer's output type, so the leaf reads the stored value
                // without converting it.
                leaf.input_tensor_dtype = boundary.output_dtype;
                leaf.output_dtype = boundary.output_dtype;
                leaf.compute_dtype = boundary.compute_dtype;
                leaf.backward_output_dtype = boundary.backward_output_dtype;
                leaf.backward_compute_dtype = boundary.backward_compute_dtype;
                // The leaf is appended before the node that reads it, as de-duplication requires.
                // For a region {4, 6} where 4 reads outside node 2 and 6 reads 4, the stage holds
                // the leaf at 0, node 4 at 1 and node 6 at 2.
                local.nodes.push_back(leaf);
                leafOfBoundaryNode.emplace(operand, static_cast<uint32_t>(local.nodes.size() - 1));
                operand = static_cast<uint32_t>(local.nodes.size() - 1);
            });
        }
        local.nodes.push_back(std::move(copy));
        stageNodeOf[plannedIndex] = static_cast<uint32_t>(local.nodes.size() - 1);
    }

    std::vector<uint32_t> outputNodes;
    for (const RequestedStageOutput &request : requests) {
        const auto found = stageNodeOf.find(request.node);
        if (found == stageNodeOf.end())
            throw std::runtime_error("Failed to remap fused stage output node.");
        // The node index is provisional: de-duplication renumbers the nodes, and the loop after it
        // writes the final index. outputNodes follows the order of the requests so that position i
        // matches in both.
        stage.outputs.push_back({request.name, found->second, request.valueId, request.layout});
        outputNodes.push_back(found->second);
    }
    stage.nodeMultiplicities = deduplicateFusedStageExpr(local, outputNodes);
    for (size_t i = 0; i < outputNodes.size(); ++i)
        stage.outputs[i].node = outputNodes[i];

    // Drop the slots that de-duplication left unread, keeping the others' order.
    std::vector<bool> used(local.inputs.size(), false);
    for (const ExprNode &node : local.nodes) {
        if (!isInputLeaf(node.op))
            continue;
        if (node.input_slot >= local.inputs.size())
            throw std::runtime_error("Leaf input slot out of range while compacting deduplicated fused stage inputs.");
        used[node.input_slot] = true;
    }
    if (std::find(used.begin(), used.end(), false) != used.end()) {
        if (local.inputs.size() != stage.inputValueIds.size())
            throw std::runtime_error("Fused stage input metadata mismatch while compacting deduplicated stage inputs.");
        // Maps old slots to new ones. If slot 1 of three is unread, slots 0 and 2 become 0 and 1,
        // and value ids {4, 7, 9} shrink to {4, 9}.
        std::vector<uint32_t> renumbered(local.inputs.size(), kNoExprNode);
        std::vector<NamedInput> inputs;
        std::vector<uint32_t> valueIds;
        for (size_t slot = 0; slot < local.inputs.size(); ++slot) {
            if (!used[slot])
                continue;
            renumbered[slot] = static_cast<uint32_t>(inputs.size());
            inputs.push_back(local.inputs[slot]);
            inputs.back().slot = renumbered[slot];
            valueIds.push_back(stage.inputValueIds[slot]);
        }
        // The leaves must be renumbered along with the lists, or they would read the slot of
        // another value.
        for (ExprNode &node : local.nodes) {
            if (!isInputLeaf(node.op))
                continue;
            if (renumbered[node.input_slot] == kNoExprNode)
                throw std::runtime_error(
                    "Encountered unresolved leaf input slot while compacting deduplicated fused stage inputs.");
            node.input_slot = renumbered[node.input_slot];
        }
        local.inputs = std::move(inputs);
        stage.inputValueIds = std::move(valueIds);
    }
    // Set last, from the first request, because only now are the node indices final.
    local.output_node = stage.outputs.front().node;
    return stage;
}

}  // namespace VexaImplementation
