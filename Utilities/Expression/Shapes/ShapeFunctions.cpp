/*
 * Works out output dimensions and axis lists for single tensor operations from plain dimension
 * vectors, and throws where the operands do not fit together. The functions share no state and
 * return new vectors, so a caller's dimensions are never changed. The reduction path chains them:
 * the kept-dims shape comes first, and the squeeze axes are then checked against that shape
 * instead of the input's. One further test walks expression nodes to find products that are zero
 * whatever the runtime inputs hold.
 */
#include "Utilities/Expression/Shapes/ShapeFunctions.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {
namespace {

// As a dimension this value is refused as not concrete. As an axis it asks for a default: the last
// axis in take_along_axis, every singleton in squeeze. Elsewhere it fails the range checks, being
// larger than any rank.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// The by-value parameter is the working copy. std::unique drops only neighbouring duplicates, so
// the sort must come first: {2, 0, 2} becomes {0, 2}.
std::vector<uint64_t> sortedUnique(std::vector<uint64_t> axes) {
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    return axes;
}

}  // namespace

std::vector<uint64_t> inferBroadcastToOutputDims(const std::vector<uint64_t> &inputDims,
                                                 const std::vector<uint64_t> &targetDims) {
    if (targetDims.empty())
        throw std::invalid_argument("BROADCAST_TO requires non-empty target dimensions.");
    for (const uint64_t dim : targetDims)
        if (dim == 0 || dim == kAllOnes)
            throw std::invalid_argument("BROADCAST_TO requires concrete non-zero target dimensions.");
    // An empty input is a scalar, which fits any target that passed the checks above.
    if (inputDims.empty())
        return targetDims;
    if (targetDims.size() < inputDims.size())
        throw std::invalid_argument("BROADCAST_TO target rank may not be smaller than the input rank.");
    // The rank check above keeps this subtraction from wrapping. For input {3, 1} and target {2,
    // 3, 4} lead is 1, so 3 is compared with 3 and 1 stretches to 4.
    const size_t lead = targetDims.size() - inputDims.size();
    for (size_t i = 0; i < inputDims.size(); ++i) {
        const uint64_t dim = inputDims[i];
        if (dim == 0 || dim == kAllOnes)
            throw std::invalid_argument("BROADCAST_TO requires concrete non-zero input dimensions during shape inference.");
        if (dim != 1 && dim != targetDims[lead + i])
            throw std::invalid_argument("BROADCAST_TO target dimensions are not broadcast-compatible with the input.");
    }
    return targetDims;
}

std::vector<uint64_t> stripSingletonDimensions(const std::vector<uint64_t> &dims) {
    std::vector<uint64_t> result;
    // Dims made only of 1s, such as {1, 1}, give an empty vector.
    std::copy_if(dims.begin(), dims.end(), std::back_inserter(result), [](uint64_t d) { return d != 1; });
    return result;
}

std::vector<uint64_t> inferTransposeOutputDims(const std::vector<uint64_t> &dims) {
    if (dims.size() < 2)
        throw std::runtime_error("Transpose shape inference requires rank >= 2 tensors.");
    std::vector<uint64_t> result = dims;
    // Rank 2 or more keeps both indices from wrapping; {5, 2, 3} becomes {5, 3, 2}.
    std::swap(result[result.size() - 1], result[result.size() - 2]);
    return result;
}

std::vector<uint64_t> inferTakeAlongAxisOutputDims(const ExprNode &node, const std::vector<uint64_t> &inputDims,
                                                   const std::vector<uint64_t> &indexDims) {
    if (inputDims.empty() || indexDims.empty())
        throw std::runtime_error("take_along_axis requires non-scalar input and indices tensors.");
    if (inputDims.size() != indexDims.size())
        throw std::runtime_error("take_along_axis input and indices must have the same rank.");
    const uint64_t rank = inputDims.size();
    uint64_t axis = rank - 1;
    // Only the first entry is read; later ones have no effect.
    if (!node.reduction_axes.empty() && node.reduction_axes.front() != kAllOnes)
        axis = node.reduction_axes.front();
    if (axis >= rank)
        throw std::runtime_error("take_along_axis axis is out of range for the input rank.");
    for (uint64_t i = 0; i < rank; ++i)
        if (i != axis && inputDims[i] != indexDims[i])
            throw std::runtime_error("take_along_axis input and indices dimensions must match except on the selected axis.");
    // The selected axis may differ in size: input {4, 7} with indices {4, 2} on axis 1 gives {4,
    // 2}.
    return indexDims;
}

