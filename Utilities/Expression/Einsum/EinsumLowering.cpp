// The einsum lowering builders; see EinsumLowering.h. Every product, reduction and matmul computes in
// fp32 and converts back to the einsum dtype; diagonals, permutations and broadcasts are strided views
// or unsqueezes, so a copy is made only where a matrix layout or an output permutation needs one.
#include "Utilities/Expression/Einsum/EinsumLowering.h"

#include "Utilities/Expression/Einsum/EinsumLabelUtilities.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace VexaImplementation {
namespace {

// Turns einsum plans into Expression graphs, either as one product over all inputs followed by a
// single reduction, or as a tree of pairwise steps. The tree keeps partial results in a map keyed
// by the mask of the operands they cover; a step takes two entries out and puts their join back,
// so a subtree must be finished before the step that uses it. Each step is lowered as a matmul, an
// elementwise pair product or a general multiply and sum. Labels, extents and strides travel with
// every partial expression and must describe its real storage, because later steps build strided
// views from them. Planner metadata is therefore compared with the runtime layout along the way.
constexpr uint64_t kSqueezeEveryAxis = std::numeric_limits<uint64_t>::max();

std::string inputName(size_t index) { return "einsum_input_" + std::to_string(index); }

bool isIdentity(const std::vector<uint32_t> &permutation) {
    // An empty permutation counts as the identity, so genericExpression builds no view for a
    // scalar input without diagonals.
    for (size_t i = 0; i < permutation.size(); ++i) {
        if (permutation[i] != i)
            return false;
    }
    return true;
}

std::vector<uint64_t> widen(const std::vector<uint32_t> &positions) {
    return std::vector<uint64_t>(positions.begin(), positions.end());
}

// Callers pass a product already computed in fp32, so the cast would change nothing for that type.
Expression castUnlessFp32(const Expression &expression, DataType dtype) {
    return dtype == DataType::FP32 ? expression : expression.cast(dtype);
}

/// The sum over `axes` in fp32, stored as `dtype`; with no surviving axis the result is one element.
Expression sumAway(const Expression &product, const std::vector<uint64_t> &axes, bool scalarResult, DataType dtype) {
    // Normally just the summed axes are squeezed, which leaves the surviving ones in their order.
    // For a scalar result the sentinel stands in for the axis list.
    const std::vector<uint64_t> squeeze = scalarResult ? std::vector<uint64_t>{kSqueezeEveryAxis} : axes;
    return product.reduction(ExprOp::RSUM, axes, squeeze, DataType::FP32).withOutputDType(dtype);
}

/// The plan of one tree step, on which the pair builders run.
EinsumPlan stepPlanOf(const EinsumPairPhysicalCandidate &candidate, std::vector<uint64_t> runtimeLabelSizes) {
    // Only the fields the matrix and pair-product builders read are filled. `iterationLabels`
    // stays empty, which is why lowerContractionTree hands lowerGenericPair the plan of the whole
    // equation instead.
    EinsumPlan step;
    step.kind = candidate.kind;
    step.equation.label_dimensions = std::move(runtimeLabelSizes);
    step.equation.output_labels = candidate.result.labels;
    step.equation.output_dimensions = candidate.result.dims;
    step.matrixMultiply = candidate.matrixMultiply;
    step.pairProduct = candidate.pairProduct;
    return step;
}

/// Records the sizes of one operand's labels; an extent of 1 against a larger one is a broadcast.
void recordRuntimeLabelSizes(const LogicalEinsumOperand &operand, std::vector<uint64_t> &sizes) {
    if (operand.labels.size() != operand.dims.size())
        throw std::runtime_error(
            "Einsum contraction-tree runtime operand label/dimension metadata has inconsistent rank.");
    for (size_t axis = 0; axis < operand.labels.size(); ++axis) {
        const int32_t label = operand.labels[axis];
        if (label < 0 || static_cast<size_t>(label) >= sizes.size())
            throw std::runtime_error("Einsum contraction-tree runtime operand contains an invalid label.");
        uint64_t &recorded = sizes[static_cast<size_t>(label)];
        const uint64_t extent = operand.dims[axis];
        // Zero means not seen yet. Extents 1 then 5 record 5, 5 then 1 keep 5, and 5 then 3 throw,
        // so the larger side of a broadcast is kept in either order.
        if (recorded > 1 && extent != recorded) {
            if (extent != 1)
                throw std::runtime_error("Einsum contraction-tree runtime operands have incompatible logical dimensions.");
            continue;
        }
        recorded = extent;
    }
}

/// A matrix step of a tree: the planner's candidate, realised with the runtime layouts.
std::optional<LoweredContractionTree> lowerMatrixStep(const EinsumPlan &stepPlan,
                                                      const EinsumPairPhysicalCandidate &candidate,
                                                      const LogicalEinsumOperand &left,
                                                      const LogicalEinsumOperand &right, DataType dtype) {
    const std::optional<MatrixExpressionLayoutPlan> layout =
        expressionMatmulLayoutPlan(stepPlan, left, right, candidate.swapped);
    // The candidate's costs and result strides rest on its choice of which operands to copy. If
    // the runtime layout chooses differently they no longer apply, and the empty result makes
    // lowerContractionTree give up the whole tree.
    if (!layout.has_value() || layout->lhs.materialize != candidate.materializeLhs ||
        layout->rhs.materialize != candidate.materializeRhs)
        return std::nullopt;
    const EinsumMatrixMultiplyPlan &matrix = *stepPlan.matrixMultiply;
    LoweredContractionTree lowered;
    lowered.grouped = !matrix.batchLabels.empty() && layout->batched.groupCount > 1;
    Expression product = matrixProductExpression(stepPlan, left, right, *layout, dtype);

    // A matmul yields batch, row and column axes in that order. The swapped form computes the
    // transposed product, so the column labels come before the row labels.
    const std::vector<int32_t> physicalLabels =
        layout->swapped ? concatenateLabels(matrix.batchLabels, matrix.rhsColumnLabels, matrix.lhsRowLabels)
                        : concatenateLabels(matrix.batchLabels, matrix.lhsRowLabels, matrix.rhsColumnLabels);
    const std::vector<uint64_t> &sizes = stepPlan.equation.label_dimensions;
    std::vector<uint64_t> physicalDims;
    for (const int32_t label : physicalLabels) {
        if (label < 0 || static_cast<size_t>(label) >= sizes.size())
            throw std::runtime_error("Einsum selected pair candidate contains an invalid result label.");
        // A size still at zero means neither operand carried the label, so no extent is known for
        // the reshape.
        if (sizes[static_cast<size_t>(label)] == 0)
            throw std::runtime_error("Einsum selected pair candidate references an unresolved result label.");
        physicalDims.push_back(sizes[static_cast<size_t>(label)]);
    }
    // Splits the merged matrix axes back into one axis per label. Row labels of extents 3 and 4
    // arrive as 12 rows and become two axes again; a result without labels is stored as one
    // element.
    product = product.reshape(physicalDims.empty() ? std::vector<uint64_t>{1} : physicalDims);

    const EinsumLogicalOperandPlan &result = candidate.result;
    if (physicalLabels != result.labels) {
        if (result.labels.empty())
            throw std::runtime_error("Einsum selected matrix candidate cannot permute a non-scalar backing to scalar.");
        // Reorders axes through strides without moving data. A physical order [i, k] with extents
        // [3, 5] has strides [5, 1], so the result order [k, i] reads extents [5, 3] with strides
        // [1, 5].
        const std::vector<uint64_t> physicalStrides = denseStrides(physicalDims);
        std::vector<uint64_t> strides;
        for (const int32_t label : result.labels) {
            const auto found = std::find(physicalLabels.begin(), physicalLabels.end(), label);
            if (found == physicalLabels.end())
                throw std::runtime_error("Einsum selected pair result label is absent from its physical backing.");
            strides.push_back(physicalStrides[static_cast<size_t>(found - physicalLabels.begin())]);
        }
        // Without an output copy this view is what the next step reads, so its strides must equal
        // the planned ones. With a copy the planned strides describe the copy, and the comparison
        // does not apply.
        if (!candidate.materializeOutput && strides != result.strides)
            throw std::runtime_error("Einsum selected matrix candidate runtime strides differ from planner metadata.");
        product = product.stridedView(result.dims, strides, 0);
    }
    // The matmul already yields `dtype`; the cast is here as the copy that writes the permuted
    // view into storage of its own.
    if (candidate.materializeOutput)
        product = product.cast(dtype);
    lowered.expression = product;
    return lowered;
}

/// A GENERAL step: both operands aligned to result + contracted labels, multiplied and summed.
Expression lowerGenericPair(const EinsumPlan &plan, const EinsumPairPhysicalCandidate &candidate,
                            const LogicalEinsumOperand &left, const LogicalEinsumOperand &right, DataType dtype) {
    std::vector<int32_t> participating = left.labels;
    for (const int32_t label : right.labels) {
        if (std::find(participating.begin(), participating.end(), label) == participating.end())
            participating.push_back(label);
    }
    const std::vector<int32_t> &resultLabels = candidate.result.labels;
    std::vector<int32_t> contracted;
    // Walking the plan's iteration order makes the order of the contracted labels independent of
    // which operand is on the left.
    for (const int32_t label : plan.iterationLabels) {
        const bool participates = std::find(participating.begin(), participating.end(), label) != participating.end();
        const bool survives = std::find(resultLabels.begin(), resultLabels.end(), label) != resultLabels.end();
        if (participates && !survives)
            contracted.push_back(label);
    }
    // Left [i, j], right [j, k] and result [i, k] give three participating labels, two surviving
    // and one contracted. The counts disagree when a label is absent from the iteration order or
    // when the result names a label neither operand has.
    if (participating.size() != resultLabels.size() + contracted.size())
        throw std::runtime_error("Einsum selected generic pair could not order every participating label.");
    // Result labels lead, so the contracted axes are the trailing ones and the sum leaves the rest
    // already in result order.
    std::vector<int32_t> order = resultLabels;
    order.insert(order.end(), contracted.begin(), contracted.end());

    const Expression product = alignLogicalPairOperandToOutput(left, order).cast(DataType::FP32) *
                               alignLogicalPairOperandToOutput(right, order).cast(DataType::FP32);
    // With nothing to sum, the product already has the result's axes, and only the stored type
    // remains to be set.
    if (contracted.empty())
        return castUnlessFp32(product, dtype);
    std::vector<uint64_t> axes;
    for (size_t axis = resultLabels.size(); axis < order.size(); ++axis)
        axes.push_back(axis);
    return sumAway(product, axes, resultLabels.empty(), dtype);
}

}  // namespace

