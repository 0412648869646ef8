// The queries and keys of one attention, when both come from RoPE: computed in one stage, in place
// over their matmul outputs when they can be, else in one fused stage.
#include "Utilities/Expression/EquationCompiler/ExecutionPlanner.h"

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/FusedStageBuilder.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Plans two or more RoPE nodes into a single execution stage and appends it to the plan. The
// candidates are filtered, then tested for the in-place form, in which each rope reads a matmul
// through a reshape; such a group gets a hand-built stage of input, reshape and rope nodes.
// Otherwise the fusable regions of the ropes are merged and given to the fused stage builder. Both
// ways work through valueIdByNode: sources need their id before the stage is built, and the ropes
// get theirs only after that. An empty result means no group stage was added, though dependencies
// may have been materialized by then.
struct InPlaceRopeCandidate {
    uint32_t rope = kNoExprNode;
    uint32_t matmul = kNoExprNode;
    std::vector<uint64_t> dims;
};

// Compares with exact equality, so a tiny difference in a factor keeps two ropes out of one
// in-place stage. The effective sequence length node and the position ids node are not compared:
// inPlaceRopeSources turns away ropes that have either before it calls this.
bool sameRopeParameters(const ExprNode &a, const ExprNode &b) {
    return a.rope_sequence_axis == b.rope_sequence_axis && a.rope_head_dim_axis == b.rope_head_dim_axis &&
           a.rope_rotary_dim == b.rope_rotary_dim && a.rope_base == b.rope_base &&
           a.rope_position_offset == b.rope_position_offset && a.rope_interleaved == b.rope_interleaved &&
           a.rope_inverse == b.rope_inverse && a.rope_scaling_kind == b.rope_scaling_kind &&
           a.rope_scaling_factor == b.rope_scaling_factor &&
           a.rope_original_max_position_embeddings == b.rope_original_max_position_embeddings &&
           a.rope_attention_factor == b.rope_attention_factor && a.rope_yarn_beta_fast == b.rope_yarn_beta_fast &&
           a.rope_yarn_beta_slow == b.rope_yarn_beta_slow &&
           a.rope_llama3_low_freq_factor == b.rope_llama3_low_freq_factor &&
           a.rope_llama3_high_freq_factor == b.rope_llama3_high_freq_factor &&
           a.rope_long_rope_short_factors == b.rope_long_rope_short_factors &&
           a.rope_long_rope_long_factors == b.rope_long_rope_long_factors &&
           a.rope_allow_in_place_materialization == b.rope_allow_in_place_materialization;
}

}  // namespace

// Walks back from each rope through its reshape to the matmul and returns the matmuls in the order
// of the ropes, with dims filled in step. A single unsuitable rope rejects the whole group; dims
// may then hold entries of ropes accepted earlier, so it is meaningful only on success.
std::optional<std::vector<uint32_t>> ExecutionPlanner::inPlaceRopeSources(const std::vector<uint32_t> &ropes,
                                                                           std::vector<std::vector<uint64_t>> &dims) const {
    std::vector<uint32_t> matmuls;
    const size_t count = expr.nodes.size();
    for (const uint32_t r : ropes) {
        const ExprNode &rope = expr.nodes[r];
        // The dtype must be resolved here because the matmul's dtype is compared with it as an
        // optional further down, and two empty optionals would compare equal.
        if (rope.lhs >= count || !rope.rope_allow_in_place_materialization ||
            rope.rope_effective_sequence_length_node != kNoExprNode || rope.rope_position_ids_node != kNoExprNode ||
            !rope.output_dtype.has_value())
            return std::nullopt;
        const ExprNode &shape = expr.nodes[rope.lhs];
        // A second consumer of the reshape would read the matmul's storage after the rope has
        // overwritten it, so exactly one is allowed.
        if (shape.op != ExprOp::RESHAPE || shape.lhs >= count || !reshapeAliasPreservesDType(expr, rope.lhs) ||
            shape.reshape_dims.size() != 4 || consumerCounts.at(rope.lhs) != 1)
            return std::nullopt;
        const ExprNode &product = expr.nodes[shape.lhs];
        // The same holds for the matmul itself. Equal dtypes are needed because the rotated values
        // go back into the matmul's own elements.
        if (product.op != ExprOp::MATMUL || product.output_dtype != rope.output_dtype ||
            consumerCounts.at(shape.lhs) != 1)
            return std::nullopt;
        matmuls.push_back(shape.lhs);
        dims.push_back(shape.reshape_dims);
    }
    // Comparing with the first rope is enough, since equality carries over between the others.
    for (const uint32_t r : ropes)
        if (!sameRopeParameters(expr.nodes[r], expr.nodes[ropes.front()]))
            return std::nullopt;
    return matmuls;
}

