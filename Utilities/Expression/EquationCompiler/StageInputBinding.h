// The local inputs of dedicated stages: every operand a stage reads from outside is one named input
// slot and one leaf node reading it, made together.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <optional>
#include <string>

namespace VexaImplementation {

/// The five element-type fields of a local input leaf.
struct LocalInputDTypes {
    std::optional<DataType> input;
    std::optional<DataType> output;
    std::optional<DataType> compute;
    std::optional<DataType> backwardOutput;
    std::optional<DataType> backwardCompute;
};

/// All five fields `dtype`.
LocalInputDTypes uniformLocalInputDTypes(DataType dtype);
/// `actual` as the stored type, the other four copied from `parent` (set or unset).
LocalInputDTypes copiedLocalInputDTypes(const ExprNode &parent, DataType actual);

/// "__arg" followed by the slot in decimal.
std::string stageArgName(uint32_t slot);
/// The slot the next bound input takes: the stage expression's named-input count.
inline uint32_t nextStageSlot(const PhysicalExecutionStage &stage) {
    return static_cast<uint32_t>(stage.expr.inputs.size());
}

/// Appends `valueId` to the stage's inputs, the named input {name, next slot, kind} and a default
/// node of `leafOp` reading that slot with `dtypes`; returns the new node's index.
uint32_t appendStageInput(PhysicalExecutionStage &stage, uint32_t valueId, const std::string &name,
                          NamedInput::Kind kind, ExprOp leafOp, const LocalInputDTypes &dtypes);
/// The usual tensor input: named "__arg<slot>", read by an IN leaf.
uint32_t appendStageInput(PhysicalExecutionStage &stage, uint32_t valueId, const LocalInputDTypes &dtypes);

/// Appends `root` as the stage's output node and its one output {name, root, valueId, layout 0}.
void finishSingleOutputStage(PhysicalExecutionStage &stage, const ExprNode &root, const std::string &name,
                             uint32_t valueId, CompiledExecutionStageKind kind);

}  // namespace VexaImplementation
