// Checked extent and shape helpers of ragged values, packed ragged attention and matmul operands.
#pragma once

#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/Core/ExprNode.h"
#include "Utilities/Expression/Ragged/RaggedRuntimeExtentSource.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The output dims of a RAGGED_VALUEWISE_EXTENT node: the values dims, once the node's capacity
/// (maximum active values times elements per value) is checked to be exactly their element count.
/// std::runtime_error for zero metadata, an overflowing product or a capacity mismatch.
std::vector<uint64_t> inferRaggedValuewiseExtentDims(const ExprNode &node, const std::vector<uint64_t> &valuesDims);

/// Elements per packed value of a ragged specialized-broadcast group: its output capacity in elements
/// divided by the extent's maximum active values, which must divide it into a non-zero whole number.
uint64_t specializedRaggedGroupElementsPerValue(uint64_t maxActiveValues, uint64_t groupOutputCapacity);

/// The generated-source index of the live value count inside its carrier: "<batch>ULL" (the last of
/// the offsets) for DEVICE_OFFSETS, "0ULL" for DEVICE_ACTIVE_COUNT; std::runtime_error for HOST_EXTENT.
std::string raggedActiveValueCountLoadIndex(RaggedRuntimeExtentSource source, uint64_t batchSize);

/// The logical [batch, H, maxSequenceLength, D] of a packed [T, H, D] BSHD attention tensor; a
/// maximum sequence length of 0 means T. std::runtime_error naming the tensor otherwise.
std::vector<uint64_t> packedRaggedAttentionDims(const std::vector<uint64_t> &dims, uint64_t batch,
                                                uint64_t maxSequenceLength, AttentionTensorLayout layout,
                                                const std::string &name);

/// dims[index] as a signed 64-bit value; std::runtime_error when the index is past a rank-4 tensor's
/// dims or the dim exceeds the signed range.
int64_t checkedDim(const std::vector<uint64_t> &dims, size_t index, const std::string &name);

/// A matmul operand has rank at least two and no zero dimension (std::runtime_error naming it).
void validateDimensions(const std::vector<uint64_t> &dims, const std::string &operandName);

}  // namespace VexaImplementation