// Multiplies all inputs from left to right and sums once at the end, without pairwise contraction.
// `inputDims` must follow the operand order of the plan, since its index selects the input name,
// the operand plan and the resolved operand.
Expression genericExpression(const EinsumPlan &plan, const std::vector<std::vector<uint64_t>> &inputDims,
                             DataType dtype) {
    std::vector<Expression> viewed;
    for (size_t i = 0; i < inputDims.size(); ++i) {
        Expression e = Expression::input(inputName(i));
        const EinsumOperandPlan &operandPlan = plan.operands.at(i);
        const ResolvedEinsumOperand &resolved = plan.equation.inputs.at(i);
        // A plain input is used as it is. A repeated label needs strides that walk the diagonal:
        // in a dense 3 by 3 input one diagonal step is 3 + 1 = 4 elements.
        if (!operandPlan.diagonals.empty() || !isIdentity(operandPlan.permutation)) {
            const std::vector<uint64_t> strides = diagonalizedStrides(resolved, inputDims[i], operandPlan);
            std::vector<uint64_t> viewDims, viewStrides;
            // Extents and strides are permuted together; pairing one with the other's old order
            // would read the wrong elements.
            for (const uint32_t p : operandPlan.permutation) {
                if (p >= operandPlan.dims.size() || p >= strides.size())
                    throw std::runtime_error("Einsum planner produced an out-of-range operand permutation.");
                viewDims.push_back(operandPlan.dims[p]);
                viewStrides.push_back(strides[p]);
            }
            if (viewDims.empty())
                throw std::runtime_error("Einsum execution cannot construct an empty-rank strided view.");
            e = e.stridedView(viewDims, viewStrides, 0);
        }
        // Every input takes the rank of the iteration order and broadcasts against the others.
        if (!operandPlan.missingAxes.empty())
            e = e.unsqueeze(widen(operandPlan.missingAxes));
        viewed.push_back(e);
    }
    if (viewed.empty())
        throw std::invalid_argument("Einsum requires at least one input tensor.");

    Expression product = viewed.front();
    // A lone input skips the fp32 cast, since there is nothing to multiply; if axes are summed,
    // the reduction is still requested in fp32.
    if (viewed.size() > 1) {
        product = viewed.front().cast(DataType::FP32);
        for (size_t i = 1; i < viewed.size(); ++i)
            product = Expression::binaryOp(product, viewed[i].cast(DataType::FP32), ExprOp::MUL);
    }
    if (!plan.reductionAxes.empty())
        return sumAway(product, widen(plan.reductionAxes), plan.equation.output_dimensions.empty(), dtype);
    // A single input without a reduction was never converted, so it is returned as the input
    // itself or a view of it.
    return viewed.size() == 1 ? product : castUnlessFp32(product, dtype);
}

