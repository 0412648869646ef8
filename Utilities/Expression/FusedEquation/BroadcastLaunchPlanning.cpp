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

using EffectiveInputDims = std::unordered_map<uint32_t, std::set<std::vector<uint64_t>>>;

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

bool isInputLeafOp(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

bool isLayoutAliasOp(ExprOp op) { return op == ExprOp::RESHAPE || op == ExprOp::UNSQ || op == ExprOp::SQZ; }

// Note [Broadcast slot walks]
// Both walks go from a node through its operands to the input leaves. A ragged extent passes to its
// values only (its row offsets are read once, at the live count, not per element); the offset walk
// also stops at a strided-view backward, whose source is read through the view's own index
// arithmetic, and follows only the first extra operand of a rotary embedding.
void walkSlots(const PhysicalExpression &expr, uint32_t node, std::unordered_set<uint32_t> &slots, bool offsetWalk,
               const char *rangeMessage) {
    if (node >= expr.nodes.size())
        throw std::runtime_error(rangeMessage);
    const ExprNode &current = expr.nodes[node];
    if (isInputLeafOp(current.op)) {
        slots.insert(current.input_slot);
        return;
    }
    if (current.op == ExprOp::F32 || current.op == ExprOp::FILL || (offsetWalk && current.op == ExprOp::VIEW_BWD))
        return;
    const auto visit = [&](uint32_t operand) {
        if (operand != kNoExprNode)
            walkSlots(expr, operand, slots, offsetWalk, rangeMessage);
    };
    visit(current.lhs);
    if (current.op == ExprOp::RAGGED_VALUEWISE_EXTENT)
        return;
    if (current.op == ExprOp::ROPE) {
        visit(current.rope_effective_sequence_length_node);
        if (!offsetWalk)
            visit(current.rope_position_ids_node);
    }
    visit(current.rhs);
    visit(current.aux);
}

// Note [Effective input dims]
// An input read through broadcast offsets is addressed in the output's coordinates under the shape
// at which the graph consumes it: its own dims, or those of the reshapes, squeezes and unsqueezes
// stacked directly on it. A layout change of a dense tensor keeps its elements' linear order, so
// reading it at the packed strides of the consumed shape reads the same elements; a non-dense view
// may only pass through changes that insert or remove axes of extent 1.
void collectEffectiveDims(const PhysicalExpression &expr, const std::vector<std::vector<uint64_t>> &nodeDims,
                          uint32_t node, const std::vector<uint64_t> *consumed, EffectiveInputDims &found) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Reachable fused node index out of range while validating reshape aliases.");
    const ExprNode &current = expr.nodes[node];
    if (isInputLeafOp(current.op)) {
        found[current.input_slot].insert(consumed != nullptr ? *consumed : nodeDims.at(node));
        return;
    }
    if (current.op == ExprOp::F32 || current.op == ExprOp::FILL)
        return;
    if (isLayoutAliasOp(current.op)) {
        if (current.lhs != kNoExprNode)
            collectEffectiveDims(expr, nodeDims, current.lhs, consumed != nullptr ? consumed : &nodeDims.at(node), found);
        return;
    }
    const auto visit = [&](uint32_t operand) {
        if (operand != kNoExprNode)
            collectEffectiveDims(expr, nodeDims, operand, nullptr, found);
    };
    visit(current.lhs);
    if (current.op == ExprOp::RAGGED_VALUEWISE_EXTENT)
        return;
    if (current.op == ExprOp::ROPE) {
        visit(current.rope_effective_sequence_length_node);
        visit(current.rope_position_ids_node);
    }
    visit(current.rhs);
    visit(current.aux);
}

std::string dimsListToString(const std::set<std::vector<uint64_t>> &shapes) {
    std::string text;
    for (const std::vector<uint64_t> &dims : shapes)
        text += (text.empty() ? "" : ", ") + dimsToString(dims);
    return text;
}

