// Broadcast launch decision and broadcast groups of plain broadcasting fused stages.
#include "Utilities/Expression/FusedEquation/BroadcastLaunchPlanning.h"

#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/FusedEquation/NodeShapeRules.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/FusedEquation/WorkCountArithmetic.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

bool hasLayoutChange(const PhysicalExpression &expr) {
    for (const ExprNode &node : expr.nodes)
        if (node.op == ExprOp::RESHAPE || node.op == ExprOp::VIEW || node.op == ExprOp::UNSQ || node.op == ExprOp::SQZ)
            return true;
    return false;
}

std::vector<uint64_t> packedStrides(const std::vector<uint64_t> &dims) {
    std::vector<uint64_t> strides(dims.size(), 1);
    for (size_t axis = dims.size(); axis > 1; --axis)
        strides[axis - 2] = checkedMulU64(strides[axis - 1], dims[axis - 1], "numelFromDims");
    return strides;
}

/// The input slots `node` reads, through every operand.
void collectReferencedSlots(const PhysicalExpression &expr, uint32_t node, std::set<uint32_t> &slots) {
    std::unordered_set<uint32_t> reachable;
    collectReachableLocalNodes(expr, node, reachable);
    for (const uint32_t index : reachable) {
        const ExprNode &n = expr.nodes[index];
        if (n.op == ExprOp::IN || n.op == ExprOp::RIN || n.op == ExprOp::TRIN)
            slots.insert(n.input_slot);
    }
}

}  // namespace

bool fusedStageRequiresBroadcastLaunch(const CompiledExecutionStage &stage, const std::vector<RuntimeInput> &inputs,
                                       std::vector<uint64_t> &outputDims) {
    outputDims.clear();
    if (!stage.outputs.empty())
        outputDims = resolveOutputDimsForStageOutput(stage, 0, inputs);
    if (expressionHasIndexAwareOps(stage.expr) || hasLayoutChange(stage.expr))
        return true;
    for (const RuntimeInput &input : inputs) {
        const Tensor *tensor = std::get_if<Tensor>(&input);
        if (tensor == nullptr)
            continue;  // host scalars are kernel arguments, device scalars one element at offset 0
        if (!tensor->isDenseContiguous() || tensor->getDimensions() != outputDims)
            return true;
    }
    return false;
}

std::vector<uint64_t> computeInputPackedStridesForBroadcast(const std::vector<uint64_t> &inputDims,
                                                            const std::vector<uint64_t> &outputDims) {
    if (inputDims.size() > outputDims.size())
        throw std::runtime_error("Input rank exceeds broadcast output rank.");
    std::vector<uint64_t> padded(outputDims.size() - inputDims.size(), 1);
    padded.insert(padded.end(), inputDims.begin(), inputDims.end());
    const std::vector<uint64_t> packed = packedStrides(padded);
    std::vector<uint64_t> strides(outputDims.size(), 0);
    for (size_t axis = 0; axis < outputDims.size(); ++axis) {
        if (padded[axis] == outputDims[axis])
            strides[axis] = packed[axis];
        else if (padded[axis] == 1)
            strides[axis] = 0;
        else
            throw std::runtime_error(
                "Input dimensions are not broadcast-compatible with output dimensions. axis=" + std::to_string(axis) +
                ", input_dims=" + dimsToString(inputDims) + ", padded_input_dims=" + dimsToString(padded) +
                ", output_dims=" + dimsToString(outputDims) + ", conflicting_in_dim=" + std::to_string(padded[axis]) +
                ", conflicting_out_dim=" + std::to_string(outputDims[axis]));
    }
    return strides;
}

