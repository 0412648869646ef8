// A fused-kernel stage cut down to some of its outputs: the nodes those outputs reach and the inputs
// they read, so that it compiles and launches as a kernel of its own.
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

struct FusedStagePart {
    /// The stage with only the chosen outputs, the nodes they reach (in their original order) and the
    /// input slots they read (renumbered in slot order); it carries no flat kernel of its own.
    CompiledExecutionStage stage;
    /// The stage's arguments for those input slots, in the part's slot order.
    std::vector<RuntimeInput> arguments;
};

/// The part of fused stage `stage` computing its outputs `outputIndices` (in that order) from
/// `arguments`, the stage's arguments in slot order. Throws std::runtime_error for an output index
/// out of range or an argument list of another length than the stage's inputs.
FusedStagePart fusedStagePartForOutputs(const CompiledExecutionStage &stage, const std::vector<uint32_t> &outputIndices,
                                        const std::vector<RuntimeInput> &arguments);

}  // namespace VexaImplementation
