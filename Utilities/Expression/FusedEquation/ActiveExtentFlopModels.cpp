// Flop models of element-wise stages over active values (Note [Work models]).
#include "Utilities/Expression/FusedEquation/ActiveExtentFlopModels.h"

#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/FusedEquation/WorkCountArithmetic.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Goes by the numeric values of the enumerators, so renumbering ExprOp or inserting an op in the
// middle changes what is accepted here. Both ends of each range are included.
bool isElementwiseOp(ExprOp op) {
    const auto code = static_cast<uint16_t>(op);
    return (code >= 3 && code <= 58) || (code >= 69 && code <= 74) || op == ExprOp::RAGGED_VALUEWISE_EXTENT;
}

/// Leaves, casts and extent markers only move or relabel values: no flops.
bool isFreeOp(ExprOp op) {
    switch (op) {
        case ExprOp::IN:
        case ExprOp::RIN:
        case ExprOp::TRIN:
        case ExprOp::F32:
        case ExprOp::CAST:
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
            return true;
        default:
            return false;
    }
}

/// Whether `index` reads one of the ragged input slots, directly or through its operands.
bool readsRaggedInput(const PhysicalExpression &expr, uint32_t index, const std::unordered_set<uint32_t> &slots,
                      std::vector<int8_t> &memo) {
    // An entry is -1 while unknown, then 0 or 1; without the memo, shared subexpressions would be
    // walked again for each path that leads to them.
    if (memo[index] >= 0)
        return memo[index] != 0;
    const ExprNode &node = expr.nodes[index];
    bool reads = false;
    if (node.op == ExprOp::IN || node.op == ExprOp::TRIN) {
        reads = slots.count(node.input_slot) != 0;
    } else {
        // An operand index outside the node list counts as no operand. Once one operand is found
        // to read a ragged slot, the remaining ones are not descended into.
        for (const uint32_t operand : {node.lhs, node.rhs, node.aux})
            reads = reads || (operand < expr.nodes.size() && readsRaggedInput(expr, operand, slots, memo));
    }
    memo[index] = reads ? 1 : 0;
    return reads;
}

}  // namespace

// Adds up the flops of the reachable nodes in two sums, according to whether a node depends on a
// ragged slot. The set is unordered, but the totals do not depend on the order of the visits.
std::optional<ActiveExtentFusedStageFlopModel> computeActiveExtentFusedStageFlopModel(
    const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims,
    const ActiveExtent &extent, const std::unordered_set<uint32_t> &raggedInputSlots,
    const std::vector<uint32_t> &nodeMultiplicities) {
    const char *label = "computeActiveExtentFusedStageFlopModel";
    if (raggedInputSlots.empty())
        return std::nullopt;
    if (extent.rowCount == 0 || extent.valueCapacity == 0)
        throw std::runtime_error("Active-extent fused FLOP accounting requires a non-zero row count and value capacity.");
    for (const uint32_t slot : raggedInputSlots) {
        // The bounds tests must stay ahead of the subscripts they guard, since the chain stops at
        // the first condition that holds.
        if (slot >= stage.expr.inputs.size() || stage.expr.inputs[slot].kind != NamedInput::Kind::TENSOR ||
            slot >= inputDims.size() || inputDims[slot].empty() || inputDims[slot].front() != extent.valueCapacity)
            throw std::runtime_error(
                "Active-extent fused FLOP accounting ragged input slot is not a packed tensor input of the stage.");
    }

    // Collects the nodes of all outputs into one set, so a node used by two outputs is counted
    // once and a node that no output needs is left out.
    std::unordered_set<uint32_t> reachable;
    for (const CompiledStageOutput &output : stage.outputs)
        collectReachableLocalNodes(stage.expr, output.node, reachable);
    const std::vector<std::vector<uint64_t>> nodeDims =
        inferFusedStageNodeDimsForReachable(stage.expr, inputDims, reachable);
    // One memo serves the whole loop, which works because the slot set does not change between
    // calls.
    std::vector<int8_t> memo(stage.expr.nodes.size(), -1);

    ActiveExtentFusedStageFlopModel model;
    model.carrierSlot = extent.carrierSlot;
    model.rowCount = extent.rowCount;
    model.valueCapacity = extent.valueCapacity;
    for (const uint32_t index : reachable) {
        const ExprNode &node = stage.expr.nodes[index];
        // Tested before the free ops are skipped, so a free op has to pass as element-wise too.
        if (!isElementwiseOp(node.op))
            throw std::runtime_error("Active-extent fused FLOP accounting requires an element-wise stage.");
        if (isFreeOp(node.op))
            continue;
        const uint64_t multiplicity =
            index < nodeMultiplicities.size() && nodeMultiplicities[index] > 0 ? nodeMultiplicities[index] : 1;
        const uint64_t flops = checkedMulU64(numelFromDims(nodeDims[index], label), multiplicity, label);
        if (!readsRaggedInput(stage.expr, index, raggedInputSlots, memo)) {
            // Per-channel or scalar arithmetic: the same whatever the batch.
            model.fixedFlops = checkedAddU64(model.fixedFlops, flops, label);
        } else {
            // A node over the ragged values covers every packed value alike.
            if (flops % extent.valueCapacity != 0)
                throw std::runtime_error("Active-extent fused FLOP accounting requires an element-wise stage.");
            // The remainder check makes this division exact. With a capacity of 100, a ragged node
            // of dims {100, 4} and multiplicity 2 has 800 flops and adds 8 per value; a node of
            // dims {4} that reads no ragged slot adds 8 to the fixed part instead.
            model.flopsPerValue = checkedAddU64(model.flopsPerValue, flops / extent.valueCapacity, label);
        }
    }
    return model;
}

}  // namespace VexaImplementation
