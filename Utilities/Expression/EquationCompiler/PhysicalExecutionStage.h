// One planned execution stage: a small expression cut out of a larger one, with its inputs and outputs.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One value a stage produces. In a planner request `node` is a node of the planned expression;
/// in a stage it is a node of the stage's own expression.
struct CompiledStageOutput {
    /// The caller's name for the value; empty for an intermediate value no caller asked for.
    std::string name;
    /// The node that computes it, kNoExprNode when absent.
    uint32_t node = kNoExprNode;
    /// The value id the output defines.
    uint32_t valueId = 0;
    /// 0 plain (row-major), 1 transposed materialization.
    uint32_t layout = 0;
};

/// What the planner asks a stage builder to expose; the same four fields as a stage output.
using RequestedStageOutput = CompiledStageOutput;

/// A fan-in and fan-out a stage reports for the initialisation of one parameter.
struct ParameterFanOverride {
    std::string name;
    uint64_t fanIn = 0;
    uint64_t fanOut = 0;
};

/// The planner's record of one stage.
struct PhysicalExecutionStage {
    /// The stage kind, numbered as the compiled stages' kinds (0 fused kernel, 2 reduction, ...).
    uint32_t kind = 0;
    PhysicalExpression expr;
    /// The value id that feeds each input slot of `expr`, in slot order.
    std::vector<uint32_t> inputValueIds;
    std::vector<CompiledStageOutput> outputs;
    /// Fused stages only: how many nodes of the region each node of `expr` stands for after
    /// de-duplication (one entry per node).
    std::vector<uint32_t> nodeMultiplicities;
    std::vector<ParameterFanOverride> parameterFanOverrides;
};

}  // namespace VexaImplementation
