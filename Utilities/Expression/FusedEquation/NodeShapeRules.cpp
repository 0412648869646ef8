// Per-operation shape rules shared by the two dims inference passes.
#include "Utilities/Expression/FusedEquation/NodeShapeRules.h"

#include "Utilities/Expression/EquationCompiler/ValueAliases.h"
#include "Utilities/Expression/Shapes/OperationShapeRules.h"
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"
#include "Utilities/Expression/Shapes/ShapeFunctions.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Stands for "every axis" in a reduction's axis list, but only as its sole entry. In a longer list
// it is an ordinary axis number and fails the range check in resolveReductionAxesForInputRank.
constexpr uint64_t kAllAxes = std::numeric_limits<uint64_t>::max();

// Turns an operand reference into its dims, rejecting the kNoExprNode marker and an index beyond
// the table. The result refers into nodeDims, so it stays valid only while that table is not
// resized or rewritten. An empty entry is returned as it is and counts as a scalar in the
// broadcasts below.
const std::vector<uint64_t> &operandDims(const std::vector<std::vector<uint64_t>> &nodeDims, uint32_t operand) {
    if (operand == kNoExprNode || operand >= nodeDims.size())
        throw std::runtime_error("Shape inference found a node whose operand is missing or out of range.");
    return nodeDims[operand];
}

/// The broadcast layout of the non-empty dims among `dims`; empty when all are empty.
std::vector<uint64_t> broadcastNonEmpty(const std::vector<const std::vector<uint64_t> *> &dims) {
    // Scalars, held as empty dims, put no constraint on a broadcast and are dropped first. [] with
    // [4, 3] leaves one entry and gives [4, 3] unchanged. With two or more entries, what
    // resolveLayoutFromDims throws passes to the callers, which add the context.
    std::vector<std::vector<uint64_t>> present;
    for (const std::vector<uint64_t> *entry : dims)
        if (!entry->empty())
            present.push_back(*entry);
    if (present.empty())
        return {};
    if (present.size() == 1)
        return present.front();
    std::vector<uint64_t> out;
    resolveLayoutFromDims(present, out);
    return out;
}

}  // namespace

std::string dimsToString(const std::vector<uint64_t> &dims) {
    std::string text = "[";
    for (size_t i = 0; i < dims.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(dims[i]);
    return text + "]";
}

std::vector<uint64_t> applyNormalizedSqueezeDims(const std::vector<uint64_t> &inputDims,
                                                 const std::vector<uint64_t> &axes) {
    if (inputDims.empty())
        return {};
    // The axes count positions in the input, and the normalised list must be ascending because it
    // is searched with a binary search. [2, 1, 3] with normalised axis 1 keeps positions 0 and 2
    // and gives [2, 3].
    const std::vector<uint64_t> normalized = normalizeSqueezeAxesForInputDims(inputDims, axes);
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < inputDims.size(); ++i)
        if (!std::binary_search(normalized.begin(), normalized.end(), i))
            out.push_back(inputDims[i]);
    return out;
}

std::vector<uint64_t> applyNormalizedUnsqueezeDims(const std::vector<uint64_t> &inputDims,
                                                   const std::vector<uint64_t> &axes) {
    // A scalar has no dims to place between the new ones, so the axes must be exactly 0, 1, 2 and
    // so on: {0, 1} gives [1, 1], {1} throws, and an empty list leaves the scalar as it is.
    if (inputDims.empty()) {
        for (uint64_t i = 0; i < axes.size(); ++i)
            if (axes[i] != i)
                throw std::runtime_error("unsqueeze axes are invalid for scalar input.");
        return std::vector<uint64_t>(axes.size(), 1);
    }
    const std::vector<uint64_t> normalized = normalizeUnsqueezeAxesForInputDims(inputDims, axes);
    // Unsqueeze axes count positions in the output, unlike squeeze axes. [4, 5] with normalised
    // axes {0, 2} has output rank 4: positions 0 and 2 become 1, and next hands out 4 and 5 for
    // the others, giving [1, 4, 1, 5]. next stays inside inputDims only if the normalised axes are
    // distinct, ascending and below outputRank.
    const size_t outputRank = inputDims.size() + normalized.size();
    std::vector<uint64_t> out;
    out.reserve(outputRank);
    size_t next = 0;
    for (uint64_t i = 0; i < outputRank; ++i)
        out.push_back(std::binary_search(normalized.begin(), normalized.end(), i) ? 1 : inputDims[next++]);
    return out;
}

