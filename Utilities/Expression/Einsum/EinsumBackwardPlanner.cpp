// Backward planning of the einsum layer; see EinsumBackwardPlanner.h.
#include "Utilities/Expression/Einsum/EinsumBackwardPlanner.h"

#include <limits>
#include <map>
#include <stdexcept>

namespace VexaImplementation {

// Works out, for each operand of an einsum, which labels its gradient einsum reads and yields and
// which corrections bring that result to the operand's shape. parseAndPlan resolves the equation
// and calls planOperand once per operand, which merges repeated labels, collects the extents the
// backward inputs offer and compares them with the operand's own. The work is done on shapes
// without the batch axis. Only the batched label lists start with the batch label, so axis numbers
// in the corrections do not count it.
std::vector<int32_t> EinsumLayerBatchContract::prependImplicitBatchLabel(const std::vector<int32_t> &labels) {
    std::vector<int32_t> batched{kImplicitBatchLabel};
    batched.insert(batched.end(), labels.begin(), labels.end());
    return batched;
}

std::vector<uint64_t> EinsumLayerBatchContract::prependBatchDimension(uint64_t batch, const std::vector<uint64_t> &dims) {
    if (batch == 0)
        throw std::invalid_argument("Einsum layer runtime batch dimension must be non-zero.");
    std::vector<uint64_t> batched{batch};
    batched.insert(batched.end(), dims.begin(), dims.end());
    return batched;
}

namespace {

EinsumOperandBackwardPlan planOperand(const ResolvedEinsumEquation &resolved,
                                      const std::vector<std::vector<uint64_t>> &featureShapes, size_t i) {
    EinsumOperandBackwardPlan plan;
    plan.operandIndex = static_cast<uint32_t>(i);
    plan.featureDims = featureShapes[i];
    const std::vector<int32_t> &axisLabels = resolved.inputs[i].labels;
    if (axisLabels.size() != plan.featureDims.size())
        throw std::logic_error("Internal einsum backward planner error: operand labels do not match feature rank.");
    // Merges repeated labels while remembering their axes: labels {0,0,1} with dims {4,4,5} give
    // plan.labels {0,1}, plan.dims {4,5} and axes {0,1} for label 0.
    std::map<int32_t, std::vector<uint32_t>> axesOf;
    for (size_t j = 0; j < axisLabels.size(); ++j) {
        const int32_t l = axisLabels[j];
        const auto [entry, isNew] = axesOf.try_emplace(l);
        entry->second.push_back(static_cast<uint32_t>(j));
        if (isNew) {
            if (plan.labels.size() > std::numeric_limits<uint32_t>::max())
                throw std::invalid_argument("Einsum operand rank exceeds the supported uint32_t axis range.");
            plan.labels.push_back(l);
            plan.dims.push_back(plan.featureDims[j]);
        }
    }
    plan.outputLabels = resolved.output_labels;

    // Starts with the extents of the output gradient; the loop below widens them with those of the
    // other operands.
    std::map<int32_t, uint64_t> backwardExtent;
    for (size_t o = 0; o < resolved.output_labels.size(); ++o)
        backwardExtent[resolved.output_labels[o]] = resolved.output_dimensions[o];
    for (size_t j = 0; j < resolved.inputs.size(); ++j) {
        if (j == i)
            continue;
        plan.otherOperands.push_back(static_cast<uint32_t>(j));
        plan.otherOperandLabels.push_back(resolved.inputs[j].labels);
        for (size_t a = 0; a < resolved.inputs[j].labels.size(); ++a) {
            // A label not seen before is inserted with extent 0 and simply takes y. Otherwise the
            // larger side of a broadcast wins: 1 and 7 give 7, 7 and 1 stay 7, while 7 and 5
            // throw.
            uint64_t &x = backwardExtent[resolved.inputs[j].labels[a]];
            const uint64_t y = featureShapes[j][a];
            if (y != x && x > 1 && y != 1)
                throw std::logic_error("Internal einsum backward planner error: backward inputs are not "
                                       "broadcast-compatible for a resolved label.");
            if (!(x > 1 && y == 1))
                x = y;
        }
    }

    for (size_t k = 0; k < plan.labels.size(); ++k) {
        const int32_t u = plan.labels[k];
        const uint64_t d = plan.dims[k];
        const auto found = backwardExtent.find(u);
        // Absent labels get no target axis, so t can lag behind k. For "ij->j", label i is absent
        // and j has k = 1 but t = 0.
        if (found == backwardExtent.end()) {
            plan.absentLabels.push_back({u, static_cast<uint32_t>(k), d});
            continue;
        }
        const uint64_t e = found->second;
        const auto t = static_cast<uint32_t>(plan.targetLabels.size());
        plan.targetLabels.push_back(u);
        plan.targetDims.push_back(e);
        // Compares operand extent d with backward extent e: d = 1 and e = 7 needs a sum over the
        // axis. In "ij,i->j" with i of extent 7 in the first operand and 1 in the second, the
        // first operand has d = 7 and e = 1 and needs an expansion.
        if (d == 1 && e > 1)
            plan.broadcastReductions.push_back({u, t, e, 1});
        else if (d > 1 && e == 1)
            plan.broadcastExpansions.push_back({u, t, static_cast<uint32_t>(k), 1, d});
        else if (e != d)
            throw std::logic_error("Internal einsum backward planner error: target and backward-input dimensions "
                                   "are not broadcast-compatible.");
    }
    for (size_t k = 0; k < plan.labels.size(); ++k) {
        const auto axes = axesOf.find(plan.labels[k]);
        if (axes == axesOf.end())
            throw std::logic_error("Internal einsum backward planner error: unique label has no source axes.");
        // Only labels on two or more axes need a diagonal; their axes are in ascending order, as
        // they were collected.
        if (axes->second.size() > 1)
            plan.diagonalLabels.push_back({plan.labels[k], static_cast<uint32_t>(k), axes->second, plan.dims[k]});
    }
    // Entry 0 belongs to the output gradient and entry m + 1 to otherOperands[m], so the order of
    // these pushes matters.
    plan.batchedInputLabels.push_back(EinsumLayerBatchContract::prependImplicitBatchLabel(plan.outputLabels));
    for (const std::vector<int32_t> &labels : plan.otherOperandLabels)
        plan.batchedInputLabels.push_back(EinsumLayerBatchContract::prependImplicitBatchLabel(labels));
    plan.batchedTargetLabels = EinsumLayerBatchContract::prependImplicitBatchLabel(plan.targetLabels);
    return plan;
}

}  // namespace

EinsumLayerBackwardPlan EinsumBackwardPlanner::parseAndPlan(const std::string &equation,
                                                            const std::vector<std::vector<uint64_t>> &featureShapes) {
    EinsumLayerBackwardPlan plan;
    plan.equation = equation;
    plan.resolved = EinsumParser::parseAndResolve(equation, featureShapes);
    // planOperand indexes the resolved inputs and the shapes with the same i, so the counts must
    // agree first.
    if (plan.resolved.inputs.size() != featureShapes.size())
        throw std::logic_error("Internal einsum backward planner error: resolved operand count mismatch.");
    // Operand positions are narrowed to uint32_t in planOperand; this bound keeps those casts
    // exact.
    if (featureShapes.size() > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("Einsum operand count exceeds the supported uint32_t range.");
    for (const ResolvedEinsumOperand &operand : plan.resolved.inputs)
        plan.batchedOperandLabels.push_back(EinsumLayerBatchContract::prependImplicitBatchLabel(operand.labels));
    plan.batchedOutputLabels = EinsumLayerBatchContract::prependImplicitBatchLabel(plan.resolved.output_labels);
    for (size_t i = 0; i < featureShapes.size(); ++i)
        plan.operandPlans.push_back(planOperand(plan.resolved, featureShapes, i));
    return plan;
}

}  // namespace VexaImplementation
