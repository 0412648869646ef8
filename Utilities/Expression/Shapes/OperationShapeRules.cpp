// Shape rules of RoPE, normalisation, matmul scales, convolution and broadcasts; see OperationShapeRules.h.
#include "Utilities/Expression/Shapes/OperationShapeRules.h"

#include "Utilities/Expression/Shapes/ConvolutionOutputDims.h"
#include "Utilities/Expression/Shapes/ShapeElementCount.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

/// The right-aligned broadcast of `dims`; false on a conflict.
bool broadcastDims(const std::vector<std::vector<uint64_t>> &dims, std::vector<uint64_t> &out) {
    // Shapes [8, 1, 4] and [3, 1] give rank 3. The second is shifted by one axis, so its 3 lands
    // on the middle axis and the result is [8, 3, 4].
    size_t rank = 0;
    for (const std::vector<uint64_t> &shape : dims)
        rank = std::max(rank, shape.size());
    std::vector<uint64_t> result(rank, 1);
    for (const std::vector<uint64_t> &shape : dims) {
        const size_t shift = rank - shape.size();
        for (size_t axis = 0; axis < shape.size(); ++axis) {
            uint64_t &target = result[shift + axis];
            if (shape[axis] == 1)
                continue;
            // A target of 1 means that no shape has claimed the axis yet. An extent of 0 is
            // treated like any other number: it combines with 1 or 0 but conflicts with 5.
            if (target != 1 && target != shape[axis])
                return false;
            target = shape[axis];
        }
    }
    // Assigned only on success, so a conflict leaves the caller's vector as it was.
    out = std::move(result);
    return true;
}

// Shared by both normalisations. The ranks are checked before back() and index 0 are read.
void checkRmsNormShapes(uint64_t normalizedFeatureCount, const std::vector<uint64_t> &inputDims,
                        const std::vector<uint64_t> &scaleDims) {
    if (inputDims.size() != 2)
        throw std::runtime_error(
            "RMSNorm expression stage currently expects a rank-2 [outer, normalized_features] input.");
    if (scaleDims.size() != 1)
        throw std::runtime_error("RMSNorm expression stage expects a rank-1 scale tensor.");
    // Without this test, a count of 0 would agree with an input of [outer, 0] and a scale of [0]
    // and pass the comparisons below.
    if (normalizedFeatureCount == 0)
        throw std::runtime_error("RMSNorm expression stage has zero normalized feature count.");
    if (inputDims.back() != normalizedFeatureCount)
        throw std::runtime_error("RMSNorm expression normalized feature count does not match the input tail dimension.");
    if (scaleDims[0] != normalizedFeatureCount)
        throw std::runtime_error("RMSNorm expression scale dimension does not match the normalized feature count.");
}

}  // namespace

// With input dims [2, 128, 8, 64] and sequence axis 1, the ids must be exactly [128]. A batched
// [2, 128] is refused, because one list of positions serves the whole input.
void validateRopePositionIdsDims(uint32_t inputNode, uint32_t sequenceAxis, uint32_t positionIdsNode,
                                 const NodeDims &nodeDims) {
    if (positionIdsNode == kNoExprNode)
        return;
    if (inputNode >= nodeDims.size() || positionIdsNode >= nodeDims.size())
        throw std::runtime_error("RoPE position ids node index is out of range.");
    const std::vector<uint64_t> &inputDims = nodeDims[inputNode];
    // Guards the index into inputDims in the comparison that follows.
    if (sequenceAxis >= inputDims.size())
        throw std::runtime_error("RoPE sequence axis is out of range while validating position ids.");
    if (nodeDims[positionIdsNode] != std::vector<uint64_t>{inputDims[sequenceAxis]})
        throw std::runtime_error("RoPE explicit position ids must have shape [sequence_axis_extent].");
}

// The element count matters, not the rank: [1] and [1, 1] both pass, while [0] and [2] throw.
void validateRopeEffectiveSequenceLengthDims(uint32_t node, const NodeDims &nodeDims) {
    if (node == kNoExprNode)
        return;
    if (node >= nodeDims.size())
        throw std::runtime_error("RoPE effective sequence length node index is out of range.");
    const std::vector<uint64_t> &dims = nodeDims[node];
    if (!dims.empty() && shapeElementCount(dims) != 1)
        throw std::runtime_error("RoPE effective sequence length metadata must contain exactly one value.");
}

