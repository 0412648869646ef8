// The matmul stage; see Note [Matmul stage inputs].
#include "Utilities/Expression/EquationCompiler/MatmulStageBuilder.h"

#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"
#include "Utilities/Expression/EquationCompiler/StageInputBinding.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Turns node indices of the planned expression into node indices of the stage being built. Its
// methods are const yet change the stage, because they append through a reference; the expression,
// the value ids and the stage must therefore outlive the binder. Each call may add a node, so the
// order of calls decides the slots.
class MatmulStageBinder {
   public:
    MatmulStageBinder(const PhysicalExpression &expr, const StageValueIds &valueIds, PhysicalExecutionStage &stage)
        : expr(expr), valueIds(valueIds), stage(stage) {}

    uint32_t operand(uint32_t global) const {
        if (global >= expr.nodes.size())
            throw std::runtime_error("Matmul/gemm input node index out of range.");
        const ExprNode &parent = expr.nodes[global];
        // Read before the input is appended, so that the name carries the slot which this very
        // input is about to take.
        const uint32_t slot = nextStageSlot(stage);
        std::string inputName;
        uint32_t valueId = 0;
        std::optional<DataType> actual;
        // A value id takes precedence over the operation: a node that an earlier stage has made
        // available is read from there, even if it is an IN leaf. What is stored then has the
        // node's output type.
        if (const auto found = valueIds.find(global); found != valueIds.end()) {
            valueId = found->second;
            inputName = stageArgName(slot) + ":value" + std::to_string(valueId) + ":" + opName(parent.op) + ":node" +
                        std::to_string(global);
            actual = parent.output_dtype;
        } else {
            // Without a value id, only a caller's input can be bound, and its slot in the planned
            // expression serves as the value id. Anything else would have to be computed first,
            // which this stage does not do.
            if (parent.op != ExprOp::IN)
                throw std::runtime_error("Missing value id for matmul/gemm input.");
            valueId = parent.input_slot;
            if (valueId >= expr.inputs.size())
                throw std::runtime_error("Matmul/gemm root input slot is out of range.");
            inputName = stageArgName(slot) + ":root:" + expr.inputs[valueId].name;
            actual = parent.input_tensor_dtype;
        }
        if (!parent.output_dtype.has_value())
            throw std::runtime_error("Matmul/gemm parent node missing resolved output_dtype.");
        // Matters for a caller's input, whose tensor type is separate from the output type checked
        // above.
        if (!actual.has_value())
            throw std::runtime_error("Matmul/gemm parent node missing resolved actual input dtype.");
        // Whatever operation produced the value, the stage sees a plain tensor input, which is the
        // form compileMatmul accepts for its operands.
        return appendStageInput(stage, valueId, inputName, NamedInput::Kind::TENSOR, ExprOp::IN,
                                copiedLocalInputDTypes(parent, *actual));
    }

    uint32_t scalar(uint32_t global) const {
        if (global >= expr.nodes.size())
            throw std::runtime_error("Matmul/gemm scalar node index out of range.");
        const ExprNode &parent = expr.nodes[global];
        if (parent.op == ExprOp::F32) {
            // Takes a node but no slot. In a GEMM with operands at nodes and slots 0 to 2, a
            // constant alpha becomes node 3, and a dynamic beta after it is node 4 in slot 3.
            stage.expr.nodes.push_back(parent);
            return static_cast<uint32_t>(stage.expr.nodes.size() - 1);
        }
        // A factor that is neither a constant nor a runtime scalar is an ordinary tensor value and
        // follows the operand rules, including the need for a value id.
        if (parent.op != ExprOp::RIN && parent.op != ExprOp::TRIN)
            return operand(global);
        const uint32_t callerSlot = parent.input_slot;
        if (callerSlot >= expr.inputs.size())
            throw std::runtime_error("Matmul/gemm dynamic scale parent input slot is out of range.");
        const NamedInput::Kind kind =
            parent.op == ExprOp::RIN ? NamedInput::Kind::RUNTIME_SCALAR : NamedInput::Kind::TENSOR_RUNTIME_SCALAR;
        // Unlike tensor operands, a runtime scalar with no resolved output type is accepted and
        // counts as FP32.
        return appendStageInput(stage, callerSlot, expr.inputs[callerSlot].name, kind, parent.op,
                                {DataType::FP32, parent.output_dtype.value_or(DataType::FP32), parent.compute_dtype,
                                 parent.backward_output_dtype, parent.backward_compute_dtype});
    }

   private:
    const PhysicalExpression &expr;
    const StageValueIds &valueIds;
    PhysicalExecutionStage &stage;
};

// Both axis lists must be exactly {0}: a [batch, n] product reduces to [n], while a sum that keeps
// the axis as [1, n] or also reduces axis 1 does not match.
bool isBiasGradientOf(const ExprNode &reduction, uint32_t product) {
    return reduction.op == ExprOp::RSUM && reduction.lhs == product && reduction.reduction_axes == std::vector<uint64_t>{0} &&
           reduction.squeeze_axes == std::vector<uint64_t>{0};
}

