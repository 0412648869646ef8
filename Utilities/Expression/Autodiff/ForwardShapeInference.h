// The dims of every forward node from the dims of the forward inputs, and the shape functions that
// backward construction shares.
#pragma once

#include "Utilities/Expression/Autodiff/BackwardOptions.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/FusedEquation/NodeShapeRules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The copy marker of reshape and view dims (take the source's extent at this position).
inline constexpr uint64_t kCopyDimensionMarker = 0;
/// The infer marker (the extent that preserves the element count), also the every-singleton squeeze axis.
inline constexpr uint64_t kInferDimensionMarker = UINT64_MAX;

/// One dims list per node, in node order; empty when no input dims are given (then no node is
/// inspected). std::runtime_error for a tensor input missing from the map and for nodes whose
/// operand dims do not fit their operation.
std::vector<std::vector<uint64_t>> inferForwardNodeDims(const PhysicalExpression &forward,
                                                        const std::optional<InputDimsMap> &inputDims);

/// Whether both lists hold the same set of axes.
bool axesEqualNormalized(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b);
/// The dims with the last two swapped; std::runtime_error below rank 2 (autodiff wording).
std::vector<uint64_t> inferAutodiffTransposeOutputDims(const std::vector<uint64_t> &dims);
/// The element count; std::runtime_error naming `label` for a marker or an overflowing product.
uint64_t dynamicDimsNumel(const std::vector<uint64_t> &dims, const std::string &label);
/// `target` with copy markers taken from `source` and (when allowed) one infer marker resolved.
std::vector<uint64_t> resolveBackwardAliasDims(const std::vector<uint64_t> &source, const std::vector<uint64_t> &target,
                                              bool inferAllowed, const std::string &label);
/// The dims with the squeeze axes removed (the single infer marker: every extent 1).
std::vector<uint64_t> applySqueezeDims(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &axes);
/// The dims of an ATTN_BW_Q/K/V/BIAS output, once dO is checked against the attention output.
std::vector<uint64_t> inferAttentionBackwardOutputDims(const ExprNode &node, ExprOp op, const std::vector<uint64_t> &q,
                                                       const std::vector<uint64_t> &k, const std::vector<uint64_t> &v,
                                                       const std::vector<uint64_t> &dO);
/// The output dims of a MATMUL (batched, broadcast) or GEMM (rank 2, optional addend) node.
std::vector<uint64_t> inferMatmulOutputDims(const ExprNode &node, const std::vector<uint64_t> &a,
                                            const std::vector<uint64_t> &b,
                                            const std::optional<std::vector<uint64_t>> &addend);
/// The dims of a dense buffer a VIEW node reads (a dense permutation, a rank-1 pitch or pitched
/// rows), so its gradient can be scattered into one; none when no such buffer fits.
std::optional<std::vector<uint64_t>> inferPackedDenseSourceDimsForStridedViewBackward(const ExprNode &view);

}  // namespace VexaImplementation
