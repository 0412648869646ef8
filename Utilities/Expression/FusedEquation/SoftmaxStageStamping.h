// The driver's handler of softmax stages.
#pragma once

#include "Utilities/Expression/FusedEquation/StampingContext.h"

namespace VexaImplementation {

void stampSoftmaxStage(StampingContext &context, const CompiledExecutionStage &stage,
                       std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                       const StageWorkCounts &work);

}  // namespace VexaImplementation
