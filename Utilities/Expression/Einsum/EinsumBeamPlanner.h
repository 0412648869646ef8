// Contraction planning above five operands: the six-operand bridge (every first pair, then the exact
// planner) and the level-by-level beam search with an exact tail at five active operands.
#pragma once

#include "Utilities/Expression/Einsum/EinsumEquation.h"
#include "Utilities/Expression/Einsum/EinsumPlannerTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One partial contraction tree of the beam search.
struct BeamPlannerState {
    /// The active operands, by ascending source mask.
    std::vector<ExactPlannerRealization> active;
    /// Counters summed (peaks: maxima) over the active realizations.
    EinsumExactContractionCost cost;
    /// Canonical text of `active`: equal keys hold the same set of active operands.
    std::string key;
};

/// Canonicalises `active`, sums its cost and writes its key; `sourceCount` is the equation's operand count.
BeamPlannerState makeBeamState(std::vector<ExactPlannerRealization> active, uint64_t sourceCount);

/// Cost preference, then the key, as a strict order.
bool beamStatePreferred(const BeamPlannerState &a, const BeamPlannerState &b);

/// Beam search for 7 to 63 operands; empty when the preconditions fail or no tree completes.
std::optional<EinsumBeamContractionPlan> planBeamContraction(const ResolvedEinsumEquation &equation,
                                                             const std::vector<EinsumLogicalOperandPlan> &operands,
                                                             const std::vector<int32_t> &labelOrder,
                                                             uint32_t beamWidth);

/// Exactly six operands: every first pair seeds the exact planner; the cheapest tree wins. Empty only
/// when the preconditions fail.
std::optional<EinsumExactContractionPlan> planSixOperandBridge(const ResolvedEinsumEquation &equation,
                                                               const std::vector<EinsumLogicalOperandPlan> &operands,
                                                               const std::vector<int32_t> &labelOrder);

}  // namespace VexaImplementation
