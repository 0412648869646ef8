// The planner's passes: checks, output storage types, consumer counts, the final outputs one at a
// time, the open terminal groups, the backward merges and the proof that the order is executable.
#include "Utilities/Expression/EquationCompiler/ExecutionPlanner.h"

#include "Utilities/Expression/EquationCompiler/BackwardMergeKeys.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/EmbeddingRootStage.h"
#include "Utilities/Expression/EquationCompiler/OutputStorageDTypes.h"
#include "Utilities/Expression/EquationCompiler/RaggedExtentValidation.h"

#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// Turns one expression into an ordered list of stages by walking its requested outputs. The run
// validates and prepares the expression, plans each output, builds the fused groups still open,
// merges backward stages with equal keys and finally checks that each value exists before it is
// read. The passes talk through the planner's members: valueIdByNode tells which nodes already
// have a value, and plan collects the stages, aliases and outputs. Consumer counts, output names
// and pending bias gradients must be in place before the first output is planned.
bool isLeaf(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN || op == ExprOp::F32; }

bool countsRhs(ExprOp op) {
    return exprOpIsBinary(op) || op == ExprOp::WHERE || op == ExprOp::RAGGED_CONV1D_CAUSAL ||
           op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA || op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER;
}

// The last test is a range over enumerator values, so it depends on the declaration order of
// ExprOp: an operation inserted between ATTN_BW_Q and ATTN_BW_BIAS would have its aux counted too.
bool countsAux(ExprOp op) {
    return op == ExprOp::WHERE || op == ExprOp::RAGGED_CONV1D_CAUSAL || op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA ||
           op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER || op == ExprOp::GEMM ||
           (op >= ExprOp::ATTN_BW_Q && op <= ExprOp::ATTN_BW_BIAS);
}

bool isHostExtentMarker(const ExprNode &node) {
    return node.op == ExprOp::RAGGED_VALUEWISE_EXTENT &&
           node.ragged_runtime_extent_source == RaggedRuntimeExtentSource::HOST_EXTENT;
}

}  // namespace

PlannedExecution planExecution(const PhysicalOutputs &outputs) {
    if (outputs.expression == nullptr)
        throw std::runtime_error("Cannot split null PhysicalOutputs expression.");
    if (outputs.outputs.empty())
        throw std::runtime_error("Cannot split empty PhysicalOutputs.");
    ExecutionPlanner planner(outputs);
    return planner.run();
}

ExecutionPlanner::ExecutionPlanner(const PhysicalOutputs &outputs)
    : expr(*outputs.expression), namedOutputs(outputs.outputs) {}

// An input node is direct when reading it needs no conversion: one of its two element types is
// unset, or both are equal. An input read as another type returns false and has to be computed by
// a stage.
bool ExecutionPlanner::isDirectInput(uint32_t node) const {
    if (node >= expr.nodes.size())
        return false;
    const ExprNode &n = expr.nodes[node];
    return n.op == ExprOp::IN && (!n.input_tensor_dtype.has_value() || !n.output_dtype.has_value() ||
                                  *n.input_tensor_dtype == *n.output_dtype);
}

// emplace leaves an existing entry alone, so a node keeps its first id. If the node already has id
// 5 and the counter stands at 9, the call uses up 9 and still returns 5; ids may therefore have
// gaps.
uint32_t ExecutionPlanner::recordNewValueId(uint32_t node) {
    const uint32_t id = takeValueId();
    valueIdByNode.emplace(node, id);
    return valueIdByNode.at(node);
}

// Counts operand references, not distinct users: a binary node with the same node on both sides
// adds two to it. Nodes that no requested output reaches are counted as users as well.
void ExecutionPlanner::countConsumers() {
    const size_t count = expr.nodes.size();
    consumerCounts.assign(count, 0);
    // Indices outside the node list are ignored, which lets the optional operands below be passed
    // without testing each one first.
    const auto count1 = [&](uint32_t operand) {
        if (operand < count)
            ++consumerCounts[operand];
    };
    for (const ExprNode &node : expr.nodes) {
        if (!isLeaf(node.op) && node.op != ExprOp::FILL)
            count1(node.lhs);
        if (countsRhs(node.op))
            count1(node.rhs);
        if (countsAux(node.op))
            count1(node.aux);
        if (node.op == ExprOp::CUDA_KERNEL)
            for (const uint32_t input : node.cuda_kernel_input_nodes)
                count1(input);
        for (const uint32_t operand :
             {node.alpha_node, node.beta_node, node.matmul_epilogue_aux, node.rope_effective_sequence_length_node,
              node.rope_position_ids_node, node.attention_seq_len_q_node, node.attention_seq_len_kv_node,
              node.attention_ragged_offset_q_node, node.attention_ragged_offset_kv_node,
              node.attention_page_table_k_node, node.attention_page_table_v_node, node.attention_dropout_seed_node,
              node.attention_dropout_offset_node})
            count1(operand);
    }
}