// Normalisation keeps the shape, so the work here lies in the checks and the input dims are
// returned unchanged.
std::vector<uint64_t> inferRmsNormOutputDims(uint64_t normalizedFeatureCount, const std::vector<uint64_t> &inputDims,
                                             const std::vector<uint64_t> &scaleDims) {
    checkRmsNormShapes(normalizedFeatureCount, inputDims, scaleDims);
    return inputDims;
}

// Runs the shared input and scale checks first, so by the time the bias is compared the feature
// count is known to be non-zero and to match both.
std::vector<uint64_t> inferLayerNormOutputDims(uint64_t normalizedFeatureCount, const std::vector<uint64_t> &inputDims,
                                               const std::vector<uint64_t> &scaleDims,
                                               const std::vector<uint64_t> &biasDims) {
    checkRmsNormShapes(normalizedFeatureCount, inputDims, scaleDims);
    // Comparing whole vectors checks rank and extent together, so [1, N] is refused as well as a
    // wrong length.
    if (biasDims != std::vector<uint64_t>{normalizedFeatureCount})
        throw std::runtime_error("LayerNorm expression bias dimension does not match the normalized feature count.");
    return inputDims;
}

// A scale without a slot has no input to inspect and passes. Otherwise the slot indexes the same
// list as the operands, and scaleName serves only to word the errors.
void checkMatmulScaleInputDims(const std::string &scaleName, std::optional<uint32_t> slot,
                               const std::vector<std::vector<uint64_t>> &inputDims) {
    if (!slot.has_value())
        return;
    if (*slot >= inputDims.size())
        throw std::runtime_error("Matmul/gemm " + scaleName + " scale input slot is out of range.");
    const std::vector<uint64_t> &dims = inputDims[*slot];
    if (!dims.empty() && shapeElementCount(dims) != 1)
        throw std::runtime_error("Matmul/gemm " + scaleName + " scale expression must resolve to a single element.");
}

// Fills a temporary node from the stage's geometry so that compiled stages and expression nodes go
// through one shape rule and cannot drift apart. Inputs after the second are not read.
std::vector<uint64_t> resolveConvolutionOutputDimsFromInputs(const ConvolutionStageGeometry &convolution,
                                                             const std::vector<std::vector<uint64_t>> &inputDims) {
    if (inputDims.size() < 2)
        throw std::runtime_error("Convolution stage expected at least two input shapes.");
    ExprNode node;
    // Groups are not part of the spatial sets, so they are copied separately. Left out, the
    // channel check would not see the stage's own group count.
    node.conv_groups = convolution.groups;
    if (convolution.is3d)
        setConvolutionGeometry(node, convolution.spatial3d);
    else
        setConvolutionGeometry(node, convolution.spatial2d);
    return inferExpressionConvolutionOutputDims(node, inputDims[0], inputDims[1]);
}

// Differs from resolveBroadcastedDims in its treatment of an empty list: a layout needs at least
// one input to be derived from, so none is an error.
void resolveLayoutFromDims(const std::vector<std::vector<uint64_t>> &inputDims, std::vector<uint64_t> &out) {
    if (inputDims.empty())
        throw std::runtime_error("resolveLayoutFromDims requires at least one input shape.");
    if (!broadcastDims(inputDims, out))
        throw std::runtime_error("resolveLayoutFromDims found non-broadcast-compatible dimensions.");
}

void resolveBroadcastedDims(const std::vector<std::vector<uint64_t>> &dims, std::vector<uint64_t> &out) {
    // Having no shapes is a normal case here and yields empty dims. Clearing also keeps dims from
    // an earlier use of the vector from surviving.
    if (dims.empty()) {
        out.clear();
        return;
    }
    if (!broadcastDims(dims, out))
        throw std::runtime_error("Autodiff constant-like folding encountered non-broadcast-compatible shapes.");
}

}  // namespace VexaImplementation