// Partitions are compared by input slot, so two different leaves that read the same offsets input
// still agree. A bad index gives kNoExprNode here and throws later, when the offsets are bound.
uint32_t offsetsInputSlot(const PhysicalExpression &expr, const DirectRaggedRuntimeExtent &extent) {
    return extent.offsetsNode < expr.nodes.size() ? expr.nodes[extent.offsetsNode].input_slot : kNoExprNode;
}

}  // namespace

PhysicalExecutionStage buildMatmulStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                        const std::string &name, const StageValueIds &valueIds,
                                        const std::vector<PendingMatmulBgradOutput> &pendingBgrad) {
    const ExprNode &product = expr.nodes.at(node);
    if (product.op != ExprOp::MATMUL && product.op != ExprOp::GEMM)
        throw std::runtime_error("buildMatmulStage called on non-matmul node.");
    const bool gemm = product.op == ExprOp::GEMM;
    if (product.lhs == kNoExprNode || product.rhs == kNoExprNode || (gemm && product.aux == kNoExprNode))
        throw std::runtime_error("Matmul/gemm node missing required input(s).");

    uint32_t a = product.lhs;
    uint32_t b = product.rhs;
    bool flipA = false;
    bool flipB = false;
    if (product.matmul_backward_epilogue == MatmulBackwardEpilogue::Default) {
        // After peeling, a and b name the nodes beneath the transposes, so it is those that need a
        // value id or must be caller inputs.
        a = peelExplicitTransposeChain(expr, a, flipA);
        b = peelExplicitTransposeChain(expr, b, flipB);
    }
    // Looked up after peeling, so an extent that sits beneath an explicit transpose is found too.
    const std::optional<DirectRaggedRuntimeExtent> extentA = directRaggedRuntimeExtent(expr, a);
    const std::optional<DirectRaggedRuntimeExtent> extentB = directRaggedRuntimeExtent(expr, b);
    // Elements per value are not part of the comparison. When both operands are packed, the count
    // of A is the one recorded below.
    if (extentA && extentB &&
        (offsetsInputSlot(expr, *extentA) != offsetsInputSlot(expr, *extentB) ||
         *extentA->raggedRuntimeBatchSize != *extentB->raggedRuntimeBatchSize ||
         *extentA->maxActiveValues != *extentB->maxActiveValues))
        throw std::runtime_error("Packed MATMUL operands carry incompatible row partitions.");
    if (extentA)
        a = extentA->valuesNode;
    if (extentB)
        b = extentB->valuesNode;

    PhysicalExecutionStage stage;
    const MatmulStageBinder binder(expr, valueIds, stage);
    ExprNode root = product;
    // Operands are bound in a fixed order, A, B, then the GEMM addend, followed by scales and
    // epilogue operand. All must exist in the stage before the root that refers to them is
    // appended.
    root.lhs = binder.operand(a);
    root.rhs = binder.operand(b);
    root.aux = gemm ? binder.operand(product.aux) : kNoExprNode;
    root.alpha_node = product.alpha_node != kNoExprNode ? binder.scalar(product.alpha_node) : kNoExprNode;
    root.beta_node = product.beta_node != kNoExprNode ? binder.scalar(product.beta_node) : kNoExprNode;
    root.matmul_epilogue_aux =
        product.matmul_epilogue_aux != kNoExprNode ? binder.operand(product.matmul_epilogue_aux) : kNoExprNode;
    // Inequality acts as exclusive or: a product that already transposes A, combined with flipA
    // true, gives false, since two transposes cancel.
    root.transpose_lhs = product.transpose_lhs != flipA;
    root.transpose_rhs = product.transpose_rhs != flipB;
    if (const std::optional<DirectRaggedRuntimeExtent> &extent = extentA ? extentA : extentB) {
        // Must be read before the offsets are bound. With only A and B in slots 0 and 1 it yields
        // 2, the slot the next line fills; afterwards it would point one past it.
        root.ragged_runtime_offset_slot = nextStageSlot(stage);
        // The returned node index is dropped because the root refers to its offsets by slot, not
        // by node.
        binder.operand(extent->offsetsNode);
        root.ragged_runtime_batch_size = *extent->raggedRuntimeBatchSize;
        root.ragged_runtime_max_active_values = *extent->maxActiveValues;
        root.ragged_runtime_elements_per_value = *extent->elementsPerValue;
    }
    finishSingleOutputStage(stage, root, name, valueId, CompiledExecutionStageKind::Matmul);

    const uint32_t localProduct = stage.expr.output_node;
    for (const PendingMatmulBgradOutput &gradient : pendingBgrad) {
        if (gradient.reductionNode >= expr.nodes.size())
            throw std::runtime_error("Matmul bias-gradient output node index is out of range.");
        ExprNode reduction = expr.nodes[gradient.reductionNode];
        // Compares with the index in the planned expression, so it has to run before the copy's
        // operand is redirected to the stage's product.
        if (!isBiasGradientOf(reduction, node))
            throw std::runtime_error("Matmul bias-gradient output must be reduce_sum(matmul_output, axis=0).");
        reduction.lhs = localProduct;
        stage.expr.nodes.push_back(reduction);
        stage.outputs.push_back(
            {gradient.name, static_cast<uint32_t>(stage.expr.nodes.size() - 1), gradient.valueId, 0});
    }
    return stage;
}

}  // namespace VexaImplementation
