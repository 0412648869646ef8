/*
 * Decides whether a sum of a matrix product and another term can be folded into one GEMM, and
 * collects the operands, scales and transposes for it. The product is settled first, because its
 * [M, N] dims are what the addend is then matched against. Dtype rules follow, and the result is
 * written only after they all pass. Constant scales are folded into alpha and beta, while run-time
 * scales are passed on as node indices. Structure is read from the expression, resolved dtypes
 * from the parallel dtype view and shapes from the dims table, all by the same node index.
 */
#include "Utilities/Expression/Shapes/GemmLoweringPattern.h"

#include "Utilities/Expression/Typing/ExpressionDTypes.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {
namespace {

// The value of these nodes is not available during matching, so takeScale records their index
// where it would fold an F32 constant.
bool isRuntimeScalar(ExprOp op) { return op == ExprOp::RIN || op == ExprOp::TRIN; }

// GemmLoweringPattern has no field for an epilogue or a packed row binding, so a matmul carrying
// either must not match, or the rewrite would drop it.
bool isPlainMatmul(const ExprNode &node) {
    return node.op == ExprOp::MATMUL && node.matmul_epilogue == MatmulEpilogue::Default &&
           node.matmul_packed_row_binding == MatmulPackedRowBinding::None;
}

// Both 0 and the largest uint64_t count as unresolved. Rejecting them keeps two unknown extents
// from comparing equal and passing as a match.
bool resolvedDims(const std::vector<uint64_t> &dims) {
    return !dims.empty() && std::none_of(dims.begin(), dims.end(), [](uint64_t d) {
        return d == 0 || d == std::numeric_limits<uint64_t>::max();
    });
}

// A factor of a scaled term: an F32 constant multiplies the number, a run-time scalar becomes the
// scale node.
bool takeScale(const ExprNode &node, uint32_t index, double &factor, uint32_t &scaleNode) {
    if (node.op == ExprOp::F32) {
        factor *= node.scalar_fp;
        return true;
    }
    // The factor is left alone here, so a run-time scale leaves the caller's 1.0 in place and the
    // sign is the only number folded.
    if (isRuntimeScalar(node.op)) {
        scaleNode = index;
        return true;
    }
    return false;
}

}  // namespace

// For output dims [8, 16], an addend of [8, 16] matches directly and [16] matches as a row
// broadcast, while [8] and [1, 16] are refused.
bool tryMatchScaledAddendPattern(const std::vector<std::vector<uint64_t>> &nodeDims, uint32_t node,
                                 const std::vector<uint64_t> &outputDims, bool &rowBroadcast) {
    rowBroadcast = false;
    if (node >= nodeDims.size() || outputDims.size() != 2)
        return false;
    const std::vector<uint64_t> &dims = nodeDims[node];
    if (!resolvedDims(dims))
        return false;
    if (dims == outputDims)
        return true;
    if (dims.size() == 1 && dims.front() == outputDims.back()) {
        rowBroadcast = true;
        return true;
    }
    return false;
}

