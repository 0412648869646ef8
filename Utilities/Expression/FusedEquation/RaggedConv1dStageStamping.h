// The driver's handler of ragged causal conv1d stages: the padded operand is taken from the padded
// tables or entered through a pack stage, its tail is zeroed, and the result is registered as a
// padded value (Note [Padded values in stamping]).
#pragma once

#include "Utilities/Expression/FusedEquation/StampingContext.h"

namespace VexaImplementation {

void stampRaggedConv1dCausalStage(StampingContext &context, const CompiledExecutionStage &stage,
                                  std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                  const StageWorkCounts &work);
void stampRaggedConv1dCausalBackwardDataStage(StampingContext &context, const CompiledExecutionStage &stage,
                                              std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                              const StageWorkCounts &work);
/// The filter gradient: a dense dW computed from the padded X and dY (each entered and tail-zeroed).
void stampRaggedConv1dCausalBackwardFilterStage(StampingContext &context, const CompiledExecutionStage &stage,
                                                std::vector<RuntimeInput> &arguments,
                                                std::vector<uint32_t> dependencies, const StageWorkCounts &work);

}  // namespace VexaImplementation
