// Packed attention-backward direct outputs; see Note [Packed attention-backward outputs].
#include "Utilities/Expression/EquationCompiler/PackedAttentionBackwardOutputs.h"

#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"

#include <algorithm>

namespace VexaImplementation {

namespace {

// The comparison also accepts negative zero.
bool isStaticZero(const ExprNode &node) {
    return (node.op == ExprOp::F32 || node.op == ExprOp::FILL) && node.scalar_fp == 0.0;
}

// Collects the VIEW_BWD leaves of a sum; false for any other term.
bool collectSumLeaves(const PhysicalExpression &expr, uint32_t index, std::vector<uint32_t> &leaves, uint32_t depth = 0) {
    // A path without a cycle cannot be longer than the node count, so the depth limit ends the
    // recursion on a cyclic graph.
    if (index >= expr.nodes.size() || depth > expr.nodes.size())
        return false;
    const ExprNode &node = expr.nodes[index];
    if (node.op == ExprOp::VIEW_BWD) {
        // Leaves are not deduplicated: a view reached twice is listed twice, and matchFusedStage
        // then refuses the repeated gradient.
        leaves.push_back(index);
        return true;
    }
    if (node.op == ExprOp::ADD)
        return collectSumLeaves(expr, node.lhs, leaves, depth + 1) && collectSumLeaves(expr, node.rhs, leaves, depth + 1);
    if (isStaticZero(node))
        return true;
    // A product with a static zero factor counts as a zero term and adds no leaf; the other factor
    // is not inspected.
    if (node.op == ExprOp::MUL)
        return (node.lhs < expr.nodes.size() && isStaticZero(expr.nodes[node.lhs])) ||
               (node.rhs < expr.nodes.size() && isStaticZero(expr.nodes[node.rhs]));
    return false;
}

// Returns true when the product fits. On overflow the stored product is wrapped, so callers must
// give up at once.
bool checkedMultiply(uint64_t a, uint64_t b, uint64_t &product) { return !__builtin_mul_overflow(a, b, &product); }

// The columns [first, end) a view covers as a block of whole columns of a rows x cols tensor.
bool columnBlock(const ExprNode &view, uint64_t rows, uint64_t cols, uint64_t &first, uint64_t &end) {
    const std::vector<uint64_t> &dims = view.view_dims;
    const std::vector<uint64_t> &strides = view.view_strides;
    const size_t rank = dims.size();
    if (rank < 2 || strides.size() != rank)
        return false;
    // A zero stride repeats elements and a zero dimension covers none, so neither can form a block
    // of columns.
    for (size_t axis = 0; axis < rank; ++axis)
        if (dims[axis] == 0 || strides[axis] == 0)
            return false;
    const uint64_t offset = view.view_element_offset;
    // Tries each cut between row axes and column axes. For 4 x 12, dims {4,2,3} with strides
    // {12,3,1} and offset 6 match at split 0 with width 6, giving columns [6, 12). Dims {2,2,6}
    // with strides {24,12,1} match only at split 1, where the first two axes make up the 4 rows.
    for (size_t split = 0; split + 1 < rank; ++split) {
        // The axes after the split are contiguous row-major: one row of width `width`.
        bool contiguous = strides[rank - 1] == 1;
        uint64_t width = dims[rank - 1];
        // The test decrements axis, so the body runs from rank - 2 down to split + 1.
        for (size_t axis = rank - 1; contiguous && axis-- > split + 1;) {
            contiguous = strides[axis] == width;
            if (contiguous && !checkedMultiply(width, dims[axis], width))
                return false;
        }
        if (!contiguous)
            continue;
        // The axes up to the split walk rows at the pitch of the split axis.
        bool rowMajor = true;
        uint64_t rowCount = dims[0];
        for (size_t axis = 1; rowMajor && axis <= split; ++axis) {
            uint64_t expected = 0;
            if (!checkedMultiply(strides[axis], dims[axis], expected) || !checkedMultiply(rowCount, dims[axis], rowCount))
                return false;
            rowMajor = strides[axis - 1] == expected;
        }
        // Testing offset against cols first keeps the unsigned subtraction from wrapping. Together
        // the two tests keep the block inside one row.
        if (!rowMajor || rowCount != rows || strides[split] != cols || offset > cols || cols - offset < width)
            continue;
        first = offset;
        end = offset + width;
        return true;
    }
    return false;
}

// Uses the same numbering as gradientIds: 0 for Q, 1 for K and 2 for V.
DataType gradientDType(const CompiledAttentionBackward &plan, uint32_t gradient) {
    return gradient == 0 ? plan.qDType : gradient == 1 ? plan.kDType : plan.vDType;
}

// Matches a fused stage whose output is the sum of three views, one per gradient, that together
// tile the columns of one packed matrix. The caller must ensure that attentionBackward is set and
// that the fused stage has an output, and it fills in the two stage indices afterwards.
std::optional<PackedAttentionBackwardDirectOutput> matchFusedStage(const CompiledExecutionStage &attention,
                                                                   const std::array<uint32_t, 3> &gradientIds,
                                                                   const CompiledExecutionStage &fused) {
    const PhysicalExpression &expr = fused.expr;
    const CompiledStageOutput &output = fused.outputs.front();
    if (output.node >= expr.nodes.size())
        return std::nullopt;
    std::optional<DataType> outputDType = expr.nodes[output.node].output_dtype;
    if (!outputDType.has_value())
        return std::nullopt;
    std::vector<uint32_t> leaves;
    if (!collectSumLeaves(expr, output.node, leaves) || leaves.size() != 3)
        return std::nullopt;
    PackedAttentionBackwardDirectOutput match;
    std::vector<uint64_t> fillDims;
    for (const uint32_t leafIndex : leaves) {
        const ExprNode &leaf = expr.nodes[leafIndex];
        // The view must read a stage input directly; any operation in between would be lost if the
        // gradient were written straight to the packed output.
        if (leaf.lhs >= expr.nodes.size() || expr.nodes[leaf.lhs].op != ExprOp::IN)
            return std::nullopt;
        const uint32_t slot = expr.nodes[leaf.lhs].input_slot;
        if (slot >= fused.inputValueIds.size())
            return std::nullopt;
        const auto gradient = std::find(gradientIds.begin(), gradientIds.end(), fused.inputValueIds[slot]);
        if (gradient == gradientIds.end())
            return std::nullopt;
        const auto which = static_cast<uint32_t>(gradient - gradientIds.begin());
        // Refusing repeats means that three leaves fill all three slices, which the dereference
        // below depends on. The types must agree because a direct write leaves no room for a
        // conversion.
        if (match.slices[which].has_value() || gradientDType(*attention.attentionBackward, which) != *outputDType)
            return std::nullopt;
        // The first leaf sets the packed shape, and the others must scatter into the same
        // two-dimensional one.
        if (fillDims.empty())
            fillDims = leaf.fill_dims;
        if (leaf.fill_dims != fillDims || fillDims.size() != 2 || fillDims[0] == 0 || fillDims[1] == 0)
            return std::nullopt;
        PackedAttentionBackwardDirectSlice slice{which, *gradient, leaf.view_dims, leaf.view_strides,
                                                 leaf.view_element_offset, 0, 0};
        if (!columnBlock(leaf, fillDims[0], fillDims[1], slice.firstColumn, slice.endColumn))
            return std::nullopt;
        match.slices[which] = slice;
    }
    std::vector<const PackedAttentionBackwardDirectSlice *> ordered;
    for (const auto &slice : match.slices)
        ordered.push_back(&*slice);
    // The gradients may be packed in any order, so the slices are sorted by column before the
    // tiling check.
    std::sort(ordered.begin(), ordered.end(), [](auto *a, auto *b) { return a->firstColumn < b->firstColumn; });
    uint64_t column = 0;
    // Each slice must start where the last one ended. For 12 columns, [0, 4), [4, 8) and [8, 12)
    // move column through 4, 8 and 12; a gap or an overlap fails the first test.
    for (const PackedAttentionBackwardDirectSlice *slice : ordered) {
        if (slice->firstColumn != column || slice->endColumn <= slice->firstColumn)
            return std::nullopt;
        column = slice->endColumn;
    }
    if (column != fillDims[1])
        return std::nullopt;
    match.valueId = output.valueId;
    match.name = output.name;
    match.dtype = *outputDType;
    match.packedDims = fillDims;
    return match;
}

}  // namespace

// The result is keyed by attention stage index. claimedFusedStages is read and extended, so a
// fused stage already claimed, by the caller or by an earlier attention stage, is not matched
// again.
std::unordered_map<uint32_t, PackedAttentionBackwardDirectOutput> findPackedAttentionBackwardDirectOutputs(
    const std::vector<CompiledExecutionStage> &stages, const std::vector<CompiledStageOutput> &finalOutputs,
    std::unordered_map<uint32_t, uint32_t> &claimedFusedStages) {
    // Counts each use of a value as a stage input or as a final output.
    std::unordered_map<uint32_t, uint32_t> consumers;
    for (const CompiledExecutionStage &stage : stages)
        for (const uint32_t id : stage.inputValueIds)
            ++consumers[id];
    for (const CompiledStageOutput &output : finalOutputs)
        ++consumers[output.valueId];

    std::unordered_map<uint32_t, PackedAttentionBackwardDirectOutput> result;
    for (uint32_t z = 0; z < stages.size(); ++z) {
        const CompiledExecutionStage &attention = stages[z];
        if (attention.attentionBackward == nullptr)
            continue;
        std::array<uint32_t, 3> gradientIds{kNoExprNode, kNoExprNode, kNoExprNode};
        bool complete = true;
        for (const CompiledStageOutput &output : attention.outputs) {
            if (output.node >= attention.expr.nodes.size())
                continue;
            const ExprOp op = attention.expr.nodes[output.node].op;
            if (op == ExprOp::ATTN_BW_Q || op == ExprOp::ATTN_BW_K || op == ExprOp::ATTN_BW_V)
                gradientIds[static_cast<uint16_t>(op) - static_cast<uint16_t>(ExprOp::ATTN_BW_Q)] = output.valueId;
        }
        // All three gradients must exist and have exactly one use. A gradient that is also a final
        // output counts 2 and rules the stage out.
        for (const uint32_t id : gradientIds)
            complete = complete && id != kNoExprNode && consumers[id] == 1;
        if (!complete)
            continue;
        for (uint32_t v = z + 1; v < stages.size(); ++v) {
            const CompiledExecutionStage &fused = stages[v];
            // Exactly one output is required, as matchFusedStage looks only at the first.
            if (claimedFusedStages.count(v) != 0 || fused.kind != CompiledExecutionStageKind::FusedKernel ||
                fused.outputs.size() != 1)
                continue;
            std::optional<PackedAttentionBackwardDirectOutput> match = matchFusedStage(attention, gradientIds, fused);
            if (!match.has_value())
                continue;
            match->attentionStage = z;
            match->fusedStage = v;
            claimedFusedStages[v] = z;
            result.emplace(z, std::move(*match));
            // No later stage could match, since the single use of each gradient has been found.
            break;
        }
    }
    return result;
}

}  // namespace VexaImplementation
