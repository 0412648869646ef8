// Checks shared by the dedicated-stage compilers.
#include "Utilities/Expression/EquationCompiler/DedicatedStageChecks.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

// Validates the parts of a stage expression that the dedicated-stage compilers rely on, throwing
// std::runtime_error with wording supplied by the caller. The node lookups return references into
// the expression's own node vector, so the expression must outlive them and its nodes must not be
// reallocated meanwhile. The remaining helpers are plain predicates and an axis normalizer, and
// none of them keeps state.
const ExprNode &stageOutputNode(const PhysicalExpression &expr, const std::string &kindName) {
    if (expr.output_node >= expr.nodes.size())
        throw std::runtime_error(kindName + " stage output_node is out of range.");
    return expr.nodes[expr.output_node];
}

const ExprNode &requireLocalInputOperand(const PhysicalExpression &expr, uint32_t index, const std::string &prefix,
                                         const std::string &name) {
    if (index >= expr.nodes.size())
        throw std::runtime_error(prefix + name + " input index is out of range.");
    // The index has been bounded above, and the type check below is what lets callers dereference
    // input_tensor_dtype without testing it again.
    const ExprNode &node = expr.nodes[index];
    if (node.op != ExprOp::IN)
        throw std::runtime_error(prefix + name + " input must be a local INPUT node.");
    if (!node.input_tensor_dtype.has_value())
        throw std::runtime_error(prefix + name + " input missing resolved input_tensor_dtype.");
    return node;
}

bool isLocalInput(const PhysicalExpression &expr, uint32_t index) {
    return index < expr.nodes.size() && expr.nodes[index].op == ExprOp::IN;
}

void checkRowPartitionBinding(const PhysicalExpression &expr, const ExprNode &node, uint64_t packedRowCapacity,
                              const RowPartitionBindingTexts &texts) {
    const uint32_t slot = node.ragged_runtime_offset_slot;
    if (packedRowCapacity == 0) {
        if (slot != kNoExprNode)
            throw std::runtime_error(texts.denseCarriesBinding);
        return;
    }
    // For example, capacity 128 passes with a batch size of 4 and a maximum of 128 active values,
    // but fails if that maximum is 64.
    if (slot == kNoExprNode || node.ragged_runtime_batch_size == 0 ||
        packedRowCapacity != node.ragged_runtime_max_active_values)
        throw std::runtime_error(texts.packedMissingBinding);
    if (slot >= expr.inputs.size())
        throw std::runtime_error(texts.slotOutOfRange);
    // Being within expr.inputs does not prove that a node reads the slot, so the IN node is
    // searched for separately. The first match is the one whose type is checked.
    const auto carrier = std::find_if(expr.nodes.begin(), expr.nodes.end(), [&](const ExprNode &candidate) {
        return candidate.op == ExprOp::IN && candidate.input_slot == slot;
    });
    if (carrier == expr.nodes.end())
        throw std::runtime_error(texts.slotNotInput);
    if (!carrier->input_tensor_dtype.has_value())
        throw std::runtime_error(texts.missingDType);
}

// Sorting has to come first, since std::unique drops only adjacent repeats: {2, 0, 2} becomes {0,
// 2, 2} and then {0, 2}. The argument is a copy, so the caller's axes stay as they were.
std::vector<uint64_t> sortedUniqueAxes(std::vector<uint64_t> axes) {
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    return axes;
}

bool isRowOffsetsDType(DataType dtype) { return dtype == DataType::UINT32 || dtype == DataType::UINT64; }

}  // namespace VexaImplementation
