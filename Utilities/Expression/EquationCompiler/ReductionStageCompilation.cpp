// The compilers of reductions, arg min/max, min/max backward and the segmented operations.
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/EquationCompiler/DedicatedStageChecks.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"
#include "Utilities/TensorOperations/Cub/CubReductionTensorChecks.h"

#include <initializer_list>
#include <stdexcept>

namespace VexaImplementation {

namespace {

bool oneOf(ExprOp op, std::initializer_list<ExprOp> ops) {
    for (const ExprOp candidate : ops)
        if (candidate == op)
            return true;
    return false;
}

// FP64 and the integer types are excluded. Segmented broadcast admits FP64 by a separate test, so
// widening this list would also change dense and segmented reductions.
bool isFloatingReductionOutput(DataType dtype) {
    return dtype == DataType::FP16 || dtype == DataType::FP32 || dtype == DataType::FP8_E4M3 ||
           dtype == DataType::FP8_E5M2 || dtype == DataType::BF16;
}

// The one operand of a reduction stage, a local input with its stored type; `kind` begins each message.
DataType singleReductionInput(const PhysicalExpression &expr, const ExprNode &node, const std::string &kind) {
    // Absent and out-of-range operands get separate messages, and both tests must come before the
    // node is indexed.
    if (node.lhs == kNoExprNode)
        throw std::runtime_error(kind + " node is missing its input.");
    if (node.lhs >= expr.nodes.size())
        throw std::runtime_error(kind + " node lhs is out of range.");
    const ExprNode &input = expr.nodes[node.lhs];
    if (input.op != ExprOp::IN)
        throw std::runtime_error(kind + " stage input must be a local INPUT node.");
    // The stored tensor dtype is required; the leaf's output_dtype is not used in its place.
    if (!input.input_tensor_dtype.has_value())
        throw std::runtime_error(kind + " input node missing resolved input_tensor_dtype.");
    return *input.input_tensor_dtype;
}


}  // namespace

// Builds the plan for a dense reduction to a value. The op is confirmed before the operand is
// read, and the plan holds the axes, the accepted input dtype, and the compute and output dtypes,
// with no reference back to the expression.
std::shared_ptr<CompiledReduction> EquationCompiler::compileReduction(const PhysicalExpression &expr) {
    if (expr.inputs.size() != 1)
        throw std::runtime_error("Reduction stage must have exactly one input.");
    const ExprNode &node = stageOutputNode(expr, "Reduction");
    if (!oneOf(node.op, {ExprOp::RSUM, ExprOp::RPROD, ExprOp::RMIN, ExprOp::RMAX, ExprOp::RAVG, ExprOp::RNORM1,
                         ExprOp::RNORM2, ExprOp::RSUMSQ}))
        throw std::runtime_error("Reduction stage output node is not a supported value reduction op.");
    const DataType input = singleReductionInput(expr, node, "Reduction");
    if (!node.output_dtype.has_value())
        throw std::runtime_error("Reduction node missing resolved output_dtype.");
    if (!isFloatingReductionOutput(*node.output_dtype))
        throw std::runtime_error("Floating-point reduction stage requested unsupported output dtype.");
    // Without an explicit compute dtype the output dtype is taken, and the next test then demands
    // FP32. An FP16 output with no compute dtype is therefore refused, while FP16 output with FP32
    // compute passes.
    const DataType compute = node.compute_dtype.value_or(*node.output_dtype);
    if (compute != DataType::FP32)
        throw std::runtime_error("Floating-point reduction stages must compute in FP32.");
    // The recorded input dtype is what toSupportedInputDType returns for this op, which need not
    // be the stored dtype of the operand. Initialisation is positional, so the argument order must
    // follow the members of CompiledReduction.
    return std::make_shared<CompiledReduction>(CompiledReduction{node.op, sortedUniqueAxes(node.reduction_axes),
                                                                 sortedUniqueAxes(node.squeeze_axes),
                                                                 toSupportedInputDType(node.op, input), compute,
                                                                 *node.output_dtype});
}

// Follows the steps of compileReduction with looser dtype rules: the output holds positions, not
// reduced values, so it is not held to the floating list.
std::shared_ptr<CompiledArgMinMax> EquationCompiler::compileArgMinMax(const PhysicalExpression &expr) {
    if (expr.inputs.size() != 1)
        throw std::runtime_error("ArgMinMax stage must have exactly one input.");
    const ExprNode &node = stageOutputNode(expr, "ArgMinMax");
    if (node.op != ExprOp::RARGMIN && node.op != ExprOp::RARGMAX)
        throw std::runtime_error("ArgMinMax stage output node is not a supported arg min/max op.");
    const DataType input = singleReductionInput(expr, node, "ArgMinMax");
    if (!node.output_dtype.has_value())
        throw std::runtime_error("ArgMinMax node missing resolved output_dtype.");
    // A missing compute dtype becomes FP32 here instead of the output dtype, which for an arg
    // reduction says nothing about how the values are compared.
    return std::make_shared<CompiledArgMinMax>(CompiledArgMinMax{
        node.op, sortedUniqueAxes(node.reduction_axes), sortedUniqueAxes(node.squeeze_axes),
        toSupportedInputDType(node.op, input), *node.output_dtype, node.compute_dtype.value_or(DataType::FP32)});
}

// Covers the dense and the segmented gradient of min and max in one plan. Both take the original
// input as lhs and the incoming gradient as rhs; the segmented form adds row offsets in aux.
std::shared_ptr<CompiledReduceMinMaxBackward> EquationCompiler::compileReduceMinMaxBackward(
    const PhysicalExpression &expr) {
    const ExprNode &node = stageOutputNode(expr, "ReduceMinMaxBackward");
    // Decided before the inputs are counted, because the expected count depends on it: three for
    // the segmented ops, two for the dense ones.
    const bool segmented = node.op == ExprOp::SEG_REDUCE_MIN_BW || node.op == ExprOp::SEG_REDUCE_MAX_BW;
    if (!segmented && node.op != ExprOp::RMIN_BW && node.op != ExprOp::RMAX_BW)
        throw std::runtime_error("ReduceMinMaxBackward stage output node is not a supported min/max backward op.");
    if (expr.inputs.size() != (segmented ? 3u : 2u))
        throw std::runtime_error("ReduceMinMaxBackward stage has an unexpected number of inputs.");
    if (node.lhs == kNoExprNode || node.rhs == kNoExprNode || (segmented && node.aux == kNoExprNode))
        throw std::runtime_error("ReduceMinMaxBackward node is missing input, grad, or offsets.");
    // Resolves one operand to its stored dtype after checking its range and that it is a local
    // input. The name goes into the message, so a failure tells which operand was wrong.
    const auto operand = [&](uint32_t index, const std::string &name) {
        if (index >= expr.nodes.size())
            throw std::runtime_error("ReduceMinMaxBackward " + name + " node is out of range.");
        const ExprNode &local = expr.nodes[index];
        if (local.op != ExprOp::IN || !local.input_tensor_dtype.has_value())
            throw std::runtime_error("ReduceMinMaxBackward " + name + " must be a resolved local INPUT node.");
        return *local.input_tensor_dtype;
    };
    const DataType input = operand(node.lhs, "input");
    const DataType grad = operand(node.rhs, "grad");
    // Stays empty for the dense ops, so the plan carries an offsets dtype exactly when segmented
    // is true.
    std::optional<DataType> offsets;
    if (segmented) {
        offsets = operand(node.aux, "offsets");
        if (!isRowOffsetsDType(*offsets))
            throw std::runtime_error("Segmented reduce-min/max backward offsets must have UINT32 or UINT64 dtype.");
        // The offsets alone define what a segmented op reduces over; axes on the same node would
        // describe a second, conflicting reduction.
        if (!node.reduction_axes.empty() || !node.squeeze_axes.empty())
            throw std::runtime_error("Segmented reduce-min/max backward must not carry dense reduction axes.");
        // Zero elements per value would leave the width of a packed value undefined, so it is
        // treated as missing metadata.
        if (node.ragged_runtime_elements_per_value == 0)
            throw std::runtime_error("Segmented reduce-min/max backward is missing elements-per-value metadata.");
    }
    if (!node.output_dtype.has_value())
        throw std::runtime_error("ReduceMinMaxBackward node missing resolved output_dtype.");
    // The input dtype passes through toSupportedInputDType while the gradient dtype is recorded as
    // stored. The compute dtype falls back to FP32, as for arg min/max.
    return std::make_shared<CompiledReduceMinMaxBackward>(CompiledReduceMinMaxBackward{
        node.op, sortedUniqueAxes(node.reduction_axes), sortedUniqueAxes(node.squeeze_axes),
        toSupportedInputDType(node.op, input), grad, *node.output_dtype, node.compute_dtype.value_or(DataType::FP32),
        segmented, offsets});
}

// Expects packed values in lhs and row offsets in rhs. Unlike the dense compiler it records the
// values dtype unchanged and puts no compute dtype in the plan, so a compute dtype on the node has
// no effect here.
std::shared_ptr<CompiledSegmentedReduction> EquationCompiler::compileSegmentedReduction(const PhysicalExpression &expr) {
    if (expr.inputs.size() != 2)
        throw std::runtime_error("Segmented-reduction stage must have exactly two inputs: values and offsets.");
    const ExprNode &node = stageOutputNode(expr, "Segmented-reduction");
    if (!oneOf(node.op, {ExprOp::SEGMENTED_REDUCE_SUM, ExprOp::SEGMENTED_REDUCE_MIN, ExprOp::SEGMENTED_REDUCE_MAX,
                         ExprOp::SEGMENTED_REDUCE_MEAN}))
        throw std::runtime_error("Segmented-reduction stage output node is not a supported segmented reduction op.");
    // Must precede isLocalInput and the dtype reads, which take these indices into expr.nodes.
    if (node.lhs >= expr.nodes.size() || node.rhs >= expr.nodes.size())
        throw std::runtime_error("Segmented-reduction node is missing values or offsets input.");
    if (!isLocalInput(expr, node.lhs) || !isLocalInput(expr, node.rhs))
        throw std::runtime_error("Segmented-reduction stage inputs must be local INPUT nodes.");
    const std::optional<DataType> values = expr.nodes[node.lhs].input_tensor_dtype;
    const std::optional<DataType> offsets = expr.nodes[node.rhs].input_tensor_dtype;
    if (!values.has_value() || !offsets.has_value())
        throw std::runtime_error("Segmented-reduction input nodes missing resolved input_tensor_dtype.");
    if (!node.output_dtype.has_value())
        throw std::runtime_error("Segmented-reduction node missing resolved output_dtype.");
    if (!isRowOffsetsDType(*offsets))
        throw std::runtime_error("Expression segmented-reduction offsets dtype must be UINT32 or UINT64.");
    if (!isFloatingReductionOutput(*values))
        throw std::runtime_error("Expression segmented-reduction input dtype is not supported.");
    // The output dtype is judged by the shared CUB check instead of the local list used for the
    // input. Its exception is caught to put the stage's name in front, keeping the original reason
    // at the end of the message.
    try {
        CubReductionChecks::requireSupportedFloatingStorageDType(*node.output_dtype, "output");
    } catch (const std::exception &refusal) {
        throw std::runtime_error(std::string("Expression segmented-reduction output dtype is not supported: ") +
                                 refusal.what());
    }
    if (node.ragged_runtime_elements_per_value == 0)
        throw std::runtime_error("Expression segmented-reduction elements-per-value metadata must be non-zero.");
    return std::make_shared<CompiledSegmentedReduction>(CompiledSegmentedReduction{
        node.op, *values, *node.output_dtype, *offsets, node.ragged_runtime_elements_per_value});
}

// The reverse direction of a segmented reduction: lhs holds one entry per segment, and the offsets
// in rhs say how far each is spread over the packed output.
std::shared_ptr<CompiledSegmentedBroadcast> EquationCompiler::compileSegmentedBroadcast(const PhysicalExpression &expr) {
    if (expr.inputs.size() != 2)
        throw std::runtime_error("Segmented-broadcast stage must have exactly two inputs.");
    const ExprNode &node = stageOutputNode(expr, "Segmented-broadcast");
    if (node.op != ExprOp::SEGMENTED_BROADCAST)
        throw std::runtime_error("Segmented-broadcast stage output node is not SEGMENTED_BROADCAST.");
    if (node.lhs >= expr.nodes.size() || node.rhs >= expr.nodes.size())
        throw std::runtime_error("Segmented-broadcast node is missing per-segment values or offsets input.");
    // The number of live output values depends on the offsets at run time, so the plan must carry
    // an upper bound for the packed output. The segmented reduction plan has no such field, as its
    // output has one entry per segment.
    if (node.ragged_runtime_max_active_values == 0 || node.ragged_runtime_elements_per_value == 0)
        throw std::runtime_error("Segmented-broadcast node is missing packed output-capacity metadata.");
    if (!isLocalInput(expr, node.lhs) || !isLocalInput(expr, node.rhs))
        throw std::runtime_error("Segmented-broadcast stage inputs must be local INPUT nodes.");
    const std::optional<DataType> values = expr.nodes[node.lhs].input_tensor_dtype;
    const std::optional<DataType> offsets = expr.nodes[node.rhs].input_tensor_dtype;
    if (!values.has_value() || !offsets.has_value() || !node.output_dtype.has_value())
        throw std::runtime_error("Segmented-broadcast stage is missing resolved dtypes.");
    if (!isRowOffsetsDType(*offsets))
        throw std::runtime_error("Segmented-broadcast offsets dtype must be UINT32 or UINT64.");
    // The plan has no compute dtype and allows no conversion, so a change of dtype has to be a
    // separate operation.
    if (*node.output_dtype != *values)
        throw std::runtime_error("Segmented-broadcast input and output dtypes must match.");
    // FP64 is added to the shared floating list for this op, so a broadcast may carry FP64 values
    // that the reductions in this document refuse as output.
    if (!isFloatingReductionOutput(*values) && *values != DataType::FP64)
        throw std::runtime_error("Segmented-broadcast requires a floating expression dtype.");
    // The normalize-by-length flag is passed on as the node has it; nothing here checks it against
    // the dtypes or the capacity.
    return std::make_shared<CompiledSegmentedBroadcast>(
        CompiledSegmentedBroadcast{*values, *node.output_dtype, *offsets, node.ragged_runtime_max_active_values,
                                   node.ragged_runtime_elements_per_value, node.segmented_broadcast_normalize_by_length});
}

}  // namespace VexaImplementation
