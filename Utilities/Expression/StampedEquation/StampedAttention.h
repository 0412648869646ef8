// The stamped stages of fused scaled-dot-product attention: the forward (q, k, v into o, one cuDNN
// SDPA graph) and the backward (dQ, dK, dV and dBias from the forward's retained output and softmax
// statistics). Each plans its graph once when it is stamped and runs the prepared plan on every run.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnScaledDotProductAttention.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Retained attention forward state]
// The attention backward never recomputes its forward: it reads the output o and the softmax
// statistics the matching forward stage wrote in the same run. The two stages share one
// AttentionForwardState. Once a backward links to it, the forward plans with statistics generation
// and writes them on every run; `valid` is cleared before each forward enqueue and set after it, so
// a backward behind a forward that failed or never ran refuses to run instead of reading stale or
// unwritten statistics.
struct AttentionForwardState {
    Tensor output;
    /// FP32 [B, Hq, Sq, 1].
    Tensor stats;
    bool retained = false;
    bool valid = false;
};

/// The optional tensors of an attention call beside q, k, v (forward) or q, k, v, dO (backward).
/// The backward uses the first eight only.
struct AttentionSideTensors {
    std::optional<Tensor> bias;
    std::optional<Tensor> qSeqLen, kvSeqLen;
    /// Canonical [B + 1] row offsets (UINT32 or UINT64) of the query and key/value sides.
    std::optional<Tensor> qRowPartition, kvRowPartition;
    std::optional<CudnnRaggedAttentionScratch> raggedScratch;
    std::optional<Tensor> dropoutSeed, dropoutOffset;
    std::optional<Tensor> pageTableK, pageTableV;
    /// descale_q, descale_k, descale_v, descale_s, scale_s, scale_o, amax_s, amax_o.
    std::optional<Tensor> fp8[8];
};

/// Keeps a workspace of at least `bytes` on `placement`: an existing one is kept when large enough,
/// otherwise the request is reported (memory diagnostics) and a new 256-byte aligned UINT8 tensor
/// is allocated under the label "<label>: <detail>". Nothing happens for 0 bytes.
void ensureAttentionExecutionWorkspace(std::optional<Tensor> &workspace, TensorPlacement placement, uint64_t bytes,
                                       const std::string &label, const std::string &detail);

class StampedAttention {
public:
    /// Validates and plans the call and sizes its workspace. `state` may be null (a new one is made).
    StampedAttention(std::shared_ptr<const CompiledAttention> compiled, Tensor q, Tensor k, Tensor v, AttentionSideTensors side,
                     Tensor o, Stream stream, std::shared_ptr<AttentionForwardState> state);

    void runOn(Stream &stream) const;
    void run() const;

    /// Plans again with statistics generation and makes the state usable by a backward stage.
    void retainForwardStateForBackward();
    /// Whether this stage computes the forward that `backward` differentiates on these tensors.
    bool canProvideForwardStateFor(const CompiledAttentionBackward &backward, const Tensor &q, const Tensor &k, const Tensor &v,
                                   const AttentionSideTensors &side, const Tensor &o) const;

    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(o.getPlacement().getDeviceNum()); }
    const Tensor &getQueryTensor() const { return q; }
    const Tensor &getKeyTensor() const { return k; }
    const Tensor &getValueTensor() const { return v; }
    const Tensor &getOutputTensor() const { return o; }
    const std::shared_ptr<AttentionForwardState> &forwardState() const { return state; }
    const std::optional<CudnnAttentionExecutablePlan> &preparedPlan() const { return plan; }
    const std::optional<Tensor> &workspaceTensor() const { return workspace; }

private:
    void prepare(bool withStats);

    std::shared_ptr<const CompiledAttention> compiled;
    Tensor q, k, v;
    AttentionSideTensors side;
    Tensor o;
    Stream stream;
    std::shared_ptr<AttentionForwardState> state;
    std::optional<CudnnAttentionExecutablePlan> plan;
    mutable std::optional<Tensor> workspace;
    uint64_t raggedBatch = 0;
};

class StampedAttentionBackward {
public:
    /// Plans the backward with the given o and statistics (both released once a forward state is
    /// linked, which then supplies them). `dBias` is the bias gradient's scratch when the stage has a
    /// bias. `state` may be null until linked.
    StampedAttentionBackward(std::shared_ptr<const CompiledAttentionBackward> compiled, Tensor q, Tensor k, Tensor v,
                             AttentionSideTensors side, Tensor dO, Tensor dQ, Tensor dK, Tensor dV, Tensor o, Tensor stats,
                             std::optional<Tensor> dBias, Stream stream, std::shared_ptr<AttentionForwardState> state);

    /// Links to `forward` when it computes this stage's forward (it then retains its state).
    bool tryLinkForwardStateFrom(const std::shared_ptr<StampedAttention> &forward);
    /// Records that this stage's bias is the dense expansion of `source`, a bias broadcast over a
    /// sequence axis (Note [Expanded attention bias]): a forward attention that read `source` then
    /// provides this stage's state although the two bias tensors differ.
    void acceptBiasExpandedFrom(Tensor source);
    const std::optional<Tensor> &getBiasTensor() const { return side.bias; }

    void runOn(Stream &stream) const;
    void run() const;

    std::optional<uint64_t> runtimePhysicalFlopCount() const;
    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(dQ.getPlacement().getDeviceNum()); }
    /// dQ, dK, dV, then dBias when the stage has one.
    const std::vector<Tensor> &getOutputTensors() const { return outputs; }
    const std::shared_ptr<AttentionForwardState> &forwardState() const { return state; }
    const std::optional<CudnnAttentionExecutablePlan> &preparedPlan() const { return plan; }

private:
    std::shared_ptr<const CompiledAttentionBackward> compiled;
    Tensor q, k, v;
    AttentionSideTensors side;
    Tensor dO, dQ, dK, dV;
    Tensor ownOutput, ownStats;
    std::optional<Tensor> dBias;
    std::vector<Tensor> expandedBiasSources;
    std::vector<Tensor> outputs;
    Stream stream;
    std::shared_ptr<AttentionForwardState> state;
    std::optional<CudnnAttentionExecutablePlan> plan;
    mutable std::optional<Tensor> workspace;
    uint64_t raggedBatch = 0;
};

}  // namespace VexaImplementation
