// How one node of the planned expression is given a value: aliases that make no stage, the
// dedicated stage of its operation and the operands that must have values first.
#include "Utilities/Expression/EquationCompiler/ExecutionPlanner.h"

#include "Utilities/Expression/EquationCompiler/DedicatedStageBuilders.h"
#include "Utilities/Expression/EquationCompiler/EmbeddingRootStage.h"
#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"
#include "Utilities/Expression/EquationCompiler/FusedTransposedMaterialization.h"
#include "Utilities/Expression/EquationCompiler/OperandStageBuilders.h"

#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

bool isInputLeaf(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

bool isAttentionBackward(ExprOp op) { return op >= ExprOp::ATTN_BW_Q && op <= ExprOp::ATTN_BW_BIAS; }
bool isConvolution(ExprOp op) { return op >= ExprOp::CONV2D && op <= ExprOp::CONV3D_BWD_FILTER; }

bool requiresRhs(ExprOp op) {
    switch (op) {
        case ExprOp::MATMUL:
        case ExprOp::GEMM:
        case ExprOp::RMIN_BW:
        case ExprOp::RMAX_BW:
        case ExprOp::SCAN_MIN_BW:
        case ExprOp::SCAN_MAX_BW:
        case ExprOp::SEG_SCAN_MIN_BW:
        case ExprOp::SEG_SCAN_MAX_BW:
        case ExprOp::LAYERNORM:
        case ExprOp::RMSNORM_BW_X:
        case ExprOp::RMSNORM_BW_SCALE:
        case ExprOp::ATTENTION:
        case ExprOp::EMBEDDING_LOOKUP:
        case ExprOp::SEGMENTED_SCAN:
        case ExprOp::SEGMENTED_REDUCE_SUM:
        case ExprOp::SEGMENTED_REDUCE_MIN:
        case ExprOp::SEGMENTED_REDUCE_MAX:
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA:
        case ExprOp::SEGMENTED_REDUCE_MEAN:
        case ExprOp::SEG_REDUCE_MIN_BW:
        case ExprOp::SEG_REDUCE_MAX_BW:
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER:
        case ExprOp::RAGGED_SOFTMAX_BWD: return true;
        default: return isConvolution(op) || isAttentionBackward(op);
    }
}

bool requiresAux(ExprOp op) {
    return op == ExprOp::LAYERNORM || op == ExprOp::RMSNORM_BW_X || op == ExprOp::RMSNORM_BW_SCALE ||
           op == ExprOp::ATTENTION || isAttentionBackward(op) || op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA ||
           op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER;
}

bool requiresAuxAsOffsets(ExprOp op) {
    return op == ExprOp::SEG_SCAN_MIN_BW || op == ExprOp::SEG_SCAN_MAX_BW || op == ExprOp::SEG_REDUCE_MIN_BW ||
           op == ExprOp::SEG_REDUCE_MAX_BW;
}

}  // namespace

void ExecutionPlanner::requireInput(uint32_t node, const std::string &name) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Stage-boundary " + name + " out of range.");
    if (!isDirectInput(node))
        materialize(node);
}

void ExecutionPlanner::requireOptionalInput(uint32_t node, const std::string &name) {
    if (node == kNoExprNode)
        return;
    if (node >= expr.nodes.size())
        throw std::runtime_error("Stage-boundary " + name + " out of range.");
    const ExprOp op = expr.nodes[node].op;
    if (isInputLeaf(op) || op == ExprOp::F32)
        return;
    materialize(node);
}

void ExecutionPlanner::materialize(uint32_t node) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Stage-boundary node out of range.");
    if (hasValueId(node)) {
        if (const auto group = terminalGroupByNode.find(node); group != terminalGroupByNode.end()) {
            const std::optional<TerminalFusedGroup> &entry = terminalGroups.at(group->second);
            if (entry.has_value() && !entry->materialized)
                materializeTerminalGroup(group->second);
        }
        return;
    }
    if (isDirectInput(node)) {
        valueIdByNode.emplace(node, expr.nodes[node].input_slot);
        return;
    }
    const ExprNode &n = expr.nodes[node];
    if (n.op == ExprOp::RAGGED_VALUEWISE_EXTENT && n.ragged_runtime_extent_source == RaggedRuntimeExtentSource::HOST_EXTENT) {
        hostExtentAlias(node);
        return;
    }
    if (reshapeAliasPreservesDType(expr, node)) {
        storageAlias(node, std::nullopt);
        return;
    }
    if (n.op == ExprOp::TRANSPOSE && tryTransposeLowering(node, ""))
        return;
    if (n.op == ExprOp::CUDA_KERNEL) {
        planCudaKernelStage(node);
        return;
    }
    if (isEmbeddingRootEpilogue(node)) {
        plan.stages.push_back(buildEmbeddingRootFusedStage(expr, node, recordNewValueId(node), "", valueIdByNode));
        return;
    }
    if (isStageBoundaryOp(n.op)) {
        planDedicatedStage(node, "", false);
        return;
    }
    planFusedNode(node, "", false);
}

