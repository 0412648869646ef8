// Scaled-dot-product attention on the cuDNN path: a validated descriptor is prepared once into an
// executable plan of its forward or backward pass (the plan choice selected once per problem and
// replayed), and the plan runs any number of times on concrete tensors, each checked against the
// descriptor before anything is enqueued.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionDescriptor.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"

#include <cstdint>
#include <optional>
#include <string>

namespace VexaImplementation {

/// The six INT32 GPU tensors ragged attention binds beside its operands: sequence lengths [B] and
/// element offsets [B + 1]. Owned by the caller, overwritten on every ragged call.
struct CudnnRaggedAttentionScratch {
    Tensor seqLenQ, seqLenKv;
    Tensor qElementOffsets, kElementOffsets, vElementOffsets, oElementOffsets;
};

/// Allocates the scratch of a ragged attention with `batchSize` sequences.
CudnnRaggedAttentionScratch makeRaggedAttentionScratch(TensorPlacement placement, uint64_t batchSize);

struct CudnnAttentionExecutablePlan {
    /// The caller's descriptor with the bias layouts of the tensors given at preparation filled in.
    CudnnAttentionDescriptor descriptor;
    uint32_t pass = 0;  // 0 forward, 1 backward
    int32_t gpuNum = 0;
    CudnnFrontendExecutablePlan executablePlan;
};

/// The tensors of one forward call; they belong to the caller.
struct CudnnAttentionForwardArgs {
    Tensor q, k, v, o;
    std::optional<Tensor> stats, bias;
    std::optional<Tensor> seqLenQ, seqLenKv;
    /// Canonical row offsets [B + 1] (UINT32 or UINT64) of a ragged query or key/value side.
    std::optional<Tensor> queryRowPartition, keyValueRowPartition;
    std::optional<CudnnRaggedAttentionScratch> raggedScratch;
    std::optional<Tensor> dropoutSeed, dropoutOffset, dropoutMask, dropoutScale;
    std::optional<Tensor> pageTableK, pageTableV;
    std::optional<Tensor> descaleQ, descaleK, descaleV, descaleS, scaleS, scaleO, amaxS, amaxO;
};

struct CudnnAttentionBackwardArgs {
    Tensor q, k, v, o, dO, stats, dQ, dK, dV;
    std::optional<Tensor> bias, dBias;
    std::optional<Tensor> seqLenQ, seqLenKv;
    std::optional<Tensor> queryRowPartition, keyValueRowPartition;
    std::optional<CudnnRaggedAttentionScratch> raggedScratch;
    std::optional<Tensor> dropoutSeed, dropoutOffset;
    std::optional<Tensor> descaleQ, descaleK, descaleV, descaleO, descaleDO, descaleS, descaleDP;
    std::optional<Tensor> scaleS, scaleDQ, scaleDK, scaleDV, scaleDP;
    std::optional<Tensor> amaxDQ, amaxDK, amaxDV, amaxDP;
};

class CudnnScaledDotProductAttention {
public:
    static CudnnScaledDotProductAttention &instance();
    static bool frontendAvailable() { return true; }

    /// Selects (or takes the cached selection) and replays it on the stream's GPU. Only the args'
    /// bias tensors are read, for their layouts. Blocking on a selection miss; nothing is enqueued
    /// otherwise.
    CudnnAttentionExecutablePlan prepareForward(const CudnnAttentionDescriptor &descriptor, const CudnnAttentionForwardArgs &args,
                                                Stream stream);
    CudnnAttentionExecutablePlan prepareBackward(const CudnnAttentionDescriptor &descriptor, const CudnnAttentionBackwardArgs &args,
                                                 Stream stream);

    /// Check every tensor, then enqueue the plan on `stream`. `workspace` must hold the plan's
    /// workspace on the plan's GPU when that size is non-zero. Ragged calls first enqueue the ragged
    /// metadata into the args' scratch.
    void forward(const CudnnAttentionExecutablePlan &plan, const CudnnAttentionForwardArgs &args, std::optional<Tensor> &workspace,
                 Stream stream);
    void backward(const CudnnAttentionExecutablePlan &plan, const CudnnAttentionBackwardArgs &args,
                  std::optional<Tensor> &workspace, Stream stream);

    uint64_t forwardWorkspaceSizeInBytes(const CudnnAttentionDescriptor &descriptor, int gpuNum);
    uint64_t forwardWorkspaceSizeInBytes(const CudnnAttentionDescriptor &descriptor, const CudnnAttentionForwardArgs &args, int gpuNum);
    uint64_t backwardWorkspaceSizeInBytes(const CudnnAttentionDescriptor &descriptor, int gpuNum);
    uint64_t backwardWorkspaceSizeInBytes(const CudnnAttentionDescriptor &descriptor, const CudnnAttentionBackwardArgs &args,
                                          int gpuNum);
    /// Select and cache, nothing else.
    void warmForward(const CudnnAttentionDescriptor &descriptor, int gpuNum);
    void warmBackward(const CudnnAttentionDescriptor &descriptor, int gpuNum);

    uint64_t cachedSelectionCount() const;
    uint64_t selectionCacheHitCount() const;
    uint64_t selectionCacheMissCount() const;
    /// Later preparations select again; plans already prepared keep working.
    void clearSelectionCache();
};

/// With `useScoreBias`, no explicit `scoreBias` and a bias tensor: a copy whose `scoreBias` is that
/// tensor's layout (broadcast allowed). Otherwise an unchanged copy.
CudnnAttentionDescriptor descriptorWithRuntimeBiasSpec(const CudnnAttentionDescriptor &descriptor, const std::optional<Tensor> &bias,
                                                       DataType biasDataType);
/// The same for `scoreDBias` from a dBias tensor (no broadcast).
CudnnAttentionDescriptor descriptorWithRuntimeDBiasSpec(const CudnnAttentionDescriptor &descriptor, const std::optional<Tensor> &dBias);

/// Fills the scratch from the canonical row partitions of the ragged sides (uniform metadata for a
/// dense side), on `stream`. Does nothing when no tensor is ragged.
void prepareCanonicalRaggedMetadata(const CudnnAttentionDescriptor &descriptor, const Tensor &q, const Tensor &k,
                                    const std::optional<Tensor> &queryRowPartition,
                                    const std::optional<Tensor> &keyValueRowPartition,
                                    const std::optional<CudnnRaggedAttentionScratch> &raggedScratch, Stream stream);

/// a * b for positive a and b, refusing zero or negative factors and an unsigned 64-bit overflow.
uint64_t checkedAttentionProduct(int64_t a, int64_t b, const std::string &name);

}  // namespace VexaImplementation
