// Shape rules of single operations, used by shape inference, GEMM rewriting, autodiff and planning.
#pragma once

#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/Core/ExprNode.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// The output dims of BROADCAST_TO: the target, once the input (aligned to the right) is checked to
/// broadcast to it. std::invalid_argument for an empty or unresolved target, a target of lower rank,
/// an unresolved input dimension, or a dimension neither 1 nor equal to its target.
std::vector<uint64_t> inferBroadcastToOutputDims(const std::vector<uint64_t> &inputDims,
                                                 const std::vector<uint64_t> &targetDims);

/// The dims with every 1 removed, order kept.
std::vector<uint64_t> stripSingletonDimensions(const std::vector<uint64_t> &dims);

/// The dims with the last two swapped; std::runtime_error below rank 2.
std::vector<uint64_t> inferTransposeOutputDims(const std::vector<uint64_t> &dims);

/// The output dims of TAKE_ALONG_AXIS (the index dims) once input and indices agree on every axis
/// but the selected one (the node's first reduction axis; none or all-ones: the last). std::runtime_error
/// otherwise.
std::vector<uint64_t> inferTakeAlongAxisOutputDims(const ExprNode &node, const std::vector<uint64_t> &inputDims,
                                                   const std::vector<uint64_t> &indexDims);

/// Squeeze axes sorted and unique; the single all-ones axis means every singleton dimension. Each
/// axis must be below the rank and name a 1 (std::runtime_error).
std::vector<uint64_t> normalizeSqueezeAxesForInputDims(const std::vector<uint64_t> &dims,
                                                       const std::vector<uint64_t> &axes);

/// Unsqueeze axes sorted and unique, each below the output rank (std::runtime_error).
std::vector<uint64_t> normalizeUnsqueezeAxesForInputDims(const std::vector<uint64_t> &dims,
                                                         const std::vector<uint64_t> &axes);

/// The dims with 1 at every reduced axis (an empty axis list reduces every axis); std::runtime_error
/// for an axis not below the rank.
std::vector<uint64_t> reductionOutputDims(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &axes);

/// The axes a reduction squeezes from its kept-dims output, normalised against it; when every
/// dimension would go, the last axis stays (so the result keeps rank 1).
std::vector<uint64_t> normalizedReductionUnsqueezeAxes(const std::vector<uint64_t> &dims,
                                                       const std::vector<uint64_t> &reductionAxes,
                                                       const std::vector<uint64_t> &squeezeAxes);

/// The physical dims of an attention tensor with logical dims (a, b, c, d): BHSD keeps them, BSHD
/// swaps the middle two; std::runtime_error "Unsupported attention output layout." otherwise.
std::vector<uint64_t> vexaAttentionDims(AttentionTensorLayout layout, uint64_t a, uint64_t b, uint64_t c, uint64_t d);

/// True for an F32 or FILL node holding exactly zero (either sign, never NaN) and for a MUL with a
/// static-zero factor; false otherwise and for an index out of range.
bool isStaticZeroNodeForPackedAttentionBackwardDirectOutput(const PhysicalExpression &expression, uint32_t node);

}  // namespace VexaImplementation
