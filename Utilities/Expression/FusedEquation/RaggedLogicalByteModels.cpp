// Byte models of fused stages over active values (Note [Work models]).
#include "Utilities/Expression/FusedEquation/RaggedLogicalByteModels.h"

#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/FusedEquation/FlopAndByteModels.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

/// Sorts each value's bytes into the part per active value or the fixed part.
class ByteModelAccumulator {
   public:
    // Keeps a reference to the model and the bare label pointer, so both must outlive the
    // accumulator. The model's valueCapacity must be set to a non-zero value before the first
    // ragged add, which divides by it.
    ByteModelAccumulator(RaggedFusedStageLogicalByteModel &model, const char *label) : model(model), label(label) {}

    // With a capacity of 100, 400 ragged bytes add 4 to bytesPerValue, while 250 clear the exact
    // flag and leave both parts as they were. Fixed bytes are added whole, with no divisibility
    // test.
    void add(uint64_t bytes, bool followsActiveValues) {
        if (bytes == 0)
            return;
        if (!followsActiveValues) {
            model.fixedBytes = checkedAddU64(model.fixedBytes, bytes, label);
        } else if (bytes % model.valueCapacity != 0) {
            // Not a whole number of bytes per packed value: no count per value would be right.
            model.exact = false;
        } else {
            model.bytesPerValue = checkedAddU64(model.bytesPerValue, bytes / model.valueCapacity, label);
        }
    }

   private:
    RaggedFusedStageLogicalByteModel &model;
    const char *label;
};

// Collects the nodes beneath the output and looks for an IN or TRIN whose slot is in the set. One
// ragged input anywhere below is enough for the caller to count the output's whole size as
// following the active values.
bool outputReadsAnySlot(const CompiledExecutionStage &stage, uint32_t outputNode,
                        const std::unordered_set<uint32_t> &slots) {
    std::unordered_set<uint32_t> reached;
    collectReachableLocalNodes(stage.expr, outputNode, reached);
    for (const uint32_t index : reached) {
        const ExprNode &node = stage.expr.nodes[index];
        if ((node.op == ExprOp::IN || node.op == ExprOp::TRIN) && slots.count(node.input_slot) != 0)
            return true;
    }
    return false;
}

