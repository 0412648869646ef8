// The generic dedicated-stage builder and scan pairing; see Note [Generic dedicated stages].
#include "Utilities/Expression/EquationCompiler/DedicatedStageBuilders.h"

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/FusionRegions.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

using Kind = CompiledExecutionStageKind;

bool isInputLeaf(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

bool needsNoConversion(const ExprNode &node) {
    return !node.input_tensor_dtype.has_value() || !node.output_dtype.has_value() ||
           *node.input_tensor_dtype == *node.output_dtype;
}

NamedInput::Kind inputKindOf(ExprOp op) {
    if (op == ExprOp::RIN)
        return NamedInput::Kind::RUNTIME_SCALAR;
    if (op == ExprOp::TRIN)
        return NamedInput::Kind::TENSOR_RUNTIME_SCALAR;
    return NamedInput::Kind::TENSOR;
}

// Every operand field of a node with the role name used in messages, in slot order.
std::vector<std::pair<uint32_t ExprNode::*, const char *>> operandFields() {
    return {{&ExprNode::lhs, "lhs"},
            {&ExprNode::rhs, "rhs"},
            {&ExprNode::aux, "aux"},
            {&ExprNode::alpha_node, "alpha"},
            {&ExprNode::beta_node, "beta"},
            {&ExprNode::matmul_epilogue_aux, "backward epilogue aux"},
            {&ExprNode::attention_seq_len_q_node, "q_seq_len"},
            {&ExprNode::attention_seq_len_kv_node, "kv_seq_len"},
            {&ExprNode::attention_ragged_offset_q_node, "q_ragged_offsets"},
            {&ExprNode::attention_ragged_offset_kv_node, "kv_ragged_offsets"},
            {&ExprNode::attention_page_table_k_node, "page_table_k"},
            {&ExprNode::attention_page_table_v_node, "page_table_v"},
            {&ExprNode::attention_dropout_seed_node, "dropout_seed"},
            {&ExprNode::attention_dropout_offset_node, "dropout_offset"},
            {&ExprNode::attention_descale_q_node, "descale_q"},
            {&ExprNode::attention_descale_k_node, "descale_k"},
            {&ExprNode::attention_descale_v_node, "descale_v"},
            {&ExprNode::attention_descale_s_node, "descale_s"},
            {&ExprNode::attention_scale_s_node, "scale_s"},
            {&ExprNode::attention_scale_o_node, "scale_o"},
            {&ExprNode::attention_amax_s_node, "amax_s"},
            {&ExprNode::attention_amax_o_node, "amax_o"}};
}

bool isScanPairOp(ScanOp op) {
    return op == ScanOp::Min || op == ScanOp::Max || op == ScanOp::ArgMin || op == ScanOp::ArgMax;
}

ScanOp scanPartner(ScanOp op) {
    switch (op) {
        case ScanOp::Min: return ScanOp::ArgMin;
        case ScanOp::ArgMin: return ScanOp::Min;
        case ScanOp::Max: return ScanOp::ArgMax;
        default: return ScanOp::Max;
    }
}

}  // namespace

