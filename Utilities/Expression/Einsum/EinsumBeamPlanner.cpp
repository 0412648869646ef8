// The beam contraction planner and the six-operand bridge; see EinsumBeamPlanner.h.
#include "Utilities/Expression/Einsum/EinsumBeamPlanner.h"

#include "Utilities/Expression/Einsum/EinsumExactPlanner.h"
#include "Utilities/Expression/Einsum/EinsumExactPlannerCosts.h"
#include "Utilities/Expression/Einsum/EinsumPlanner.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// Searches for a cheap order in which to contract many operands two at a time. planBeamContraction
// takes 7 to 63 operands, starts from one state holding all inputs, joins one pair per level,
// keeps the best states and passes those with five operands left to the exact planner.
// planSixOperandBridge tries every first pair of six operands and solves the remaining five
// exactly. Sets of inputs are bit masks throughout, and a candidate whose cost overflows is
// dropped while the search goes on.
template <typename T>
void appendList(std::string &out, const std::vector<T> &values) {
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0)
            out += ',';
        out += std::to_string(values[i]);
    }
    out += ']';
}

// Cost and steps keep their defaults, since no contraction has produced an input.
ExactPlannerRealization inputRealization(const EinsumLogicalOperandPlan &plan) {
    ExactPlannerRealization realization;
    realization.plan = plan;
    return realization;
}

/// The pair (a, b) would only grow an outer product between operands each tied to others.
bool disconnectedPair(uint64_t a, uint64_t b, uint64_t all, const std::vector<int32_t> &surviving,
                      const std::vector<uint64_t> &labelMasks, const ResolvedEinsumEquation &equation) {
    const uint64_t u = a | b;
    // The join that covers all operands is never put off, as nothing would be left to connect it.
    if (u == all)
        return false;
    std::unordered_set<int32_t> survivingSet;
    for (const int32_t label : surviving) {
        // Labels index both arrays below, so a negative or too large one is refused before the
        // casts.
        if (label < 0 || static_cast<size_t>(label) >= labelMasks.size() ||
            static_cast<size_t>(label) >= equation.label_dimensions.size())
            throw std::logic_error(
                "Internal einsum beam planner error: invalid surviving label while pruning disconnected pairs.");
        survivingSet.insert(label);
    }
    bool aOutside = false;
    bool bOutside = false;
    const uint64_t outside = all ^ u;
    for (size_t t = 0; t < labelMasks.size(); ++t) {
        const uint64_t m = labelMasks[t];
        // A shared label that does not survive is summed by this very join, which makes the pair a
        // real contraction and not an outer product.
        if ((a & m) != 0 && (b & m) != 0 && survivingSet.count(static_cast<int32_t>(t)) == 0)
            return false;
        aOutside = aOutside || ((a & m) != 0 && (outside & m) != 0);
        bOutside = bOutside || ((b & m) != 0 && (outside & m) != 0);
    }
    // Waiting helps only if both sides share labels with operands outside the pair. A result
    // without labels cannot grow, so it is let through too.
    if (!aOutside || !bOutside || survivingSet.empty())
        return false;
    bool aOnly = false;
    bool bOnly = false;
    for (const int32_t label : surviving) {
        // Extent 1 adds no elements and does not count as growth.
        if (equation.label_dimensions[static_cast<size_t>(label)] <= 1)
            continue;
        const uint64_t m = labelMasks[static_cast<size_t>(label)];
        aOnly = aOnly || ((a & m) != 0 && (b & m) == 0);
        bOnly = bOnly || ((b & m) != 0 && (a & m) == 0);
    }
    // Both sides must bring a label the other lacks. If a has only i of extent 4 and b only j of
    // extent 5, the join would yield 20 elements and is put off; if b also had i, it would not be.
    return aOnly && bOnly;
}

/// One operand's record of a state key.
std::string beamKeyRecord(const EinsumLogicalOperandPlan &p, uint64_t mask) {
    // Mask 3 with labels {0,2}, dims {4,5}, strides {5,1}, sources {0,1}, no storage type, dense
    // and not diagonal gives "3:[0,2][4,5][5,1][0,1]:-:1:0;". The closing semicolon keeps joined
    // records apart.
    std::string record = std::to_string(mask) + ":";
    appendList(record, p.labels);
    appendList(record, p.dims);
    appendList(record, p.strides);
    appendList(record, p.sources);
    record += ":";
    record += p.storageDType.has_value() ? std::to_string(static_cast<int32_t>(*p.storageDType)) : "-";
    record += std::string(":") + (p.dense ? "1" : "0") + ":" + (p.diagonal ? "1" : "0") + ";";
    return record;
}