bool ExecutionPlanner::isEmbeddingRootEpilogue(uint32_t node) const {
    uint32_t lookup = kNoExprNode;
    std::unordered_set<uint32_t> fused;
    return collectEmbeddingRootFusionNodes(expr, node, lookup, fused) && lookup != kNoExprNode && lookup != node;
}

bool ExecutionPlanner::tryTransposeLowering(uint32_t node, const std::string &name) {
    const uint32_t id = takeValueId();
    StagePlanningState state{expr, valueIdByNode, [this](uint32_t n) { materialize(n); }, plan.stages};
    if (planFusedTransposedMaterialization(state, node, id, name))
        return true;
    // Hand the id back only when nothing planned meanwhile took a later one: ids stay unique.
    if (nextValueId == id + 1)
        nextValueId = id;
    return false;
}

void ExecutionPlanner::planDedicatedStage(uint32_t node, const std::string &name, bool finalPass) {
    const ExprNode &n = expr.nodes.at(node);
    const ExprOp op = n.op;
    uint32_t lhs = n.lhs;
    uint32_t rhs = n.rhs;
    const bool product = op == ExprOp::MATMUL || op == ExprOp::GEMM;
    if (product && n.matmul_backward_epilogue == MatmulBackwardEpilogue::Default) {
        bool parity = false;
        lhs = peelExplicitTransposeChain(expr, lhs, parity);
        parity = false;
        rhs = peelExplicitTransposeChain(expr, rhs, parity);
    }
    // Operands that are direct ragged extents are bound as their values and row offsets.
    if (product || op == ExprOp::RMSNORM || op == ExprOp::LAYERNORM || op == ExprOp::SOFTMAX ||
        op == ExprOp::RMSNORM_BW_X || op == ExprOp::RMSNORM_BW_SCALE) {
        if (const auto extent = directRaggedRuntimeExtent(expr, lhs))
            lhs = extent->valuesNode;
        if (product)
            if (const auto extent = directRaggedRuntimeExtent(expr, rhs))
                rhs = extent->valuesNode;
    }
    // Queries and keys that come from RoPE may be planned together; those need no requirement.
    const std::unordered_set<uint32_t> handled =
        op == ExprOp::ATTENTION ? planRopeGroup({n.lhs, n.rhs}) : std::unordered_set<uint32_t>{};
    const auto required = [&](uint32_t operand, const std::string &role) {
        if (handled.count(operand) == 0)
            requireInput(operand, role);
    };
    const auto optional = [&](uint32_t operand, const std::string &role) {
        if (handled.count(operand) == 0)
            requireOptionalInput(operand, role);
    };
    required(lhs, "lhs");
    if (requiresRhs(op))
        required(rhs, "rhs");
    if (requiresAux(op))
        required(n.aux, "aux");
    if (requiresAuxAsOffsets(op))
        required(n.aux, "offsets");
    const bool attention = op == ExprOp::ATTENTION;
    if (attention || isAttentionBackward(op)) {
        if (!attention)
            required(n.alpha_node, "dO");
        if (n.attention_use_bias)
            required(attention ? n.alpha_node : n.beta_node, "bias");
        if (n.attention_use_padding_mask) {
            required(n.attention_seq_len_q_node, "q_seq_len");
            required(n.attention_seq_len_kv_node, "kv_seq_len");
        }
        if (n.attention_use_ragged_offsets) {
            required(n.attention_ragged_offset_q_node, "q_ragged_offsets");
            required(n.attention_ragged_offset_kv_node, "kv_ragged_offsets");
        }
        if (n.attention_use_paged_kv_cache) {
            required(n.attention_page_table_k_node, "page_table_k");
            required(n.attention_page_table_v_node, "page_table_v");
        }
        if (n.attention_dropout_probability > 0.0f) {
            required(n.attention_dropout_seed_node, "dropout_seed");
            required(n.attention_dropout_offset_node, "dropout_offset");
        }
        if (attention && n.attention_use_fp8_forward_scaling) {
            required(n.attention_descale_q_node, "descale_q");
            required(n.attention_descale_k_node, "descale_k");
            required(n.attention_descale_v_node, "descale_v");
            required(n.attention_descale_s_node, "descale_s");
            required(n.attention_scale_s_node, "scale_s");
            required(n.attention_scale_o_node, "scale_o");
            required(n.attention_amax_s_node, "amax_s");
            required(n.attention_amax_o_node, "amax_o");
        }
    }
    if (op == ExprOp::GEMM) {
        required(n.aux, "aux");
        optional(n.alpha_node, "alpha");
        optional(n.beta_node, "beta");
    }
    if (product && n.matmul_epilogue_aux != kNoExprNode)
        required(n.matmul_epilogue_aux, "backward epilogue aux");
    if (hasValueId(node))
        return;

    const uint32_t valueId = takeValueId();
    if (op == ExprOp::SCAN || op == ExprOp::SEGMENTED_SCAN) {
        const uint32_t paired = findPairedScanNode(expr, node);
        const bool qualifies = paired != kNoExprNode && !hasValueId(paired) &&
                               (!finalPass || outputNameByNode.count(paired) != 0);
        if (qualifies) {
            valueIdByNode.emplace(node, valueId);
            const uint32_t pairedId = recordNewValueId(paired);
            const std::string pairedName = finalPass ? outputNameByNode.at(paired) : "";
            plan.stages.push_back(
                buildScanStage(expr, {{name, node, valueId, 0}, {pairedName, paired, pairedId, 0}}, valueIdByNode));
            return;
        }
    }
    valueIdByNode.emplace(node, valueId);
    const std::vector<PendingMatmulBgradOutput> gradients =
        product ? takePendingBiasGradients(node) : std::vector<PendingMatmulBgradOutput>{};
    plan.stages.push_back(buildSpecialOperationStage(expr, node, valueId, name, valueIdByNode, gradients));
}

