// The exact einsum contraction planner: a dynamic program over the subsets of at most five active
// partial results, and the cost model it shares with the six-operand bridge and the beam planner.
#pragma once

#include "Utilities/Expression/Einsum/EinsumEquation.h"
#include "Utilities/Expression/Einsum/EinsumPlannerTypes.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// The cheapest contraction tree of `active` (2 to 5 realizations whose sources partition the
/// equation's operands); surviving labels are listed in `labelOrder`. Empty for fewer than 2 or more
/// than 5 realizations. std::overflow_error when every tree overflows the cost model.
std::optional<EinsumExactContractionPlan> planExactActiveContraction(const ResolvedEinsumEquation &equation,
                                                                     const std::vector<ExactPlannerRealization> &active,
                                                                     const std::vector<int32_t> &labelOrder);

/// Weighted sum of the first five counters (weights 1, 128, 64, 128, 64).
uint64_t estimatedExactExecutionUnits(const EinsumExactContractionCost &cost);

/// The cost of joining two subtrees through one pair candidate.
EinsumExactContractionCost combineExactCosts(const EinsumExactContractionCost &lhs,
                                             const EinsumExactContractionCost &rhs,
                                             const EinsumPairPhysicalCandidate &candidate);

/// True when `a` is strictly preferred to `b` (estimated units first, then peaks and counts).
bool exactCostPreferred(const EinsumExactContractionCost &a, const EinsumExactContractionCost &b);

/// Bit i for each source operand i of `plan`.
uint64_t exactSourceMask(const EinsumLogicalOperandPlan &plan, uint64_t sourceCount);

/// Indexed by label id: the mask of the operands that use the label.
std::vector<uint64_t> exactLabelOperandMasks(const ResolvedEinsumEquation &equation);

/// The labels of the operands in `subsetMask` that outlive their contraction: output labels, and
/// labels an operand outside the subset also uses; in `labelOrder` order.
std::vector<int32_t> exactSurvivingLabels(uint64_t subsetMask, uint64_t allMask, const std::vector<int32_t> &labelOrder,
                                          const std::vector<uint64_t> &labelMasks,
                                          const std::unordered_set<int32_t> &outputLabelSet);

/// The steps of both subtrees, then `step` (post-order).
std::vector<EinsumExactContractionStep> concatenateExactSteps(const std::vector<EinsumExactContractionStep> &lhsSteps,
                                                              const std::vector<EinsumExactContractionStep> &rhsSteps,
                                                              EinsumExactContractionStep step);

/// Sorts realizations by ascending source mask.
void canonicalizeBeamActive(std::vector<ExactPlannerRealization> &active, uint64_t sourceCount);

/// The step that joins `lhs` and `rhs` through candidate `c` of `pair`, with the joined realization.
ExactPlannerRealization joinExactRealizations(const ExactPlannerRealization &lhs, const ExactPlannerRealization &rhs,
                                              uint64_t lhsMask, uint64_t rhsMask,
                                              const std::vector<int32_t> &survivingLabels,
                                              const EinsumPairContractionPlan &pair,
                                              const EinsumPairPhysicalCandidate &c);

}  // namespace VexaImplementation