// The order of steps matters. Summed labels go first, then singleton labels are dropped, and what
// remains is aligned to the output labels, so labels outside the output have to be gone by then.
// The pre-reductions use fp32, so their sums are not narrowed to `dtype` before the product.
Expression pairProductExpression(const EinsumPlan &plan, LogicalEinsumOperand lhs, LogicalEinsumOperand rhs,
                                 DataType dtype) {
    if (!plan.pairProduct.has_value())
        throw std::runtime_error("Einsum pair-product lowering requires a pair-product plan.");
    const EinsumPairProductPlan &pair = *plan.pairProduct;
    lhs = preReduceLogicalOperand(std::move(lhs), pair.lhsReducedLabels, DataType::FP32);
    rhs = preReduceLogicalOperand(std::move(rhs), pair.rhsReducedLabels, DataType::FP32);
    lhs = elideLogicalSingletonLabels(std::move(lhs), pair.lhsElidedLabels);
    rhs = elideLogicalSingletonLabels(std::move(rhs), pair.rhsElidedLabels);
    // In a tree step these are the labels of that step's result, set by stepPlanOf, not the output
    // of the whole equation.
    const std::vector<int32_t> &target = plan.equation.output_labels;
    const Expression product =
        Expression::binaryOp(alignLogicalPairOperandToOutput(std::move(lhs), target).cast(DataType::FP32),
                             alignLogicalPairOperandToOutput(std::move(rhs), target).cast(DataType::FP32), ExprOp::MUL);
    return castUnlessFp32(product, dtype);
}

