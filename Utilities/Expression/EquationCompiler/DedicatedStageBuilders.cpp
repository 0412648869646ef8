// The builder of each dedicated operation, and scan pairing.
#include "Utilities/Expression/EquationCompiler/DedicatedStageBuilders.h"

#include "Utilities/Expression/EquationCompiler/AttentionStageBuilders.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/FusionRegions.h"
#include "Utilities/Expression/EquationCompiler/OperationStageBuilders.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

using Kind = CompiledExecutionStageKind;

// Routes a dedicated operation to the builder that cuts its stage out of the expression, and finds
// the partner of a min or max scan. An operation is first mapped to a stage kind, and the kind
// then selects the builder, so operations that share a kind share a builder. Scan pairing is a
// separate lookup over the expression's nodes. All of it is stateless and reads the expression
// without changing it.
bool isScanPairOp(ScanOp op) {
    return op == ScanOp::Min || op == ScanOp::Max || op == ScanOp::ArgMin || op == ScanOp::ArgMax;
}

// Swaps a value scan with its arg scan, so applying it twice gives back the start: Min to ArgMin
// to Min. The default branch serves ArgMax but would also answer Max for any unrelated op, so
// callers must filter with isScanPairOp first.
ScanOp scanPartner(ScanOp op) {
    switch (op) {
        case ScanOp::Min: return ScanOp::ArgMin;
        case ScanOp::ArgMin: return ScanOp::Min;
        case ScanOp::Max: return ScanOp::ArgMax;
        default: return ScanOp::Max;
    }
}

}  // namespace

// Fused operations are refused before the switch, because its default would otherwise label them
// as reductions. The same default means that a newly added boundary operation becomes a Reduction
// unless it gets its own case here.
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
        // Plain and segmented forms share one kind here, and likewise for the scan gradients
        // below, so their common builder receives both.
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
        // Boundary operations without a case above land here, which is how the ordinary reductions
        // get their kind without being listed.
        default: kind = Kind::Reduction; break;
    }
    return static_cast<uint32_t>(kind);
}

// The node index is checked by at(), which throws std::out_of_range rather than the
// std::runtime_error used elsewhere here. The kind then selects a builder, and the builder's
// result is returned unchanged.
PhysicalExecutionStage buildSpecialOperationStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                  const std::string &name,
                                                  const std::unordered_map<uint32_t, uint32_t> &valueIdByNode,
                                                  const std::vector<PendingMatmulBgradOutput> &pendingBgrad) {
    const ExprOp op = expr.nodes.at(node).op;
    // VIEW is handled before the kind lookup, so its outcome does not depend on whether
    // isStageBoundaryOp accepts it; it goes straight to the reduction builder.
    if (op == ExprOp::VIEW)
        return buildReductionStage(expr, node, valueId, name, valueIdByNode);
    using Builder = PhysicalExecutionStage (*)(const PhysicalExpression &, uint32_t, uint32_t, const std::string &,
                                               const StageValueIds &);
    // The builders other than the matmul one share this signature, so the switch only picks a
    // pointer and the call is written once at the end. Matmul returns directly because it also
    // needs pendingBgrad.
    Builder builder = nullptr;
    switch (static_cast<Kind>(dedicatedStageKindOf(op))) {
        case Kind::Matmul: return buildMatmulStage(expr, node, valueId, name, valueIdByNode, pendingBgrad);
        case Kind::Reduction:
        case Kind::ArgMinMax: builder = buildReductionStage; break;
        case Kind::SegmentedReduction: builder = buildSegmentedReductionStage; break;
        case Kind::SegmentedBroadcast: builder = buildSegmentedBroadcastStage; break;
        case Kind::RaggedConv1dCausal: builder = buildRaggedConv1dCausalStage; break;
        case Kind::RaggedConv1dCausalBackwardData: builder = buildRaggedConv1dCausalBackwardDataStage; break;
        case Kind::RaggedConv1dCausalBackwardFilter: builder = buildRaggedConv1dCausalBackwardFilterStage; break;
        case Kind::Scan: builder = buildScanStage; break;
        case Kind::Softmax: builder = buildSoftmaxStage; break;
        case Kind::RmsNorm: builder = buildRmsNormStage; break;
        case Kind::LayerNorm: builder = buildLayerNormStage; break;
        case Kind::RmsNormBackward: builder = buildRmsNormBackwardStage; break;
        case Kind::EmbeddingLookup: builder = buildEmbeddingLookupStage; break;
        case Kind::Attention: builder = buildAttentionStage; break;
        case Kind::AttentionBackward: builder = buildAttentionBackwardStage; break;
        case Kind::Convolution: builder = buildConvolutionStage; break;
        case Kind::ConvolutionBackward: builder = buildConvolutionBackwardStage; break;
        case Kind::ReduceMinMaxBackward: builder = buildReduceMinMaxBackwardStage; break;
        case Kind::ScanMinMaxBackward: builder = buildScanMinMaxBackwardStage; break;
        // CUDA_KERNEL ends here: it has a stage kind but no builder in this switch.
        default: throw std::runtime_error("Operation " + opName(op) + " has no dedicated stage builder.");
    }
    return builder(expr, node, valueId, name, valueIdByNode);
}

// Scans the nodes in index order and returns the lowest match, so pairing need not be mutual when
// duplicates exist. With Min at node 4 and equal ArgMin scans at 7 and 9, node 4 finds 7, while
// both 7 and 9 find 4. A caller that merges pairs has to allow for this.
uint32_t findPairedScanNode(const PhysicalExpression &expr, uint32_t node) {
    if (node >= expr.nodes.size())
        return kNoExprNode;
    const ExprNode &scan = expr.nodes[node];
    // This filter must run before scanPartner, whose default would give a partner to sums and
    // other unpaired scans.
    if ((scan.op != ExprOp::SCAN && scan.op != ExprOp::SEGMENTED_SCAN) || !isScanPairOp(scan.scan_op))
        return kNoExprNode;
    const ScanOp partner = scanPartner(scan.scan_op);
    for (uint32_t other = 0; other < expr.nodes.size(); ++other) {
        const ExprNode &candidate = expr.nodes[other];
        // Operands are compared by node index, not by structure: two scans over equal but
        // separately stored operands do not pair. Comparing the op as well keeps a SCAN from
        // pairing with a SEGMENTED_SCAN.
        if (other != node && candidate.op == scan.op && candidate.scan_op == partner && candidate.lhs == scan.lhs &&
            candidate.rhs == scan.rhs && candidate.scan_mode == scan.scan_mode && candidate.scan_axis == scan.scan_axis &&
            candidate.scan_reverse == scan.scan_reverse)
            return other;
    }
    return kNoExprNode;
}

}  // namespace VexaImplementation
