// Exact einsum planner cost pieces; see EinsumExactPlannerCosts.h and EinsumPlannerTypes.h.
#include "Utilities/Expression/Einsum/EinsumExactPlannerCosts.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {

// Prunes competing contraction realizations and turns element counts into byte counts, with
// arithmetic that throws instead of wrapping. Pruning works in layers: two realizations are
// comparable only when their physical results match in full, then their counters are compared slot
// by slot, and on that basis a candidate is dropped or displaces kept entries. Byte costs and the
// classification of a shared reduction label are independent of the pruning. No state is held
// here; everything passes through the arguments.
bool samePlannerPhysicalResult(const EinsumLogicalOperandPlan &a, const EinsumLogicalOperandPlan &b) {
    return a.labels == b.labels && a.dims == b.dims && a.strides == b.strides && a.sources == b.sources &&
           a.storageDType == b.storageDType && a.dense == b.dense && a.diagonal == b.diagonal;
}

// `what` names the quantity inside the message, so "pair result byte count" yields "Einsum pair
// result byte count exceeds uint64_t range."
uint64_t checkedMultiplyPhysicalCost(uint64_t a, uint64_t b, const std::string &what) {
    if (a == 0)
        return 0;
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::overflow_error("Einsum " + what + " exceeds uint64_t range.");
    return product;
}

uint64_t checkedAddPhysicalCost(uint64_t a, uint64_t b, const std::string &what) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::overflow_error("Einsum " + what + " exceeds uint64_t range.");
    return sum;
}

namespace {

/// Bytes per element of a storage type, or 0 for a type the byte costs do not describe.
uint64_t plannerElementSize(DataType dtype) {
    // Codes are matched by number. One inside 10 to 24 without its own case, such as 13, falls to
    // the default and counts as 1 byte; 25 gives 0, which makes populatePhysicalByteCosts clear
    // the byte counts.
    switch (static_cast<int32_t>(dtype)) {
        case 10:
        case 14:
        case 18:
        case 24: return 2;
        case 11:
        case 15:
        case 19: return 4;
        case 12:
        case 16:
        case 20: return 8;
        default: {
            const int32_t code = static_cast<int32_t>(dtype);
            return code >= 10 && code <= 24 ? 1 : 0;
        }
    }
}

/// Counters 1 to 11 of a tree cost, in the cost table's order.
std::array<uint64_t, 11> comparedCounters(const EinsumExactContractionCost &c) {
    // Both sides of a comparison are built here, so the slot order cannot change the outcome, but
    // a counter left out would be ignored by pruning.
    return {c.matmulFmaCount,          c.fusedElementwiseCount,         c.reductionWork,
            c.materializationElementCount, c.resultWriteCount,          c.matmulGroupCount,
            c.fusedKernelCount,        c.reductionOperationCount,       c.materializationOperationCount,
            c.peakTemporaryElements,   c.peakIntermediateElements};
}

/// `a` is no worse than `b` in every compared counter, for the same physical result.
bool covers(const ExactPlannerRealization &a, const ExactPlannerRealization &b) {
    // Realizations with different labels, strides or storage are not interchangeable for later
    // steps, so neither may push out the other, however cheap it is.
    if (!samePlannerPhysicalResult(a.plan, b.plan))
        return false;
    const std::array<uint64_t, 11> x = comparedCounters(a.cost);
    const std::array<uint64_t, 11> y = comparedCounters(b.cost);
    // One larger counter is enough to fail. Counters starting (5, 3) and (4, 9) cover each other
    // in neither direction, so both realizations stay.
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] > y[i])
            return false;
    return true;
}

}  // namespace