// Produces one matmul operand either as a view over existing storage or as a dense copy.
// Pre-reduction and elision come first on both paths, because they change the axes that the layout
// and the permutation refer to.
Expression matrixOperandExpression(const EinsumPlan &plan, LogicalEinsumOperand operand,
                                   const EinsumMatrixOperandPlan &operandPlan, const std::vector<int32_t> &reducedLabels,
                                   const std::vector<int32_t> &elidedLabels, uint64_t rows, uint64_t cols,
                                   const MatrixOperandLayoutPlan &layout, DataType dtype) {
    operand = preReduceLogicalOperand(std::move(operand), reducedLabels, dtype);
    operand = elideLogicalSingletonLabels(std::move(operand), elidedLabels);
    // Without a copy, the layout's extents, strides and offset address the operand as the two
    // steps above leave it, so they must have been planned for that form.
    if (!layout.materialize)
        return operand.expression.stridedView(layout.layout.dimensions, layout.layout.strides,
                                              layout.layout.elementOffset);

    const std::vector<uint32_t> &permutation = operandPlan.permutation;
    if (permutation.size() != operand.dims.size() || operand.dims.size() != operand.labels.size() ||
        operand.dims.size() != operand.strides.size())
        throw std::runtime_error("Einsum matrix materialization source metadata has inconsistent rank.");
    // The copy path first reads the axes in matrix order through a view, then inserts axes for
    // absent labels, and only then copies. The reshape merges neighbouring axes, which is correct
    // only once they are in this order.
    std::vector<uint64_t> viewDims, viewStrides;
    for (const uint32_t p : permutation) {
        if (p >= operand.dims.size())
            throw std::runtime_error("Einsum matrix materialization permutation contains an out-of-range source axis.");
        viewDims.push_back(operand.dims[p]);
        viewStrides.push_back(operand.strides[p]);
    }
    // An operand left without labels has no axes to build a view from.
    if (viewDims.empty())
        throw std::runtime_error("Einsum cannot materialize an empty-rank matrix operand permutation.");
    Expression e = operand.expression.stridedView(viewDims, viewStrides, 0);
    if (!operandPlan.missingAxes.empty())
        e = e.unsqueeze(widen(operandPlan.missingAxes));
    // The cast is the copy into the dense stored shape.
    return e.cast(dtype).reshape(matrixOperandStoredShape(plan, operandPlan, rows, cols));
}