// Each index selects a row of the weights, so the row width goes behind the index dims: [2, 7]
// with weights [100, 16] gives [2, 7, 16], and scalar indices give [16].
std::vector<uint64_t> inferEmbeddingLookupOutputDims(const std::vector<uint64_t> &indicesDims,
                                                     const std::vector<uint64_t> &weightsDims) {
    if (weightsDims.size() != 2 || weightsDims[0] == 0 || weightsDims[1] == 0)
        throw std::runtime_error("EmbeddingLookup shape inference requires weights shape [vocabulary_size, embedding_dim].");
    std::vector<uint64_t> out = indicesDims;
    out.push_back(weightsDims[1]);
    return out;
}

std::vector<uint64_t> planBatchedMatmulOutputDims(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b,
                                                  bool transposeA, bool transposeB) {
    if (a.size() < 2 || b.size() < 2)
        throw std::runtime_error("Matmul shape inference requires operands of rank 2 or more.");
    // The last two dims form the matrix, and a transpose flag only swaps which of them is read as
    // rows. With transposeA, a = [3, 2] gives m = 2 and kA = 3, which fits b = [3, 4] and yields
    // [2, 4].
    const uint64_t m = transposeA ? a[a.size() - 1] : a[a.size() - 2];
    const uint64_t kA = transposeA ? a[a.size() - 2] : a[a.size() - 1];
    const uint64_t kB = transposeB ? b[b.size() - 1] : b[b.size() - 2];
    const uint64_t n = transposeB ? b[b.size() - 2] : b[b.size() - 1];
    if (kA != kB)
        throw std::runtime_error("Matmul shape inference found incompatible inner dimensions " + std::to_string(kA) +
                                 " and " + std::to_string(kB) + ".");
    // What precedes the matrix dims is the batch part, which may be empty on one side: a = [5, 2,
    // 3] with b = [3, 4] has batches [5] and [], so the result is [5, 2, 4]. Two plain matrices
    // skip the broadcast.
    const std::vector<uint64_t> batchA(a.begin(), a.end() - 2), batchB(b.begin(), b.end() - 2);
    std::vector<uint64_t> out;
    if (!batchA.empty() || !batchB.empty()) {
        try {
            out = broadcastNonEmpty({&batchA, &batchB});
        } catch (const std::exception &) {
            throw std::runtime_error("Matmul shape inference found batch dimensions " + dimsToString(batchA) + " and " +
                                     dimsToString(batchB) + " that do not broadcast.");
        }
    }
    out.push_back(m);
    out.push_back(n);
    return out;
}

// Picks the rule by operation: MATMUL takes the batched path and refuses an addend, while any
// other operation that reaches here is held to the GEMM rule of two plain matrices without batch
// dims.
std::vector<uint64_t> inferExpressionMatmulOutputDims(const ExprNode &node, const std::vector<uint64_t> &a,
                                                      const std::vector<uint64_t> &b,
                                                      const std::optional<std::vector<uint64_t>> &addend) {
    if (node.op == ExprOp::MATMUL) {
        if (addend.has_value())
            throw std::runtime_error("MATMUL shape inference does not accept an auxiliary addend tensor.");
        return planBatchedMatmulOutputDims(a, b, node.transpose_lhs, node.transpose_rhs);
    }
    if (a.size() != 2 || b.size() != 2)
        throw std::runtime_error("GEMM shape inference currently only supports rank-2 matrix operands.");
    const uint64_t m = node.transpose_lhs ? a[1] : a[0];
    const uint64_t kA = node.transpose_lhs ? a[0] : a[1];
    const uint64_t kB = node.transpose_rhs ? b[1] : b[0];
    const uint64_t n = node.transpose_rhs ? b[0] : b[1];
    if (kA != kB)
        throw std::runtime_error("GEMM shape inference found incompatible matrix dimensions.");
    if (addend.has_value()) {
        const std::vector<uint64_t> &c = *addend;
        // A rank-1 addend is a bias with one value per output column, so its length must equal n
        // and a transpose flag is refused. For an output of [2, 4] it must be [4].
        if (c.size() == 1) {
            if (node.transpose_aux || c[0] != n)
                throw std::runtime_error("GEMM bias epilogue addend must have shape [output_columns].");
        } else if (c.size() == 2) {
            // A transposed addend is stored as [n, m]. The comparison is exact, with no
            // broadcasting: for an output of [2, 4], [1, 4] is refused, and so is [4, 2] unless
            // transpose_aux is set.
            const std::vector<uint64_t> expected = node.transpose_aux ? std::vector<uint64_t>{n, m}
                                                                      : std::vector<uint64_t>{m, n};
            if (c != expected)
                throw std::runtime_error("GEMM addend shape inference found incompatible addend dimensions.");
        } else {
            throw std::runtime_error(
                "GEMM addend shape inference currently supports rank-2 addends or rank-1 bias epilogue vectors.");
        }
    }
    return {m, n};
}

