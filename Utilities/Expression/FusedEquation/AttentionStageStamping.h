// Stamping attention stages: the checks of q, k, v and the side tensors against the compiled stage,
// the outputs and ragged scratch a stage allocates, and the stamping driver's handlers for the
// Attention and AttentionBackward kinds (the backward finds its forward's retained state among the
// stages it depends on, Note [Retained attention forward state]).
#pragma once

#include "Utilities/Expression/FusedEquation/StampingContext.h"
#include "Utilities/Expression/StampedEquation/StampedAttention.h"

#include <memory>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// Checks the tensors against `compiled`, allocates o when not given (and the ragged scratch of a
/// ragged stage) and creates the stage. std::runtime_error for every refusal.
std::shared_ptr<StampedAttention> stampAttention(const std::shared_ptr<const CompiledAttention> &compiled, const Tensor &q,
                                                 const Tensor &k, const Tensor &v, AttentionSideTensors side,
                                                 const std::optional<Tensor> &preallocatedOutput, const Stream &stream,
                                                 std::shared_ptr<AttentionForwardState> state);

/// The same for the backward: `gradients` holds the preallocated dQ, dK, dV and dBias (each may be
/// empty; missing ones are allocated). Without `state`, o and the statistics it plans with are
/// allocated here and the stage must be linked to its forward before it runs.
std::shared_ptr<StampedAttentionBackward> stampAttentionBackward(const std::shared_ptr<const CompiledAttentionBackward> &compiled,
                                                                 const Tensor &q, const Tensor &k, const Tensor &v,
                                                                 AttentionSideTensors side, const Tensor &dO,
                                                                 std::vector<std::optional<Tensor>> gradients, const Stream &stream,
                                                                 std::shared_ptr<AttentionForwardState> state);

/// Whether `stage` (the compiled stage being stamped) only packs gradients that an attention-backward
/// stage already wrote straight into its packed tensor; then it is not stamped.
bool skipPackingStageWrittenByAttentionBackward(StampingContext &context, const CompiledExecutionStage &stage);

/// The driver's handlers: each appends one stamped stage and registers its outputs.
void stampAttentionStage(StampingContext &context, const CompiledExecutionStage &stage, std::vector<RuntimeInput> &arguments,
                         std::vector<uint32_t> dependencies, const StageWorkCounts &work);
void stampAttentionBackwardStage(StampingContext &context, const CompiledExecutionStage &stage,
                                 std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                 const StageWorkCounts &work);

}  // namespace VexaImplementation