std::vector<PendingMatmulBgradOutput> ExecutionPlanner::takePendingBiasGradients(uint32_t matmulNode) {
    std::vector<PendingMatmulBgradOutput> kept;
    const auto found = pendingBiasGradients.find(matmulNode);
    if (found == pendingBiasGradients.end())
        return kept;
    std::unordered_set<uint32_t> seen;
    for (PendingMatmulBgradOutput entry : found->second) {
        if (!seen.insert(entry.reductionNode).second)
            continue;
        if (const auto id = valueIdByNode.find(entry.reductionNode); id != valueIdByNode.end())
            entry.valueId = id->second;
        else
            entry.valueId = recordNewValueId(entry.reductionNode);
        kept.push_back(entry);
    }
    return kept;
}

uint32_t ExecutionPlanner::hostExtentAlias(uint32_t node) {
    if (const auto found = valueIdByNode.find(node); found != valueIdByNode.end())
        return found->second;
    if (node >= expr.nodes.size())
        throw std::runtime_error("HOST_EXTENT metadata alias node index out of range.");
    const ExprNode &marker = expr.nodes[node];
    if (marker.op != ExprOp::RAGGED_VALUEWISE_EXTENT ||
        marker.ragged_runtime_extent_source != RaggedRuntimeExtentSource::HOST_EXTENT)
        throw std::runtime_error("emitHostExtentMetadataAlias called on a non-HOST_EXTENT marker.");
    const uint32_t source = marker.lhs;
    if (source == kNoExprNode || source >= expr.nodes.size())
        throw std::runtime_error("HOST_EXTENT metadata alias is missing its values source.");
    uint32_t sourceId = 0;
    if (isDirectInput(source)) {
        sourceId = expr.nodes[source].input_slot;
    } else {
        materialize(source);
        const auto found = valueIdByNode.find(source);
        if (found == valueIdByNode.end())
            throw std::runtime_error("HOST_EXTENT metadata alias source was not materialized.");
        sourceId = found->second;
    }
    valueIdByNode.emplace(node, sourceId);
    return sourceId;
}

uint32_t ExecutionPlanner::storageAlias(uint32_t node, std::optional<uint32_t> valueId) {
    if (const auto found = valueIdByNode.find(node); found != valueIdByNode.end())
        return found->second;
    if (node >= expr.nodes.size())
        throw std::runtime_error("Reshape alias node index out of range.");
    const ExprNode &alias = expr.nodes[node];
    if (alias.op != ExprOp::RESHAPE && alias.op != ExprOp::VIEW)
        throw std::runtime_error("emitStorageAlias called on a non-alias node.");
    if (!reshapeAliasPreservesDType(expr, node))
        throw std::runtime_error("emitStorageAlias called on a reshape that requires dtype conversion.");
    const uint32_t source = alias.lhs;
    if (source == kNoExprNode || source >= expr.nodes.size())
        throw std::runtime_error("Reshape alias node is missing a valid source.");
    if (alias.op == ExprOp::RESHAPE ? alias.reshape_dims.empty() : alias.view_dims.empty() || alias.view_strides.empty())
        throw std::runtime_error("Storage alias node is missing output dimensions.");
    if (alias.op == ExprOp::VIEW && alias.view_dims.size() != alias.view_strides.size())
        throw std::runtime_error("Strided-view alias dimensions and strides must have the same rank.");

    uint32_t sourceId = 0;
    if (reshapeAliasPreservesDType(expr, source)) {
        sourceId = storageAlias(source, std::nullopt);
    } else if (isDirectInput(source)) {
        sourceId = expr.nodes[source].input_slot;
    } else {
        materialize(source);
        const auto found = valueIdByNode.find(source);
        if (found == valueIdByNode.end())
            throw std::runtime_error("Failed to materialize source value for reshape alias.");
        sourceId = found->second;
    }
    const uint32_t aliasId = valueId.has_value() ? *valueId : takeValueId();
    valueIdByNode.emplace(node, aliasId);
    if (alias.op == ExprOp::RESHAPE)
        plan.valueAliases.push_back({aliasId, sourceId, alias.reshape_dims, {}, 0});
    else
        plan.valueAliases.push_back({aliasId, sourceId, alias.view_dims, alias.view_strides, alias.view_element_offset});
    return aliasId;
}

}  // namespace VexaImplementation
