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
    /// In execution order, one per compiled stage.
    std::vector<ConvenienceRunStage> stages;
};

/// The compiled equation that serves a flat fused stage over `numel` elements under `signature`:
/// the stage's own kernel (the flat kernel takes its element count at launch). Throws for a stage
/// without one.
std::shared_ptr<CompiledEquation> selectFlatCompiledEquation(const CompiledExecutionStage &stage,
                                                             const EquationSignature &signature, uint64_t numel);

}  // namespace VexaImplementation
