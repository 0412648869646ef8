// How a stamped attention stage presents its tensors to the cuDNN attention path: every tensor as an
// AttentionTensorSpec in the semantic order [B, H, S, D] whatever its physical layout, packed ragged
// tensors [T, H, D] as padded token-major specs addressed through ragged offsets, and the runtime
// geometry of a ragged call for work accounting. Pure functions of tensor metadata.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionDescriptor.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace VexaImplementation {

/// (B, H, S, D).
using LogicalAttentionDims = std::array<int64_t, 4>;

/// The counts of one ragged attention call over its active rows.
struct RuntimeLogicalAttentionGeometry {
    uint64_t raggedBatch = 0;
    uint64_t activeBatch = 0;
    uint64_t activeQueryTokens = 0;
    uint64_t activeKeyValueTokens = 0;
    /// Sum over the active rows of query length x key/value length.
    uint64_t queryKeyPairs = 0;
    uint64_t heads = 0;
    uint64_t qkHeadDim = 0;
    uint64_t vHeadDim = 0;
};

// All throw std::runtime_error with messages naming `name` ("q", "k", ..., or a caller's name).

LogicalAttentionDims semanticAttentionDims(const std::vector<uint64_t> &dims, AttentionTensorLayout layout, const char *name);
std::array<uint64_t, 4> cudnnSemanticStrides(const Tensor &tensor, AttentionTensorLayout layout, const char *name);
AttentionTensorSpec attentionSpecForTensor(const Tensor &tensor, AttentionTensorLayout layout, const char *name);
/// A [T, H, D] tensor of `logicalBatch` rows of at most `maxSequenceLength` tokens (0: T).
AttentionTensorSpec packedRaggedAttentionSpecForTensor(const Tensor &tensor, AttentionTensorLayout layout, uint64_t logicalBatch,
                                                       uint64_t maxSequenceLength, const char *name);
/// The tensor itself for BHSD, else an alias view with semantic dims and strides.
Tensor cudnnSemanticTensorView(const Tensor &tensor, AttentionTensorLayout layout, const char *name);
/// 0 when not ragged; else the rows of the two [B + 1] row partitions.
uint64_t attentionRaggedBatchSize(bool ragged, const std::optional<Tensor> &queryRowPartition,
                                  const std::optional<Tensor> &keyValueRowPartition, const char *name);
uint64_t attentionLogicalTokenCapacity(const Tensor &tensor, AttentionTensorLayout layout, uint64_t raggedBatch, const char *name);
uint64_t attentionLogicalElementsPerToken(const Tensor &tensor, AttentionTensorLayout layout, uint64_t raggedBatch,
                                          const char *name);
/// Absent for a dense call and whenever the counts cannot be known (nothing published, mismatched
/// capacities, more valid examples than rows). Throws only for malformed row partitions.
std::optional<RuntimeLogicalAttentionGeometry> runtimeLogicalAttentionGeometry(
    const CompiledAttention &compiled, const Tensor &q, const Tensor &k, const Tensor &v, const Tensor &o,
    const std::optional<Tensor> &queryRowPartition, const std::optional<Tensor> &keyValueRowPartition,
    uint64_t numValidExamples);
/// a + b; "FLOP count overflow in <label>." when it wraps.
uint64_t attentionFlopCheckedAdd(uint64_t a, uint64_t b, const char *label);

/// Which gradients an attention backward produces.
struct AttentionGradientSet {
    bool dq = false, dk = false, dv = false, dbias = false;
};
/// With scores = queryKeyPairs x heads: the two products (2 x scores x Dqk, 2 x scores x Dv) and the
/// softmax (5 x scores). Throws on overflow.
uint64_t attentionForwardLogicalFlops(const RuntimeLogicalAttentionGeometry &geometry, const char *label);
/// The score gradient (2 x scores x Dv + 5 x scores) when dQ, dK or dBias is produced, 2 x scores x
/// Dqk for each of dQ and dK, 2 x scores x Dv for dV; the forward recomputation is not counted.
uint64_t attentionBackwardLogicalFlops(const RuntimeLogicalAttentionGeometry &geometry, const AttentionGradientSet &produced,
                                       const char *label);
/// The bytes of a dBias of `bytes` written in a run: all of them, except that a dBias whose first
/// dimension is the ragged batch writes only its active rows; absent when its rows do not divide it.
std::optional<uint64_t> attentionBiasGradientLogicalBytes(uint64_t bytes, uint64_t firstDim, uint64_t raggedBatch,
                                                          uint64_t activeBatch);
/// "B=2 Hq=8 Hkv=8 Sq=128 Skv=128 Dqk=64 Dv=64 ragged=false stats=true".
std::string attentionWorkspaceDetail(const CudnnAttentionDescriptor &descriptor, bool ragged);

/// The four specs of one call by the spec choice of each sequence domain (dense, token-major
/// ragged, or packed ragged with the domain's compiled maximum length).
struct AttentionCallSpecs {
    AttentionTensorSpec q, k, v, o;
};
AttentionCallSpecs attentionSpecsForCall(const CompiledAttentionSettings &settings, const Tensor &q, const Tensor &k,
                                         const Tensor &v, const Tensor &o, uint64_t raggedBatch);

}  // namespace VexaImplementation
