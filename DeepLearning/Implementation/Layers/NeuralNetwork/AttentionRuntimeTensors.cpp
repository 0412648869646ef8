/*
 * Checks attention tensors at run time and reduces their storage forms to one shape. Ragged
 * operands are packed rank-3, dense ones rank-4 in one of two layouts, and both end up as heads,
 * sequence length and head dimension. The remaining helper runs nothing itself: it builds an
 * expression for the longest ragged row, evaluated later with the bound tensors.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/AttentionRuntimeTensors.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

void checkScaledDotProductAttentionRuntimeTensor(const Tensor &tensor, bool ragged, const char *name) {
    const std::vector<uint64_t> dims = tensor.getDescriptor().getDimensions();
    if (ragged) {
        if (dims.size() != 3 || dims[0] == 0)
            throw std::runtime_error(std::string("Canonical ragged ScaledDotProductAttention runtime ") + name +
                                     " tensor must use packed [T,H,D] storage.");
        return;
    }
    if (dims.size() != 4 || dims[0] == 0)
        throw std::runtime_error(std::string("Dense ScaledDotProductAttention runtime ") + name +
                                 " tensor must include batch and have rank 4.");
}

std::array<uint64_t, 3> attentionRuntimeLogicalDims(const std::vector<uint64_t> &dims, AttentionTensorLayout layout) {
    if (dims.size() == 3) {
        if (layout != AttentionTensorLayout::BSHD)
            throw std::runtime_error(
                "Canonical packed ragged ScaledDotProductAttention runtime tensors require BSHD/token-major layout.");
        // Packed [900, 8, 64] returns {8, 900, 64}: the token axis leads in storage but comes
        // second in the result.
        return {dims[1], dims[0], dims[2]};
    }
    if (dims.size() != 4)
        throw std::runtime_error(
            "ScaledDotProductAttention runtime tensors must use dense rank-4 or packed ragged rank-3 storage.");
    switch (layout) {
        case AttentionTensorLayout::BHSD:
            return {dims[1], dims[2], dims[3]};
        case AttentionTensorLayout::BSHD:
            // BSHD [2, 128, 8, 64] and BHSD [2, 8, 128, 64] both give {8, 128, 64}; the batch
            // extent is dropped.
            return {dims[2], dims[1], dims[3]};
    }
    throw std::runtime_error("ScaledDotProductAttention runtime only supports BHSD or BSHD tensor layouts.");
}

Expression longestRaggedRowExpression(const Expression &values, const char *partitionName, DataType partitionType) {
    const Expression partition = Expression::input(partitionName, partitionType, partitionType);
    // Values [1, 2, 3, 1, 2] in rows of three and two reduce to [3, 2] here, then to [3] below.
    const Expression perRowMax =
        Expression::segmentedReduceWithRaggedMetadata(values, partition, ExprOp::SEGMENTED_REDUCE_MAX, 0, 0, 1);
    return perRowMax.reduction(ExprOp::RMAX, {0}, {});
}

}  // namespace VexaImplementation
