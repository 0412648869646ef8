// The matmul stage compiler: operand and output types, scales, epilogues, bias gradients and packed rows.
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/EquationCompiler/DedicatedStageChecks.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/Typing/ExpressionDTypes.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Mostly handed to checkRowPartitionBinding; compileMatmul also throws the dense and the
// missing-binding sentences itself.
const RowPartitionBindingTexts kMatmulBinding{
    "Dense MATMUL stage unexpectedly carries a row-partition runtime binding.",
    "Packed MATMUL stage is missing its explicit row-partition runtime binding.",
    "Packed MATMUL row-partition input slot is out of range.",
    "Packed MATMUL row-partition input slot does not reference a local INPUT node.",
    "Packed MATMUL row-partition host carrier is missing its resolved dtype."};

std::string dtypeName(DataType dtype) { return TensorDescriptor::getElementTypeName(dtype); }

bool isFp8(DataType dtype) { return dtype == DataType::FP8_E4M3 || dtype == DataType::FP8_E5M2; }

// Decides whether operand types a and b, addend type c and output type d can run without
// converting a matrix. recordedC receives the addend type to store in the plan; it is written even
// when the answer is false, so use it only after true.
bool isSupportedCombination(DataType a, DataType b, DataType c, DataType d, DataType &recordedC) {
    // Mixed FP8 formats are allowed here, but two FP8_E5M2 operands are not: they drop through to
    // the rules below, which match no FP8 type, and are refused.
    if (isFp8(a) && isFp8(b) && !(a == DataType::FP8_E5M2 && b == DataType::FP8_E5M2)) {
        recordedC = c;
        const bool bothE4M3 = a == DataType::FP8_E4M3 && b == DataType::FP8_E4M3;
        // With a 16-bit addend the output may keep the addend's type or narrow to FP8. Two
        // FP8_E4M3 operands with a BF16 addend can give BF16 or FP8_E4M3 but not FP8_E5M2, which
        // needs one operand of that format.
        if (c == DataType::FP16 || c == DataType::BF16)
            return d == c || d == DataType::FP8_E4M3 || (d == DataType::FP8_E5M2 && !bothE4M3);
        return c == DataType::FP32 && d == DataType::FP32;
    }
    // Outside the FP8 pairs the addend's own type plays no part, and the output type is recorded
    // in its place. FP16 operands with FP32 output record FP32 even for an FP16 addend.
    recordedC = d;
    if (a != b)
        return false;
    // Half-precision operands may widen to FP32 but never switch format: FP16 to FP32 passes, FP16
    // to BF16 does not.
    if (a == DataType::FP16 || a == DataType::BF16)
        return d == a || d == DataType::FP32;
    return a == DataType::FP32 && d == DataType::FP32;
}

// Lists the stored type beside the node's logical and compute types, so a mismatch between them
// shows in the message. A bad slot prints "<invalid>" instead of throwing, which would hide the
// error being reported.
std::string operandDescription(const PhysicalExpression &expr, const char *role, const ExprNode &operand,
                               DataType storage) {
    const uint32_t slot = operand.input_slot;
    std::string text = std::string(role) + "={name='" + (slot < expr.inputs.size() ? expr.inputs[slot].name : "<invalid>") +
                       "',slot=" + std::to_string(slot) + ",storage=" + dtypeName(storage);
    if (operand.output_dtype.has_value())
        text += ",logical=" + dtypeName(*operand.output_dtype);
    if (operand.compute_dtype.has_value())
        text += ",compute=" + dtypeName(*operand.compute_dtype);
    return text + "}";
}

// Reads both operands and the output type unchecked, so call it only once those have been
// validated, as compileMatmul does. The caller passes a and b as stored, before mapping to
// supported types.
std::string unsupportedCombinationText(const PhysicalExpression &expr, const ExprNode &node,
                                       const std::vector<CompiledStageOutput> &outputs, DataType a, DataType b) {
    std::string names;
    for (size_t i = 0; i < outputs.size(); ++i)
        names += (i == 0 ? "'" : ",'") + outputs[i].name + "'";
    return "Matmul requested an unsupported operand/output dtype combination and Vexa will not implicitly convert "
           "matrix operands. Add an explicit expression conversion or choose a directly supported plan. op=" +
           opName(node.op) + ", stage_outputs=[" + names + "], " + operandDescription(expr, "lhs", expr.nodes[node.lhs], a) +
           ", " + operandDescription(expr, "rhs", expr.nodes[node.rhs], b) + ", output=" + dtypeName(*node.output_dtype) +
           ", compute=" + (node.compute_dtype.has_value() ? dtypeName(*node.compute_dtype) : std::string("<unset>")) +
           ", transpose_lhs=" + (node.transpose_lhs ? "true" : "false") +
           ", transpose_rhs=" + (node.transpose_rhs ? "true" : "false") + ".";
}

