// The plan FusedEquation::run follows when it runs an equation directly on tensors, without a
// stamped plan: the compiled stages and, for each, one flat kernel or its broadcast groups.
#pragma once

#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelGroup.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace VexaImplementation {

/// How one stage of a convenience run launches.
struct ConvenienceRunStage {
    /// Position in the compiled outputs' stage list.
    size_t stageIndex = 0;
    /// Set when the stage runs as one kernel per broadcast group (Note [Transposing stages of several
    /// shapes]): the part of the stage this launch computes, which reads and writes in its place.
    std::shared_ptr<const CompiledExecutionStage> part;
    /// Set for a flat launch over `flatNumel` elements.
    std::shared_ptr<CompiledEquation> flatKernel;
    uint64_t flatNumel = 0;
    /// Set (non-empty) for a broadcast launch, with the specialised kernel compiled for the groups.
    std::vector<SpecializedBroadcastGroup> broadcastGroups;
    std::shared_ptr<CompiledEquation> broadcastKernel;
    /// The dims of each stage output, in output order.
    std::vector<std::vector<uint64_t>> outputDims;
};

/// Shared by the equation's run-plan cache and its runs; immutable once prepared.
struct PreparedConvenienceRunPlan {
    std::shared_ptr<CompiledOutputs> compiled;
    /// In execution order, one per compiled stage (one per part of a stage run in parts).
    std::vector<ConvenienceRunStage> stages;
};

/// The compiled stage a prepared launch runs: its part, else the compiled stage itself.
const CompiledExecutionStage &convenienceRunStageOf(const PreparedConvenienceRunPlan &plan,
                                                    const ConvenienceRunStage &prepared);

/// The compiled equation that serves a flat fused stage over `numel` elements under `signature`:
/// the stage's own kernel, or, when `numel` exceeds 2^32 - 1 and that kernel counts elements in 32
/// bits, the stage compiled on the spot with 64-bit counts (through the compiled-equation cache).
/// Throws for a stage of another kind or without a kernel.
std::shared_ptr<CompiledEquation> selectFlatCompiledEquation(const CompiledExecutionStage &stage,
                                                             const EquationSignature &signature, uint64_t numel);

}  // namespace VexaImplementation