/// The input slot beneath `node` when the node is an input read element for element, possibly
/// through casts and shape-only changes; empty otherwise.
std::optional<uint32_t> elementAlignedInputSlot(const PhysicalExpression &expr, uint32_t node) {
    // Follows only lhs links, one node per turn, and stops with an empty result at a missing or
    // out-of-range node.
    while (node != kNoExprNode && node < expr.nodes.size()) {
        const ExprNode &current = expr.nodes[node];
        switch (current.op) {
            // Only a plain IN ends the walk with a slot. A TRIN falls to the default, so an
            // operand read that way is not reported as aligned.
            case ExprOp::IN:
                return current.input_slot;
            case ExprOp::CAST:
            case ExprOp::RESHAPE:
            case ExprOp::UNSQ:
            case ExprOp::SQZ:
                node = current.lhs;
                break;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

/// The tensor inputs a ragged kernel reads only at the active values: those read element for element
/// by a node that runs over the extent (the extent's own values among them). A broadcast operand is
/// read whole whatever the extent.
std::unordered_set<uint32_t> inputsReadPerActiveValue(const CompiledExecutionStage &stage,
                                                      const std::vector<std::vector<uint64_t>> &inputDims) {
    // Works from the outputs down: it gathers the nodes they reach, infers the dims of those
    // nodes, then looks at the direct operands of each one that depends on the extent.
    const PhysicalExpression &expr = stage.expr;
    std::unordered_set<uint32_t> reachable;
    for (const CompiledStageOutput &output : stage.outputs)
        collectReachableLocalNodes(expr, output.node, reachable);
    const std::vector<std::vector<uint64_t>> nodeDims = inferFusedStageNodeDimsForReachable(expr, inputDims, reachable);
    std::vector<int8_t> memo(expr.nodes.size(), -1);
    std::unordered_set<uint32_t> slots;
    const char *label = "computeFusedStageNodeLogicalBytes";
    for (const uint32_t index : reachable) {
        const ExprNode &node = expr.nodes[index];
        if (!nodeDependsOnRaggedExtent(expr, index, memo))
            continue;
        // The rhs of an extent marker is its partition carrier, not data read per value, so only
        // the marker's lhs is considered as an operand.
        const bool extent = node.op == ExprOp::RAGGED_VALUEWISE_EXTENT;
        for (const uint32_t operand : {node.lhs, extent ? kNoExprNode : node.rhs, extent ? kNoExprNode : node.aux}) {
            // Dims were inferred for the reachable set only, so an operand outside it must be
            // skipped before nodeDims is consulted.
            if (operand == kNoExprNode || reachable.count(operand) == 0)
                continue;
            const std::optional<uint32_t> slot = elementAlignedInputSlot(expr, operand);
            // Equal element counts tell an aligned read from a broadcast. For a node of shape
            // [1000, 8], an operand of shape [1000, 8] matches with 8000 elements, while one of
            // shape [8] does not and its input stays in the fixed part.
            if (slot.has_value() && numelFromDims(nodeDims[operand], label) == numelFromDims(nodeDims[index], label))
                slots.insert(*slot);
        }
    }
    return slots;
}

// Tests the slot's range before indexing, so an absent input raises the same message as one of the
// wrong shape.
void requireCarrierShapeRaggedLogicalByteModels(const std::vector<std::vector<uint64_t>> &inputDims, uint32_t slot,
                                                const std::vector<uint64_t> &expected, const char *message) {
    if (slot >= inputDims.size() || inputDims[slot] != expected)
        throw std::runtime_error(message);
}

}  // namespace

// Here the caller names the ragged inputs, and no extent node is looked for in the expression.
// Inputs follow the active values when their slot is in the set, and outputs when they read such a
// slot.
std::optional<RaggedFusedStageLogicalByteModel> computeActiveExtentFusedStageLogicalByteModel(
    const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims,
    const ActiveExtent &extent, const std::unordered_set<uint32_t> &raggedInputSlots) {
    const char *label = "computeActiveExtentFusedStageLogicalByteModel";
    // An empty set returns before any check, so the extent may still hold its zero defaults in
    // that case.
    if (raggedInputSlots.empty())
        return std::nullopt;
    if (extent.rowCount == 0 || extent.valueCapacity == 0)
        throw std::runtime_error(
            "Active-extent fused logical-byte accounting requires a non-zero row count and value capacity.");
    for (const uint32_t slot : raggedInputSlots) {
        if (slot >= stage.expr.inputs.size() || stage.expr.inputs[slot].kind != NamedInput::Kind::TENSOR)
            throw std::runtime_error(
                "Active-extent fused logical-byte accounting ragged input slot is not a tensor input of the stage.");
    }
    // Offsets hold one entry more than there are rows: 3 rows need shape [4]. The checked addition
    // throws if the row count cannot be incremented.
    requireCarrierShapeRaggedLogicalByteModels(
        inputDims, extent.carrierSlot, {checkedAddU64(extent.rowCount, 1, label)},
        "Active-extent fused logical-byte accounting row offsets shape mismatch.");

    RaggedFusedStageLogicalByteModel model;
    model.carrierSlot = extent.carrierSlot;
    model.rowCount = extent.rowCount;
    model.valueCapacity = extent.valueCapacity;
    // Built only after valueCapacity is filled in, since add divides by it through the reference.
    ByteModelAccumulator accumulator(model, label);
    // For an input, value.index is compared with stage input slots; for an output, value.node is
    // the expression node to search from.
    for (const FusedStageLogicalValue &value : fusedStageLogicalValues(stage, inputDims)) {
        const bool active = value.isInput ? raggedInputSlots.count(value.index) != 0
                                          : outputReadsAnySlot(stage, value.node, raggedInputSlots);
        accumulator.add(value.bytes, active);
    }
    return model;
}

// Takes the extent from the stage's own expression instead of from the caller, then sorts inputs
// by inputsReadPerActiveValue and outputs by whether their node depends on the extent.
std::optional<RaggedFusedStageLogicalByteModel> computeRaggedFusedStageLogicalByteModel(
    const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims) {
    const char *label = "computeFusedStageNodeLogicalBytes";
    const std::optional<RaggedValuewiseExtentEmissionSpec> spec = findRaggedValuewiseExtentSpec(stage.expr);
    if (!spec.has_value())
        return std::nullopt;
    const uint32_t carrier = spec->partitionInputSlot;
    if (spec->extentSource == RaggedRuntimeExtentSource::DEVICE_OFFSETS)
        requireCarrierShapeRaggedLogicalByteModels(
            inputDims, carrier, {checkedAddU64(spec->batchSize, 1, label)},
            "Ragged fused logical-byte accounting DEVICE_OFFSETS carrier shape mismatch.");
    else
        requireCarrierShapeRaggedLogicalByteModels(
            inputDims, carrier, {1},
            "Ragged fused logical-byte accounting DEVICE_ACTIVE_COUNT carrier shape mismatch.");

    RaggedFusedStageLogicalByteModel model;
    model.carrierSlot = carrier;
    model.rowCount = spec->batchSize;
    model.valueCapacity = spec->maxActiveValues;
    ByteModelAccumulator accumulator(model, label);
    const std::unordered_set<uint32_t> perValueInputs = inputsReadPerActiveValue(stage, inputDims);
    std::vector<int8_t> memo(stage.expr.nodes.size(), -1);
    for (const FusedStageLogicalValue &value : fusedStageLogicalValues(stage, inputDims)) {
        // Handled ahead of the general rule so that the partition's full size is not added. For
        // 1000 rows the carrier has 1001 offsets, yet one element is counted, and as fixed bytes
        // because that load does not grow with the active count.
        if (value.isInput && value.index == carrier) {
            // The kernel loads one element of the partition: the active count, or the last offset.
            accumulator.add(fusedStageLogicalTensorValueBytes(1, spec->partitionDType), false);
            continue;
        }
        const bool active = value.isInput ? perValueInputs.count(value.index) != 0
                                          : nodeDependsOnRaggedExtent(stage.expr, value.node, memo);
        accumulator.add(value.bytes, active);
    }
    return model;
}

}  // namespace VexaImplementation