void populatePhysicalByteCosts(EinsumPairPhysicalCost &cost, std::optional<DataType> storageDType) {
    // A missing type and a type without an element size take the same path, and all five counts
    // are reset so that no earlier values survive.
    const uint64_t size = storageDType.has_value() ? plannerElementSize(*storageDType) : 0;
    if (size == 0) {
        cost.lhsMaterializationBytes.reset();
        cost.rhsMaterializationBytes.reset();
        cost.outputMaterializationBytes.reset();
        cost.resultBytes.reset();
        cost.temporaryBytes.reset();
        return;
    }
    // Computed before any field is set, so an overflow leaves the cost as it was.
    const uint64_t lhs = checkedMultiplyPhysicalCost(cost.lhsMaterializationElements, size, "lhs materialization byte count");
    const uint64_t rhs = checkedMultiplyPhysicalCost(cost.rhsMaterializationElements, size, "rhs materialization byte count");
    const uint64_t output =
        checkedMultiplyPhysicalCost(cost.outputMaterializationElements, size, "output materialization byte count");
    // Six result elements of a 4-byte type give 24 bytes.
    const uint64_t result = checkedMultiplyPhysicalCost(cost.resultWriteCount, size, "pair result byte count");
    const uint64_t temporary = checkedMultiplyPhysicalCost(cost.peakTemporaryElements, size, "pair temporary byte count");
    cost.lhsMaterializationBytes = lhs;
    cost.rhsMaterializationBytes = rhs;
    cost.outputMaterializationBytes = output;
    cost.resultBytes = result;
    cost.temporaryBytes = temporary;
}

bool exactRealizationDominates(const ExactPlannerRealization &candidate, const ExactPlannerRealization &kept) {
    // Covering with unequal counters means at least one is strictly smaller. Without the second
    // test, two equal realizations would dominate each other.
    return covers(candidate, kept) && comparedCounters(candidate.cost) != comparedCounters(kept.cost);
}

void appendExactRealizationWithDominancePruning(std::vector<ExactPlannerRealization> &kept,
                                                ExactPlannerRealization candidate) {
    // This pass finishes before `kept` is modified, so a rejected candidate leaves the list
    // untouched.
    for (const ExactPlannerRealization &entry : kept)
        if (covers(entry, candidate))
            return;
    std::vector<ExactPlannerRealization> survivors;
    survivors.reserve(kept.size() + 1);
    // Entries are moved out one at a time, each after its own test, and `kept` is replaced at the
    // end. The candidate is moved last because every test reads it.
    for (ExactPlannerRealization &entry : kept)
        if (!exactRealizationDominates(candidate, entry))
            survivors.push_back(std::move(entry));
    survivors.push_back(std::move(candidate));
    kept = std::move(survivors);
}

EinsumSharedReductionLabelKind classifySharedReductionLabel(int32_t label, const std::map<int32_t, uint64_t> &lhsExtents,
                                                            const std::map<int32_t, uint64_t> &rhsExtents,
                                                            const std::vector<uint64_t> &labelExtents) {
    const auto lhs = lhsExtents.find(label);
    const auto rhs = rhsExtents.find(label);
    if (lhs == lhsExtents.end() || rhs == rhsExtents.end() || label < 0 ||
        static_cast<size_t>(label) >= labelExtents.size())
        throw std::logic_error("Internal einsum planner error: shared reduction label is missing operand dimensions.");
    const uint64_t l = lhs->second;
    const uint64_t r = rhs->second;
    const uint64_t extent = labelExtents[static_cast<size_t>(label)];
    // Tested first, so a label of extent 1 on both sides counts as contracted, not as a broadcast.
    // With extent 8, the pair (8, 1) is RHS_BROADCAST, (1, 8) is LHS_BROADCAST, and (4, 8) reaches
    // the final throw.
    if (l == extent && r == extent)
        return EinsumSharedReductionLabelKind::CONTRACTED;
    if (r == 1 && l == extent && extent > 1)
        return EinsumSharedReductionLabelKind::RHS_BROADCAST;
    if (l == 1 && r == extent && extent > 1)
        return EinsumSharedReductionLabelKind::LHS_BROADCAST;
    throw std::logic_error("Internal einsum planner error: invalid shared reduction broadcast dimensions.");
}

}  // namespace VexaImplementation