std::vector<SpecializedBroadcastGroup> buildResolvedBroadcastGroups(const CompiledExecutionStage &stage,
                                                                    const std::vector<RuntimeInput> &inputs) {
    if (stage.kind != CompiledExecutionStageKind::FusedKernel)
        throw std::runtime_error("buildResolvedBroadcastGroups expects a fused-kernel stage.");
    if (stage.expr.inputs.size() != inputs.size())
        throw std::runtime_error("buildResolvedBroadcastGroups stage input count mismatch.");
    if (expressionHasIndexAwareOps(stage.expr) || hasLayoutChange(stage.expr) || expressionHasStridedViewOp(stage.expr))
        throw std::runtime_error(
            "Broadcast groups of fused stages that read their inputs through reshapes, views, squeezes or index-aware "
            "operations are not available yet.");
    std::vector<std::vector<uint64_t>> inputDims;
    for (const RuntimeInput &input : inputs)
        inputDims.push_back(runtimeInputDims(input));

    std::map<std::vector<uint64_t>, std::vector<uint32_t>> outputsByDims;
    for (uint32_t k = 0; k < stage.outputs.size(); ++k) {
        std::vector<uint64_t> dims = resolveOutputDimsForStageOutput(stage, k, inputDims);
        if (stage.outputs[k].layout == 1) {
            if (dims.size() < 2)
                throw std::runtime_error("Transposed fused materialization requires a rank >= 2 output.");
            std::swap(dims[dims.size() - 1], dims[dims.size() - 2]);
        }
        outputsByDims[dims].push_back(k);
    }

    std::vector<SpecializedBroadcastGroup> groups;
    for (const auto &[outputDims, outputIndices] : outputsByDims) {
        SpecializedBroadcastGroup group;
        group.outputDims = outputDims;
        group.numel = numelFromDims(outputDims);
        group.outputIndices = outputIndices;
        group.nodeDims.assign(stage.expr.nodes.size(), {});
        std::set<uint32_t> used;
        for (const uint32_t k : outputIndices) {
            std::unordered_set<uint32_t> reachable;
            collectReachableLocalNodes(stage.expr, stage.outputs[k].node, reachable);
            const std::vector<std::vector<uint64_t>> nodeDims =
                inferFusedStageNodeDimsForReachable(stage.expr, inputDims, reachable);
            for (const uint32_t node : reachable) {
                if (!group.nodeDims[node].empty() && group.nodeDims[node] != nodeDims[node])
                    throw std::runtime_error("Broadcast group resolved conflicting local node dimensions for subgroup.");
                group.nodeDims[node] = nodeDims[node];
            }
            collectReferencedSlots(stage.expr, stage.outputs[k].node, used);
        }
        const std::vector<uint64_t> outputStrides = packedStrides(outputDims);
        std::vector<std::vector<uint64_t>> broadcastStrides;
        for (const uint32_t slot : used) {
            if (slot >= inputs.size())
                throw std::runtime_error("Broadcast group input slot out of range.");
            const Tensor *tensor = std::get_if<Tensor>(&inputs[slot]);
            if (tensor != nullptr && !tensor->isDenseContiguous())
                throw std::runtime_error(
                    "Broadcast groups over non-dense tensor views are not available yet; materialize the view first.");
            group.usedInputs.push_back(slot);
            group.inputUsesBroadcastOffset.push_back(true);
            group.inputDims.push_back(inputDims[slot]);
            group.inputStrides.push_back(tensor != nullptr ? tensor->getStridesElements() : std::vector<uint64_t>{});
            broadcastStrides.push_back(computeInputPackedStridesForBroadcast(inputDims[slot], outputDims));
        }
        const bool evenInnermost = !outputDims.empty() && outputDims.back() % 2 == 0;
        for (size_t i = 0; i < group.usedInputs.size(); ++i)
            group.inputLoadKinds.push_back(evenInnermost && broadcastStrides[i].back() == 1
                                               ? SpecializedInputLoadKind::Vector2
                                               : SpecializedInputLoadKind::Scalar);
        for (size_t axis = 0; axis < outputDims.size(); ++axis) {
            SpecializedBroadcastAxis entry;
            entry.extent = outputDims[axis];
            entry.outputStride = outputStrides[axis];
            bool anyStride = false;
            for (const std::vector<uint64_t> &strides : broadcastStrides) {
                entry.inputStrides.push_back(strides[axis]);
                anyStride = anyStride || strides[axis] != 0;
            }
            if (entry.extent != 1 && !group.usedInputs.empty() && anyStride)
                group.axes.push_back(std::move(entry));
        }
        groups.push_back(std::move(group));
    }
    std::sort(groups.begin(), groups.end(),
              [](const SpecializedBroadcastGroup &a, const SpecializedBroadcastGroup &b) { return a.numel > b.numel; });
    return groups;
}

}  // namespace VexaImplementation
