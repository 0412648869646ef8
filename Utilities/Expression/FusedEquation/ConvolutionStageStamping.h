// The driver's handlers of dense convolution stages (forward, backward data, backward filter).
#pragma once

#include "Utilities/Expression/FusedEquation/StampingContext.h"

namespace VexaImplementation {

void stampConvolutionStage(StampingContext &context, const CompiledExecutionStage &stage,
                           std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                           const StageWorkCounts &work);
void stampConvolutionBackwardStage(StampingContext &context, const CompiledExecutionStage &stage,
                                   std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                   const StageWorkCounts &work);

}  // namespace VexaImplementation
