// One stage of a stamped plan: a tagged record holding one ready operation under its kind, the
// earlier stages it must follow and the inputs of its work accounting.
#pragma once

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionStageKind.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

// The operation of each kind; a stage holds it by shared pointer.
class StampedEquation;
class StampedCudaKernel;
class StampedReduction;
class StampedArgMinMax;
class StampedSegmentedReduction;
class StampedSegmentedBroadcast;
class StampedPaddedRaggedPack;
class StampedPaddedRaggedPointwise;
class StampedRaggedConv1dCausal;
class StampedRaggedConv1dCausalBackwardData;
class StampedRaggedConv1dCausalBackwardFilter;
class StampedPaddedRaggedUnpack;
class StampedScan;
class StampedSoftmax;
class StampedSanitizePackedTail;
class StampedSanitizePaddedRaggedTail;
class StampedRmsNorm;
class StampedLayerNorm;
class StampedRmsNormBackward;
class StampedEmbeddingLookup;
class StampedMatmul;
class StampedInPlaceRope;
class StampedAttention;
class StampedAttentionBackward;
class StampedConvolution;
class StampedConvolutionBackward;
class StampedReduceMinMaxBackward;
class StampedScanMinMaxBackward;
class StampedConditional;

/// A plain value. Invariant: the handle of `kind` is set and the others are null (DependencyBarrier
/// has none). Copies and moves share every operation object. Stamping fills most stages field by
/// field; the constructors below set `kind` and `gpu_num` from the operation.
struct StampedExecutionStage {
    using Kind = StampedExecutionStageKind;

    Kind kind = Kind::DependencyBarrier;
    /// Earlier stages of the plan this one follows, each below the stage's own index; a run waits
    /// for them in this order.
    std::vector<uint32_t> dependency_stage_indices;
    /// The GPU the operation runs on.
    uint32_t gpu_num = 0;

    // Work accounting, read by the plan's counts and never by execution (Note [Logical work of a run]).
    /// The fixed flop count of the whole stamped batch.
    uint64_t logical_flop_count = 0;
    /// Ragged flops of the whole batch, evaluated with 0 valid examples.
    std::optional<RuntimeRaggedFusedFlopAccounting> flop_accounting;
    /// The fixed logical flop count, when stamping knows it exactly.
    std::optional<uint64_t> flop_count_override;
    /// Ragged flops of the valid examples of a run.
    std::optional<RuntimeRaggedFusedFlopAccounting> runtime_flop_accounting;
    /// Ragged bytes of the valid examples of a run.
    std::optional<RuntimeRaggedFusedByteAccounting> runtime_byte_accounting;
    /// The fixed byte count of the whole stamped batch.
    uint64_t logical_byte_count = 0;

    std::shared_ptr<StampedEquation> kernel;
    std::shared_ptr<StampedCudaKernel> cuda_kernel;
    std::shared_ptr<StampedReduction> reduction;
    std::shared_ptr<StampedArgMinMax> arg_minmax;
    std::shared_ptr<StampedSegmentedReduction> segmented_reduction;
    std::shared_ptr<StampedSegmentedBroadcast> segmented_broadcast;
    std::shared_ptr<StampedPaddedRaggedPack> padded_ragged_pack;
    std::shared_ptr<StampedPaddedRaggedPointwise> padded_ragged_pointwise;
    std::shared_ptr<StampedRaggedConv1dCausal> ragged_conv1d_causal;
    std::shared_ptr<StampedRaggedConv1dCausalBackwardData> ragged_conv1d_causal_backward_data;
    std::shared_ptr<StampedRaggedConv1dCausalBackwardFilter> ragged_conv1d_causal_backward_filter;
    std::shared_ptr<StampedPaddedRaggedUnpack> padded_ragged_unpack;
    std::shared_ptr<StampedScan> scan;
    std::shared_ptr<StampedSoftmax> softmax;
    std::shared_ptr<StampedSanitizePackedTail> sanitize_packed_tail;
    std::shared_ptr<StampedSanitizePaddedRaggedTail> sanitize_padded_ragged_tail;
    std::shared_ptr<StampedRmsNorm> rms_norm;
    std::shared_ptr<StampedLayerNorm> layer_norm;
    std::shared_ptr<StampedRmsNormBackward> rms_norm_backward;
    std::shared_ptr<StampedEmbeddingLookup> embedding_lookup;
    std::shared_ptr<StampedMatmul> matmul;
    std::shared_ptr<StampedInPlaceRope> in_place_rope;
    std::shared_ptr<StampedAttention> attention;
    std::shared_ptr<StampedAttentionBackward> attention_backward;
    std::shared_ptr<StampedConvolution> convolution;
    std::shared_ptr<StampedConvolutionBackward> convolution_backward;
    std::shared_ptr<StampedReduceMinMaxBackward> reduce_minmax_backward;
    std::shared_ptr<StampedScanMinMaxBackward> scan_minmax_backward;
    std::shared_ptr<StampedConditional> conditional;