std::vector<uint64_t> resolveReductionAxesForInputRank(const std::vector<uint64_t> &axes, size_t rank) {
    std::vector<uint64_t> resolved;
    // Both spellings of a full reduction become the explicit list 0 to rank - 1, so later steps
    // need no special case. For rank 0 the list is empty.
    if (axes.empty() || (axes.size() == 1 && axes.front() == kAllAxes)) {
        for (uint64_t i = 0; i < rank; ++i)
            resolved.push_back(i);
        return resolved;
    }
    for (const uint64_t axis : axes) {
        if (axis >= rank)
            throw std::runtime_error("Reduction axis " + std::to_string(axis) + " is out of range for an input of rank " +
                                     std::to_string(rank) + ".");
        resolved.push_back(axis);
    }
    // The result is ascending and free of repeats whatever order the node lists: {2, 0, 2} becomes
    // {0, 2}.
    std::sort(resolved.begin(), resolved.end());
    resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());
    return resolved;
}

std::vector<uint64_t> computeReductionOutputDims(const std::vector<uint64_t> &inputDims,
                                                 const std::vector<uint64_t> &resolvedAxes,
                                                 const std::vector<uint64_t> &squeezeAxes) {
    // The reduction first keeps its rank, so that the squeeze axes can refer to fixed positions.
    // Input [2, 3, 4] reduced on axis 1 is kept as [2, 1, 4], and squeezing axis 1 then gives [2,
    // 4]. The squeeze list must be ascending for the binary search.
    const std::vector<uint64_t> kept = reductionOutputDims(inputDims, resolvedAxes);
    const std::vector<uint64_t> squeezed = normalizedReductionUnsqueezeAxes(inputDims, resolvedAxes, squeezeAxes);
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < kept.size(); ++i)
        if (!std::binary_search(squeezed.begin(), squeezed.end(), i))
            out.push_back(kept[i]);
    return out;
}

bool isFullReductionOp(ExprOp op) {
    const auto code = static_cast<uint16_t>(op);
    // The range test depends on the order of the ExprOp enumerators: an operation inserted between
    // RSUM and RARGMAX counts as a full reduction by its code alone.
    return (code >= static_cast<uint16_t>(ExprOp::RSUM) && code <= static_cast<uint16_t>(ExprOp::RARGMAX)) ||
           op == ExprOp::RAVG || op == ExprOp::RNORM1 || op == ExprOp::RNORM2 || op == ExprOp::RSUMSQ;
}

bool isBroadcastBinaryOp(ExprOp op) {
    const auto code = static_cast<uint16_t>(op);
    // Both ranges are inclusive, so inserting or moving an enumerator between ADD and LOR or
    // between MIN and MAX_GR changes which nodes get two-operand broadcasting.
    return (code >= static_cast<uint16_t>(ExprOp::ADD) && code <= static_cast<uint16_t>(ExprOp::LOR)) ||
           (code >= static_cast<uint16_t>(ExprOp::MIN) && code <= static_cast<uint16_t>(ExprOp::MAX_GR));
}

bool isShapePreservingUnaryOp(ExprOp op) {
    const auto code = static_cast<uint16_t>(op);
    return op == ExprOp::LNOT || op == ExprOp::CAST || op == ExprOp::SOFTMAX ||
           (code >= static_cast<uint16_t>(ExprOp::NEG) && code <= static_cast<uint16_t>(ExprOp::NORMCDF));
}