PlannedExecution ExecutionPlanner::run() {
    if (expr.nodes.empty())
        throw std::runtime_error("Cannot split empty PhysicalExpression.");
    for (const NamedOutput &output : namedOutputs)
        if (output.node >= expr.nodes.size())
            throw std::runtime_error("PhysicalOutputs contains output node_idx out of range.");
    // Comes before the counting and the maps below, which must describe the expression and the
    // outputs as this call leaves them.
    lowerOutputStorageDTypes(expr, namedOutputs);
    validateRaggedRuntimeExtentConsumers(expr);
    countConsumers();

    // Ids below the input count are the input slots themselves. With three inputs the first new
    // value gets id 3.
    nextValueId = static_cast<uint32_t>(expr.inputs.size());
    for (const NamedOutput &output : namedOutputs)
        outputNameByNode.emplace(output.node, output.name);
    // Registers the bias gradients under their matmul before anything is planned, because the
    // matmul may be built for an earlier output and its stage has to expose them too.
    for (const NamedOutput &output : namedOutputs) {
        uint32_t matmul = kNoExprNode;
        if (isMatmulBiasGradientReduction(expr, output.node, matmul))
            pendingBiasGradients[matmul].push_back({output.node, kNoExprNode, output.name});
    }

    for (const NamedOutput &output : namedOutputs)
        planFinalOutput(output);

    // The size is read again on each round, so a group appended while another is being built is
    // still visited.
    for (uint64_t group = 0; group < terminalGroups.size(); ++group)
        if (terminalGroups[group].has_value() && !terminalGroups[group]->materialized)
            materializeTerminalGroup(group);

    mergeStagesByKey(static_cast<uint32_t>(CompiledExecutionStageKind::RmsNormBackward),
                     "RMSNorm-backward stage merge expected one source output.");
    mergeStagesByKey(static_cast<uint32_t>(CompiledExecutionStageKind::AttentionBackward),
                     "Attention-backward stage merge expected one source output.");
    // Checked after the merges, since these move outputs into earlier stages and so change the
    // order being proved.
    validatePlannedExecutionOrder(plan, static_cast<uint32_t>(expr.inputs.size()));
    // plan is a member, so without the move it would be copied. Afterwards the planner is spent
    // and must not run again.
    return std::move(plan);
}

// Ends each successful path with one entry in plan.outputs. The tests go from values that need no
// new stage to those that do, and the order matters: a value that an earlier output already
// produced must be found before a branch below could build a stage for it again.
void ExecutionPlanner::planFinalOutput(const NamedOutput &output) {
    const uint32_t node = output.node;
    const ExprNode &n = expr.nodes[node];
    const auto finish = [&](uint32_t valueId) { plan.outputs.push_back({output.name, kNoExprNode, valueId, 0}); };

    if (isDirectInput(node)) {
        valueIdByNode.emplace(node, n.input_slot);
        return finish(n.input_slot);
    }
    if (isHostExtentMarker(n))
        return finish(hostExtentAlias(node));
    if (const auto found = valueIdByNode.find(node); found != valueIdByNode.end())
        return finish(found->second);
    // The gradient has no stage of its own. Building the matmul is expected to record a value id
    // for this node as a side effect, and the lookup afterwards verifies that it did.
    if (uint32_t matmul = kNoExprNode; isMatmulBiasGradientReduction(expr, node, matmul)) {
        materialize(matmul);
        const auto found = valueIdByNode.find(node);
        if (found == valueIdByNode.end())
            throw std::runtime_error("Matmul bias-gradient reduction was not exposed as a matmul stage output.");
        return finish(found->second);
    }
    if (reshapeAliasPreservesDType(expr, node))
        return finish(storageAlias(node, std::nullopt));
    // A refused lowering is no error: the node falls through to the dedicated and fused cases
    // below.
    if (n.op == ExprOp::TRANSPOSE && tryTransposeLowering(node, output.name))
        return finish(valueIdByNode.at(node));
    if (n.op == ExprOp::CUDA_KERNEL) {
        planCudaKernelStage(node);
        const auto found = valueIdByNode.find(node);
        if (found == valueIdByNode.end())
            throw std::runtime_error("CudaKernelExpression final output missing value id after stage emission.");
        return finish(found->second);
    }
    if (isEmbeddingRootEpilogue(node)) {
        const uint32_t valueId = recordNewValueId(node);
        plan.stages.push_back(buildEmbeddingRootFusedStage(expr, node, valueId, output.name, valueIdByNode));
        return finish(valueId);
    }
    if (isStageBoundaryOp(n.op)) {
        planDedicatedStage(node, output.name, true);
        return finish(valueIdByNode.at(node));
    }
    planFusedNode(node, output.name, true);
    finish(valueIdByNode.at(node));
}