// The plan must have `matrixMultiply` set; lowerContractionTree ensures this by branching on it
// before a matrix step. The left operand is m by k and the right one k by n, before any
// transposition.
Expression matrixProductExpression(const EinsumPlan &plan, const LogicalEinsumOperand &lhs,
                                   const LogicalEinsumOperand &rhs, const MatrixExpressionLayoutPlan &layout,
                                   DataType dtype) {
    const EinsumMatrixMultiplyPlan &matrix = *plan.matrixMultiply;
    const Expression lhsExpression =
        matrixOperandExpression(plan, lhs, matrix.lhs, matrix.lhsReducedLabels, matrix.lhsElidedLabels, matrix.m,
                                matrix.k, layout.lhs, dtype);
    const Expression rhsExpression =
        matrixOperandExpression(plan, rhs, matrix.rhs, matrix.rhsReducedLabels, matrix.rhsElidedLabels, matrix.k,
                                matrix.n, layout.rhs, dtype);
    // Uses the identity that the transpose of A times B is B transposed times A transposed: the
    // operands trade places and both flags flip. With m = 3 and n = 5 the product is 5 by 3, and
    // lowerMatrixStep lists its labels to match.
    if (layout.swapped)
        return Expression::matmul(rhsExpression, lhsExpression, !layout.rhs.transposed, !layout.lhs.transposed,
                                  DataType::FP32, dtype);
    return Expression::matmul(lhsExpression, rhsExpression, layout.lhs.transposed, layout.rhs.transposed,
                              DataType::FP32, dtype);
}