// The roles are taken as given: candidate is tested only as the product and addend only as the
// other term, so the opposite assignment takes another call.
bool tryBuildGemmLoweringPattern(const PhysicalExpression &expression, const PhysicalExpression &dtypeView,
                                 uint32_t sumNode, const std::vector<std::vector<uint64_t>> &nodeDims,
                                 uint32_t candidate, uint32_t addend, double alphaSign, double betaSign,
                                 GemmLoweringPattern &pattern) {
    pattern = GemmLoweringPattern{};
    // Node indices are used on both the expression and the dtype view, so the smaller size bounds
    // them.
    const size_t count = std::min(expression.nodes.size(), dtypeView.nodes.size());
    if (sumNode >= count || candidate >= count || addend >= count)
        return false;
    const auto &nodes = expression.nodes;

    // The product: a plain matmul, or a matmul times one scale (either order).
    uint32_t matmul = kNoExprNode;
    double alphaFactor = 1.0;
    uint32_t alphaScaleNode = kNoExprNode;
    if (isPlainMatmul(nodes[candidate])) {
        matmul = candidate;
    } else if (nodes[candidate].op == ExprOp::MUL) {
        const uint32_t operands[2] = {nodes[candidate].lhs, nodes[candidate].rhs};
        // Tries lhs as the product first, then rhs, and stops at the first match. The factor and
        // scale node are locals of each round, so a failed side leaves alpha untouched.
        for (int side = 0; side < 2 && matmul == kNoExprNode; ++side) {
            const uint32_t product = operands[side];
            const uint32_t scale = operands[1 - side];
            if (product >= count || scale >= count || !isPlainMatmul(nodes[product]))
                continue;
            double factor = 1.0;
            uint32_t scaleNode = kNoExprNode;
            if (takeScale(nodes[scale], scale, factor, scaleNode)) {
                matmul = product;
                alphaFactor = factor;
                alphaScaleNode = scaleNode;
            }
        }
    }
    // The dims table is a separate argument that count does not cover, hence its own bound.
    // Requiring rank 2 also keeps batched matmuls out.
    if (matmul == kNoExprNode || matmul >= nodeDims.size() || nodeDims[matmul].size() != 2)
        return false;
    const std::vector<uint64_t> &outputDims = nodeDims[matmul];
    const ExprNode &product = nodes[matmul];
    if (product.lhs >= count || product.rhs >= count)
        return false;

    // The addend: a scale times a matching tensor, or a matching tensor.
    uint32_t addendTensor = kNoExprNode;
    double betaFactor = 1.0;
    uint32_t betaScaleNode = kNoExprNode;
    bool rowBroadcast = false;
    // MUL(F32 0.5, C) with C of dims [M, N] gives addendTensor = C and betaFactor = 0.5. One side
    // must be a scale and the other must fit the output dims before anything is recorded.
    if (nodes[addend].op == ExprOp::MUL) {
        const uint32_t operands[2] = {nodes[addend].lhs, nodes[addend].rhs};
        for (int side = 0; side < 2 && addendTensor == kNoExprNode; ++side) {
            const uint32_t scale = operands[side];
            const uint32_t tensor = operands[1 - side];
            if (scale >= count || tensor >= count)
                continue;
            double factor = 1.0;
            uint32_t scaleNode = kNoExprNode;
            if (takeScale(nodes[scale], scale, factor, scaleNode) &&
                tryMatchScaledAddendPattern(nodeDims, tensor, outputDims, rowBroadcast)) {
                addendTensor = tensor;
                betaFactor = factor;
                betaScaleNode = scaleNode;
            }
        }
    }
    // A MUL that is not scale times fitting tensor, such as an elementwise product of two tensors,
    // can still serve whole as the addend with a beta factor of 1.
    if (addendTensor == kNoExprNode) {
        if (!tryMatchScaledAddendPattern(nodeDims, addend, outputDims, rowBroadcast))
            return false;
        addendTensor = addend;
    }

    const std::optional<DataType> aDType = dtypeView.nodes[product.lhs].output_dtype;
    const std::optional<DataType> bDType = dtypeView.nodes[product.rhs].output_dtype;
    const std::optional<DataType> addendDType = dtypeView.nodes[addendTensor].output_dtype;
    const std::optional<DataType> matmulDType = dtypeView.nodes[matmul].output_dtype;
    const bool fp8Operand = (aDType.has_value() && isFp8Type(*aDType)) || (bDType.has_value() && isFp8Type(*bDType));
    // Without FP8 scaling, folding must not change the precision at which the addend is applied.
    if (!fp8Operand && (addendDType != matmulDType || addendDType != dtypeView.nodes[sumNode].output_dtype))
        return false;
    // A bias is accepted only as a plain addition to an untransposed product: no subtraction on
    // either side and no scale on the bias. A constant or run-time scale on the product itself is
    // still allowed.
    if (rowBroadcast) {
        if (alphaSign != 1.0 || betaSign != 1.0 || betaFactor != 1.0 || betaScaleNode != kNoExprNode ||
            product.transpose_lhs || product.transpose_rhs)
            return false;
        // Only an FP8 operand lets a mismatch get this far, since the check above has already
        // returned false for the others.
        if (addendDType != matmulDType)
            throw std::runtime_error(
                "GEMM bias epilogue requires the bias tensor dtype to match the matmul output dtype; Vexa will not "
                "insert an implicit conversion for a cuBLASLt bias epilogue.");
    }

    // Nothing is stored before this point, so a false return leaves the pattern at its defaults.
    pattern.a_node = product.lhs;
    pattern.b_node = product.rhs;
    pattern.addend_node = addendTensor;
    pattern.bias = rowBroadcast;
    pattern.matmul_output_dtype = product.output_dtype;
    pattern.transpose_a = product.transpose_lhs;
    pattern.transpose_b = product.transpose_rhs;
    // For A B - 0.5 * C, betaSign -1 times betaFactor 0.5 gives beta -0.5. With a run-time scale
    // in place of 0.5, beta is -1 and beta_scale_node supplies the rest.
    pattern.alpha = alphaSign * alphaFactor;
    pattern.beta = betaSign * betaFactor;
    pattern.alpha_scale_node = alphaScaleNode;
    pattern.beta_scale_node = betaScaleNode;
    pattern.a_dtype = aDType;
    pattern.b_dtype = bDType;
    return true;
}

}  // namespace VexaImplementation
