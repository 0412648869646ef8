// stampPlanImpl: the one road from a finished einsum plan to a stamped einsum. It checks the inputs
// and any preallocated output, chooses the execution path (contraction tree, matrix form, pair
// product or the generic form, with the reason for a generic one), lowers the plan to one expression
// with the output "einsum_output", compiles it as one fused equation and stamps it.
#include "Utilities/Expression/Einsum/EinsumLowering.h"

#include "Utilities/Expression/Einsum/EinsumLabelUtilities.h"
#include "Utilities/Expression/Einsum/StampedEinsum.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {
namespace {

// Carries the outcome of path selection, an expression plus how it was chosen, from choosePath to
// stampPlanImpl. Selection tries the specialised forms first; a helper that cannot express its
// form returns an empty optional, and control falls through to a generic lowering that records
// why. Inconsistent metadata throws instead of falling back. Inputs and any caller-supplied output
// are checked before lowering, and the plan is moved into the StampedEinsum only at the very end,
// since the earlier steps still read it.
struct LoweredEinsum {
    Expression expression;
    EinsumExecutionPath path = EinsumExecutionPath::Generic;
    EinsumGenericExecutionReason reason = EinsumGenericExecutionReason::None;
    bool grouped = false;
};

// Generic lowerings go through here so that a reason always accompanies the path; the
// StampedEinsum constructor rejects Generic combined with None.
LoweredEinsum generic(const EinsumPlan &plan, const std::vector<std::vector<uint64_t>> &inputDims, DataType dtype,
                      EinsumGenericExecutionReason reason) {
    return {genericExpression(plan, inputDims, dtype), EinsumExecutionPath::Generic, reason, false};
}

/// The requested output shape: the equation's, or [1] for a scalar.
std::vector<uint64_t> requestedOutputShape(const ResolvedEinsumEquation &equation) {
    std::vector<uint64_t> shape = equation.output_dimensions;
    if (shape.empty())
        shape = {1};
    // The count is computed only to detect overflow. Extents {4294967296, 4294967296} multiply to
    // 2^64, which no longer fits, so they throw.
    uint64_t count = 1;
    for (const uint64_t extent : shape) {
        if (extent == 0)
            throw std::invalid_argument("Einsum output dimensions must be non-zero.");
        if (__builtin_mul_overflow(count, extent, &count))
            throw std::invalid_argument("Einsum output element count overflows uint64_t.");
    }
    return shape;
}

// Compares half-open byte ranges, so buffers that merely touch do not overlap: [0, 64) and [64,
// 128) give false, while [0, 64) and [32, 96) give true.
bool storageOverlaps(const Tensor &a, const Tensor &b) {
    const auto aBegin = reinterpret_cast<uintptr_t>(a.getMemPtr<void>());
    const auto bBegin = reinterpret_cast<uintptr_t>(b.getMemPtr<void>());
    const uintptr_t aEnd = aBegin + a.getArraySizeInBytes();
    const uintptr_t bEnd = bBegin + b.getArraySizeInBytes();
    return aBegin < bEnd && bBegin < aEnd;
}

// Holds a caller's tensor to what the lowering will produce: same placement and type as the first
// input, dense, and exactly the requested shape, which is [1] for a scalar. Needs at least one
// input, because it reads inputs.front().
void requireUsableOutput(const Tensor &output, const std::vector<Tensor> &inputs, DataType dtype,
                         const std::vector<uint64_t> &shape) {
    if (!output.isInitialized())
        throw std::invalid_argument("Einsum preallocated output tensor is uninitialized.");
    if (output.getPlacement() != inputs.front().getPlacement())
        throw std::invalid_argument("Einsum preallocated output must use the input GPU placement.");
    if (output.getDataType() != dtype)
        throw std::invalid_argument("Einsum preallocated output dtype must match the input dtype.");
    if (!output.isDenseContiguous())
        throw std::invalid_argument("Einsum preallocated output must be dense contiguous.");
    if (output.getDimensions() != shape)
        throw std::invalid_argument("Einsum preallocated output dimensions do not match the resolved equation.");
    // Every input is compared, since writing the result into storage that is still being read
    // could change the operands midway.
    for (const Tensor &input : inputs) {
        if (storageOverlaps(input, output))
            throw std::invalid_argument("Einsum input and output storage must not overlap.");
    }
}

/// The matrix form of two inputs; empty when no expressible layout exists.
std::optional<LoweredEinsum> matrixForm(const EinsumPlan &plan, const LogicalEinsumOperand &lhs,
                                        const LogicalEinsumOperand &rhs, const std::vector<uint64_t> &requestedShape,
                                        DataType dtype) {
    // Without a layout the caller falls back to the generic form. plan.matrixMultiply must already
    // be set, because it is dereferenced right after this check.
    const std::optional<MatrixExpressionLayoutPlan> layout = expressionMatmulLayoutPlan(plan, lhs, rhs);
    if (!layout.has_value())
        return std::nullopt;
    const EinsumMatrixMultiplyPlan &matrix = *plan.matrixMultiply;
    LoweredEinsum lowered;
    lowered.path = matrix.batchLabels.empty() ? EinsumExecutionPath::Matmul : EinsumExecutionPath::BatchedMatmul;
    // Only a batched multiply whose layout has more than one group counts as grouped; a plain
    // Matmul never does.
    lowered.grouped = lowered.path == EinsumExecutionPath::BatchedMatmul && layout->batched.groupCount > 1;
    const Expression product = matrixProductExpression(plan, lhs, rhs, *layout, dtype);

    if (!matrix.outputNeedsPermutation || layout->swapped) {
        // The natural order (or the swapped one) already is the requested order.
        const bool reshape = matrixOutputShape(plan, layout->swapped) != requestedShape;
        lowered.expression = reshape ? product.reshape(requestedShape) : product;
        return lowered;
    }

    const std::vector<int32_t> &outputLabels = plan.equation.output_labels;
    // Both sizes must match, because the permutation picks axes of the natural order and yields
    // one axis per requested output label.
    if (matrix.outputPermutation.size() != matrix.outputLabels.size() ||
        matrix.outputPermutation.size() != outputLabels.size())
        throw std::runtime_error("Einsum matrix output permutation metadata has inconsistent rank.");
    // The product's extents in natural order: batch, rows, columns.
    std::vector<uint64_t> canonical;
    for (const int32_t label : matrix.outputLabels) {
        if (label < 0 || static_cast<size_t>(label) >= plan.equation.label_dimensions.size())
            throw std::runtime_error("Einsum matrix output contains an invalid canonical label.");
        canonical.push_back(plan.equation.label_dimensions[static_cast<size_t>(label)]);
    }
    // These strides must describe the same shape the product is reshaped to below, or the view
    // would address the wrong elements.
    const std::vector<uint64_t> canonicalStrides = denseStrides(canonical);
    std::vector<uint64_t> viewDims, viewStrides;
    // Reorders extents and strides together, so no data moves yet. Natural extents {2, 3, 4} with
    // strides {12, 4, 1} and permutation {0, 2, 1} become extents {2, 4, 3} with strides {12, 1,
    // 4}.
    for (const uint32_t p : matrix.outputPermutation) {
        if (p >= canonical.size())
            throw std::runtime_error("Einsum matrix output permutation contains an out-of-range canonical axis.");
        viewDims.push_back(canonical[p]);
        viewStrides.push_back(canonicalStrides[p]);
    }
    if (viewDims != plan.equation.output_dimensions)
        throw std::runtime_error("Einsum matrix output permutation produced unexpected requested dimensions.");
    // The cast makes the permuted view dense.
    lowered.expression = product.reshape(canonical).stridedView(viewDims, viewStrides, 0).cast(dtype);
    return lowered;
}

// Tries the forms in a fixed order: forced generic, exact tree, beam tree, then the two-operand
// forms. Each generic fallback names the condition that led to it.
LoweredEinsum choosePath(const EinsumPlan &plan, const std::vector<std::vector<uint64_t>> &inputDims,
                         const std::vector<uint64_t> &requestedShape, DataType dtype, bool forceGeneric) {
    using Reason = EinsumGenericExecutionReason;
    if (forceGeneric)
        return generic(plan, inputDims, dtype, Reason::Requested);

    // Noted before the attempts, so that with three or more inputs a tree that could not be
    // lowered is reported differently from a plan that never had one.
    const bool hadTree = plan.exactContraction.has_value() || plan.beamContraction.has_value();
    if (plan.exactContraction.has_value()) {
        const std::optional<LoweredContractionTree> tree = lowerContractionTree(
            plan, inputDims, plan.exactContraction->steps, plan.exactContraction->result, dtype);
        // An empty result is not an error; control moves on to the next form.
        if (tree.has_value())
            return {tree->expression, EinsumExecutionPath::ExactContractionTree, Reason::None, tree->grouped};
    }
    if (plan.beamContraction.has_value()) {
        const std::optional<LoweredContractionTree> tree = lowerContractionTree(
            plan, inputDims, plan.beamContraction->steps, plan.beamContraction->result, dtype);
        if (tree.has_value())
            return {tree->expression, EinsumExecutionPath::BeamContractionTree, Reason::None, tree->grouped};
    }

    const size_t n = inputDims.size();
    if (n == 1)
        return generic(plan, inputDims, dtype, Reason::SingleOperand);
    if (n >= 3)
        return generic(plan, inputDims, dtype, hadTree ? Reason::ContractionTreeLoweringUnavailable
                                                       : Reason::NoContractionTree);
    if (!plan.matrixMultiply.has_value() && !plan.pairProduct.has_value())
        return generic(plan, inputDims, dtype, Reason::NoPairPlan);

    const LogicalEinsumOperand lhs = logicalInputOperand(0, inputDims[0], plan);
    const LogicalEinsumOperand rhs = logicalInputOperand(1, inputDims[1], plan);
    // The matrix form takes precedence: the pair product is used only when the plan has no matrix
    // form, even if it holds both.
    if (!plan.matrixMultiply.has_value())
        return {pairProductExpression(plan, lhs, rhs, dtype), EinsumExecutionPath::PairProduct, Reason::None, false};
    std::optional<LoweredEinsum> matrix = matrixForm(plan, lhs, rhs, requestedShape, dtype);
    if (!matrix.has_value())
        return generic(plan, inputDims, dtype, Reason::MatmulLayoutUnavailable);
    return std::move(*matrix);
}

}  // namespace