// A scale factor: constant (multiplied by a constant node) or dynamic (an input slot).
void resolveScale(const PhysicalExpression &expr, uint32_t scaleNode, const std::string &name, double &factor,
                  uint32_t &slot) {
    // With no scale node, both the factor and the slot keep what the caller put there.
    if (scaleNode == kNoExprNode)
        return;
    if (scaleNode >= expr.nodes.size())
        throw std::runtime_error("Matmul stage " + name + " scale node index is out of range.");
    const ExprNode &scale = expr.nodes[scaleNode];
    if (scale.op == ExprOp::F32) {
        // Multiplies instead of assigning, so the node's own factor survives: alpha_fp 0.5 with a
        // constant node of 2 gives 1. The slot stays untouched.
        factor *= scale.scalar_fp;
    } else if (scale.op == ExprOp::IN || scale.op == ExprOp::RIN || scale.op == ExprOp::TRIN) {
        if (scale.input_slot >= expr.inputs.size())
            throw std::runtime_error("Matmul stage " + name + " dynamic scale input slot is out of range.");
        // A dynamic scale leaves the factor alone; the plan then holds both the constant part and
        // the slot. A scale computed by an earlier stage also arrives here, because
        // MatmulStageBinder binds it as an IN node.
        slot = scale.input_slot;
    } else {
        throw std::runtime_error("Matmul stage " + name +
                                 " dynamic scale must be a local INPUT, RUNTIME_SCALAR, TENSOR_RUNTIME_SCALAR, or "
                                 "SCALAR_FP node.");
    }
}

}  // namespace

// Turns a stage such as buildMatmulStage produces into a plan. It validates operands, epilogue and
// secondary outputs first, then settles the types, and fills in the remaining fields last, so a
// failure throws before any plan is returned.
std::shared_ptr<CompiledMatmul> EquationCompiler::compileMatmul(const PhysicalExpression &expr,
                                                                const std::vector<CompiledStageOutput> &outputs) {
    const ExprNode &node = stageOutputNode(expr, "Matmul");
    if (node.op != ExprOp::MATMUL && node.op != ExprOp::GEMM)
        throw std::runtime_error("Matmul stage output node is not a supported matmul/gemm op.");
    const bool gemm = node.op == ExprOp::GEMM;
    // Counts the matrix operands only; dynamic scales, an epilogue operand and row offsets come on
    // top.
    const size_t minimumInputs = gemm ? 3 : 2;
    if (expr.inputs.size() < minimumInputs)
        throw std::runtime_error("Matmul stage must have at least " + std::to_string(minimumInputs) + " inputs.");
    if (node.lhs == kNoExprNode || node.rhs == kNoExprNode || (gemm && node.aux == kNoExprNode))
        throw std::runtime_error("Matmul/gemm node is missing required input(s).");
    // Types are taken from what the tensors hold in memory, not from the nodes' logical output
    // types, since the matrices are multiplied as stored.
    const DataType aStored = *requireLocalInputOperand(expr, node.lhs, "Matmul stage ", "lhs").input_tensor_dtype;
    const DataType bStored = *requireLocalInputOperand(expr, node.rhs, "Matmul stage ", "rhs").input_tensor_dtype;
    const std::optional<DataType> cStored =
        gemm ? requireLocalInputOperand(expr, node.aux, "Matmul stage ", "aux").input_tensor_dtype : std::nullopt;

    auto plan = std::make_shared<CompiledMatmul>();
    // The auxiliary operand is required and recorded for backward epilogues only; under Default
    // the plan's two fields keep their initial values.
    if (node.matmul_backward_epilogue != MatmulBackwardEpilogue::Default) {
        if (node.matmul_epilogue_aux == kNoExprNode)
            throw std::runtime_error("Matmul backward epilogue requires an aux input node.");
        const ExprNode &aux =
            requireLocalInputOperand(expr, node.matmul_epilogue_aux, "Matmul stage ", "backward epilogue aux");
        plan->backwardEpilogueAuxSlot = aux.input_slot;
        plan->backwardEpilogueAuxDType = aux.input_tensor_dtype;
    }

    bool anyBiasGradient = false;
    for (const CompiledStageOutput &output : outputs) {
        // The product itself and outputs without a node need no check; whatever remains has to be
        // a bias gradient.
        if (output.node == kNoExprNode || output.node == expr.output_node)
            continue;
        if (output.node >= expr.nodes.size())
            throw std::runtime_error("Matmul stage output local node index is out of range.");
        const ExprNode &reduction = expr.nodes[output.node];
        if (reduction.op != ExprOp::RSUM || reduction.lhs != expr.output_node ||
            reduction.reduction_axes != std::vector<uint64_t>{0} || reduction.squeeze_axes != std::vector<uint64_t>{0})
            throw std::runtime_error("Matmul stage secondary output must be a reduce_sum(axis=0) bias-gradient output.");
        if (!reduction.output_dtype.has_value())
            throw std::runtime_error("Matmul stage bias-gradient output missing resolved output_dtype.");
        // Several gradient outputs may share the stage, but the plan has one type for them: FP32
        // beside FP16 throws, FP32 twice passes.
        if (plan->biasGradientDType.has_value() && *plan->biasGradientDType != *reduction.output_dtype)
            throw std::runtime_error("Matmul stage has incompatible bias-gradient output dtypes.");
        plan->biasGradientDType = reduction.output_dtype;
        anyBiasGradient = true;
    }
    if (anyBiasGradient && node.matmul_backward_epilogue == MatmulBackwardEpilogue::Default)
        throw std::runtime_error("Matmul stage bias-gradient output requires a backward epilogue matmul plan.");
    // Has to precede the type selection, which dereferences the output type.
    if (!node.output_dtype.has_value())
        throw std::runtime_error("Matmul/gemm node missing resolved output_dtype.");

    std::vector<DataType> operandTypes = {aStored, bStored};
    if (cStored.has_value())
        operandTypes.push_back(*cStored);
    // Recorded in the plan only. The combination check below works on the separate operand types,
    // so promotion cannot make an unsupported mix acceptable.
    const DataType promoted = toSupportedInputDType(node.op, promoteTensorValueDTypes(operandTypes));
    const DataType a = toSupportedInputDType(node.op, aStored);
    const DataType b = toSupportedInputDType(node.op, bStored);
    // A MATMUL has no addend, so the output type stands in. Hence two FP8_E4M3 operands with
    // FP8_E4M3 output are refused for MATMUL, yet accepted for a GEMM whose addend is BF16.
    const DataType c = gemm ? toSupportedInputDType(node.op, *cStored) : *node.output_dtype;
    DataType recordedC = c;
    if (!isSupportedCombination(a, b, c, *node.output_dtype, recordedC))
        throw std::runtime_error(unsupportedCombinationText(expr, node, outputs, aStored, bStored));

    plan->op = node.op;
    plan->transposeA = node.transpose_lhs;
    plan->transposeB = node.transpose_rhs;
    plan->transposeC = node.transpose_aux;
    // The node's factors must be in the plan before resolveScale runs, as it multiplies constants
    // into them; set afterwards, they would overwrite that product.
    plan->alpha = node.alpha_fp;
    plan->beta = node.beta_fp;
    resolveScale(expr, node.alpha_node, "alpha", plan->alpha, plan->alphaScaleSlot);
    resolveScale(expr, node.beta_node, "beta", plan->beta, plan->betaScaleSlot);
    // Packed and dense products are told apart by this field, not by the offsets slot.
    // buildMatmulStage sets the slot for any direct ragged extent but copies this field from the
    // product, so such a product must already carry a binding other than None, or the dense branch
    // throws.
    if (node.matmul_packed_row_binding != MatmulPackedRowBinding::None) {
        // A packed product without a capacity has no partition to bind.
        if (node.matmul_packed_row_capacity == 0)
            throw std::runtime_error(kMatmulBinding.packedMissingBinding);
        checkRowPartitionBinding(expr, node, node.matmul_packed_row_capacity, kMatmulBinding);
    } else if (node.ragged_runtime_offset_slot != kNoExprNode)
        throw std::runtime_error(kMatmulBinding.denseCarriesBinding);
    plan->promotedDType = promoted;
    // The mapped operand types go into the plan, and for the addend the type chosen by the
    // combination check, which can differ from the stored one.
    plan->aDType = a;
    plan->bDType = b;
    plan->cDType = recordedC;
    plan->outputDType = *node.output_dtype;
    // Without an explicit compute type, the product is computed in its output type.
    plan->computeDType = node.compute_dtype.value_or(*node.output_dtype);
    plan->epilogue = node.matmul_epilogue;
    plan->backwardEpilogue = node.matmul_backward_epilogue;
    plan->forwardEpilogueAux = node.matmul_forward_epilogue_aux;
    plan->packedRowBinding = node.matmul_packed_row_binding;
    plan->packedRowCapacity = node.matmul_packed_row_capacity;
    // For a dense product this is kNoExprNode, as ensured by the branch above.
    plan->rowPartitionSlot = node.ragged_runtime_offset_slot;
    plan->raggedBatchSize = node.ragged_runtime_batch_size;
    return plan;
}

