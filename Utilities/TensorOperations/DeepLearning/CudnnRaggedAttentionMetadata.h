// The INT32 sequence lengths and element offsets that ragged attention takes, built on the GPU from a
// row partition (or from one uniform sequence length).
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;

/// From canonical token offsets ([batch + 1], UINT32 or UINT64): sequence lengths [batch] and the
/// element offsets of two operands that share the token layout (tokens x elements per token), all
/// INT32 tensors on the stream's GPU. Every bound is checked on the host, so the offsets fit INT32.
void convertCanonicalRowPartitionForCudnnAttention(Tensor &canonicalOffsets, uint64_t batch, uint64_t tokenCapacity,
                                                   uint64_t firstElementsPerToken, uint64_t secondElementsPerToken,
                                                   Tensor sequenceLengths, Tensor firstElementOffsets,
                                                   Tensor secondElementOffsets, Stream stream);

/// The same for batch rows of one sequence length each.
void buildUniformCudnnAttentionMetadata(uint64_t batch, uint64_t sequenceLength, uint64_t firstElementsPerToken,
                                        uint64_t secondElementsPerToken, Tensor sequenceLengths,
                                        Tensor firstElementOffsets, Tensor secondElementOffsets, Stream stream);

}  // namespace VexaImplementation