/// The summary cost of a state: additive counters summed, peaks maximal.
EinsumExactContractionCost sumBeamCost(const std::vector<const ExactPlannerRealization *> &members) {
    EinsumExactContractionCost c;
    for (const ExactPlannerRealization *r : members) {
        const EinsumExactContractionCost &x = r->cost;
        c.matmulFmaCount = checkedAddPhysicalCost(c.matmulFmaCount, x.matmulFmaCount, "beam matmul FMA count");
        c.fusedElementwiseCount =
            checkedAddPhysicalCost(c.fusedElementwiseCount, x.fusedElementwiseCount, "beam fused-elementwise count");
        c.reductionWork = checkedAddPhysicalCost(c.reductionWork, x.reductionWork, "beam reduction work");
        c.materializationElementCount = checkedAddPhysicalCost(c.materializationElementCount,
                                                               x.materializationElementCount, "beam materialization count");
        c.resultWriteCount = checkedAddPhysicalCost(c.resultWriteCount, x.resultWriteCount, "beam result-write count");
        c.matmulGroupCount = checkedAddPhysicalCost(c.matmulGroupCount, x.matmulGroupCount, "beam matmul group count");
        c.fusedKernelCount = checkedAddPhysicalCost(c.fusedKernelCount, x.fusedKernelCount, "beam fused-kernel count");
        c.reductionOperationCount = checkedAddPhysicalCost(c.reductionOperationCount, x.reductionOperationCount,
                                                           "beam reduction-operation count");
        c.materializationOperationCount = checkedAddPhysicalCost(
            c.materializationOperationCount, x.materializationOperationCount, "beam materialization-operation count");
        // Peaks are not added: members with peaks of 100 and 60 give 100.
        c.peakTemporaryElements = std::max(c.peakTemporaryElements, x.peakTemporaryElements);
        c.peakIntermediateElements = std::max(c.peakIntermediateElements, x.peakIntermediateElements);
    }
    // The estimate is recomputed from the combined counters, not summed over the members, so it
    // has to come after the loop.
    c.estimatedExecutionUnits = estimatedExactExecutionUnits(c);
    return c;
}

// Note [Pending beam states]
// A level builds one state per candidate of every pair of every kept state, but keeps at most the beam
// width of them. A pending state therefore records only its parent, the pair it joined and the merged
// realization with just its joining step, with the cost and key the whole state would have; the kept
// ones are assembled, subtree steps included, after the sort. Nothing observable differs from building
// every state in full.
struct PendingBeamState {
    // Index into the beam of the current level, so it is meaningful only until that beam is
    // replaced.
    size_t parent = 0;
    // Positions in the parent's active list. Their order counts, because (lhs, rhs) and (rhs, lhs)
    // are planned separately.
    size_t lhs = 0;
    size_t rhs = 0;
    // Carries the full cost of its subtrees but only the last step until the state is kept.
    ExactPlannerRealization merged;
    uint64_t mergedMask = 0;
    EinsumExactContractionCost cost;
    std::string key;
};

// Cost decides, then the key. Keys are unique among the candidates of a level, so equal costs
// still sort the same way on each run.
bool pendingPreferred(const PendingBeamState &a, const PendingBeamState &b) {
    if (exactCostPreferred(a.cost, b.cost))
        return true;
    if (exactCostPreferred(b.cost, a.cost))
        return false;
    return a.key < b.key;
}

}  // namespace

BeamPlannerState makeBeamState(std::vector<ExactPlannerRealization> active, uint64_t sourceCount) {
    // The key is written in the order of the active list, so the list must be put in canonical
    // order first; otherwise equal states could get different keys.
    canonicalizeBeamActive(active, sourceCount);
    BeamPlannerState state;
    std::vector<const ExactPlannerRealization *> members;
    for (const ExactPlannerRealization &r : active) {
        members.push_back(&r);
        state.key += beamKeyRecord(r.plan, exactSourceMask(r.plan, sourceCount));
    }
    state.cost = sumBeamCost(members);
    state.active = std::move(active);
    return state;
}

// Ranks finished states by the rule pendingPreferred applies to pending ones: cost first, then
// key.
bool beamStatePreferred(const BeamPlannerState &a, const BeamPlannerState &b) {
    if (exactCostPreferred(a.cost, b.cost))
        return true;
    if (exactCostPreferred(b.cost, a.cost))
        return false;
    return a.key < b.key;
}

