// The tables of one stamping call, shared by the driver and its per-kind stage handlers. Everything
// is keyed by value id; names appear only where the caller's maps are consulted.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/PackedAttentionBackwardOutputs.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/FusedEquation/OutputQueries.h"
#include "Utilities/Expression/FusedEquation/RaggedFlopModels.h"
#include "Utilities/Expression/FusedEquation/RaggedLogicalByteModels.h"
#include "Utilities/Expression/StampedEquation/PaddedRaggedStageStamping.h"
#include "Utilities/Expression/StampedEquation/StageStamping.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

struct AttentionForwardState;

struct StampingContext {
    const FusedEquation &equation;
    const CompiledOutputs &compiled;
    Stream stream;
    /// The requested-shape map every handler consults (preallocated outputs' dims merged in).
    DimsByName requestedShapes;
    /// A working copy of the caller's preallocated outputs.
    std::unordered_map<std::string, Tensor> preallocatedOutputs;

    std::unordered_map<uint32_t, RuntimeInput> values;
    /// Value id to the index of the stamped stage writing it; root inputs have none.
    std::unordered_map<uint32_t, uint32_t> producers;
    std::vector<StampedExecutionStage> stages;
    std::unordered_map<uint32_t, CompiledValueAlias> aliasesById;

    /// Final outputs written straight into a caller tensor, and sources written into a reshaped
    /// caller tensor of a dense-reshape alias.
    std::unordered_map<uint32_t, Tensor> directOutputBindings;
    std::unordered_map<uint32_t, Tensor> aliasSourceOutputBindings;
    std::unordered_set<uint32_t> conflictingOutputIds;

    /// Storage ids (tensor instance ids) of every input tensor and tensor-scalar buffer.
    std::unordered_set<uint64_t> inputStorageIds;
    /// Storage ids of preallocated outputs that are also inputs; storage hazards exist only then.
    std::unordered_set<uint64_t> inPlaceOutputIds;
    /// Per stamped stage, the in-place storage ids it reads and writes (Note [Storage hazards]).
    std::vector<std::vector<uint64_t>> storageReads;
    std::vector<std::vector<uint64_t>> storageWrites;
    /// The packed-tail clearing stages made so far, reused by later consumers of the same values.
    std::vector<SanitizedPackedTailRecord> sanitizedPackedTails;
    /// Values held in padded form (Note [Padded values in stamping]), by padded key; the stage that
    /// wrote each; the padded key of every value that exists only padded; the tail-zeroing stages.
    std::unordered_map<uint64_t, RuntimePaddedRaggedValue> paddedValues;
    std::unordered_map<uint64_t, uint32_t> paddedProducers;
    std::unordered_map<uint32_t, uint64_t> paddedKeys;
    std::vector<SanitizedPaddedRaggedTailRecord> sanitizedPaddedTails;

    /// Retained forward GELU epilogue auxiliaries: the compiled value whose producing matmul keeps
    /// its auxiliary, to the requested forward node; and what the matmul stages captured per node.
    std::unordered_map<uint32_t, uint32_t> geluAuxiliaryProducers;
    std::unordered_map<uint32_t, Tensor> retainedGeluAuxiliaryValues;

    /// Stamping for immediate cross-plan backward linking: an attention backward without its forward
    /// in this plan is stamped unlinked.
    bool crossPlanBackwardLinking = false;
    /// The forward state of every stamped attention stage, by stamped stage index.
    std::map<uint32_t, std::shared_ptr<AttentionForwardState>> attentionForwardStates;
    /// Attention-backward stages writing their gradients straight into one packed tensor, by compiled
    /// stage index; the fused stages that would pack them are skipped.
    std::unordered_map<uint32_t, PackedAttentionBackwardDirectOutput> packedAttentionBackwardOutputs;
    std::unordered_map<uint32_t, uint32_t> skippedPackingStages;
    /// The index of the compiled stage being stamped.
    uint32_t compiledStageIndex = 0;