// Tries the three operation classes first, then the switch for operations with rules of their own.
// An empty vector inside the result means a scalar, while std::nullopt means that no shared rule
// exists, so a caller must test has_value() and not emptiness. The operands' dims must already be
// in nodeDims.
std::optional<std::vector<uint64_t>> inferSharedNodeDims(const PhysicalExpression &expression, uint32_t index,
                                                         const std::vector<std::vector<uint64_t>> &nodeDims,
                                                         bool reachable) {
    const ExprNode &node = expression.nodes[index];
    const ExprOp op = node.op;
    if (isBroadcastBinaryOp(op)) {
        const std::vector<uint64_t> &lhs = operandDims(nodeDims, node.lhs), &rhs = operandDims(nodeDims, node.rhs);
        // The operands are looked up before the try block, so a missing operand keeps its own
        // message and only broadcast failures are rethrown with the node's details.
        try {
            return broadcastNonEmpty({&lhs, &rhs});
        } catch (const std::exception &failure) {
            throw std::runtime_error(
                "inferFusedStageNodeDimsForReachable binary-op broadcast failure local_node=" + std::to_string(index) +
                " op=" + std::to_string(static_cast<uint16_t>(op)) + " lhs=" + std::to_string(node.lhs) +
                " rhs=" + std::to_string(node.rhs) + " lhs_dims=" + dimsToString(lhs) + " rhs_dims=" +
                dimsToString(rhs) + " reachable=" + (reachable ? "true" : "false") + " error=" + failure.what());
        }
    }
    if (isShapePreservingUnaryOp(op))
        return operandDims(nodeDims, node.lhs);
    if (isFullReductionOp(op)) {
        const std::vector<uint64_t> &input = operandDims(nodeDims, node.lhs);
        return computeReductionOutputDims(input, resolveReductionAxesForInputRank(node.reduction_axes, input.size()),
                                          node.squeeze_axes);
    }
    switch (op) {
        case ExprOp::WHERE: {
            // The condition takes part in the broadcast like the two values, so it can enlarge the
            // result: scalar branches with a condition of [4, 3] give [4, 3].
            const std::vector<uint64_t> &c = operandDims(nodeDims, node.lhs), &t = operandDims(nodeDims, node.rhs),
                                        &f = operandDims(nodeDims, node.aux);
            try {
                return broadcastNonEmpty({&c, &t, &f});
            } catch (const std::exception &failure) {
                throw std::runtime_error(
                    "inferFusedStageNodeDimsForReachable where broadcast failure local_node=" + std::to_string(index) +
                    " cond=" + std::to_string(node.lhs) + " true=" + std::to_string(node.rhs) +
                    " false=" + std::to_string(node.aux) + " cond_dims=" + dimsToString(c) + " true_dims=" +
                    dimsToString(t) + " false_dims=" + dimsToString(f) + " reachable=" +
                    (reachable ? "true" : "false") + " error=" + failure.what());
            }
        }
        case ExprOp::ROPE: {
            validateRopeEffectiveSequenceLengthDims(node.rope_effective_sequence_length_node, nodeDims);
            validateRopePositionIdsDims(node.lhs, node.rope_sequence_axis, node.rope_position_ids_node, nodeDims);
            const std::vector<uint64_t> &input = operandDims(nodeDims, node.lhs);
            if (input.empty())
                throw std::runtime_error("RoPE requires a tensor input.");
            if (node.rope_sequence_axis >= input.size() || node.rope_head_dim_axis >= input.size())
                throw std::runtime_error("RoPE sequence_axis/head_dim_axis are out of range for the input rank.");
            if (node.rope_head_dim_axis != input.size() - 1)
                throw std::runtime_error(
                    "RoPE currently requires head_dim_axis to be the innermost dimension for coalesced pair rotation.");
            const uint64_t headDim = input[node.rope_head_dim_axis];
            // A rotary size of 0 stands for the whole head dim. The size must be even because
            // elements are rotated in pairs, and each LongRoPE list holds one factor per pair: a
            // head dim of 64 with size 0 gives 64, hence 32 short and 32 long factors. Once either
            // list is filled, both must have that length.
            const uint64_t rotary = node.rope_rotary_dim == 0 ? headDim : node.rope_rotary_dim;
            if (rotary == 0 || rotary % 2 != 0 || rotary > headDim)
                throw std::runtime_error("RoPE rotary_dim must be even, non-zero, and <= the head dimension.");
            const bool longFactors =
                !node.rope_long_rope_short_factors.empty() || !node.rope_long_rope_long_factors.empty();
            if (longFactors && (node.rope_long_rope_short_factors.size() != rotary / 2 ||
                                node.rope_long_rope_long_factors.size() != rotary / 2))
                throw std::runtime_error("LongRoPE short/long factor lists must have length rotary_dim / 2.");
            return input;
        }
        case ExprOp::RESHAPE:
            return resolveDynamicAliasDims(operandDims(nodeDims, node.lhs), node.reshape_dims, true,
                                           "Fused-stage reshape");
        case ExprOp::VIEW:
            if (node.view_dims.empty() || node.view_dims.size() != node.view_strides.size())
                throw std::runtime_error(
                    "Expression strided_view requires dimensions and strides with the same non-zero rank.");
            return resolveDynamicAliasDims(operandDims(nodeDims, node.lhs), node.view_dims, true,
                                           "Expression strided_view");
        case ExprOp::VIEW_BWD:
            // The result is the recorded source dims, so no operand is looked up; the view dims
            // and strides are only checked for matching counts.
            if (node.fill_dims.empty() || node.view_dims.empty() || node.view_dims.size() != node.view_strides.size())
                throw std::runtime_error(
                    "Expression strided_view_backward requires source dimensions and matching view dimensions/strides.");
            return node.fill_dims;
        case ExprOp::FILL:
            return node.fill_dims;
        case ExprOp::UNSQ:
            return applyNormalizedUnsqueezeDims(operandDims(nodeDims, node.lhs), node.unsqueeze_axes);
        case ExprOp::SQZ:
            return applyNormalizedSqueezeDims(operandDims(nodeDims, node.lhs), node.squeeze_axes);
        case ExprOp::TRANSPOSE:
            return inferTransposeOutputDims(operandDims(nodeDims, node.lhs));
        case ExprOp::TAKE_ALONG_AXIS:
            return inferTakeAlongAxisOutputDims(node, operandDims(nodeDims, node.lhs), operandDims(nodeDims, node.rhs));
        case ExprOp::RMSNORM:
            return inferRmsNormOutputDims(node.rms_norm_normalized_feature_count, operandDims(nodeDims, node.lhs),
                                          operandDims(nodeDims, node.rhs));
        case ExprOp::LAYERNORM:
            return inferLayerNormOutputDims(node.layer_norm_normalized_feature_count, operandDims(nodeDims, node.lhs),
                                            operandDims(nodeDims, node.rhs), operandDims(nodeDims, node.aux));
        case ExprOp::RMSNORM_BW_X:
        case ExprOp::RMSNORM_BW_SCALE: {
            const std::vector<uint64_t> &x = operandDims(nodeDims, node.lhs), &scale = operandDims(nodeDims, node.rhs);
            // The incoming gradient in aux must have the dims of the forward output, which is
            // recomputed here from x and scale. Each gradient then takes the dims of the input it
            // belongs to.
            if (inferRmsNormOutputDims(node.rms_norm_normalized_feature_count, x, scale) !=
                operandDims(nodeDims, node.aux))
                throw std::runtime_error("RMSNorm backward dY dimensions must match RMSNorm output dimensions.");
            return op == ExprOp::RMSNORM_BW_X ? x : scale;
        }
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
            return inferRaggedValuewiseExtentDims(node, operandDims(nodeDims, node.lhs));
        case ExprOp::BROADCAST_TO:
            return inferBroadcastToOutputDims(operandDims(nodeDims, node.lhs), node.broadcast_dims);
        case ExprOp::RAGGED_SOFTMAX_BWD: {
            const std::vector<uint64_t> &y = operandDims(nodeDims, node.lhs), &dy = operandDims(nodeDims, node.rhs);
            if (y != dy)
                throw std::runtime_error("Ragged Softmax backward requires Y and dY with identical shapes.");
            return dy;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace VexaImplementation
