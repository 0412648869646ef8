// Execution planning: one physical expression and its named outputs cut into an ordered list of
// stages, each computing some values from values that earlier stages (or the caller) provide.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/ValueAliases.h"

#include <vector>

namespace VexaImplementation {

// Note [Value ids of a plan]
// Every value that flows between stages has a 32-bit value id. Ids 0 to n-1 are the expression's
// named inputs in slot order; further ids are handed out by one counter, in planning order, for
// each new stage output and each storage alias. A node gets at most one value id and keeps the first
// one. Storage aliases (a reshape or strided view that keeps its element type) make no stage: they
// name the storage of their source under other dimensions.

/// The result of planning.
struct PlannedExecution {
    /// In execution order: every stage reads only values of the inputs, of earlier stages or of
    /// aliases of those.
    std::vector<PhysicalExecutionStage> stages;
    /// One entry per requested output, in request order: its name, node kNoExprNode (a final
    /// entry names a value, not a node), the value id holding it, layout 0.
    std::vector<CompiledStageOutput> outputs;
    std::vector<CompiledValueAlias> valueAliases;
};

/// Plans `outputs` into stages; `outputs` is not modified. Throws std::runtime_error for invalid
/// input and broken plan invariants.
PlannedExecution planExecution(const PhysicalOutputs &outputs);

/// Proves that `plan` runs in order: ids 0 to inputCount-1 are available at the start, aliases make
/// their id available once their source is, and every stage input and final output must be
/// available when it is read. Throws std::runtime_error "Internal error: staged execution plan ...".
void validatePlannedExecutionOrder(const PlannedExecution &plan, uint32_t inputCount);

}  // namespace VexaImplementation
