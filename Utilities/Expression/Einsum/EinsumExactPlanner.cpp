// The exact einsum contraction planner and its cost model; see EinsumExactPlanner.h.
#include "Utilities/Expression/Einsum/EinsumExactPlanner.h"

#include "Utilities/Expression/Einsum/EinsumExactPlannerCosts.h"
#include "Utilities/Expression/Einsum/EinsumPlanner.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace VexaImplementation {

// Finds the cheapest way to contract two to five active operands, and supplies the cost, mask and
// step helpers for it. planExactActiveContraction fills one bucket of realizations per subset of
// active operands, from small subsets to the full one, by joining the buckets of every two-way
// split. Each join adds its pair's counters to those of its inputs and appends a step, so a
// realization carries its whole tree and cost. Arithmetic overflow drops single candidates and
// becomes an error only if no complete tree is left.
uint64_t estimatedExactExecutionUnits(const EinsumExactContractionCost &cost) {
    const char *sum = "exact estimated execution cost";
    // Weighted sum of five counters, with FMAs at weight 1. For 1000 FMAs, 10 fused elements, 5
    // units of reduction work, no materialization and 10 writes it gives 1000 + 1280 + 320 + 0 +
    // 640 = 3240. Changing a weight also means changing kWeightsText in the diagnostics.
    uint64_t s = checkedAddPhysicalCost(
        cost.matmulFmaCount,
        checkedMultiplyPhysicalCost(cost.fusedElementwiseCount, 128, "exact fused-elementwise weighted cost"), sum);
    s = checkedAddPhysicalCost(s, checkedMultiplyPhysicalCost(cost.reductionWork, 64, "exact reduction weighted cost"),
                               sum);
    s = checkedAddPhysicalCost(
        s, checkedMultiplyPhysicalCost(cost.materializationElementCount, 128, "exact materialization weighted cost"),
        sum);
    return checkedAddPhysicalCost(
        s, checkedMultiplyPhysicalCost(cost.resultWriteCount, 64, "exact result-write weighted cost"), sum);
}

// Counters add up over both subtrees and the new pair, while the two peaks take the largest value.
// The estimate is recomputed from the combined counters, so it must come after all of them are
// set.
EinsumExactContractionCost combineExactCosts(const EinsumExactContractionCost &lhs,
                                             const EinsumExactContractionCost &rhs,
                                             const EinsumPairPhysicalCandidate &candidate) {
    const EinsumPairPhysicalCost &c = candidate.cost;
    const auto join = [](uint64_t l, uint64_t r, uint64_t term, const char *name) {
        return checkedAddPhysicalCost(checkedAddPhysicalCost(l, r, name), term, name);
    };
    EinsumExactContractionCost out;
    out.matmulFmaCount = join(lhs.matmulFmaCount, rhs.matmulFmaCount, c.matmulFmaCount, "exact matmul FMA count");
    out.fusedElementwiseCount = join(lhs.fusedElementwiseCount, rhs.fusedElementwiseCount, c.fusedElementwiseCount,
                                     "exact fused-elementwise count");
    out.reductionWork = join(lhs.reductionWork, rhs.reductionWork, c.reductionWork, "exact reduction work");
    const uint64_t materialized = checkedAddPhysicalCost(
        checkedAddPhysicalCost(c.lhsMaterializationElements, c.rhsMaterializationElements,
                               "materialization element count"),
        c.outputMaterializationElements, "materialization element count");
    out.materializationElementCount = join(lhs.materializationElementCount, rhs.materializationElementCount,
                                           materialized, "exact materialization count");
    out.resultWriteCount =
        join(lhs.resultWriteCount, rhs.resultWriteCount, c.resultWriteCount, "exact result-write count");
    out.matmulGroupCount =
        join(lhs.matmulGroupCount, rhs.matmulGroupCount, c.matmulGroupCount, "exact matmul group count");
    out.fusedKernelCount =
        join(lhs.fusedKernelCount, rhs.fusedKernelCount, c.fusedKernelCount, "exact fused-kernel count");
    out.reductionOperationCount = join(lhs.reductionOperationCount, rhs.reductionOperationCount,
                                       c.reductionOperationCount, "exact reduction-operation count");
    out.materializationOperationCount = join(lhs.materializationOperationCount, rhs.materializationOperationCount,
                                             c.materializationOperationCount, "exact materialization-operation count");
    out.peakTemporaryElements = std::max({lhs.peakTemporaryElements, rhs.peakTemporaryElements, c.peakTemporaryElements});
    // The pair's write count serves as the size of its result. The last join counts too, so the
    // final output can set this peak.
    out.peakIntermediateElements =
        std::max({lhs.peakIntermediateElements, rhs.peakIntermediateElements, c.resultWriteCount});
    out.estimatedExecutionUnits = estimatedExactExecutionUnits(out);
    return out;
}

