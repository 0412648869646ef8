// Recognising alpha * (A B) + beta * C in a physical expression, for rewriting it into one GEMM node.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// What a matched sum node becomes: GEMM(A, B, addend) with the recorded scales and transposes.
struct GemmLoweringPattern {
    uint32_t a_node = kNoExprNode;
    uint32_t b_node = kNoExprNode;
    uint32_t addend_node = kNoExprNode;
    /// The addend is a rank-1 bias of length N added to every row of the [M, N] product.
    bool bias = false;
    /// The matmul node's declared output dtype.
    std::optional<DataType> matmul_output_dtype;
    bool transpose_a = false;
    bool transpose_b = false;
    double alpha = 1.0;
    double beta = 1.0;
    uint32_t alpha_scale_node = kNoExprNode;
    uint32_t beta_scale_node = kNoExprNode;
    std::optional<DataType> a_dtype;
    std::optional<DataType> b_dtype;
};

/// Whether `node` can be the addend of an [M, N] product (`outputDims`): its dims equal [M, N], or
/// they are [N] (a row broadcast, reported in `rowBroadcast`). False for a node without dims entry
/// or with empty or unresolved dims.
bool tryMatchScaledAddendPattern(const std::vector<std::vector<uint64_t>> &nodeDims, uint32_t node,
                                 const std::vector<uint64_t> &outputDims, bool &rowBroadcast);

/// Tries `candidate` as the scaled product and `addend` as the scaled addend of sum node `sumNode`
/// (alphaSign and betaSign are +1 or -1, from ADD or SUB). The product is a MATMUL without epilogue
/// or packed rows, optionally a MUL of it with an F32 constant or a run-time scalar; its dims are
/// [M, N]. The addend is optionally a MUL of a scale and a tensor. `dtypeView` has the expression's
/// topology and carries resolved dtypes. On a match fills `pattern` (reset first) and returns true.
/// A bias whose dtype differs from the matmul's output dtype throws std::runtime_error: the bias
/// epilogue would need an implicit conversion.
bool tryBuildGemmLoweringPattern(const PhysicalExpression &expression, const PhysicalExpression &dtypeView,
                                 uint32_t sumNode, const std::vector<std::vector<uint64_t>> &nodeDims,
                                 uint32_t candidate, uint32_t addend, double alphaSign, double betaSign,
                                 GemmLoweringPattern &pattern);

}  // namespace VexaImplementation