std::vector<uint64_t> normalizeSqueezeAxesForInputDims(const std::vector<uint64_t> &dims,
                                                       const std::vector<uint64_t> &axes) {
    // Empty means nothing to squeeze here, whereas an empty list in reductionOutputDims means
    // every axis.
    if (axes.empty())
        return {};
    const std::vector<uint64_t> unique = sortedUnique(axes);
    // Testing after deduplication lets a repeated marker count as one. Mixed with real axes it
    // falls through and fails the range check below. Alone, it turns dims {1, 5, 1} into axes {0,
    // 2}.
    if (unique.size() == 1 && unique.front() == kAllOnes) {
        std::vector<uint64_t> singletons;
        for (uint64_t i = 0; i < dims.size(); ++i)
            if (dims[i] == 1)
                singletons.push_back(i);
        return singletons;
    }
    for (const uint64_t axis : unique) {
        if (axis >= dims.size())
            throw std::runtime_error("squeeze axes are invalid for the input rank.");
        if (dims[axis] != 1)
            throw std::runtime_error("squeeze axes must refer to singleton dimensions.");
    }
    return unique;
}

std::vector<uint64_t> normalizeUnsqueezeAxesForInputDims(const std::vector<uint64_t> &dims,
                                                         const std::vector<uint64_t> &axes) {
    const std::vector<uint64_t> unique = sortedUnique(axes);
    // The rank counts unique axes only: rank 2 with axes {0, 3, 3} gives output rank 4, so axis 3
    // is accepted and 4 is not.
    const uint64_t outputRank = dims.size() + unique.size();
    for (const uint64_t axis : unique)
        if (axis >= outputRank)
            throw std::runtime_error("unsqueeze axes are invalid for the input rank.");
    return unique;
}

std::vector<uint64_t> reductionOutputDims(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &axes) {
    std::vector<uint64_t> result = dims;
    if (axes.empty()) {
        std::fill(result.begin(), result.end(), 1);
        return result;
    }
    for (const uint64_t axis : axes) {
        if (axis >= result.size())
            throw std::runtime_error("Reduction axis is out of range for the input rank.");
        // A repeated axis is harmless, since it writes the same 1 again.
        result[axis] = 1;
    }
    return result;
}

std::vector<uint64_t> normalizedReductionUnsqueezeAxes(const std::vector<uint64_t> &dims,
                                                       const std::vector<uint64_t> &reductionAxes,
                                                       const std::vector<uint64_t> &squeezeAxes) {
    const std::vector<uint64_t> reduced = reductionOutputDims(dims, reductionAxes);
    // Checking against the reduced shape lets a reduced axis pass as a singleton: dims {4, 3}
    // reduced on axis 1 become {4, 1}, so squeezing axis 1 is valid. The result is sorted, so the
    // entry popped below is the highest axis.
    std::vector<uint64_t> axes = normalizeSqueezeAxesForInputDims(reduced, squeezeAxes);
    // A reduction never yields a rank-0 value: the last axis stays.
    if (!axes.empty() && axes.size() == reduced.size())
        axes.pop_back();
    return axes;
}

std::vector<uint64_t> vexaAttentionDims(AttentionTensorLayout layout, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    switch (layout) {
        case AttentionTensorLayout::BHSD:
            return {a, b, c, d};
        case AttentionTensorLayout::BSHD:
            return {a, c, b, d};
    }
    throw std::runtime_error("Unsupported attention output layout.");
}

bool isStaticZeroNodeForPackedAttentionBackwardDirectOutput(const PhysicalExpression &expression, uint32_t node) {
    // The operands of a node precede it, so the descent through MUL factors always terminates.
    if (node >= expression.nodes.size())
        return false;
    const ExprNode &n = expression.nodes[node];
    if (n.op == ExprOp::F32 || n.op == ExprOp::FILL)
        return n.scalar_fp == 0.0;
    // An operand index not below the node's own counts as non-zero and is not followed, so even a
    // malformed expression cannot cause endless recursion.
    if (n.op == ExprOp::MUL)
        return (n.lhs < node && isStaticZeroNodeForPackedAttentionBackwardDirectOutput(expression, n.lhs)) ||
               (n.rhs < node && isStaticZeroNodeForPackedAttentionBackwardDirectOutput(expression, n.rhs));
    return false;
}

}  // namespace VexaImplementation