// Compares the keys entry by entry, so a later entry matters only when all earlier ones tie: with
// equal estimates, a peak intermediate of 30 beats 40. Equal keys are preferred in neither
// direction, which keeps this a strict order.
bool exactCostPreferred(const EinsumExactContractionCost &a, const EinsumExactContractionCost &b) {
    const auto key = [](const EinsumExactContractionCost &c) {
        return std::array<uint64_t, 13>{c.estimatedExecutionUnits,
                                        c.peakIntermediateElements,
                                        c.materializationElementCount,
                                        c.peakTemporaryElements,
                                        c.matmulGroupCount,
                                        c.fusedKernelCount + c.reductionOperationCount + c.materializationOperationCount,
                                        c.reductionOperationCount,
                                        c.materializationOperationCount,
                                        c.fusedKernelCount,
                                        c.matmulFmaCount,
                                        c.fusedElementwiseCount,
                                        c.reductionWork,
                                        c.resultWriteCount};
    };
    return key(a) < key(b);
}

// Turns provenance into a bit set, so sources {0,2} give 1 + 4 = 5. Sources stop at 62 because at
// most 63 operands are supported; an empty list throws, as a zero mask would look like an operand
// that covers nothing.
uint64_t exactSourceMask(const EinsumLogicalOperandPlan &plan, uint64_t sourceCount) {
    if (plan.sources.empty())
        throw std::logic_error("Internal einsum exact planner error: logical operand has empty provenance.");
    uint64_t mask = 0;
    for (const uint32_t source : plan.sources) {
        if (source > 62 || source >= sourceCount)
            throw std::logic_error("Internal einsum exact planner error: invalid logical-operand provenance.");
        mask |= uint64_t{1} << source;
    }
    return mask;
}

// Bit j of an entry says that input j uses the label: for "ij,jk->ik", i has mask 1, j has 3 and k
// has 2. A label repeated within one input sets the same bit again. Callers must limit the operand
// count first, as the shift needs j below 64.
std::vector<uint64_t> exactLabelOperandMasks(const ResolvedEinsumEquation &equation) {
    std::vector<uint64_t> masks(equation.label_dimensions.size(), 0);
    for (size_t j = 0; j < equation.inputs.size(); ++j)
        for (const int32_t label : equation.inputs[j].labels) {
            if (label < 0 || static_cast<size_t>(label) >= masks.size())
                throw std::logic_error("Internal einsum exact planner error: invalid input label.");
            masks[static_cast<size_t>(label)] |= uint64_t{1} << j;
        }
    return masks;
}

// A label survives a subset if the output needs it or an operand outside the subset still uses it.
// For "ij,jk,kl->il" and the first two operands (subset 3 of 7), i is in the output, k has mask 6
// and is used outside, j has mask 3 and is dropped, and l is not in the subset. The result follows
// labelOrder.
std::vector<int32_t> exactSurvivingLabels(uint64_t subsetMask, uint64_t allMask, const std::vector<int32_t> &labelOrder,
                                          const std::vector<uint64_t> &labelMasks,
                                          const std::unordered_set<int32_t> &outputLabelSet) {
    std::vector<int32_t> surviving;
    for (const int32_t label : labelOrder) {
        if (label < 0 || static_cast<size_t>(label) >= labelMasks.size())
            throw std::logic_error("Internal einsum exact planner error: invalid iteration label.");
        const uint64_t users = labelMasks[static_cast<size_t>(label)];
        if ((users & subsetMask) == 0)
            continue;
        // The XOR gives the operands outside the subset, which holds only while subsetMask lies
        // within allMask.
        if (outputLabelSet.count(label) != 0 || (users & (subsetMask ^ allMask)) != 0)
            surviving.push_back(label);
    }
    return surviving;
}

