// One planned execution stage: a small expression cut out of a larger one, with its inputs and outputs.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One value a stage produces.
struct CompiledStageOutput {
    /// The caller's name for the value; empty for an intermediate value no caller asked for.
    std::string name;
    /// The node of the stage expression that computes it, kNoExprNode when absent.
    uint32_t local_node_idx = kNoExprNode;
    uint32_t value_id = 0;
    /// 0 row-major, 1 transposed materialization.
    uint32_t layout = 0;
};

/// The planner's record of one stage. Only the members that identify the generated kernel are held
/// here; the planner adds its bookkeeping members when it is built.
struct PhysicalExecutionStage {
    /// The stage kind, numbered as the compiled stages' kinds (0 fused kernel, 2 reduction, ...).
    uint32_t kind = 0;
    PhysicalExpression expr;
    /// The value id that feeds each input slot of `expr`, in slot order.
    std::vector<uint32_t> inputs;
    std::vector<CompiledStageOutput> outputs;
};

}  // namespace VexaImplementation
