// The softmax compiler: dense softmax, softmax over packed ragged rows and its backward.
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/EquationCompiler/DedicatedStageChecks.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

constexpr int32_t kSoftmaxAccurate = 1;
constexpr int32_t kSoftmaxLog = 2;
constexpr int32_t kSoftmaxModeChannel = 1;

}  // namespace

std::shared_ptr<CompiledSoftmax> EquationCompiler::compileSoftmax(const PhysicalExpression &expr) {
    const ExprNode &node = stageOutputNode(expr, "Softmax");
    if (node.op != ExprOp::SOFTMAX && node.op != ExprOp::RAGGED_SOFTMAX_BWD)
        throw std::runtime_error("Softmax stage output node is not a softmax operation.");
    const bool backward = node.op == ExprOp::RAGGED_SOFTMAX_BWD;
    const uint32_t slot = node.ragged_runtime_offset_slot;
    const bool ragged = slot != kNoExprNode;
    if (backward && !ragged)
        throw std::runtime_error("RAGGED_SOFTMAX_BACKWARD requires structural row-partition metadata.");
    if (expr.inputs.size() != (backward ? 3u : ragged ? 2u : 1u))
        throw std::runtime_error("Softmax stage input count does not match its dense/ragged forward/backward contract.");
    if (ragged) {
        if (node.softmax_mode != kSoftmaxModeChannel)
            throw std::runtime_error("Ragged Softmax supports only CHANNEL mode over the final trailing dimension.");
        if (node.softmax_algorithm != kSoftmaxAccurate && node.softmax_algorithm != kSoftmaxLog)
            throw std::runtime_error("Ragged Softmax supports only ACCURATE Softmax or LOG Softmax algorithms.");
    }
    if (node.lhs >= expr.nodes.size())
        throw std::runtime_error("Softmax node is missing its primary input.");
    if (!isLocalInput(expr, node.lhs) || !expr.nodes[node.lhs].input_tensor_dtype.has_value())
        throw std::runtime_error("Softmax primary input must be a local INPUT with resolved dtype.");
    if (!node.output_dtype.has_value())
        throw std::runtime_error("Softmax node missing resolved output_dtype.");
    const DataType input = toSupportedInputDType(node.op, *expr.nodes[node.lhs].input_tensor_dtype);
    if (ragged && *node.output_dtype != input)
        throw std::runtime_error(
            "Ragged Softmax forward/backward requires output storage dtype to match the cuDNN input dtype.");
    if (backward) {
        if (node.rhs >= expr.nodes.size() || node.aux >= expr.nodes.size())
            throw std::runtime_error("Ragged Softmax backward is missing dY or offsets.");
        const ExprNode &gradient = expr.nodes[node.rhs];
        if (gradient.op != ExprOp::IN || !gradient.input_tensor_dtype.has_value() ||
            toSupportedInputDType(node.op, *gradient.input_tensor_dtype) != input)
            throw std::runtime_error("Ragged Softmax backward requires Y and dY with the same supported dtype.");
        const ExprNode &offsets = expr.nodes[node.aux];
        if (offsets.op != ExprOp::IN || !offsets.input_tensor_dtype.has_value() ||
            !isRowOffsetsDType(*offsets.input_tensor_dtype))
            throw std::runtime_error("Ragged Softmax backward offsets must be canonical UINT32/UINT64 input.");
    } else if (ragged) {
        if (slot >= expr.inputs.size())
            throw std::runtime_error("Ragged Softmax offsets input slot is out of range.");
        const auto carrier = std::find_if(expr.nodes.begin(), expr.nodes.end(), [&](const ExprNode &candidate) {
            return candidate.op == ExprOp::IN && candidate.input_slot == slot;
        });
        if (carrier == expr.nodes.end())
            throw std::runtime_error("Ragged Softmax offsets slot does not reference a local INPUT node.");
        if (!carrier->input_tensor_dtype.has_value() || !isRowOffsetsDType(*carrier->input_tensor_dtype))
            throw std::runtime_error("Ragged Softmax offsets must be canonical UINT32/UINT64 input.");
    }
    if (ragged && (node.ragged_runtime_batch_size == 0 || node.ragged_runtime_max_active_values == 0 ||
                   node.ragged_runtime_elements_per_value == 0))
        throw std::runtime_error("Ragged Softmax stage is missing runtime partition metadata.");
    return std::make_shared<CompiledSoftmax>(CompiledSoftmax{
        node.softmax_algorithm, node.softmax_mode, input, *node.output_dtype, backward, slot,
        node.ragged_runtime_batch_size, node.ragged_runtime_max_active_values, node.ragged_runtime_elements_per_value});
}

}  // namespace VexaImplementation
