// Rotary position embedding applied in place to one or two dense BSHD GPU tensors in one launch.
#pragma once

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Builders/RotaryPositionEmbeddingOptions.h"

#include <vector>

namespace VexaImplementation {

class Tensor;

/// Rotates the first rotary_dim channels of every (batch, sequence, head) row of each tensor (query
/// and key, typically) by its position's angles, in fp32, for fp16, bf16 and fp32 tensors of one type
/// on one GPU. Every options entry must be identical; LongRoPE is refused. The tensors must be dense
/// and must not overlap. One kernel on `stream`; the caller has the GPU current.
void runGroupedInPlaceRotaryPositionEmbedding(std::vector<Tensor> &tensors,
                                              const std::vector<RotaryPositionEmbeddingOptions> &options,
                                              const Stream &stream);

}  // namespace VexaImplementation