// Both inputs' steps precede the step that consumes their results, so running the list from front
// to back finds each operand ready.
std::vector<EinsumExactContractionStep> concatenateExactSteps(const std::vector<EinsumExactContractionStep> &lhsSteps,
                                                              const std::vector<EinsumExactContractionStep> &rhsSteps,
                                                              EinsumExactContractionStep step) {
    std::vector<EinsumExactContractionStep> steps;
    steps.reserve(lhsSteps.size() + rhsSteps.size() + 1);
    steps.insert(steps.end(), lhsSteps.begin(), lhsSteps.end());
    steps.insert(steps.end(), rhsSteps.begin(), rhsSteps.end());
    steps.push_back(std::move(step));
    return steps;
}

// Orders active operands by source mask, so the same set reached by different merge orders ends up
// in the same sequence. Disjoint operands have distinct masks, which leaves no ties for the
// unstable sort.
void canonicalizeBeamActive(std::vector<ExactPlannerRealization> &active, uint64_t sourceCount) {
    std::vector<std::pair<uint64_t, ExactPlannerRealization>> keyed;
    keyed.reserve(active.size());
    for (ExactPlannerRealization &realization : active) {
        // The mask must be read before the move on the next line, which may leave the plan's
        // source list empty.
        const uint64_t mask = exactSourceMask(realization.plan, sourceCount);
        keyed.emplace_back(mask, std::move(realization));
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    active.clear();
    for (auto &entry : keyed)
        active.push_back(std::move(entry.second));
}

// Builds the realization for one candidate: its plan is the candidate's result, and its cost and
// steps extend those of both inputs. The masks must be disjoint source masks, not subset indices,
// because they are stored in the step.
ExactPlannerRealization joinExactRealizations(const ExactPlannerRealization &lhs, const ExactPlannerRealization &rhs,
                                              uint64_t lhsMask, uint64_t rhsMask,
                                              const std::vector<int32_t> &survivingLabels,
                                              const EinsumPairContractionPlan &pair,
                                              const EinsumPairPhysicalCandidate &c) {
    ExactPlannerRealization joined;
    joined.plan = c.result;
    joined.cost = combineExactCosts(lhs.cost, rhs.cost, c);
    EinsumExactContractionStep step;
    step.lhsMask = lhsMask;
    step.rhsMask = rhsMask;
    step.resultMask = lhsMask | rhsMask;
    step.lhs = lhs.plan;
    step.rhs = rhs.plan;
    step.survivingLabels = survivingLabels;
    step.eliminatedLabels = pair.eliminatedLabels;
    step.candidate = c;
    // Two empty inputs isolate the cost of this pair, while cumulativeCost covers the whole
    // subtree.
    step.pairEstimatedExecutionUnits = combineExactCosts({}, {}, c).estimatedExecutionUnits;
    step.cumulativeCost = joined.cost;
    joined.steps = concatenateExactSteps(lhs.steps, rhs.steps, std::move(step));
    return joined;
}

// Returns nothing for fewer than two or more than five active operands, but throws when the
// operands overlap, miss a source or exceed the mask range. An active operand may itself be the
// result of earlier joins, and its cost and steps carry over into the plan.
std::optional<EinsumExactContractionPlan> planExactActiveContraction(const ResolvedEinsumEquation &equation,
                                                                     const std::vector<ExactPlannerRealization> &active,
                                                                     const std::vector<int32_t> &labelOrder) {
    const size_t k = active.size();
    if (k < 2 || k > 5)
        return std::nullopt;
    const uint64_t n = equation.inputs.size();
    if (n == 0 || n > 63)
        throw std::invalid_argument("Einsum exact planner supports at most 63 source operands.");
    // The limit of 63 checked above keeps this shift defined; three sources give 7.
    const uint64_t allMask = (uint64_t{1} << n) - 1;
    std::vector<uint64_t> activeMasks;
    uint64_t covered = 0;
    for (const ExactPlannerRealization &realization : active) {
        const uint64_t mask = exactSourceMask(realization.plan, n);
        if ((mask & covered) != 0)
            throw std::logic_error("Internal einsum exact planner error: active operands have overlapping provenance.");
        covered |= mask;
        activeMasks.push_back(mask);
    }
    if (covered != allMask)
        throw std::logic_error("Internal einsum exact planner error: active operands do not cover all source operands.");

    // Subset indices number positions in active, while subsetSourceMask translates them into
    // source operands. With active masks 3 and 4, subset 3 (both positions) stands for sources 7.
    // Mixing the two numberings would give wrong surviving labels.
    const size_t subsetCount = size_t{1} << k;
    std::vector<uint64_t> subsetSourceMask(subsetCount, 0);
    for (size_t s = 1; s < subsetCount; ++s)
        for (size_t i = 0; i < k; ++i)
            if ((s >> i) & 1U)
                subsetSourceMask[s] |= activeMasks[i];
    const std::vector<uint64_t> labelMasks = exactLabelOperandMasks(equation);
    const std::unordered_set<int32_t> outputLabelSet(equation.output_labels.begin(), equation.output_labels.end());

    std::vector<std::vector<ExactPlannerRealization>> buckets(subsetCount);
    for (size_t i = 0; i < k; ++i)
        buckets[size_t{1} << i].push_back(active[i]);
    bool overflowed = false;

    // Ascending order is required: every proper subset of s is a smaller number, so its bucket is
    // complete when s is reached. Single-bit subsets are skipped because they were seeded from
    // active.
    for (size_t s = 1; s < subsetCount; ++s) {
        if ((s & (s - 1)) == 0)
            continue;
        // Depends only on the subset and not on how it is split, so one list serves all joins into
        // this bucket.
        const std::vector<int32_t> surviving =
            exactSurvivingLabels(subsetSourceMask[s], allMask, labelOrder, labelMasks, outputLabelSet);
        const auto join = [&](size_t x, size_t y) {
            // An input bucket can be empty if every candidate for it overflowed.
            if (buckets[x].empty() || buckets[y].empty())
                return;
            for (const ExactPlannerRealization &l : buckets[x])
                for (const ExactPlannerRealization &r : buckets[y]) {
                    std::optional<EinsumPairContractionPlan> pair;
                    // An overflow rules out only this combination, so it is recorded and the
                    // search goes on. Letting it escape would reject equations that have another,
                    // representable tree.
                    try {
                        pair = EinsumPlanner::planPair(l.plan, r.plan, surviving);
                    } catch (const std::overflow_error &) {
                        overflowed = true;
                        continue;
                    }
                    for (const EinsumPairPhysicalCandidate &c : pair->candidates) {
                        try {
                            // Appending to buckets[s] is safe while the loops hold references into
                            // x and y, because both are proper subsets of s and so name other
                            // buckets.
                            appendExactRealizationWithDominancePruning(
                                buckets[s], joinExactRealizations(l, r, subsetSourceMask[x], subsetSourceMask[y],
                                                                  surviving, *pair, c));
                        } catch (const std::overflow_error &) {
                            overflowed = true;
                        }
                    }
                }
        };
        // Walks the proper non-empty subsets of s downwards. For s = 7, a takes 6, 5, 4, 3, 2, 1,
        // and a < b keeps 3|4, 2|5 and 1|6, so each split is visited once and then joined in both
        // operand orders.
        for (size_t a = (s & (s - 1)); a != 0; a = (a - 1) & s) {
            const size_t b = s ^ a;
            if (a < b) {
                join(a, b);
                join(b, a);
            }
        }
    }

    const ExactPlannerRealization *best = nullptr;
    // Only a dense result with its labels in exact output order can serve as the final one. On
    // equal cost the earlier realization stays, so the choice follows the bucket's order.
    for (const ExactPlannerRealization &realization : buckets[subsetCount - 1]) {
        if (!realization.plan.dense || realization.plan.labels != equation.output_labels)
            continue;
        if (best == nullptr || exactCostPreferred(realization.cost, best->cost))
            best = &realization;
    }
    // An overflow seen on the way is reported only when no tree completed; with no overflow at
    // all, a missing result means an internal rule was broken.
    if (best == nullptr) {
        if (overflowed)
            throw std::overflow_error(
                "Einsum exact planner has no complete contraction tree representable by the uint64_t cost model.");
        throw std::logic_error("Internal einsum exact planner error: no dense final-output realization.");
    }
    // best points into the local buckets, so steps, result and cost are copied out before
    // returning.
    EinsumExactContractionPlan plan;
    plan.steps = best->steps;
    plan.result = best->plan;
    plan.cost = best->cost;
    plan.mode = EinsumExactContractionMode::EXACT;
    plan.bridgeSeedPairMask = 0;
    return plan;
}

}  // namespace VexaImplementation