// The broadcast strides of one axis pair, or the message naming the conflict.
std::vector<uint64_t> broadcastStridesOf(const std::vector<uint64_t> &inputDims, const std::vector<uint64_t> &layout,
                                         const std::vector<uint64_t> &outputDims) {
    if (inputDims.size() > outputDims.size())
        throw std::runtime_error("Input rank exceeds broadcast output rank.");
    const size_t lead = outputDims.size() - inputDims.size();
    std::vector<uint64_t> padded(lead, 1);
    padded.insert(padded.end(), inputDims.begin(), inputDims.end());
    std::vector<uint64_t> strides(outputDims.size(), 0);
    for (size_t axis = 0; axis < outputDims.size(); ++axis) {
        const uint64_t layoutStride = axis < lead ? 0 : layout[axis - lead];
        if (padded[axis] == outputDims[axis])
            strides[axis] = layoutStride;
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

}  // namespace

bool fusedStageTransposes(const CompiledExecutionStage &stage) {
    return expressionHasLogicalTransposeOp(stage.expr) ||
           std::any_of(stage.outputs.begin(), stage.outputs.end(),
                       [](const CompiledStageOutput &output) { return output.layout == 1; });
}

bool fusedStageRequiresBroadcastLaunch(const CompiledExecutionStage &stage, const std::vector<RuntimeInput> &inputs,
                                       std::vector<uint64_t> &outputDims) {
    outputDims.clear();
    if (expressionHasIndexAwareOps(stage.expr) || hasLayoutChange(stage.expr)) {
        if (!stage.outputs.empty())
            outputDims = resolveOutputDimsForStageOutput(stage, 0, inputs);
        return true;
    }
    const std::vector<uint64_t> firstDims =
        stage.outputs.empty() ? std::vector<uint64_t>{} : resolveOutputDimsForStageOutput(stage, 0, inputs);
    for (const RuntimeInput &input : inputs) {
        const Tensor *tensor = std::get_if<Tensor>(&input);
        if (tensor == nullptr)
            continue;  // host scalars are kernel arguments, device scalars one element at offset 0
        if (!tensor->isDenseContiguous() || tensor->getDimensions() != firstDims) {
            outputDims = firstDims;
            return true;
        }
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
    return broadcastStridesOf(padded, packed, outputDims);
}

std::vector<uint64_t> computeInputStridesForBroadcastFromVisibleLayout(const std::vector<uint64_t> &effectiveDims,
                                                                       const std::vector<uint64_t> &visibleStrides,
                                                                       const std::vector<uint64_t> &outputDims) {
    if (visibleStrides.size() != effectiveDims.size())
        throw std::runtime_error("Broadcast input strides do not match its dimensions.");
    return broadcastStridesOf(effectiveDims, visibleStrides, outputDims);
}

std::vector<uint64_t> mapNonDenseVisibleStridesThroughSingletonShapeChange(const std::vector<uint64_t> &visibleDims,
                                                                           const std::vector<uint64_t> &visibleStrides,
                                                                           const std::vector<uint64_t> &effectiveDims) {
    if (visibleDims == effectiveDims)
        return visibleStrides;
    const auto refuse = [&]() {
        return std::runtime_error(
            "Fused kernels can only consume a non-dense tensor view through shape changes that insert or remove "
            "singleton axes. visible_dims=" +
            dimsToString(visibleDims) + ", effective_dims=" + dimsToString(effectiveDims));
    };
    std::vector<uint64_t> strides(effectiveDims.size(), 0);
    size_t v = 0;
    for (size_t e = 0; e < effectiveDims.size(); ++e) {
        if (effectiveDims[e] == 1)
            continue;
        while (v < visibleDims.size() && visibleDims[v] == 1)
            ++v;
        if (v == visibleDims.size() || visibleDims[v] != effectiveDims[e])
            throw refuse();
        strides[e] = visibleStrides.at(v++);
    }
    while (v < visibleDims.size() && visibleDims[v] == 1)
        ++v;
    if (v != visibleDims.size())
        throw refuse();
    return strides;
}

void collectReferencedLocalInputSlots(const PhysicalExpression &expr, uint32_t node,
                                      std::unordered_set<uint32_t> &slots) {
    walkSlots(expr, node, slots, false, "collectReferencedLocalInputSlots saw node index out of range.");
}

void collectBroadcastOffsetLocalInputSlots(const PhysicalExpression &expr, uint32_t node,
                                           std::unordered_set<uint32_t> &slots) {
    walkSlots(expr, node, slots, true, "collectBroadcastOffsetLocalInputSlots saw node index out of range.");
}

std::vector<SpecializedBroadcastGroup> buildResolvedBroadcastGroups(const CompiledExecutionStage &stage,
                                                                    const std::vector<RuntimeInput> &inputs) {
    if (stage.kind != CompiledExecutionStageKind::FusedKernel)
        throw std::runtime_error("buildResolvedBroadcastGroups expects a fused-kernel stage.");
    if (stage.expr.inputs.size() != inputs.size())
        throw std::runtime_error("buildResolvedBroadcastGroups stage input count mismatch.");
    const PhysicalExpression &expr = stage.expr;
    const bool indexAware = expressionHasIndexAwareOps(expr);
    const bool indexMapped = indexAware || expressionHasStridedViewOp(expr);
    std::vector<std::vector<uint64_t>> inputDims;
    for (const RuntimeInput &input : inputs)
        inputDims.push_back(runtimeInputDims(input));
    const auto denseOrScalar = [&](uint32_t slot) {
        const Tensor *tensor = std::get_if<Tensor>(&inputs[slot]);
        return tensor == nullptr || tensor->isDenseContiguous();
    };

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

    struct Subgroup {
        EffectiveInputDims effective;
        std::vector<uint32_t> outputs;
        std::vector<std::vector<std::vector<uint64_t>>> nodeDims;
        std::unordered_set<uint32_t> referenced, offsetRead;
    };
    std::vector<SpecializedBroadcastGroup> groups;
    for (const auto &[outputDims, outputIndices] : outputsByDims) {
        std::vector<Subgroup> subgroups;
        for (const uint32_t k : outputIndices) {
            const uint32_t root = stage.outputs[k].node;
            std::unordered_set<uint32_t> reachable;
            collectReachableLocalNodes(expr, root, reachable);
            std::vector<std::vector<uint64_t>> nodeDims = inferFusedStageNodeDimsForReachable(expr, inputDims, reachable);
            for (const uint32_t index : reachable) {
                if (index >= expr.nodes.size())
                    throw std::runtime_error("Reachable fused node index out of range while validating reshape aliases.");
                const ExprNode &node = expr.nodes[index];
                if (node.op != ExprOp::RESHAPE)
                    continue;
                if (node.lhs == kNoExprNode || node.lhs >= expr.nodes.size())
                    throw std::runtime_error("Expression reshape is missing its source node.");
                const ExprNode &source = expr.nodes[node.lhs];
                if (source.op == ExprOp::IN && source.input_slot < inputs.size() && !denseOrScalar(source.input_slot))
                    throw std::runtime_error(
                        "Runtime dense reshape alias cannot be applied to a non-dense tensor view; materialize the "
                        "view or use an explicit strided/unsqueeze/squeeze alias.");
            }
            EffectiveInputDims effective;
            collectEffectiveDims(expr, nodeDims, root, nullptr, effective);
            Subgroup *home = nullptr;
            for (Subgroup &subgroup : subgroups)
                if (subgroup.effective == effective) {
                    home = &subgroup;
                    break;
                }
            if (home == nullptr) {
                subgroups.push_back(Subgroup{std::move(effective), {}, {}, {}, {}});
                home = &subgroups.back();
            }
            home->outputs.push_back(k);
            home->nodeDims.push_back(std::move(nodeDims));
            collectReferencedLocalInputSlots(expr, root, home->referenced);
            collectBroadcastOffsetLocalInputSlots(expr, root, home->offsetRead);
        }

        for (const Subgroup &subgroup : subgroups) {
            SpecializedBroadcastGroup group;
            group.outputDims = outputDims;
            group.numel = numelFromDims(outputDims);
            group.outputIndices = subgroup.outputs;
            group.usedInputs.assign(subgroup.referenced.begin(), subgroup.referenced.end());
            std::sort(group.usedInputs.begin(), group.usedInputs.end());
            group.nodeDims.assign(expr.nodes.size(), {});
            for (const std::vector<std::vector<uint64_t>> &member : subgroup.nodeDims)
                for (size_t node = 0; node < member.size() && node < group.nodeDims.size(); ++node) {
                    if (member[node].empty())
                        continue;
                    if (!group.nodeDims[node].empty() && group.nodeDims[node] != member[node])
                        throw std::runtime_error(
                            "Broadcast group resolved conflicting local node dimensions for subgroup.");
                    group.nodeDims[node] = member[node];
                }
            const std::vector<uint64_t> outputStrides = packedStrides(outputDims);
            std::vector<std::vector<uint64_t>> broadcastStrides;
            for (const uint32_t slot : group.usedInputs) {
                if (slot >= inputs.size())
                    throw std::runtime_error("Broadcast group input slot out of range.");
                const bool offsetRead = subgroup.offsetRead.count(slot) != 0;
                const Tensor *tensor = std::get_if<Tensor>(&inputs[slot]);
                group.inputUsesBroadcastOffset.push_back(offsetRead);
                group.inputDims.push_back(inputDims[slot]);
                if (tensor != nullptr)
                    group.inputStrides.push_back(tensor->getStridesElements());
                else if (std::holds_alternative<TensorScalarBinding>(inputs[slot]))
                    group.inputStrides.push_back({1});
                else
                    group.inputStrides.push_back({});
                std::vector<uint64_t> effective = inputDims[slot];
                if (const auto found = subgroup.effective.find(slot); found != subgroup.effective.end()) {
                    if (found->second.size() > 1)
                        throw std::runtime_error("Broadcast group input slot " + std::to_string(slot) +
                                                 " is used with multiple logical shapes in one fused stage. shapes=" +
                                                 dimsListToString(found->second));
                    effective = *found->second.begin();
                }
                std::vector<uint64_t> strides(outputDims.size(), 0);
                if (offsetRead) {
                    // Inputs below gathers, transposes and views are read through their own index
                    // arithmetic; their shapes need not broadcast against the output.
                    try {
                        strides = denseOrScalar(slot)
                                      ? computeInputPackedStridesForBroadcast(effective, outputDims)
                                      : computeInputStridesForBroadcastFromVisibleLayout(
                                            effective,
                                            mapNonDenseVisibleStridesThroughSingletonShapeChange(
                                                inputDims[slot], tensor->getStridesElements(), effective),
                                            outputDims);
                    } catch (const std::runtime_error &) {
                        if (!indexMapped)
                            throw;
                        strides.assign(outputDims.size(), 0);
                    }
                }
                broadcastStrides.push_back(std::move(strides));
            }
            group.inputLoadKinds.assign(group.usedInputs.size(), SpecializedInputLoadKind::Scalar);
            if (!outputDims.empty() && outputDims.back() % 2 == 0)
                for (size_t i = 0; i < group.usedInputs.size(); ++i)
                    if (broadcastStrides[i].back() == 1)
                        group.inputLoadKinds[i] = SpecializedInputLoadKind::Vector2;
            for (size_t axis = 0; axis < outputDims.size(); ++axis) {
                SpecializedBroadcastAxis entry;
                entry.extent = outputDims[axis];
                entry.outputStride = outputStrides[axis];
                bool anyStride = false;
                for (const std::vector<uint64_t> &strides : broadcastStrides) {
                    entry.inputStrides.push_back(strides[axis]);
                    anyStride = anyStride || strides[axis] != 0;
                }
                if (indexAware || (entry.extent != 1 && !group.usedInputs.empty() && anyStride))
                    group.axes.push_back(std::move(entry));
            }
            groups.push_back(std::move(group));
        }
    }
    std::sort(groups.begin(), groups.end(),
              [](const SpecializedBroadcastGroup &a, const SpecializedBroadcastGroup &b) { return a.numel < b.numel; });
    return groups;
}

}  // namespace VexaImplementation