std::optional<EinsumBeamContractionPlan> planBeamContraction(const ResolvedEinsumEquation &equation,
                                                             const std::vector<EinsumLogicalOperandPlan> &operands,
                                                             const std::vector<int32_t> &labelOrder,
                                                             uint32_t beamWidth) {
    const uint64_t n = operands.size();
    // The upper bound keeps the shift below within 64 bits, and a zero width would leave an empty
    // beam for the loop to read.
    if (n < 7 || n > 63 || n != equation.inputs.size() || beamWidth == 0)
        return std::nullopt;
    // One bit per operand: seven operands give 127.
    const uint64_t all = (uint64_t{1} << n) - 1;
    const std::vector<uint64_t> labelMasks = exactLabelOperandMasks(equation);
    const std::unordered_set<int32_t> outputLabelSet(equation.output_labels.begin(), equation.output_labels.end());

    EinsumBeamContractionPlan result;
    result.beamWidth = beamWidth;
    result.exactTailActiveOperands = 5;
    std::vector<BeamPlannerState> beam;
    try {
        std::vector<ExactPlannerRealization> initial;
        for (const EinsumLogicalOperandPlan &plan : operands)
            initial.push_back(inputRealization(plan));
        beam.push_back(makeBeamState(std::move(initial), n));
    } catch (const std::overflow_error &) {
        return std::nullopt;
    }

    // Each level joins exactly one pair in each state, so all states have equally many active
    // operands and the first speaks for the rest. Seven operands take two levels, 7 to 6 to 5.
    while (beam.front().active.size() > 5) {
        ++result.beamLevels;
        result.expandedStates = checkedAddPhysicalCost(result.expandedStates, beam.size(), "beam expanded-state count");
        std::vector<PendingBeamState> candidates;
        // Maps a key to its position in candidates. Positions stay valid because entries are only
        // appended or replaced in place until the sort.
        std::unordered_map<std::string, size_t> keyIndex;
        for (size_t parent = 0; parent < beam.size(); ++parent) {
            const BeamPlannerState &state = beam[parent];
            std::vector<uint64_t> masks;
            std::vector<std::string> records;
            // Masks and key records are computed once per parent and reused for all of its pairs.
            for (const ExactPlannerRealization &r : state.active) {
                masks.push_back(exactSourceMask(r.plan, n));
                records.push_back(beamKeyRecord(r.plan, masks.back()));
            }
            // Plans one ordered pair of the current state and files each physical way of joining
            // it as a pending state. An overflow while planning abandons this order of the pair
            // only.
            const auto expand = [&](size_t li, size_t ri, const std::vector<int32_t> &surviving) {
                const ExactPlannerRealization &l = state.active[li];
                const ExactPlannerRealization &r = state.active[ri];
                std::optional<EinsumPairContractionPlan> pair;
                try {
                    pair = EinsumPlanner::planPair(l.plan, r.plan, surviving);
                } catch (const std::overflow_error &) {
                    return;
                }
                for (const EinsumPairPhysicalCandidate &c : pair->candidates) {
                    // The handler sits inside the loop, so an overflow in one candidate leaves the
                    // others of the same pair alive.
                    try {
                        PendingBeamState next;
                        next.parent = parent;
                        next.lhs = li;
                        next.rhs = ri;
                        next.mergedMask = masks[li] | masks[ri];
                        // Only the joining step for now: the subtrees' steps are copied for kept states.
                        next.merged = joinExactRealizations({l.plan, l.cost, {}}, {r.plan, r.cost, {}}, masks[li],
                                                            masks[ri], surviving, *pair, c);
                        std::vector<const ExactPlannerRealization *> members;
                        const std::string mergedRecord = beamKeyRecord(next.merged.plan, next.mergedMask);
                        bool mergedPlaced = false;
                        // Writes the records in ascending mask order with the merged operand
                        // slotted in. Joining masks 1 and 4 out of 1, 2, 4, 8 gives 5, and the key
                        // lists 2, 5, 8.
                        for (size_t x = 0; x < state.active.size(); ++x) {
                            if (x == li || x == ri)
                                continue;
                            if (!mergedPlaced && masks[x] > next.mergedMask) {
                                next.key += mergedRecord;
                                mergedPlaced = true;
                            }
                            next.key += records[x];
                            members.push_back(&state.active[x]);
                        }
                        // No remaining mask was larger, so the merged record goes last.
                        if (!mergedPlaced)
                            next.key += mergedRecord;
                        // Its place differs from that in the key, which is harmless because sums
                        // and maxima do not depend on order.
                        members.push_back(&next.merged);
                        next.cost = sumBeamCost(members);
                        result.generatedStates =
                            checkedAddPhysicalCost(result.generatedStates, 1, "beam generated-state count");
                        // Different parents or pair orders can reach the same key. The cheaper
                        // state then takes over the slot, and at equal cost the first one stays.
                        const auto found = keyIndex.find(next.key);
                        if (found != keyIndex.end()) {
                            result.deduplicatedStates =
                                checkedAddPhysicalCost(result.deduplicatedStates, 1, "beam deduplicated-state count");
                            if (exactCostPreferred(next.cost, candidates[found->second].cost))
                                candidates[found->second] = std::move(next);
                        } else {
                            // The key is copied and the position read before the state is moved
                            // into the list.
                            keyIndex.emplace(next.key, candidates.size());
                            candidates.push_back(std::move(next));
                        }
                    } catch (const std::overflow_error &) {
                    }
                }
            };
            for (size_t i = 0; i < state.active.size(); ++i)
                for (size_t j = i + 1; j < state.active.size(); ++j) {
                    const std::vector<int32_t> surviving =
                        exactSurvivingLabels(masks[i] | masks[j], all, labelOrder, labelMasks, outputLabelSet);
                    // A pair put off here is not lost: it is tested again at later levels, where
                    // other joins may have changed what lies outside it.
                    if (disconnectedPair(masks[i], masks[j], all, surviving, labelMasks, equation)) {
                        result.deferredDisconnectedPairs = checkedAddPhysicalCost(
                            result.deferredDisconnectedPairs, 1, "beam deferred disconnected-pair count");
                        continue;
                    }
                    // Both orders are tried, as left and right operand may lead to different
                    // physical candidates.
                    expand(i, j, surviving);
                    expand(j, i, surviving);
                }
        }
        // Every pair was put off, overflowed or offered no candidate, so the beam cannot move on
        // and the caller gets no plan.
        if (candidates.empty())
            return std::nullopt;
        std::sort(candidates.begin(), candidates.end(), pendingPreferred);
        // With a width of 32 and 100 candidates, 68 are counted as truncated and the best 32 stay.
        if (candidates.size() > beamWidth) {
            result.truncatedStates =
                checkedAddPhysicalCost(result.truncatedStates, candidates.size() - beamWidth, "beam truncated-state count");
            candidates.resize(beamWidth);
        }
        result.retainedStates = checkedAddPhysicalCost(result.retainedStates, candidates.size(), "beam retained-state count");
        std::vector<BeamPlannerState> kept;
        kept.reserve(candidates.size());
        for (PendingBeamState &pending : candidates) {
            const BeamPlannerState &parent = beam[pending.parent];
            // Before this call the merged realization holds just its joining step, so back() is
            // that step; the steps of both subtrees come from the parent, which must still be in
            // the beam.
            pending.merged.steps = concatenateExactSteps(parent.active[pending.lhs].steps, parent.active[pending.rhs].steps,
                                                         std::move(pending.merged.steps.back()));
            BeamPlannerState state;
            bool mergedPlaced = false;
            for (size_t x = 0; x < parent.active.size(); ++x) {
                if (x == pending.lhs || x == pending.rhs)
                    continue;
                // Repeats the placement used for the key, so that the active list and the key
                // taken over below agree.
                if (!mergedPlaced && exactSourceMask(parent.active[x].plan, n) > pending.mergedMask) {
                    state.active.push_back(std::move(pending.merged));
                    mergedPlaced = true;
                }
                state.active.push_back(parent.active[x]);
            }
            if (!mergedPlaced)
                state.active.push_back(std::move(pending.merged));
            state.cost = pending.cost;
            state.key = std::move(pending.key);
            kept.push_back(std::move(state));
        }
        // Parents are read by index up to this point, so the beam may be replaced only after the
        // loop.
        beam = std::move(kept);
    }

    std::optional<EinsumExactContractionPlan> best;
    // Every kept state is solved to the end, since the cheapest state so far need not lead to the
    // cheapest complete plan.
    for (const BeamPlannerState &state : beam) {
        std::optional<EinsumExactContractionPlan> tail;
        try {
            // An overflowing tail rules out this state only.
            tail = planExactActiveContraction(equation, state.active, labelOrder);
        } catch (const std::overflow_error &) {
            continue;
        }
        if (!tail.has_value())
            continue;
        result.exactTails = checkedAddPhysicalCost(result.exactTails, 1, "beam exact-tail count");
        // On equal cost the earlier state wins, which is the one the beam ranked higher.
        if (!best.has_value() || exactCostPreferred(tail->cost, best->cost))
            best = std::move(tail);
    }
    if (!best.has_value())
        return std::nullopt;
    result.steps = std::move(best->steps);
    result.result = std::move(best->result);
    result.cost = best->cost;
    return result;
}