// Answers whether a following activation can be merged into this product as its epilogue. Indices
// outside the nodes or the dimension list give false instead of throwing, so it can be asked about
// any node.
bool canFuseMatmulActivationEpilogue(const PhysicalExpression &expr, uint32_t node,
                                     const std::vector<std::vector<uint64_t>> &outputDims) {
    if (node >= expr.nodes.size() || node >= outputDims.size())
        return false;
    const ExprNode &product = expr.nodes[node];
    // The product must still be plain: no epilogue of either direction, no epilogue operand, no
    // packed rows and no transpose flag on any operand. The output must have two dimensions, so
    // {32, 64} qualifies and {4, 32, 64} does not. Scales and element types are not considered.
    return (product.op == ExprOp::MATMUL || product.op == ExprOp::GEMM) &&
           product.matmul_epilogue == MatmulEpilogue::Default &&
           product.matmul_backward_epilogue == MatmulBackwardEpilogue::Default &&
           product.matmul_epilogue_aux == kNoExprNode && !product.matmul_forward_epilogue_aux &&
           product.matmul_packed_row_binding == MatmulPackedRowBinding::None && outputDims[node].size() == 2 &&
           !product.transpose_lhs && !product.transpose_rhs && !product.transpose_aux;
}

}  // namespace VexaImplementation
