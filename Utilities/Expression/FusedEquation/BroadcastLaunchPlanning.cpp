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

// Unlike isLayoutAliasOp this also counts strided views: they change the layout too, but are not
// dense aliases whose shapes can be carried through axis runs.
bool hasLayoutChange(const PhysicalExpression &expr) {
    for (const ExprNode &node : expr.nodes)
        if (node.op == ExprOp::RESHAPE || node.op == ExprOp::VIEW || node.op == ExprOp::UNSQ || node.op == ExprOp::SQZ)
            return true;
    return false;
}

// Row-major strides in elements, filled from the last axis backwards: {2, 3, 4} gives {12, 4, 1}.
// Rank 0 gives an empty list, and the loop bound keeps `axis - 2` from wrapping for ranks 0 and 1.
std::vector<uint64_t> packedStrides(const std::vector<uint64_t> &dims) {
    std::vector<uint64_t> strides(dims.size(), 1);
    for (size_t axis = dims.size(); axis > 1; --axis)
        strides[axis - 2] = checkedMulU64(strides[axis - 1], dims[axis - 1], "numelFromDims");
    return strides;
}

bool isInputLeafOp(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

// VIEW is left out on purpose: it reads its source through its own index arithmetic, so it is
// handled by readsThroughOwnIndexArithmetic instead.
bool isLayoutAliasOp(ExprOp op) { return op == ExprOp::RESHAPE || op == ExprOp::UNSQ || op == ExprOp::SQZ; }

// Note [Broadcast slot walks]
// Both walks go from a node through its operands to the input leaves. A ragged extent passes to its
// values only (its row offsets are read once, at the live count, not per element); the offset walk
// also stops at a strided-view backward, whose source is read through the view's own index
// arithmetic, and follows only the first extra operand of a rotary embedding.
void walkSlots(const PhysicalExpression &expr, uint32_t node, std::unordered_set<uint32_t> &slots, bool offsetWalk,
               const char *rangeMessage) {
    // The index is checked before the node is touched; `rangeMessage` lets each public wrapper
    // report under its own name.
    if (node >= expr.nodes.size())
        throw std::runtime_error(rangeMessage);
    const ExprNode &current = expr.nodes[node];
    if (isInputLeafOp(current.op)) {
        slots.insert(current.input_slot);
        return;
    }
    // Constants have no input below them, so both walks end here.
    if (current.op == ExprOp::F32 || current.op == ExprOp::FILL || (offsetWalk && current.op == ExprOp::VIEW_BWD))
        return;
    // Absent operands are marked with kNoExprNode and skipped. A subexpression shared by several
    // parents is walked once per parent, and the slot set absorbs the duplicates.
    const auto visit = [&](uint32_t operand) {
        if (operand != kNoExprNode)
            walkSlots(expr, operand, slots, offsetWalk, rangeMessage);
    };
    visit(current.lhs);
    if (current.op == ExprOp::RAGGED_VALUEWISE_EXTENT)
        return;
    // The position ids are followed by the full walk alone. A slot reached just through them is
    // therefore referenced but not offset-read, and buildResolvedBroadcastGroups leaves its
    // broadcast strides at zero.
    if (current.op == ExprOp::ROPE) {
        visit(current.rope_effective_sequence_length_node);
        if (!offsetWalk)
            visit(current.rope_position_ids_node);
    }
    visit(current.rhs);
    visit(current.aux);
}

// Note [Effective input dims]
// An input read through broadcast offsets is addressed in the output's coordinates, under the shape
// at which the graph consumes it there. Element-wise operations keep the coordinates (operands
// right-aligned), so an input below them is consumed under its own dims. A layout change (reshape,
// squeeze, unsqueeze) is a dense alias: it keeps the linear order of its source's elements and the
// kernel reads through it unchanged, so every input below it must be re-expressed in the alias's
// axes. Both dimension lists are cut into runs of equal element count; an input that covers a run
// fully covers the alias's axes of that run, one broadcast over a whole run is broadcast over them,
// and one broadcast over part of a run has no strides in the alias's axes and is refused. Inputs
// below gathers, transposes, rotary embeddings and strided views are read through those
// operations' own index arithmetic: they keep their own dims and pass no alias above them.
using DimsList = std::vector<uint64_t>;

// Multiplies with an overflow check, because a wrapped product could equal the other side's by
// chance and close a run at the wrong axis.
uint64_t checkedRunProduct(uint64_t product, uint64_t extent, const char *overflowMessage) {
    uint64_t result = 0;
    if (__builtin_mul_overflow(product, extent, &result))
        throw std::runtime_error(overflowMessage);
    return result;
}

// One run of the partition: source axes [sourceBegin, sourceEnd) hold as many elements as target
// axes [targetBegin, targetEnd).
struct ReshapeRun {
    // Either range may be empty: an extent-1 axis on one side closes a run that has no axes on the
    // other.
    size_t sourceBegin, sourceEnd, targetBegin, targetEnd;
};

// Cuts both axis lists greedily into the shortest runs of equal product. For {6, 4} to {2, 3, 4}
// it takes source 6, then target 2 and 3, giving source axes [0, 1) with target axes [0, 2); then
// 4 against 4 gives [1, 2) with [2, 3).
std::vector<ReshapeRun> partitionReshapeAxes(const DimsList &source, const DimsList &target) {
    // Once a product is zero it stays zero, so the products could no longer tell where a run ends.
    if (numelFromDims(source) == 0 || numelFromDims(target) == 0)
        throw std::runtime_error("Cannot partition dense reshape alias axes. source_dims=" + dimsToString(source) +
                                 ", target_dims=" + dimsToString(target));
    std::vector<ReshapeRun> runs;
    size_t s = 0, t = 0;
    while (s < source.size() || t < target.size()) {
        ReshapeRun run{s, s, t, t};
        uint64_t sourceProduct = 1, targetProduct = 1;
        // Take axes from the side with the smaller product until both agree; an axis of extent 1
        // closes a run of its own.
        do {
            // The source goes first on a tie, and also when the target has run out. When neither
            // side has an axis left and the products still differ, the shapes cannot be matched
            // and the last branch throws, which also ends the loop.
            if (s < source.size() && (sourceProduct <= targetProduct || t == target.size()))
                sourceProduct = checkedRunProduct(sourceProduct, source[s++],
                                                  "Source reshape partition product overflows uint64_t.");
            else if (t < target.size())
                targetProduct = checkedRunProduct(targetProduct, target[t++],
                                                  "Target reshape partition product overflows uint64_t.");
            else
                throw std::runtime_error("Cannot map broadcast shape through dense reshape alias with unmatched axes. "
                                         "source_dims=" +
                                         dimsToString(source) + ", target_dims=" + dimsToString(target));
        } while (sourceProduct != targetProduct);
        run.sourceEnd = s;
        run.targetEnd = t;
        runs.push_back(run);
    }
    return runs;
}

// The dims under which an input consumed as `effective` below an alias of `source` to `target` is
// consumed in the alias's axes (Note [Effective input dims]).
DimsList mapEffectiveDimsThroughDenseReshapeAlias(const DimsList &effective, const DimsList &source,
                                                  const DimsList &target) {
    // Builds the shared part of the error texts; the padded dims are passed only once they have
    // been computed.
    const auto fields = [&](const DimsList *padded) {
        return "source_dims=" + dimsToString(source) + ", effective_dims=" + dimsToString(effective) +
               (padded != nullptr ? ", padded_effective_dims=" + dimsToString(*padded) : std::string()) +
               ", target_dims=" + dimsToString(target);
    };
    if (numelFromDims(source) != numelFromDims(target))
        throw std::runtime_error(
            "Cannot map broadcast shape through dense reshape alias with mismatched element counts. " + fields(nullptr));
    if (effective.size() > source.size())
        throw std::runtime_error(
            "Cannot map broadcast shape through dense reshape alias: effective rank exceeds source rank. " +
            fields(nullptr));
    // Missing leading axes are filled with 1, the right alignment of broadcasting, so that
    // `padded` and `source` can be compared axis by axis.
    DimsList padded(source.size() - effective.size(), 1);
    padded.insert(padded.end(), effective.begin(), effective.end());
    for (size_t axis = 0; axis < source.size(); ++axis)
        if (padded[axis] != source[axis] && padded[axis] != 1)
            throw std::runtime_error(
                "Cannot map non-broadcast-compatible effective shape through dense reshape alias. " + fields(&padded));
    // An input covering the whole source covers the whole target. Empty tensors also leave here,
    // since partitionReshapeAxes refuses zero element counts.
    if (padded == source || numelFromDims(source) == 0)
        return target;
    // Starts as broadcast everywhere and fills in covered runs. With source {6, 4} and target {2,
    // 3, 4}, effective {6, 1} covers the first run only and maps to {2, 3, 1}, while {4} is padded
    // to {1, 4} and maps to {1, 1, 4}.
    DimsList mapped(target.size(), 1);
    for (const ReshapeRun &run : partitionReshapeAxes(source, target)) {
        bool covered = false, broadcast = false;
        for (size_t axis = run.sourceBegin; axis < run.sourceEnd; ++axis) {
            // A source axis of extent 1 fits both cases and says nothing about the run. If a run
            // has only such axes, its target axes are 1 as well, so leaving `mapped` at 1 is
            // right.
            if (source[axis] == 1)
                continue;
            (padded[axis] == source[axis] ? covered : broadcast) = true;
        }
        // For source {2, 3}, target {6} and effective {1, 3}, the single target axis would have to
        // repeat three elements twice, which one stride per axis cannot express.
        if (covered && broadcast)
            throw std::runtime_error("Cannot represent partial broadcast through dense reshape alias. source_dims=" +
                                     dimsToString(source) + ", effective_dims=" + dimsToString(padded) +
                                     ", target_dims=" + dimsToString(target));
        if (covered)
            std::copy(target.begin() + run.targetBegin, target.begin() + run.targetEnd, mapped.begin() + run.targetBegin);
    }
    return mapped;
}

// The inputs below these operations are collected in `ownIndexed`, so the dims they carry are not
// rewritten by an alias further up.
bool readsThroughOwnIndexArithmetic(ExprOp op) {
    return op == ExprOp::TRANSPOSE || op == ExprOp::TAKE_ALONG_AXIS || op == ExprOp::ROPE || op == ExprOp::VIEW ||
           op == ExprOp::VIEW_BWD;
}

// The inputs below `node` by the shapes they are consumed under: `aliased` in `node`'s coordinates,
// `ownIndexed` below operations with their own index arithmetic. In a stage that addresses inputs
// through index arithmetic (`tolerant`), an input that cannot be carried through an alias keeps
// its dims; its strides are then not taken from these dims.
struct EffectiveInputDimsWalk {
    const PhysicalExpression &expr;
    const std::vector<DimsList> &nodeDims;
    bool tolerant;

    // Recurses from `node` to the input leaves and adds to both maps without clearing them.
    // `nodeDims` is indexed by node and must hold the resolved dims of the nodes visited.
    void collect(uint32_t node, EffectiveInputDims &aliased, EffectiveInputDims &ownIndexed) const {
        if (node >= expr.nodes.size())
            throw std::runtime_error("Reachable fused node index out of range while validating reshape aliases.");
        const ExprNode &current = expr.nodes[node];
        if (isInputLeafOp(current.op)) {
            aliased[current.input_slot].insert(nodeDims.at(node));
            return;
        }
        if (current.op == ExprOp::F32 || current.op == ExprOp::FILL)
            return;
        if (isLayoutAliasOp(current.op)) {
            if (current.lhs == kNoExprNode)
                return;
            // A fresh map isolates what lies below this alias, so entries that siblings already
            // put in `aliased` are not remapped. `ownIndexed` is handed down directly and so
            // bypasses the mapping.
            EffectiveInputDims below;
            collect(current.lhs, below, ownIndexed);
            for (const auto &[slot, shapes] : below)
                for (const DimsList &dims : shapes)
                    aliased[slot].insert(carriedThroughAlias(dims, nodeDims.at(current.lhs), nodeDims.at(node)));
            return;
        }
        EffectiveInputDims operands;
        // Below an operation with its own index arithmetic, even shapes the operand reports as
        // aliased move to `ownIndexed`, because the output coordinates stop applying at this node.
        EffectiveInputDims &target = readsThroughOwnIndexArithmetic(current.op) ? ownIndexed : aliased;
        const auto visit = [&](uint32_t operand) {
            if (operand == kNoExprNode)
                return;
            // The map is reused between operands; without the clear, shapes of an earlier operand
            // would be merged again.
            operands.clear();
            collect(operand, operands, ownIndexed);
            mergeEffectiveInputDimsMaps(target, operands);
        };
        visit(current.lhs);
        if (current.op == ExprOp::RAGGED_VALUEWISE_EXTENT)
            return;
        // Both extra operands are visited here, unlike in the offset walk, because shapes are
        // recorded for the position ids too.
        if (current.op == ExprOp::ROPE) {
            visit(current.rope_effective_sequence_length_node);
            visit(current.rope_position_ids_node);
        }
        visit(current.rhs);
        visit(current.aux);
    }

    DimsList carriedThroughAlias(const DimsList &dims, const DimsList &source, const DimsList &target) const {
        if (!tolerant)
            return mapEffectiveDimsThroughDenseReshapeAlias(dims, source, target);
        // In tolerant mode a shape that cannot be mapped is kept as it is instead of failing the
        // stage; buildResolvedBroadcastGroups may then fall back to zero strides for it.
        try {
            return mapEffectiveDimsThroughDenseReshapeAlias(dims, source, target);
        } catch (const std::runtime_error &) {
            return dims;
        }
    }
};

EffectiveInputDims collectEffectiveInputDims(const PhysicalExpression &expr, const std::vector<DimsList> &nodeDims,
                                             uint32_t node, bool tolerant) {
    EffectiveInputDims aliased, ownIndexed;
    EffectiveInputDimsWalk{expr, nodeDims, tolerant}.collect(node, aliased, ownIndexed);
    // Merging joins the two views of a slot. If an input is consumed under one shape directly and
    // under another through a gather, its set ends up with both shapes.
    mergeEffectiveInputDimsMaps(aliased, ownIndexed);
    return aliased;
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
    // The number of leading output axes the input lacks. `layout` has one stride per input axis,
    // so it is indexed with `axis - lead`, and the lead axes get stride 0.
    const size_t lead = outputDims.size() - inputDims.size();
    std::vector<uint64_t> padded(lead, 1);
    padded.insert(padded.end(), inputDims.begin(), inputDims.end());
    std::vector<uint64_t> strides(outputDims.size(), 0);
    for (size_t axis = 0; axis < outputDims.size(); ++axis) {
        const uint64_t layoutStride = axis < lead ? 0 : layout[axis - lead];
        // Equal extents are tested before the broadcast case, so an extent-1 axis against an
        // extent-1 output keeps its layout stride. Input {3, 1} with layout {1, 1} against output
        // {2, 3, 4} gives {0, 1, 0}: the new leading axis and the repeated last axis do not
        // advance the input.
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

// A transpose can sit inside the expression or be asked for by an output whose `layout` is 1;
// either one is enough.
bool fusedStageTransposes(const CompiledExecutionStage &stage) {
    return expressionHasLogicalTransposeOp(stage.expr) ||
           std::any_of(stage.outputs.begin(), stage.outputs.end(),
                       [](const CompiledStageOutput &output) { return output.layout == 1; });
}

// Decides whether inputs need per-axis addressing or can all be read at the output's linear index.
// `outputDims` is set to the dims of output 0 when the answer is true, and is left empty on false
// or when the stage has no outputs.
bool fusedStageRequiresBroadcastLaunch(const CompiledExecutionStage &stage, const std::vector<RuntimeInput> &inputs,
                                       std::vector<uint64_t> &outputDims) {
    outputDims.clear();
    // Index-aware operations and layout changes force the broadcast launch regardless of the input
    // shapes, so the inputs are not compared.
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
        // The linear index fits only a dense tensor of exactly the output's dims. {3} against {1,
        // 3} already counts as different, although the element count is the same.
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
    // Padding with leading ones leaves the strides of the real axes unchanged. Input {4, 1, 3}
    // into {2, 4, 5, 3} becomes {1, 4, 1, 3} with packed strides {12, 3, 3, 1}, and the broadcast
    // strides are {0, 3, 0, 1}.
    std::vector<uint64_t> padded(outputDims.size() - inputDims.size(), 1);
    padded.insert(padded.end(), inputDims.begin(), inputDims.end());
    const std::vector<uint64_t> packed = packedStrides(padded);
    return broadcastStridesOf(padded, packed, outputDims);
}

std::vector<uint64_t> computeInputStridesForBroadcastFromVisibleLayout(const std::vector<uint64_t> &effectiveDims,
                                                                       const std::vector<uint64_t> &visibleStrides,
                                                                       const std::vector<uint64_t> &outputDims) {
    // One stride per axis is required because broadcastStridesOf indexes the strides by input axis
    // without checking their count.
    if (visibleStrides.size() != effectiveDims.size())
        throw std::runtime_error("Broadcast input strides do not match its dimensions.");
    return broadcastStridesOf(effectiveDims, visibleStrides, outputDims);
}

std::vector<uint64_t> mapNonDenseVisibleStridesThroughSingletonShapeChange(const std::vector<uint64_t> &visibleDims,
                                                                           const std::vector<uint64_t> &visibleStrides,
                                                                           const std::vector<uint64_t> &effectiveDims) {
    // With unchanged dims the strides pass through as they are, including those of singleton axes,
    // which the mapping below would set to 0.
    if (visibleDims == effectiveDims)
        return visibleStrides;
    const auto refuse = [&]() {
        return std::runtime_error(
            "Fused kernels can only consume a non-dense tensor view through shape changes that insert or remove "
            "singleton axes. visible_dims=" +
            dimsToString(visibleDims) + ", effective_dims=" + dimsToString(effectiveDims));
    };
    // Walks both lists in step and pairs the axes whose extent is not 1. Visible {4, 1, 3} with
    // strides {8, 8, 2} and effective {4, 3} gives {8, 2}: 4 pairs with 4, the singleton is
    // skipped, and 3 pairs with 3. Singleton effective axes keep stride 0, since their index is 0
    // throughout.
    std::vector<uint64_t> strides(effectiveDims.size(), 0);
    size_t v = 0;
    for (size_t e = 0; e < effectiveDims.size(); ++e) {
        if (effectiveDims[e] == 1)
            continue;
        while (v < visibleDims.size() && visibleDims[v] == 1)
            ++v;
        // Splitting or joining axes of a non-dense view would need strides the view may not have,
        // so extents must match one to one.
        if (v == visibleDims.size() || visibleDims[v] != effectiveDims[e])
            throw refuse();
        strides[e] = visibleStrides.at(v++);
    }
    while (v < visibleDims.size() && visibleDims[v] == 1)
        ++v;
    // A visible axis left over with an extent other than 1 means elements would be dropped.
    if (v != visibleDims.size())
        throw refuse();
    return strides;
}

EffectiveInputDims collectEffectiveInputDimsForNode(const PhysicalExpression &expr,
                                                    const std::vector<std::vector<uint64_t>> &nodeDims, uint32_t node) {
    // The strict form: a shape that cannot be carried through an alias throws instead of keeping
    // its dims.
    return collectEffectiveInputDims(expr, nodeDims, node, false);
}

void mergeEffectiveInputDimsMaps(EffectiveInputDims &target, const EffectiveInputDims &source) {
    // A set union per slot, so a shape consumed several times is kept once, and a set larger than
    // one means conflicting uses.
    for (const auto &[slot, shapes] : source)
        target[slot].insert(shapes.begin(), shapes.end());
}

void collectReferencedLocalInputSlots(const PhysicalExpression &expr, uint32_t node,
                                      std::unordered_set<uint32_t> &slots) {
    walkSlots(expr, node, slots, false, "collectReferencedLocalInputSlots saw node index out of range.");
}

void collectBroadcastOffsetLocalInputSlots(const PhysicalExpression &expr, uint32_t node,
                                           std::unordered_set<uint32_t> &slots) {
    walkSlots(expr, node, slots, true, "collectBroadcastOffsetLocalInputSlots saw node index out of range.");
}

// Groups the outputs by shape, then splits each shape by how the inputs are consumed, so that a
// group can share one set of input strides. For each group it derives the strides, load kinds and
// axes. `inputs` must be in the order of the stage's input slots.
std::vector<SpecializedBroadcastGroup> buildResolvedBroadcastGroups(const CompiledExecutionStage &stage,
                                                                    const std::vector<RuntimeInput> &inputs) {
    if (stage.kind != CompiledExecutionStageKind::FusedKernel)
        throw std::runtime_error("buildResolvedBroadcastGroups expects a fused-kernel stage.");
    if (stage.expr.inputs.size() != inputs.size())
        throw std::runtime_error("buildResolvedBroadcastGroups stage input count mismatch.");
    const PhysicalExpression &expr = stage.expr;
    const bool indexAware = expressionHasIndexAwareOps(expr);
    // `indexMapped` permits inputs without usable broadcast strides; the narrower `indexAware`
    // further down also keeps axes that would otherwise be dropped.
    const bool indexMapped = indexAware || expressionHasStridedViewOp(expr);
    std::vector<std::vector<uint64_t>> inputDims;
    for (const RuntimeInput &input : inputs)
        inputDims.push_back(runtimeInputDims(input));
    // Host and device scalars count as dense, so the stride code below dereferences `tensor` only
    // when it is not null.
    const auto denseOrScalar = [&](uint32_t slot) {
        const Tensor *tensor = std::get_if<Tensor>(&inputs[slot]);
        return tensor == nullptr || tensor->isDenseContiguous();
    };

    // An ordered map, so the shapes are visited in the same order on each call.
    std::map<std::vector<uint64_t>, std::vector<uint32_t>> outputsByDims;
    for (uint32_t k = 0; k < stage.outputs.size(); ++k) {
        std::vector<uint64_t> dims = resolveOutputDimsForStageOutput(stage, k, inputDims);
        // An output with layout 1 is grouped under its dims with the last two axes swapped: {2, 3,
        // 4} is filed as {2, 4, 3} and may share a group with a plain output of that shape.
        if (stage.outputs[k].layout == 1) {
            if (dims.size() < 2)
                throw std::runtime_error("Transposed fused materialization requires a rank >= 2 output.");
            std::swap(dims[dims.size() - 1], dims[dims.size() - 2]);
        }
        outputsByDims[dims].push_back(k);
    }

    // Outputs of one shape that consume their inputs under identical effective dims. `nodeDims`
    // holds one table per output, while the slot sets are unions over the outputs.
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
            // Dims are inferred per output, for the nodes that output reaches; the tables are
            // merged into one per group later.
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
                // A reshape reads its source in linear order, which gaps or permuted strides in a
                // view would break. Unsqueeze and squeeze are not refused here, because mapping
                // the visible strides can handle singleton axes.
                if (source.op == ExprOp::IN && source.input_slot < inputs.size() && !denseOrScalar(source.input_slot))
                    throw std::runtime_error(
                        "Runtime dense reshape alias cannot be applied to a non-dense tensor view; materialize the "
                        "view or use an explicit strided/unsqueeze/squeeze alias.");
            }
            EffectiveInputDims effective = collectEffectiveInputDims(expr, nodeDims, root, indexMapped);
            Subgroup *home = nullptr;
            for (Subgroup &subgroup : subgroups)
                if (subgroup.effective == effective) {
                    home = &subgroup;
                    break;
                }
            if (home == nullptr) {
                // `effective` is moved from here and must not be read afterwards. `home` is taken
                // after the push, since growing the vector may move its elements.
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
            // The set has no defined order, so the slots are sorted. The position in `usedInputs`
            // is then the shared index into the group's dims, strides, offset flags and load
            // kinds, and into the input strides of each axis.
            std::sort(group.usedInputs.begin(), group.usedInputs.end());
            group.nodeDims.assign(expr.nodes.size(), {});
            for (const std::vector<std::vector<uint64_t>> &member : subgroup.nodeDims)
                for (size_t node = 0; node < member.size() && node < group.nodeDims.size(); ++node) {
                    // Empty dims mean this member has nothing to add for the node. Members may
                    // overlap but must agree, because the group keeps one shape per node.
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
                // These are the input's own strides, before any broadcasting: a device scalar is a
                // single element with stride 1, and a host scalar has no storage to stride over.
                if (tensor != nullptr)
                    group.inputStrides.push_back(tensor->getStridesElements());
                else if (std::holds_alternative<TensorScalarBinding>(inputs[slot]))
                    group.inputStrides.push_back({1});
                else
                    group.inputStrides.push_back({});
                std::vector<uint64_t> effective = inputDims[slot];
                if (const auto found = subgroup.effective.find(slot); found != subgroup.effective.end()) {
                    // A slot gets one stride list per group, so two different shapes for it cannot
                    // both be served. The refusal applies to referenced slots even when they are
                    // not offset-read.
                    if (found->second.size() > 1)
                        throw std::runtime_error("Broadcast group input slot " + std::to_string(slot) +
                                                 " is used with multiple logical shapes in one fused stage. shapes=" +
                                                 dimsListToString(found->second));
                    effective = *found->second.begin();
                }
                // Zero strides are the default for inputs that take no part in the broadcast
                // offset; they do not keep an axis alive below.
                std::vector<uint64_t> strides(outputDims.size(), 0);
                if (offsetRead) {
                    // Inputs below gathers, transposes and views are read through their own index
                    // arithmetic; their shapes need not broadcast against the output.
                    try {
                        // Dense inputs can take packed strides straight from the effective dims. A
                        // non-dense view has to keep its real strides, which are first carried
                        // over to the effective dims.
                        strides = denseOrScalar(slot)
                                      ? computeInputPackedStridesForBroadcast(effective, outputDims)
                                      : computeInputStridesForBroadcastFromVisibleLayout(
                                            effective,
                                            mapNonDenseVisibleStridesThroughSingletonShapeChange(
                                                inputDims[slot], tensor->getStridesElements(), effective),
                                            outputDims);
                    } catch (const std::runtime_error &) {
                        // Without index arithmetic in the stage these strides are the way the
                        // input is addressed, so a failure is a real shape error and is passed on.
                        if (!indexMapped)
                            throw;
                        strides.assign(outputDims.size(), 0);
                    }
                }
                broadcastStrides.push_back(std::move(strides));
            }
            // Two elements are loaded at once only if the last output extent is even and the input
            // advances by 1 along it. For output {3, 4}, a dense {3, 4} input has strides {4, 1}
            // and gets Vector2, while {3, 1} has {1, 0} and stays Scalar.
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
                // An axis of extent 1, or one along which no input advances, adds nothing to an
                // input offset and is dropped. Output {2, 3, 4} with a single dense input {3, 1}
                // keeps just the middle axis, with extent 3, output stride 4 and input stride 1.
                // Index-aware stages keep all axes, whatever their strides.
                if (indexAware || (entry.extent != 1 && !group.usedInputs.empty() && anyStride))
                    group.axes.push_back(std::move(entry));
            }
            groups.push_back(std::move(group));
        }
    }
    // Smallest element count first. Groups with equal counts have no guaranteed order among
    // themselves, so callers should use `outputIndices` to find an output, not the group's
    // position.
    std::sort(groups.begin(), groups.end(),
              [](const SpecializedBroadcastGroup &a, const SpecializedBroadcastGroup &b) { return a.numel < b.numel; });
    return groups;
}

}  // namespace VexaImplementation
