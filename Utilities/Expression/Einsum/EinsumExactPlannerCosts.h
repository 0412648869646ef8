// Pieces of the exact einsum contraction planner: byte costs of a pair contraction, dominance pruning
// of candidate realizations, and the classification of a reduction label both operands share.
#pragma once

#include "Utilities/Expression/Einsum/EinsumPlannerTypes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// Sets the five byte counts of `cost` from its element counts and the storage type's element size;
/// leaves them absent without a type or for one of no element size (codes outside 10 to 24).
/// std::overflow_error naming the byte count that does not fit 64 bits.
void populatePhysicalByteCosts(EinsumPairPhysicalCost &cost, std::optional<DataType> storageDType);

/// True when `candidate` dominates `kept`: the same physical result, no one of the eleven cost counters
/// (all but the estimated execution units) larger, and at least one smaller.
bool exactRealizationDominates(const ExactPlannerRealization &candidate, const ExactPlannerRealization &kept);

/// Appends `candidate` to `kept` unless a kept realization of the same physical result is no worse in
/// every counter (equal counters: the earlier one stays); otherwise first removes every kept
/// realization the candidate dominates. The others keep their order.
void appendExactRealizationWithDominancePruning(std::vector<ExactPlannerRealization> &kept,
                                                ExactPlannerRealization candidate);

/// How a reduction label that both operands carry is contracted.
enum class EinsumSharedReductionLabelKind : uint8_t {
    /// Both operands have the full extent: a contracted label.
    CONTRACTED = 0,
    /// The right operand has extent 1: the left pre-reduces the label, the right drops its axis.
    RHS_BROADCAST = 1,
    /// The left operand has extent 1: the mirror case.
    LHS_BROADCAST = 2,
};

/// The kind of `label` from its extent in each operand and its extent in `labelExtents` (indexed by
/// label id). std::logic_error for a label either operand or `labelExtents` lacks, or for extents that
/// fit none of the kinds.
EinsumSharedReductionLabelKind classifySharedReductionLabel(int32_t label, const std::map<int32_t, uint64_t> &lhsExtents,
                                                            const std::map<int32_t, uint64_t> &rhsExtents,
                                                            const std::vector<uint64_t> &labelExtents);

}  // namespace VexaImplementation
