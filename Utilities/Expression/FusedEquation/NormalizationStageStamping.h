// The driver's handlers of normalisation stages: each checks the stage's operands, stamps the stage
// (with the packed-tail stage it needs) and registers its outputs.
#pragma once

#include "Utilities/Expression/FusedEquation/StampingContext.h"

namespace VexaImplementation {

void stampRmsNormStage(StampingContext &context, const CompiledExecutionStage &stage,
                       std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                       const StageWorkCounts &work);
void stampLayerNormStage(StampingContext &context, const CompiledExecutionStage &stage,
                         std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                         const StageWorkCounts &work);

/// dY and, for packed rows, x share the packed-tail stages of their values; the stage is stamped
/// unlinked (StampedExecutionPlan::linkRmsNormBackwardStatesFrom gives it its forward state).
void stampRmsNormBackwardStage(StampingContext &context, const CompiledExecutionStage &stage,
                               std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                               const StageWorkCounts &work);

/// Shared by the dedicated-stage handlers.
namespace DedicatedStageStamping {
/// The tensor argument at `slot`; a sentence naming the stage otherwise.
Tensor tensorArgument(const std::vector<RuntimeInput> &arguments, size_t slot, const char *stageName);
/// The caller's tensor for `output` when it can be written directly: dims and type are checked by
/// the stamp function, and a caller tensor sharing storage with an argument is not used (the result
/// is computed aside and copied at the end of each run).
std::optional<Tensor> directCallerOutput(const StampingContext &context, const CompiledStageOutput &output,
                                         const std::vector<uint64_t> &dims, const std::vector<RuntimeInput> &arguments);
/// Registers `tensor` as the value of `output`, produced by the next stage to be appended.
void registerStageOutput(StampingContext &context, const CompiledStageOutput &output, const Tensor &tensor);
/// A stage record of `kind` with its GPU, dependencies and fixed counts; the caller sets the handle.
StampedExecutionStage dedicatedStageRecord(StampedExecutionStageKind kind, uint32_t gpu,
                                           std::vector<uint32_t> dependencies, const StageWorkCounts &work);
}  // namespace DedicatedStageStamping

}  // namespace VexaImplementation