// Folds stages of one kind that share a key into the first of them; the rest keep their relative
// order. Stages A(k), X, B(k) become A, X, with the output of B appended to A.
void ExecutionPlanner::mergeStagesByKey(uint32_t kind, const char *message) {
    std::vector<PhysicalExecutionStage> merged;
    std::unordered_map<std::string, size_t> positionByKey;
    for (PhysicalExecutionStage &stage : plan.stages) {
        if (stage.kind != kind) {
            merged.push_back(std::move(stage));
            continue;
        }
        const std::string key = kind == static_cast<uint32_t>(CompiledExecutionStageKind::RmsNormBackward)
                                    ? rmsNormBackwardMergeKey(stage)
                                    : attentionBackwardMergeKey(stage);
        // merged.size() is the position the push_back below will fill, so the map entry is right
        // only if the push follows directly.
        const auto [found, inserted] = positionByKey.emplace(key, merged.size());
        if (inserted) {
            merged.push_back(std::move(stage));
            continue;
        }
        if (stage.outputs.size() != 1 || stage.expr.output_node >= stage.expr.nodes.size())
            throw std::runtime_error(message);
        PhysicalExecutionStage &earlier = merged[found->second];
        // Only the output node is copied, with its operand indices unchanged. They now refer to
        // the earlier stage's nodes, so equal keys must imply that both stages number their
        // operands alike.
        earlier.expr.nodes.push_back(stage.expr.nodes[stage.expr.output_node]);
        // The value id travels with the output, so stages and final outputs that read it need no
        // update.
        const CompiledStageOutput &source = stage.outputs.front();
        earlier.outputs.push_back({source.name, static_cast<uint32_t>(earlier.expr.nodes.size() - 1), source.valueId,
                                   source.layout});
    }
    plan.stages = std::move(merged);
}

void validatePlannedExecutionOrder(const PlannedExecution &plan, uint32_t inputCount) {
    std::unordered_set<uint32_t> available;
    for (uint32_t id = 0; id < inputCount; ++id)
        available.insert(id);
    const auto applyAliases = [&] {
        // Repeats until a pass adds nothing, because aliases may be listed before the alias they
        // build on. With value 2 available and the aliases 7 of 6 and 6 of 2 in that order, the
        // first pass adds 6, the second adds 7 and the third ends the loop.
        for (bool added = true; added;) {
            added = false;
            for (const CompiledValueAlias &alias : plan.valueAliases)
                if (available.count(alias.aliasValueId) == 0 && available.count(alias.sourceValueId) != 0)
                    added = available.insert(alias.aliasValueId).second || added;
        }
    };
    for (size_t index = 0; index < plan.stages.size(); ++index) {
        applyAliases();
        const PhysicalExecutionStage &stage = plan.stages[index];
        // Inputs are checked before the stage's own outputs are added, so a stage that reads its
        // own result is refused.
        for (const uint32_t id : stage.inputValueIds)
            if (available.count(id) == 0)
                throw std::runtime_error("Internal error: staged execution plan is not topologically ordered. stage_idx=" +
                                         std::to_string(index) + " stage_kind=" + std::to_string(stage.kind) +
                                         " missing_value_id=" + std::to_string(id));
        for (const CompiledStageOutput &output : stage.outputs)
            available.insert(output.valueId);
    }
    // Once more for aliases of what the last stage produced, which final outputs may name.
    applyAliases();
    for (const CompiledStageOutput &output : plan.outputs)
        if (available.count(output.valueId) == 0)
            throw std::runtime_error("Internal error: staged execution plan final output is unavailable. output=" +
                                     output.name + " value_id=" + std::to_string(output.valueId));
}

}  // namespace VexaImplementation
