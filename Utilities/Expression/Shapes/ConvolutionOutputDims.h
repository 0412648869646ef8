// The forward shape rule of convolution nodes.
#pragma once

#include "Utilities/Expression/Core/ExprNode.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// [N, K, spatial...] of a CONV2D (NCHW data, KCRS filter) or CONV3D (NCDHW, KCTRS) node, each spatial
/// extent (in + pre + post - dilation * (filter - 1) - 1) / stride + 1 from the node's geometry of
/// that rank. std::runtime_error for the wrong ranks, invalid grouped channels, a negative extent or
/// another operation.
std::vector<uint64_t> inferExpressionConvolutionOutputDims(const ExprNode &node, const std::vector<uint64_t> &dataDims,
                                                           const std::vector<uint64_t> &filterDims);

}  // namespace VexaImplementation
