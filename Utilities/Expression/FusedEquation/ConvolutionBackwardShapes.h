// The shape rules of convolution backward-data and backward-filter nodes.
#pragma once

#include "Utilities/Expression/Core/ExprNode.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// The data gradient [N, C, spatial...] of a CONV2D_BWD_DATA (rank 4) or CONV3D_BWD_DATA (rank 5)
/// node from the filter [K, C / groups, taps...] and the output gradient [N, K, spatial...]: the
/// node's explicit output shape (fill_dims) when it has one, else each extent from the output
/// extent and the node's geometry.
std::vector<uint64_t> inferExpressionConvolutionBackwardDataOutputDims(const ExprNode &node,
                                                                       const std::vector<uint64_t> &filterDims,
                                                                       const std::vector<uint64_t> &gradOutputDims);
/// The filter gradient [K, C / groups, taps...] of a CONV2D_BWD_FILTER or CONV3D_BWD_FILTER node from
/// the input [N, C, spatial...] and the output gradient [N, K, spatial...].
std::vector<uint64_t> inferExpressionConvolutionBackwardFilterOutputDims(const ExprNode &node,
                                                                         const std::vector<uint64_t> &inputDims,
                                                                         const std::vector<uint64_t> &gradOutputDims);

}  // namespace VexaImplementation
