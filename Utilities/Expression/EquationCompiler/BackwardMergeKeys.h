// The keys under which backward stages over the same operands and settings fold into one stage,
// so that one library call computes all their outputs.
#pragma once

#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <string>

namespace VexaImplementation {

/// "rmsnorm_bwd", ":<value id>" per input, then the hidden size, packed-row capacity, ragged batch,
/// epsilon and compute type of the stage's output node. Throws std::runtime_error
/// "rmsNormBackwardMergeKey expected an RMSNorm-backward stage." for another stage.
std::string rmsNormBackwardMergeKey(const PhysicalExecutionStage &stage);
/// "attn_bwd", ":<value id>" per input, then the layouts, mask, bounds, scale, flags, paged maximum,
/// dropout and compute type of the output node. Throws std::runtime_error
/// "attentionBackwardMergeKey expected an attention-backward stage." for another stage.
std::string attentionBackwardMergeKey(const PhysicalExecutionStage &stage);

}  // namespace VexaImplementation
