// What the attention layers' expression builders check and read of the tensors bound at run time.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/Expression.h"

#include <array>
#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// A ragged query, key or value must be packed [T, H, D] with T > 0, a dense one [B, S/H, H/S, D]
/// with B > 0; std::runtime_error naming the tensor's role otherwise.
void checkScaledDotProductAttentionRuntimeTensor(const Tensor &tensor, bool ragged, const char *name);

/// The heads, the sequence length (the total token count of packed ragged storage) and the head
/// dimension of an attention tensor's dimensions in `layout`. Packed ragged tensors must be
/// token-major (BSHD). The rank is checked before the layout.
std::array<uint64_t, 3> attentionRuntimeLogicalDims(const std::vector<uint64_t> &dims, AttentionTensorLayout layout);

/// The longest row of a ragged attention operand: the per-row maximum of `values` segmented by the
/// row-partition input `partitionName` (read in `partitionType`), then the maximum over the rows,
/// of shape [1].
Expression longestRaggedRowExpression(const Expression &values, const char *partitionName, DataType partitionType);

}  // namespace VexaImplementation
