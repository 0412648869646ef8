// Per-operation shape rules shared by whole-expression dims inference and by fused-stage dims
// inference: element-wise broadcasting, layout operations, reductions, matmul, embedding lookup.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// "[d0, d1, ...]".
std::string dimsToString(const std::vector<uint64_t> &dims);

/// The input dims without the normalised squeeze axes; empty dims stay empty.
std::vector<uint64_t> applyNormalizedSqueezeDims(const std::vector<uint64_t> &inputDims,
                                                 const std::vector<uint64_t> &axes);
/// The input dims with a 1 at every normalised unsqueeze axis. A scalar (empty dims) needs the axes
/// 0, 1, 2, ... in order ("unsqueeze axes are invalid for scalar input.").
std::vector<uint64_t> applyNormalizedUnsqueezeDims(const std::vector<uint64_t> &inputDims,
                                                   const std::vector<uint64_t> &axes);

/// The indices dims followed by the embedding width of [vocabulary_size, embedding_dim] weights.
std::vector<uint64_t> inferEmbeddingLookupOutputDims(const std::vector<uint64_t> &indicesDims,
                                                     const std::vector<uint64_t> &weightsDims);

/// The output of a batched matmul: A [..., M, K] ([..., K, M] transposed) times B [..., K, N]
/// ([..., N, K] transposed), the batch dims broadcast against each other.
std::vector<uint64_t> planBatchedMatmulOutputDims(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b,
                                                  bool transposeA, bool transposeB);

/// The output dims of a MATMUL or GEMM node from its operands (and a GEMM's addend).
std::vector<uint64_t> inferExpressionMatmulOutputDims(const ExprNode &node, const std::vector<uint64_t> &a,
                                                      const std::vector<uint64_t> &b,
                                                      const std::optional<std::vector<uint64_t>> &addend);

/// Reduction axes for an input of `rank`: an empty list (or the single all-ones axis) means every
/// axis; std::runtime_error for an axis not below the rank.
std::vector<uint64_t> resolveReductionAxesForInputRank(const std::vector<uint64_t> &axes, size_t rank);
/// The input dims with 1 on every reduced axis, then the squeezed axes removed (rank 1 at least).
std::vector<uint64_t> computeReductionOutputDims(const std::vector<uint64_t> &inputDims,
                                                 const std::vector<uint64_t> &resolvedAxes,
                                                 const std::vector<uint64_t> &squeezeAxes);

/// Whether `op` is one of the full reductions (RSUM ... RARGMAX, RAVG, RNORM1, RNORM2, RSUMSQ).
bool isFullReductionOp(ExprOp op);
/// Whether `op` takes the broadcast layout of two operands (ADD ... LOR, MIN ... MAX_GR).
bool isBroadcastBinaryOp(ExprOp op);
/// Whether `op` keeps its single operand's dims (LNOT, CAST, NEG ... NORMCDF, SOFTMAX).
bool isShapePreservingUnaryOp(ExprOp op);

/// The dims of `node` by the rules both inference passes share, given the dims of the nodes before
/// it; nothing when the operation is not one of them (leaves, matmuls, convolutions, attention,
/// user kernels, segmented and scan operations). `reachable` is only reported in broadcast failures.
std::optional<std::vector<uint64_t>> inferSharedNodeDims(const PhysicalExpression &expression, uint32_t node,
                                                         const std::vector<std::vector<uint64_t>> &nodeDims,
                                                         bool reachable);

}  // namespace VexaImplementation
