// Shape rules and input checks of RoPE, normalisation, matmul scales, convolution and broadcasting nodes.
#pragma once

#include "Utilities/Expression/Builders/ConvolutionSpatial.h"
#include "Utilities/Expression/Core/ExprNode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Dims of every node of an expression, indexed by node.
using NodeDims = std::vector<std::vector<uint64_t>>;

/// Explicit RoPE position ids (node kNoExprNode: none) have dims [input extent at the sequence axis].
void validateRopePositionIdsDims(uint32_t inputNode, uint32_t sequenceAxis, uint32_t positionIdsNode,
                                 const NodeDims &nodeDims);
/// RoPE effective-sequence-length metadata (node kNoExprNode: none) holds one value; empty dims pass.
void validateRopeEffectiveSequenceLengthDims(uint32_t node, const NodeDims &nodeDims);

/// The input dims, once a rank-2 [outer, N] input and a rank-1 [N] scale are checked.
std::vector<uint64_t> inferRmsNormOutputDims(uint64_t normalizedFeatureCount, const std::vector<uint64_t> &inputDims,
                                             const std::vector<uint64_t> &scaleDims);
/// The RMS-norm checks (with their wording), then a bias of exactly [N].
std::vector<uint64_t> inferLayerNormOutputDims(uint64_t normalizedFeatureCount, const std::vector<uint64_t> &inputDims,
                                               const std::vector<uint64_t> &scaleDims,
                                               const std::vector<uint64_t> &biasDims);

/// A matmul or gemm scale input ("alpha" or "beta") resolves to one element: its slot, when there is
/// one, lies inside the input list and its dims hold one element (empty dims pass).
void checkMatmulScaleInputDims(const std::string &scaleName, std::optional<uint32_t> slot,
                               const std::vector<std::vector<uint64_t>> &inputDims);

/// The geometry a compiled convolution stage keeps: the 2-D set or the 3-D set (the unused one at
/// stride and dilation 1, padding 0) and the group count.
struct ConvolutionStageGeometry {
    bool is3d = false;
    ConvolutionSpatial2d spatial2d;
    ConvolutionSpatial3d spatial3d;
    uint64_t groups = 1;
};

/// The output dims of a convolution stage for inputs 0 (data) and 1 (filter), by the CONV2D or CONV3D
/// shape rule of the stage's geometry. std::runtime_error for fewer than two input shapes.
std::vector<uint64_t> resolveConvolutionOutputDimsFromInputs(const ConvolutionStageGeometry &convolution,
                                                             const std::vector<std::vector<uint64_t>> &inputDims);

/// `out` = the broadcast of every input (aligned at the last axis); std::runtime_error for no input or
/// two different extents other than 1 at one axis.
void resolveLayoutFromDims(const std::vector<std::vector<uint64_t>> &inputDims, std::vector<uint64_t> &out);
/// The same broadcast for constant-like folding; no input clears `out`.
void resolveBroadcastedDims(const std::vector<std::vector<uint64_t>> &dims, std::vector<uint64_t> &out);

}  // namespace VexaImplementation