uint32_t dedicatedStageKindOf(ExprOp op) {
    if (!isStageBoundaryOp(op))
        throw std::runtime_error("Operation " + opName(op) + " is fused, not a dedicated stage.");
    Kind kind = Kind::Reduction;
    switch (op) {
        case ExprOp::SOFTMAX:
        case ExprOp::RAGGED_SOFTMAX_BWD: kind = Kind::Softmax; break;
        case ExprOp::MATMUL:
        case ExprOp::GEMM: kind = Kind::Matmul; break;
        case ExprOp::CONV2D:
        case ExprOp::CONV3D: kind = Kind::Convolution; break;
        case ExprOp::CONV2D_BWD_DATA:
        case ExprOp::CONV2D_BWD_FILTER:
        case ExprOp::CONV3D_BWD_DATA:
        case ExprOp::CONV3D_BWD_FILTER: kind = Kind::ConvolutionBackward; break;
        case ExprOp::RMIN_BW:
        case ExprOp::RMAX_BW:
        case ExprOp::SEG_REDUCE_MIN_BW:
        case ExprOp::SEG_REDUCE_MAX_BW: kind = Kind::ReduceMinMaxBackward; break;
        case ExprOp::SCAN_MIN_BW:
        case ExprOp::SCAN_MAX_BW:
        case ExprOp::SEG_SCAN_MIN_BW:
        case ExprOp::SEG_SCAN_MAX_BW: kind = Kind::ScanMinMaxBackward; break;
        case ExprOp::SCAN:
        case ExprOp::SEGMENTED_SCAN: kind = Kind::Scan; break;
        case ExprOp::RMSNORM: kind = Kind::RmsNorm; break;
        case ExprOp::LAYERNORM: kind = Kind::LayerNorm; break;
        case ExprOp::RMSNORM_BW_X:
        case ExprOp::RMSNORM_BW_SCALE: kind = Kind::RmsNormBackward; break;
        case ExprOp::ATTENTION: kind = Kind::Attention; break;
        case ExprOp::ATTN_BW_Q:
        case ExprOp::ATTN_BW_K:
        case ExprOp::ATTN_BW_V:
        case ExprOp::ATTN_BW_BIAS: kind = Kind::AttentionBackward; break;
        case ExprOp::EMBEDDING_LOOKUP: kind = Kind::EmbeddingLookup; break;
        case ExprOp::CUDA_KERNEL: kind = Kind::CudaKernel; break;
        case ExprOp::SEGMENTED_REDUCE_SUM:
        case ExprOp::SEGMENTED_REDUCE_MIN:
        case ExprOp::SEGMENTED_REDUCE_MAX:
        case ExprOp::SEGMENTED_REDUCE_MEAN: kind = Kind::SegmentedReduction; break;
        case ExprOp::RAGGED_CONV1D_CAUSAL: kind = Kind::RaggedConv1dCausal; break;
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA: kind = Kind::RaggedConv1dCausalBackwardData; break;
        case ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER: kind = Kind::RaggedConv1dCausalBackwardFilter; break;
        case ExprOp::SEGMENTED_BROADCAST: kind = Kind::SegmentedBroadcast; break;
        case ExprOp::RARGMIN:
        case ExprOp::RARGMAX: kind = Kind::ArgMinMax; break;
        default: kind = Kind::Reduction; break;
    }
    return static_cast<uint32_t>(kind);
}

