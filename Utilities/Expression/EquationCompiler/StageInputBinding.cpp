// Local inputs of dedicated stages.
#include "Utilities/Expression/EquationCompiler/StageInputBinding.h"

namespace VexaImplementation {

LocalInputDTypes uniformLocalInputDTypes(DataType dtype) { return {dtype, dtype, dtype, dtype, dtype}; }

LocalInputDTypes copiedLocalInputDTypes(const ExprNode &parent, DataType actual) {
    return {actual, parent.output_dtype, parent.compute_dtype, parent.backward_output_dtype,
            parent.backward_compute_dtype};
}

std::string stageArgName(uint32_t slot) { return "__arg" + std::to_string(slot); }

uint32_t appendStageInput(PhysicalExecutionStage &stage, uint32_t valueId, const std::string &name,
                          NamedInput::Kind kind, ExprOp leafOp, const LocalInputDTypes &dtypes) {
    const uint32_t slot = nextStageSlot(stage);
    stage.inputValueIds.push_back(valueId);
    stage.expr.inputs.push_back(NamedInput{name, slot, kind});
    ExprNode leaf;
    leaf.op = leafOp;
    leaf.input_slot = slot;
    leaf.input_tensor_dtype = dtypes.input;
    leaf.output_dtype = dtypes.output;
    leaf.compute_dtype = dtypes.compute;
    leaf.backward_output_dtype = dtypes.backwardOutput;
    leaf.backward_compute_dtype = dtypes.backwardCompute;
    stage.expr.nodes.push_back(leaf);
    return static_cast<uint32_t>(stage.expr.nodes.size() - 1);
}

uint32_t appendStageInput(PhysicalExecutionStage &stage, uint32_t valueId, const LocalInputDTypes &dtypes) {
    return appendStageInput(stage, valueId, stageArgName(nextStageSlot(stage)), NamedInput::Kind::TENSOR, ExprOp::IN,
                            dtypes);
}

void finishSingleOutputStage(PhysicalExecutionStage &stage, const ExprNode &root, const std::string &name,
                             uint32_t valueId, CompiledExecutionStageKind kind) {
    stage.expr.nodes.push_back(root);
    const auto index = static_cast<uint32_t>(stage.expr.nodes.size() - 1);
    stage.expr.output_node = index;
    stage.outputs = {{name, index, valueId, 0}};
    stage.kind = static_cast<uint32_t>(kind);
}

}  // namespace VexaImplementation
