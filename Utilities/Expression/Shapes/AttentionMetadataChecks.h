// The checks of an attention stage's metadata tensors (sequence lengths, ragged offsets, dropout
// seeds and FP8 scales) when the stage is bound to concrete tensors.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <optional>

namespace VexaImplementation {

/// The optional features of a compiled attention that need metadata tensors.
struct AttentionMetadataFeatures {
    /// "q_seq_len" and "kv_seq_len": INT32 [B].
    bool usePaddingMask = false;
    /// "q_offsets" and "kv_offsets": UINT32 or UINT64 [B + 1].
    bool useRaggedOffsets = false;
    /// "seed" and "offset" (a dropout probability above 0): INT64 [1,1,1,1].
    bool useDropout = false;
    /// The eight FP8 scale tensors, FP32 [1,1,1,1]; forward only.
    bool useFp8ForwardScaling = false;
};

/// The metadata tensors bound to one attention stage; an absent or uninitialized one is missing.
struct AttentionMetadataTensors {
    std::optional<Tensor> qSeqLen, kvSeqLen;
    std::optional<Tensor> qOffsets, kvOffsets;
    std::optional<Tensor> seed, offset;
    std::optional<Tensor> descaleQ, descaleK, descaleV, descaleS, scaleS, scaleO, amaxS, amaxO;
};

enum class AttentionStampDirection { Forward, Backward };

/// Checks, for every feature in use and each of its tensors in order: present, on q's placement, of
/// the feature's dtype and shape, B being q's logical batch size. std::runtime_error whose text begins
/// "Attention" (forward) or "Attention-backward" and names the tensor. The FP8 scales are checked on
/// the forward pass only.
void checkAttentionMetadataTensors(AttentionStampDirection direction, const AttentionMetadataFeatures &features,
                                   const AttentionMetadataTensors &tensors, const Tensor &q, uint64_t batchSize);

}  // namespace VexaImplementation