std::optional<EinsumExactContractionPlan> planSixOperandBridge(const ResolvedEinsumEquation &equation,
                                                               const std::vector<EinsumLogicalOperandPlan> &operands,
                                                               const std::vector<int32_t> &labelOrder) {
    if (operands.size() != 6 || equation.inputs.size() != 6)
        return std::nullopt;
    const std::vector<uint64_t> labelMasks = exactLabelOperandMasks(equation);
    const std::unordered_set<int32_t> outputLabelSet(equation.output_labels.begin(), equation.output_labels.end());
    // Remembers whether any attempt overflowed, which decides the kind of exception if no plan is
    // found.
    bool overflowed = false;
    std::optional<EinsumExactContractionPlan> best;
    // Visits the 15 unordered pairs of six operands once each.
    for (size_t i = 0; i < 5; ++i)
        for (size_t j = i + 1; j < 6; ++j) {
            // For i = 1 and j = 3 the mask is 2 | 8 = 10; the 63 passed below is the mask of all
            // six operands.
            const uint64_t pairMask = (uint64_t{1} << i) | (uint64_t{1} << j);
            const std::vector<int32_t> surviving =
                exactSurvivingLabels(pairMask, 63, labelOrder, labelMasks, outputLabelSet);
            std::vector<ExactPlannerRealization> seeds;
            // Both orders feed the same seed list, so the pruning compares them with each other.
            for (const auto &[left, right] : {std::pair<size_t, size_t>{i, j}, std::pair<size_t, size_t>{j, i}}) {
                std::optional<EinsumPairContractionPlan> pair;
                try {
                    pair = EinsumPlanner::planPair(operands[left], operands[right], surviving);
                } catch (const std::overflow_error &) {
                    overflowed = true;
                    continue;
                }
                for (const EinsumPairPhysicalCandidate &c : pair->candidates) {
                    try {
                        // Seeds of one pair cover the same inputs, so a dominated one can be
                        // dropped before the costlier exact search runs on it.
                        appendExactRealizationWithDominancePruning(
                            seeds, joinExactRealizations(inputRealization(operands[left]),
                                                         inputRealization(operands[right]), uint64_t{1} << left,
                                                         uint64_t{1} << right, surviving, *pair, c));
                    } catch (const std::overflow_error &) {
                        overflowed = true;
                    }
                }
            }
            for (const ExactPlannerRealization &seed : seeds) {
                // The seed and the four untouched inputs make the five active operands.
                std::vector<ExactPlannerRealization> active = {seed};
                for (size_t other = 0; other < 6; ++other)
                    if (other != i && other != j)
                        active.push_back(inputRealization(operands[other]));
                std::optional<EinsumExactContractionPlan> plan;
                try {
                    plan = planExactActiveContraction(equation, active, labelOrder);
                } catch (const std::overflow_error &) {
                    overflowed = true;
                    continue;
                }
                if (!plan.has_value())
                    continue;
                // Records the mode and the first pair on the plan, so its reader can tell that a
                // bridge produced it.
                plan->mode = EinsumExactContractionMode::SIX_OPERAND_BRIDGE;
                plan->bridgeSeedPairMask = pairMask;
                if (!best.has_value() || exactCostPreferred(plan->cost, best->cost))
                    best = std::move(plan);
            }
        }
    if (!best.has_value()) {
        // Distinguishes costs too large for the counters from a search that found no tree without
        // any overflow, which counts as an internal error.
        if (overflowed)
            throw std::overflow_error(
                "Einsum six-operand bridge has no complete contraction tree representable by the uint64_t cost model.");
        throw std::logic_error("Internal einsum six-operand bridge error: no complete contraction tree.");
    }
    return best;
}

}  // namespace VexaImplementation