std::unordered_set<uint32_t> ExecutionPlanner::planRopeGroup(const std::vector<uint32_t> &candidates) {
    // A node named twice (queries and keys from one RoPE) is one candidate: giving it a second id would
    // leave the first naming a value no stage produces.
    std::vector<uint32_t> ropes;
    // The range test stands before the node is read. A rope that already has a value id is dropped
    // because a stage produces it already.
    for (const uint32_t c : candidates)
        if (c != kNoExprNode && c < expr.nodes.size() && !hasValueId(c) && expr.nodes[c].op == ExprOp::ROPE &&
            std::find(ropes.begin(), ropes.end(), c) == ropes.end())
            ropes.push_back(c);
    // Candidates {7, 7} leave one rope, which is not a group; nothing has been planned at this
    // point.
    if (ropes.size() < 2)
        return {};

    std::unordered_set<uint32_t> handled;
    std::vector<std::vector<uint64_t>> dims;
    if (const std::optional<std::vector<uint32_t>> matmuls = inPlaceRopeSources(ropes, dims)) {
        // The matmuls go first so that their stages precede this one and their value ids can be
        // found below.
        for (const uint32_t m : *matmuls)
            materialize(m);
        // Ids are given only once none of the nodes got one meanwhile: no id without its stage.
        if (std::any_of(ropes.begin(), ropes.end(), [&](uint32_t r) { return hasValueId(r); }))
            return {};
        for (const uint32_t r : ropes) {
            recordNewValueId(r);
            handled.insert(r);
        }
        PhysicalExecutionStage stage;
        stage.kind = static_cast<uint32_t>(CompiledExecutionStageKind::InPlaceRope);
        // Each slot appends three nodes, so slot s has its input at 3s, its reshape at 3s+1 and
        // its rope at 3s+2. Two ropes give outputs at nodes 2 and 5.
        for (uint32_t slot = 0; slot < ropes.size(); ++slot) {
            const ExprNode &product = expr.nodes[(*matmuls)[slot]];
            const auto source = valueIdByNode.find((*matmuls)[slot]);
            if (source == valueIdByNode.end())
                throw std::runtime_error("In-place RoPE candidate source has not been materialized.");
            stage.inputValueIds.push_back(source->second);
            stage.expr.inputs.push_back(NamedInput{"__arg" + std::to_string(slot), slot, NamedInput::Kind::TENSOR});
            ExprNode input;
            input.op = ExprOp::IN;
            input.input_slot = slot;
            input.input_tensor_dtype = product.output_dtype;
            input.output_dtype = product.output_dtype;
            input.compute_dtype = product.compute_dtype;
            stage.expr.nodes.push_back(input);
            ExprNode shape;
            shape.op = ExprOp::RESHAPE;
            shape.lhs = static_cast<uint32_t>(stage.expr.nodes.size() - 1);
            shape.reshape_dims = dims[slot];
            shape.output_dtype = product.output_dtype;
            shape.compute_dtype = product.compute_dtype;
            stage.expr.nodes.push_back(shape);
            // The copy keeps all rope parameters and only its operand is renumbered, as indices of
            // the full graph mean nothing inside the stage.
            ExprNode rope = expr.nodes[ropes[slot]];
            rope.lhs = static_cast<uint32_t>(stage.expr.nodes.size() - 1);
            stage.expr.nodes.push_back(rope);
            const auto valueId = valueIdByNode.find(ropes[slot]);
            if (valueId == valueIdByNode.end())
                throw std::runtime_error("In-place RoPE candidate missing output value id.");
            stage.outputs.push_back({"", static_cast<uint32_t>(stage.expr.nodes.size() - 1), valueId->second, 0});
        }
        // This field holds one node, so the first rope stands for the stage; the others are
        // reached through outputs.
        stage.expr.output_node = stage.outputs.front().node;
        plan.stages.push_back(std::move(stage));
        return handled;
    }

    // Sets merge the regions, so a node shared by two ropes is taken into the stage once.
    std::unordered_set<uint32_t> region;
    std::unordered_set<uint32_t> dependencies;
    for (const uint32_t r : ropes) {
        if (hasValueId(r))
            return {};
        std::unordered_set<uint32_t> own;
        collectFusableRegionStoppingAt(expr, r, {}, own, false);
        std::unordered_set<uint32_t> ownDependencies;
        collectBoundaryDependencies(expr, own, ownDependencies);
        for (const uint32_t dependency : ownDependencies) {
            if (dependency >= expr.nodes.size())
                throw std::runtime_error("Grouped RoPE dependency node index out of range.");
            // Refusing here comes before the first materialize of the fused path, so no dependency
            // has been planned for a group that is given up.
            if (expr.nodes[dependency].op == ExprOp::VIEW)
                return {};
        }
        region.insert(own.begin(), own.end());
        dependencies.insert(ownDependencies.begin(), ownDependencies.end());
    }
    std::vector<uint32_t> ordered(dependencies.begin(), dependencies.end());
    // Iteration order of an unordered set is unspecified; sorting makes the stage order repeatable
    // between runs.
    std::sort(ordered.begin(), ordered.end());
    for (const uint32_t dependency : ordered)
        materialize(dependency);
    // Materializing a dependency may have planned one of the ropes too. The group is then dropped,
    // while the dependencies keep their stages.
    if (std::any_of(ropes.begin(), ropes.end(), [&](uint32_t r) { return hasValueId(r); }))
        return {};
    std::vector<RequestedStageOutput> requests;
    for (const uint32_t r : ropes) {
        requests.push_back({"", r, recordNewValueId(r), 0});
        handled.insert(r);
    }
    plan.stages.push_back(buildFusedStage(expr, region, requests, valueIdByNode));
    return handled;
}

}  // namespace VexaImplementation