std::shared_ptr<StampedEinsum> stampPlanImpl(EinsumPlan plan, const std::vector<Tensor> &inputs,
                                             const std::optional<Tensor> &preallocatedOutput, const Stream &stream,
                                             bool forceGeneric) {
    // Must come first, because the code below takes the data type, placement and device from
    // inputs.front().
    requireSupportedInputs(inputs, stream);
    std::vector<std::vector<uint64_t>> inputDims;
    for (const Tensor &input : inputs)
        inputDims.push_back(input.getDimensions());
    const std::vector<uint64_t> requestedShape = requestedOutputShape(plan.equation);
    const DataType dtype = inputs.front().getDataType();
    if (preallocatedOutput.has_value())
        requireUsableOutput(*preallocatedOutput, inputs, dtype, requestedShape);

    // Runs after the output checks, so an unusable output is rejected before any lowering or
    // compilation.
    const LoweredEinsum lowered = choosePath(plan, inputDims, requestedShape, dtype, forceGeneric);

    const FusedEquation compiled = FusedEquation::compileWithOptions(
        Expression::outputs({{kOutputName, lowered.expression}}).physicalOutputs(),
        inputs.front().getPlacement().getDeviceNum(), false);

    FusedEquation::TensorMap preallocated;
    if (preallocatedOutput.has_value()) {
        preallocated.emplace(kOutputName, *preallocatedOutput);
    } else if (lowered.path == EinsumExecutionPath::Generic && inputs.size() == 1 && plan.reductionAxes.empty()) {
        // A lone view of the input: the output needs storage of its own rather than an alias.
        preallocated.emplace(kOutputName,
                             Tensor(inputs.front().getPlacement(), TensorDescriptor(dtype, requestedShape)));
    }
    // Names follow input order, so inputs[1] is bound as einsum_input_1. Reordering the inputs
    // would feed the wrong operand to the expression.
    FusedEquation::TensorMap bound;
    for (size_t i = 0; i < inputs.size(); ++i)
        bound.emplace("einsum_input_" + std::to_string(i), inputs[i]);

    StampedExecutionPlan stamped = compiled.stamp(bound, stream, {}, preallocated, {});
    // Taken before stamped is moved into the shared execution plan below. The name must be the one
    // the expression was compiled with, or at() throws.
    const Tensor output = stamped.getOutputs().at(kOutputName);
    // Guards against a lowering whose result differs from the request, before callers can see the
    // tensor.
    if (output.getDimensions() != requestedShape || output.getDataType() != dtype)
        throw std::runtime_error("Einsum Expression lowering produced an unexpected output descriptor.");
    auto executionPlan = std::make_shared<StampedExecutionPlan>(std::move(stamped));
    // The plan is moved only now, because path selection and the preallocation test above read it.
    return std::make_shared<StampedEinsum>(std::move(plan), output, stream, lowered.path, lowered.reason,
                                           lowered.grouped, std::move(executionPlan));
}

}  // namespace VexaImplementation
