/*
 * Copies the planner-level fields of a compiled stage into a fresh planned stage, casting its kind
 * to the number the planner uses and leaving the source stage unchanged.
 */
#include "Utilities/Expression/EquationCompiler/PlannedStageForm.h"

namespace VexaImplementation {

PhysicalExecutionStage plannedFormOf(const CompiledExecutionStage &stage) {
    PhysicalExecutionStage planned;
    planned.kind = static_cast<uint32_t>(stage.kind);
    planned.expr = stage.expr;
    planned.inputValueIds = stage.inputValueIds;
    planned.outputs = stage.outputs;
    planned.nodeMultiplicities = stage.nodeMultiplicities;
    planned.parameterFanOverrides = stage.parameterFanOverrides;
    return planned;
}

}  // namespace VexaImplementation