PhysicalExecutionStage buildDedicatedStage(const PhysicalExpression &expr, const std::vector<RequestedStageOutput> &requests,
                                           const std::unordered_map<uint32_t, uint32_t> &valueIdByNode) {
    if (requests.empty())
        throw std::runtime_error("A dedicated stage needs at least one requested output.");
    const uint32_t root = requests.front().node;
    if (root >= expr.nodes.size())
        throw std::runtime_error("Dedicated stage root index out of range.");
    const ExprNode &rootNode = expr.nodes[root];
    // A strided view that keeps its element type is a storage alias; one that converts is no
    // operation any stage computes.
    if (rootNode.op == ExprOp::VIEW)
        throw std::runtime_error("buildReductionStage called on non-reduction node.");

    PhysicalExecutionStage stage;
    stage.kind = dedicatedStageKindOf(rootNode.op);
    ExprNode copy = rootNode;
    std::unordered_map<uint32_t, uint32_t> localByNode;
    for (const auto &[field, role] : operandFields()) {
        const uint32_t operand = rootNode.*field;
        if (operand == kNoExprNode)
            continue;
        if (operand >= expr.nodes.size())
            throw std::runtime_error(opName(rootNode.op) + " stage operand " + role + " out of range.");
        if (const auto known = localByNode.find(operand); known != localByNode.end()) {
            copy.*field = known->second;
            continue;
        }
        const ExprNode &source = expr.nodes[operand];
        ExprNode local;
        if (source.op == ExprOp::F32) {
            local = source;
        } else {
            const auto slot = static_cast<uint32_t>(stage.expr.inputs.size());
            uint32_t valueId = 0;
            NamedInput::Kind kind = NamedInput::Kind::TENSOR;
            std::optional<DataType> dtype = source.output_dtype;
            if (const auto found = valueIdByNode.find(operand); found != valueIdByNode.end()) {
                valueId = found->second;
            } else if (isInputLeaf(source.op) && needsNoConversion(source)) {
                valueId = source.input_slot;
                kind = inputKindOf(source.op);
                dtype = source.input_tensor_dtype.has_value() ? source.input_tensor_dtype : source.output_dtype;
            } else {
                throw std::runtime_error(opName(rootNode.op) + " stage operand " + role + " has no value id.");
            }
            stage.expr.inputs.push_back(NamedInput{"__arg" + std::to_string(slot), slot, kind});
            stage.inputValueIds.push_back(valueId);
            local.op = static_cast<ExprOp>(static_cast<uint16_t>(ExprOp::IN) + static_cast<uint16_t>(kind));
            local.input_slot = slot;
            local.input_tensor_dtype = dtype;
            local.output_dtype = dtype;
        }
        stage.expr.nodes.push_back(local);
        const auto localIndex = static_cast<uint32_t>(stage.expr.nodes.size() - 1);
        localByNode[operand] = localIndex;
        copy.*field = localIndex;
    }
    stage.expr.nodes.push_back(copy);
    const auto localRoot = static_cast<uint32_t>(stage.expr.nodes.size() - 1);
    stage.expr.output_node = localRoot;
    stage.outputs.push_back({requests.front().name, localRoot, requests.front().valueId, requests.front().layout});

    for (size_t i = 1; i < requests.size(); ++i) {
        const uint32_t extra = requests[i].node;
        if (extra >= expr.nodes.size())
            throw std::runtime_error("Dedicated stage extra output index out of range.");
        ExprNode extraCopy = expr.nodes[extra];
        for (const auto &[field, role] : operandFields()) {
            const uint32_t operand = extraCopy.*field;
            if (operand == kNoExprNode)
                continue;
            if (operand == root) {
                extraCopy.*field = localRoot;
            } else if (const auto known = localByNode.find(operand); known != localByNode.end()) {
                extraCopy.*field = known->second;
            } else {
                throw std::runtime_error("Dedicated stage extra output reads a value outside its stage.");
            }
        }
        stage.expr.nodes.push_back(extraCopy);
        stage.outputs.push_back({requests[i].name, static_cast<uint32_t>(stage.expr.nodes.size() - 1),
                                 requests[i].valueId, requests[i].layout});
    }
    return stage;
}

uint32_t findPairedScanNode(const PhysicalExpression &expr, uint32_t node) {
    if (node >= expr.nodes.size())
        return kNoExprNode;
    const ExprNode &scan = expr.nodes[node];
    if ((scan.op != ExprOp::SCAN && scan.op != ExprOp::SEGMENTED_SCAN) || !isScanPairOp(scan.scan_op))
        return kNoExprNode;
    const ScanOp partner = scanPartner(scan.scan_op);
    for (uint32_t other = 0; other < expr.nodes.size(); ++other) {
        const ExprNode &candidate = expr.nodes[other];
        if (other != node && candidate.op == scan.op && candidate.scan_op == partner && candidate.lhs == scan.lhs &&
            candidate.rhs == scan.rhs && candidate.scan_mode == scan.scan_mode && candidate.scan_axis == scan.scan_axis &&
            candidate.scan_reverse == scan.scan_reverse)
            return other;
    }
    return kNoExprNode;
}

}  // namespace VexaImplementation
