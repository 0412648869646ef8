// The einsum planner driver: checks the shapes against the resolved equation, describes every
// operand against the canonical iteration order, and hands the contraction to the planner its
// operand count calls for.
#include "Utilities/Expression/Einsum/EinsumPlanner.h"

#include "Utilities/Expression/Einsum/EinsumBeamPlanner.h"
#include "Utilities/Expression/Einsum/EinsumExactPlanner.h"
#include "Utilities/Expression/Einsum/EinsumLabelUtilities.h"

#include <stdexcept>
#include <unordered_map>

namespace VexaImplementation {

// Turns a resolved equation and concrete input shapes into one EinsumPlan. The public entry points
// all end in planWithBeamWidth, which validates first, then fixes the iteration order, and last
// picks a contraction strategy. Each operand gets two records: one placed against the iteration
// axes, and a logical one with strides, which is what the pair, exact, bridge and beam planners
// receive. The plan is filled in place, so its iteration labels and dimensions must be complete
// before an operand is described. An empty or identity permutation counts as needing no
// reordering.
bool EinsumOperandPlan::requiresPermutation() const {
    for (size_t j = 0; j < permutation.size(); ++j)
        if (permutation[j] != j)
            return true;
    return false;
}

namespace {

// Rebuilds each label's extent from the shapes alone and requires the result to equal the extents
// the equation was resolved with. The caller must have matched the operand counts first, because
// equation.inputs is indexed by the position of the shape.
void checkShapesAgainstEquation(const ResolvedEinsumEquation &equation,
                                const std::vector<std::vector<uint64_t>> &inputShapes) {
    std::vector<uint64_t> sizes(equation.label_dimensions.size(), 0);
    for (size_t i = 0; i < inputShapes.size(); ++i) {
        const std::vector<int32_t> &labels = equation.inputs[i].labels;
        if (labels.size() != inputShapes[i].size())
            throw std::invalid_argument("Einsum planner input rank does not match the resolved operand rank.");
        for (const auto &[label, d] : labelDimensionsForOperand(labels, inputShapes[i])) {
            if (label < 0 || static_cast<size_t>(label) >= sizes.size() || d == 0)
                throw std::invalid_argument("Einsum planner received dimensions inconsistent with the resolved equation.");
            // 0 means the label is still unseen and 1 can be broadcast, so both give way to the
            // new extent. Extents 1, 4, 1 for one label leave s at 1, 4, 4; a following 3 would
            // throw.
            uint64_t &s = sizes[static_cast<size_t>(label)];
            if (s == 0 || s == 1 || s == d)
                s = d;
            else if (d != 1)
                throw std::invalid_argument("Einsum planner received mutually incompatible operand dimensions.");
        }
    }
    // Labels that no operand carries are still 0 here, so an equation that gives such a label an
    // extent is rejected too.
    if (sizes != equation.label_dimensions)
        throw std::invalid_argument("Einsum planner input shapes do not match the dimensions used to resolve the equation.");
}

// Collapses repeated labels to one axis each, then places the remaining axes in the plan's
// iteration order. Relies on the rank check made earlier, since shape is indexed by the axis
// positions of axisLabels.
EinsumOperandPlan describeOperand(const std::vector<int32_t> &axisLabels, const std::vector<uint64_t> &shape,
                                  const EinsumPlan &plan) {
    EinsumOperandPlan operand;
    std::unordered_map<int32_t, size_t> groupOf;
    std::unordered_map<int32_t, uint32_t> firstAxis;
    for (size_t a = 0; a < axisLabels.size(); ++a) {
        const int32_t label = axisLabels[a];
        const auto [first, inserted] = firstAxis.emplace(label, static_cast<uint32_t>(a));
        if (inserted) {
            operand.labels.push_back(label);
            operand.dims.push_back(shape[a]);
            continue;
        }
        // A second occurrence opens a diagonal group that starts with the label's first axis;
        // later ones only append. Labels {0, 1, 0} give operand labels {0, 1} and one group for
        // label 0 with axes {0, 2}.
        const auto [group, created] = groupOf.emplace(label, operand.diagonals.size());
        if (created)
            operand.diagonals.push_back({label, {first->second}});
        operand.diagonals[group->second].axes.push_back(static_cast<uint32_t>(a));
    }
    operand.permutation = permutationToLabels(operand.labels, plan.iterationLabels, true, &operand.missingAxes);
    // Axes the operand lacks keep extent 1, so the loop below treats them like axes that are
    // present with extent 1.
    operand.iterationDims.assign(plan.iterationLabels.size(), 1);
    for (size_t j = 0; j < operand.labels.size(); ++j)
        for (size_t p = 0; p < plan.iterationLabels.size(); ++p)
            if (plan.iterationLabels[p] == operand.labels[j])
                operand.iterationDims[p] = operand.dims[j];
    // With iteration extents {2, 5, 3} and operand extents {2, 1, 3}, only position 1 is recorded
    // for broadcasting. An extent other than 1 that differs cannot be stretched, and the earlier
    // shape check should have stopped it.
    for (size_t p = 0; p < plan.iterationLabels.size(); ++p)
        if (operand.iterationDims[p] != plan.iterationDimensions[p]) {
            if (operand.iterationDims[p] != 1)
                throw std::logic_error(
                    "Internal einsum planner error: a non-singleton operand dimension requires broadcasting.");
            operand.broadcastAxes.push_back(static_cast<uint32_t>(p));
        }
    return operand;
}

// Describes the operand by strides over its original storage, with repeated axes already merged.
// Labels and extents are taken from the operand record, so both descriptions keep the same axis
// order.
EinsumLogicalOperandPlan describeLogicalOperand(const std::vector<int32_t> &axisLabels,
                                                const std::vector<uint64_t> &shape, const EinsumOperandPlan &operand,
                                                uint32_t index) {
    if (axisLabels.size() != shape.size())
        throw std::invalid_argument("Einsum logical input rank does not match the resolved operand rank.");
    const std::vector<uint64_t> rowMajor = denseStridesForLogicalOperand(shape);
    EinsumLogicalOperandPlan logical;
    logical.labels = operand.labels;
    logical.dims = operand.dims;
    for (const int32_t label : operand.labels) {
        // One step along a diagonal moves along all axes of the label at once, so their strides
        // add up. For labels {0, 1, 0} with dense strides 12, 3 and 1, label 0 gets 13 and label 1
        // gets 3. A sum of 0 is taken to mean that no axis matched.
        uint64_t stride = 0;
        for (size_t a = 0; a < axisLabels.size(); ++a)
            if (axisLabels[a] == label && __builtin_add_overflow(stride, rowMajor[a], &stride))
                throw std::overflow_error("Einsum logical diagonal stride exceeds uint64_t range.");
        if (stride == 0)
            throw std::logic_error("Internal einsum planner error: failed to map a diagonalized logical label.");
        logical.strides.push_back(stride);
    }
    logical.sources = {index};
    // A diagonal view skips elements of its storage, so an operand is either dense or diagonal,
    // not both.
    logical.dense = operand.diagonals.empty();
    logical.diagonal = !operand.diagonals.empty();
    return logical;
}

}  // namespace

EinsumPlan EinsumPlanner::planWithBeamWidth(const ResolvedEinsumEquation &equation,
                                            const std::vector<std::vector<uint64_t>> &inputShapes,
                                            uint32_t beamWidth) {
    // Checked for every operand count, although the width is used only with seven or more
    // operands.
    if (beamWidth == 0)
        throw std::invalid_argument("Einsum beam width must be greater than zero.");
    const size_t operandCount = equation.inputs.size();
    if (operandCount > kEinsumMaxOperands)
        throw std::invalid_argument("Einsum supports at most " + std::to_string(kEinsumMaxOperands) +
                                    " operands; received " + std::to_string(operandCount) + ".");
    if (operandCount != inputShapes.size())
        throw std::invalid_argument("Einsum planner operand count does not match the supplied input shapes.");
    checkShapesAgainstEquation(equation, inputShapes);

    EinsumPlan plan;
    plan.kind = EinsumContractionKind::GENERAL;
    plan.equation = equation;
    // Output labels come first and reduced ones after them, so the reduction axes are exactly the
    // positions from output_labels.size() on. Two output labels and one reduced label give
    // reductionAxes {2}.
    plan.iterationLabels = equation.output_labels;
    plan.iterationLabels.insert(plan.iterationLabels.end(), equation.reduction_labels.begin(),
                                equation.reduction_labels.end());
    for (const int32_t label : plan.iterationLabels)
        plan.iterationDimensions.push_back(equation.label_dimensions.at(static_cast<size_t>(label)));
    for (size_t p = equation.output_labels.size(); p < plan.iterationLabels.size(); ++p)
        plan.reductionAxes.push_back(static_cast<uint32_t>(p));
    for (size_t i = 0; i < operandCount; ++i) {
        plan.operands.push_back(describeOperand(equation.inputs[i].labels, inputShapes[i], plan));
        // Reads the operand record just appended, so the two calls must stay in this order.
        plan.logicalOperands.push_back(describeLogicalOperand(equation.inputs[i].labels, inputShapes[i],
                                                              plan.operands.back(), static_cast<uint32_t>(i)));
    }

    const bool reduces = !equation.reduction_labels.empty();
    if (operandCount == 1) {
        plan.kind = reduces ? EinsumContractionKind::REDUCTION : EinsumContractionKind::UNARY;
        return plan;
    }
    if (operandCount == 2) {
        // The pair's matrix and product forms are copied to the top level of the plan, where
        // stamping looks for them. No contraction tree is stored for two operands.
        plan.pairContraction = planPair(plan.logicalOperands[0], plan.logicalOperands[1], equation.output_labels);
        plan.matrixMultiply = plan.pairContraction->matrixMultiply;
        plan.pairProduct = plan.pairContraction->pairProduct;
        plan.kind = plan.pairContraction->kind;
        return plan;
    }
    if (operandCount >= 3 && operandCount <= 5) {
        // Each input starts as a realization with zero cost and no steps, because nothing has been
        // contracted yet.
        std::vector<ExactPlannerRealization> active;
        for (const EinsumLogicalOperandPlan &logical : plan.logicalOperands)
            active.push_back({logical, {}, {}});
        plan.exactContraction = planExactActiveContraction(equation, active, plan.iterationLabels);
    } else if (operandCount == 6) {
        plan.exactContraction = planSixOperandBridge(equation, plan.logicalOperands, plan.iterationLabels);
    } else if (operandCount >= 7) {
        plan.beamContraction = planBeamContraction(equation, plan.logicalOperands, plan.iterationLabels, beamWidth);
    }
    // Reached only after the one- and two-operand cases have returned, so the kind depends solely
    // on whether any label is reduced.
    plan.kind = reduces ? EinsumContractionKind::GENERAL : EinsumContractionKind::ELEMENTWISE;
    return plan;
}

// The shapes must agree with the ones the equation was resolved from, or planning throws.
EinsumPlan EinsumPlanner::plan(const ResolvedEinsumEquation &equation,
                               const std::vector<std::vector<uint64_t>> &inputShapes) {
    return planWithBeamWidth(equation, inputShapes, kEinsumDefaultBeamWidth);
}

EinsumPlan EinsumPlanner::parseAndPlan(const std::string &equation,
                                       const std::vector<std::vector<uint64_t>> &inputShapes) {
    return planWithBeamWidth(EinsumParser::parseAndResolve(equation, inputShapes), inputShapes,
                             kEinsumDefaultBeamWidth);
}

// Differs from parseAndPlan only in the width, which changes the search for seven or more operands
// and is merely checked for zero below that.
EinsumPlan EinsumPlanner::parseAndPlanWithBeamWidthForDiagnostics(const std::string &equation,
                                                                  const std::vector<std::vector<uint64_t>> &inputShapes,
                                                                  uint32_t beamWidth) {
    return planWithBeamWidth(EinsumParser::parseAndResolve(equation, inputShapes), inputShapes, beamWidth);
}

}  // namespace VexaImplementation