// Returns an empty result when this tree cannot be lowered: an operand count outside 3 to 63, a
// matrix layout that departs from the plan, or a kind without a builder. Metadata that contradicts
// itself throws instead.
std::optional<LoweredContractionTree> lowerContractionTree(const EinsumPlan &plan,
                                                           const std::vector<std::vector<uint64_t>> &inputDims,
                                                           const std::vector<EinsumExactContractionStep> &steps,
                                                           const EinsumLogicalOperandPlan &result, DataType dtype) {
    const size_t n = plan.logicalOperands.size();
    // The upper bound keeps every operand on its own bit of a 64-bit mask.
    if (n < 3 || n > 63)
        return std::nullopt;
    if (inputDims.size() != n)
        throw std::runtime_error("Einsum contraction-tree input metadata count does not match its planner operands.");
    // Each step replaces two partial results by one, so n operands need exactly n - 1 steps.
    if (steps.size() != n - 1)
        throw std::runtime_error("Einsum contraction tree does not contain one binary step per operand merge.");

    // Operand i starts under the mask with only bit i set, so operand 2 is found under 4.
    std::unordered_map<uint64_t, LogicalEinsumOperand> pending;
    for (size_t i = 0; i < n; ++i)
        pending.emplace(uint64_t{1} << i, logicalInputOperand(i, inputDims[i], plan));

    bool grouped = false;
    // For three operands, the steps (1, 2) to 3 and (3, 4) to 7 run in this order; reversed, the
    // first lookup of mask 3 would fail.
    for (const EinsumExactContractionStep &step : steps) {
        const auto left = pending.find(step.lhsMask);
        const auto right = pending.find(step.rhsMask);
        if (left == pending.end() || right == pending.end() || step.lhsMask == step.rhsMask)
            throw std::runtime_error("Einsum contraction-tree steps are not in executable postorder.");

        // Sized for the whole equation so that label ids index it directly; labels that neither
        // operand carries stay zero.
        std::vector<uint64_t> sizes(plan.equation.label_dimensions.size(), 0);
        recordRuntimeLabelSizes(left->second, sizes);
        recordRuntimeLabelSizes(right->second, sizes);
        const EinsumPairPhysicalCandidate &candidate = step.candidate;
        const EinsumPlan stepPlan = stepPlanOf(candidate, std::move(sizes));

        LoweredContractionTree lowered;
        // The branch follows the payload the candidate carries; its kind is consulted only when it
        // has neither a matrix nor a pair-product plan.
        if (stepPlan.matrixMultiply.has_value()) {
            std::optional<LoweredContractionTree> matrixStep =
                lowerMatrixStep(stepPlan, candidate, left->second, right->second, dtype);
            if (!matrixStep.has_value())
                return std::nullopt;
            lowered = std::move(*matrixStep);
        } else if (stepPlan.pairProduct.has_value()) {
            lowered.expression = pairProductExpression(stepPlan, left->second, right->second, dtype);
        } else if (candidate.kind == EinsumContractionKind::GENERAL) {
            lowered.expression = lowerGenericPair(plan, candidate, left->second, right->second, dtype);
        } else {
            return std::nullopt;
        }
        // One grouped matmul anywhere in the tree marks the whole result as grouped.
        grouped = grouped || lowered.grouped;

        const EinsumLogicalOperandPlan &stepResult = candidate.result;
        if (stepResult.labels.size() != stepResult.dims.size() || stepResult.dims.size() != stepResult.strides.size())
            throw std::runtime_error("Einsum contraction-tree intermediate metadata has inconsistent rank.");
        // The runtime expression is paired with the planned labels, extents and strides, and the
        // next step builds its views from these.
        LogicalEinsumOperand merged{lowered.expression, stepResult.labels, stepResult.dims, stepResult.strides,
                                    stepResult.dense};
        // Both inputs leave the map, so a partial result is used only once. This must follow the
        // lowering, which reads them through the iterators.
        pending.erase(left);
        pending.erase(step.rhsMask);
        // `resultMask` is used as given. It must be the union of both inputs' masks for later
        // steps and the final lookup to find the result; a mask still pending makes emplace fail.
        if (!pending.emplace(step.resultMask, std::move(merged)).second)
            throw std::runtime_error("Einsum contraction tree produced a duplicate subset result.");
    }

    // For four operands the complete mask is 15, the only key that covers every input.
    const uint64_t everyOperand = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    const auto complete = pending.find(everyOperand);
    if (complete == pending.end())
        throw std::runtime_error("Einsum contraction tree did not produce the complete operand subset.");
    const LogicalEinsumOperand &final = complete->second;
    // The planner's description is what accompanies the returned expression, so even a difference
    // in strides alone would describe its storage wrongly.
    if (final.labels != result.labels || final.dims != result.dims || final.strides != result.strides ||
        final.dense != result.dense)
        throw std::runtime_error("Einsum contraction-tree runtime result metadata differs from its planner result.");
    return LoweredContractionTree{final.expression, grouped};
}

}  // namespace VexaImplementation
