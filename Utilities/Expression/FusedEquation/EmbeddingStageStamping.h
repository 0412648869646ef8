// The driver's handlers of the embedding lookup and in-place rotary embedding stages.
#pragma once

#include "Utilities/Expression/FusedEquation/StampingContext.h"

namespace VexaImplementation {

void stampEmbeddingLookupStage(StampingContext &context, const CompiledExecutionStage &stage,
                               std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                               const StageWorkCounts &work);
/// The outputs are the rotated inputs themselves: later readers of an output see the input tensor.
void stampInPlaceRopeStage(StampingContext &context, const CompiledExecutionStage &stage,
                           std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                           const StageWorkCounts &work);

}  // namespace VexaImplementation