    /// A DependencyBarrier stage with no dependencies; stamping sets the fields it needs.
    StampedExecutionStage() = default;
    /// A FusedKernel stage: the static flop count, the whole-batch ragged flop accounting, the exact
    /// flop count, the runtime ragged flop accounting, the static byte count and the runtime ragged
    /// byte accounting. `gpu_num` is the operation's.
    StampedExecutionStage(std::shared_ptr<StampedEquation> kernel, std::vector<uint32_t> dependencies,
                          uint64_t staticFlopCount, std::optional<RuntimeRaggedFusedFlopAccounting> flopAccounting,
                          std::optional<uint64_t> exactFlopCount,
                          std::optional<RuntimeRaggedFusedFlopAccounting> runtimeFlopAccounting,
                          uint64_t staticByteCount, std::optional<RuntimeRaggedFusedByteAccounting> byteAccounting);
    /// A PaddedRaggedPointwise stage: the same accounting without a static byte count.
    StampedExecutionStage(std::shared_ptr<StampedPaddedRaggedPointwise> pointwise, std::vector<uint32_t> dependencies,
                          uint64_t staticFlopCount, std::optional<RuntimeRaggedFusedFlopAccounting> flopAccounting,
                          std::optional<uint64_t> exactFlopCount,
                          std::optional<RuntimeRaggedFusedFlopAccounting> runtimeFlopAccounting,
                          std::optional<RuntimeRaggedFusedByteAccounting> byteAccounting = std::nullopt);
    /// A CudaKernel stage with its flop and byte counts.
    StampedExecutionStage(std::shared_ptr<StampedCudaKernel> cudaKernel, std::vector<uint32_t> dependencies,
                          uint64_t flopCount, uint64_t byteCount);
    /// An InPlaceRope stage with its flop and byte counts.
    StampedExecutionStage(std::shared_ptr<StampedInPlaceRope> rope, std::vector<uint32_t> dependencies,
                          uint64_t flopCount, uint64_t byteCount);
    /// The ragged causal convolution stages with their flop counts (no byte count).
    StampedExecutionStage(std::shared_ptr<StampedRaggedConv1dCausal> convolution, std::vector<uint32_t> dependencies,
                          uint64_t flopCount);
    StampedExecutionStage(std::shared_ptr<StampedRaggedConv1dCausalBackwardData> convolution,
                          std::vector<uint32_t> dependencies, uint64_t flopCount);
    StampedExecutionStage(std::shared_ptr<StampedRaggedConv1dCausalBackwardFilter> convolution,
                          std::vector<uint32_t> dependencies, uint64_t flopCount);
    /// A Conditional stage: no dependencies, no counts.
    explicit StampedExecutionStage(std::shared_ptr<StampedConditional> conditional);

    /// Enqueues the operation on `stream`. `scalars` holds exactly the runtime scalars the stage
    /// consumes, or is empty; only FusedKernel, CudaKernel, PaddedRaggedPointwise, Matmul and
    /// Conditional receive them. Throws std::runtime_error "Unknown StampedExecutionStage kind: <code>"
    /// for a code above 29 and fails the check "<handle> != nullptr" for a missing operation, before
    /// anything is enqueued.
    void runOn(Stream &stream, const RuntimeScalars &scalars) const;
    /// Whether runOnScalarsFrom takes this stage's kind: a fused kernel, which binds its slots from a
    /// map that may hold other names too.
    bool runsOnScalarsFrom() const { return kind == Kind::FusedKernel; }
    /// Enqueues a fused kernel with its runtime scalars taken from `scalars`, which may hold names of
    /// other consumers; the caller refuses names nothing consumes. Fails the stage's handle check for
    /// another kind or a missing operation.
    void runOnScalarsFrom(Stream &stream, const RuntimeScalars &scalars) const;

    /// The operation's own flop count of the valid examples, for the kinds that count their work
    /// (absent for the others and for a missing operation).
    std::optional<uint64_t> operationLogicalFlopCount(uint64_t numValidExamples) const;
    /// The operation's own whole-batch flop count (the physical count for AttentionBackward).
    std::optional<uint64_t> operationWholeBatchFlopCount() const;
    /// The operation's own byte count of the valid examples, for the counted kinds.
    std::optional<uint64_t> operationLogicalByteCount(uint64_t numValidExamples) const;

    /// The kind's name; "<unknown>" for any other value.
    static std::string kindToString(Kind kind);
};

/// The names of the runtime scalars `stage` consumes: the runtime-scalar slots of a fused kernel, the
/// host-scalar parameters of a user kernel, the lists of a padded-ragged pointwise stage and a
/// conditional, a matmul's runtime alpha and beta. Empty for other kinds and a missing operation.
std::unordered_set<std::string> runtimeScalarNamesForStage(const StampedExecutionStage &stage);

/// Each name of runtimeScalarNamesForStage mapped to 1.0: the values a stage is run with where it is
/// only being recorded, not computed.
RuntimeScalars placeholderRuntimeScalarsForStage(const StampedExecutionStage &stage);

}  // namespace VexaImplementation