    /// Makes every alias whose source is present a view of it, inheriting the source's producer.
    void applyAliases();
    /// The caller tensor an output of a stage is written into, by name, then direct binding, then
    /// alias-source binding; without reshaping.
    std::optional<Tensor> callerTensorForOutput(const CompiledStageOutput &output) const;
};

/// For an accumulating backward configuration: exactly one caller gradient buffer per differentiated
/// input, each shaped (singletons aside), typed and placed as its forward input asks.
void validateBackwardAccumulationOutputs(const std::optional<BackwardEquationConfig> &config,
                                         const std::unordered_map<std::string, Tensor> &inputs,
                                         const std::unordered_map<std::string, Tensor> &preallocatedOutputs,
                                         const DimsByName &requestedOutputDims);

/// For a fused-kernel stage: every ragged valuewise extent marker reads a direct, bound stage input
/// shaped as its physical source needs ([batch + 1] offsets, a [1] active count).
void validateRaggedValuewiseExtentCarriersForStamp(const CompiledExecutionStage &stage,
                                                   const std::unordered_map<uint32_t, RuntimeInput> &values);

/// The element type of a tensor or of a tensor-scalar binding; none for a float.
std::optional<DataType> runtimeInputDType(const RuntimeInput &value);
/// 0 for an uninitialized tensor, else its instance id.
uint64_t storageIdOf(const Tensor &tensor);
/// The storage id of a tensor value or of a tensor-scalar binding's buffer; none for a float.
std::optional<uint64_t> storageIdOfValue(const RuntimeInput &value);
/// Whether two tensors are the same elements in the same layout: one allocation, one first element,
/// one element type, dims and strides.
bool sameTensorLayout(const Tensor &a, const Tensor &b);

/// The equation's compile target with the stage's own input count, for kernels compiled per stage.
EquationSignature stageSignature(const StampingContext &context, const CompiledExecutionStage &stage);

/// Work accounting of one compiled stage for its argument dims and types; never throws.
struct StageWorkCounts {
    uint64_t flopCount = 0;
    std::optional<uint64_t> fusedFlopCount;
    uint64_t byteCount = 0;
    /// Fused-kernel stages over a ragged extent only: the flops per active value counting each node
    /// once, the same counting every expression node a fused node stands for, and the bytes.
    std::optional<RaggedFusedStageFlopModel> raggedFlopModel;
    std::optional<RaggedFusedStageFlopModel> logicalRaggedFlopModel;
    std::optional<RaggedFusedStageLogicalByteModel> logicalRaggedByteModel;
};
StageWorkCounts computeStageWorkCounts(const CompiledExecutionStage &stage,
                                       const std::vector<std::vector<uint64_t>> &argumentDims,
                                       const std::vector<std::optional<DataType>> &argumentDTypes) noexcept;

/// The handlers of the fused-kernel and user-kernel stages: each appends one stamped stage and
/// registers every output in the value and producer tables.
void stampFusedKernelStage(StampingContext &context, const CompiledExecutionStage &stage,
                           std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                           const StageWorkCounts &work);
void stampCudaKernelStage(StampingContext &context, const CompiledExecutionStage &stage,
                          std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                          const StageWorkCounts &work);

/// The handler of matmul and GEMM stages (MatmulStageStamping.cpp): one stamped matmul, or one per
/// strided group of a grouped MATMUL joined by a barrier.
void stampMatmulStage(StampingContext &context, const CompiledExecutionStage &stage,
                      std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                      const StageWorkCounts &work);

/// Records, after a compiled stage was handled, what the stages appended for it (from
/// `firstNewStage`) read and write of in-place storage.
void recordStageStorageAccess(StampingContext &context, const CompiledExecutionStage &stage,
                              size_t firstNewStage, const std::vector<uint64_t> &readStorageIds);
/// Adds the anti-dependencies of writers on earlier and later readers of in-place storage and
/// reorders the stages when needed.
void resolveStorageHazards(StampingContext &context);

}  // namespace VexaImplementation
