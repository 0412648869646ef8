// Stamping a fused element-wise stage directly on padded ragged values.
#pragma once

#include "Utilities/Expression/FusedEquation/StampingContext.h"

namespace VexaImplementation {

/// For a fused stage the compiler marks as padded-ragged pointwise: stamps it as a padded pointwise
/// stage over its padded operands (packed operands of the ragged layout enter the padded region
/// through one pack stage each), keeps its output only in padded form, and returns true. Returns
/// false, stamping nothing, for an unmarked stage and for one whose operands do not all fit (an
/// element-wise operand of another layout, a broadcast of another shape, no ragged operand at all):
/// the caller then stamps it as an ordinary fused kernel. Throws std::runtime_error for marked stages
/// whose compiled metadata is inconsistent ("T8B ..." texts).
bool stampPaddedRaggedPointwiseStage(StampingContext &context, const CompiledExecutionStage &stage);

}  // namespace VexaImplementation
