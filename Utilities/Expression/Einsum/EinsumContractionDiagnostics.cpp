// Diagnostic texts of exact and beam contraction plans: the order and realizations chosen and their costs.
#include "Utilities/Expression/Einsum/EinsumPlanner.h"

#include "Utilities/Expression/Einsum/EinsumEquation.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// Turns a finished contraction plan into text without changing the plan. Each describe method
// returns an empty string when the plan holds no contraction of its sort. Otherwise it writes one
// header line with the totals, then one line per step in stored order. The helpers format lists,
// operands and costs, so a total and a step's running cost read alike. The weights in this
// constant are fixed text: they must stay equal to the multipliers in
// estimatedExactExecutionUnits, or the printed estimates can no longer be recomputed from the
// printed counters.
const char *kWeightsText = " weights={fma:1,fused:128,reduction:64,materialization:128,writes:64}";

// Writes values without spaces, so {2,3} gives "[2,3]" and an empty vector gives "[]". Elements go
// through std::to_string, so T must be a numeric type.
template <typename T>
std::string numberList(const std::vector<T> &values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : ",") + std::to_string(values[i]);
    return text + "]";
}

// Letters print as themselves and ellipsis axes as "..." plus their index in the shared frame: ids
// {0,34,53} give "[A,i,...1]". A negative id throws, so a malformed plan fails here rather than
// printing a misleading label.
std::string labelList(const std::vector<int32_t> &labels) {
    std::string text = "[";
    for (size_t i = 0; i < labels.size(); ++i) {
        const int32_t label = labels[i];
        if (i != 0)
            text += ",";
        if (label < 0)
            throw std::invalid_argument("Einsum label id does not identify a regular ASCII label.");
        text += EinsumParser::isEllipsisLabel(label) ? "..." + std::to_string(label - 52)
                                                     : std::string(1, EinsumParser::labelCharacter(label));
    }
    return text + "]";
}

std::string flag(bool value) { return value ? "1" : "0"; }

// Used for the plan total and for each step's cumulative cost. The materialization figure is
// already one sum over lhs, rhs and output; only the pair_cost part of stepText shows the three
// separately.
std::string costText(const EinsumExactContractionCost &c) {
    return "estimated:" + std::to_string(c.estimatedExecutionUnits) + " fma:" + std::to_string(c.matmulFmaCount) +
           " fused:" + std::to_string(c.fusedElementwiseCount) + " reduction:" + std::to_string(c.reductionWork) +
           " materialization:" + std::to_string(c.materializationElementCount) +
           " writes:" + std::to_string(c.resultWriteCount) + " ops={gemm_groups:" + std::to_string(c.matmulGroupCount) +
           ",fused:" + std::to_string(c.fusedKernelCount) + ",reduction:" + std::to_string(c.reductionOperationCount) +
           ",materialization:" + std::to_string(c.materializationOperationCount) + "}" +
           " peak_temp:" + std::to_string(c.peakTemporaryElements) +
           " peak_intermediate:" + std::to_string(c.peakIntermediateElements);
}

std::string operandText(const EinsumLogicalOperandPlan &p) {
    return "sources=" + numberList(p.sources) + " labels=" + labelList(p.labels) + " dims=" + numberList(p.dims) +
           " strides=" + numberList(p.strides) + " dense=" + flag(p.dense) + " diagonal=" + flag(p.diagonal);
}

// Builds one step as a single line with no trailing newline; the caller puts the newline in front.
// The masks are bit sets over source operands, so lhs_mask=1 and rhs_mask=2 give result_mask=3.
std::string stepText(size_t index, const EinsumExactContractionStep &step) {
    const EinsumPairPhysicalCandidate &c = step.candidate;
    const EinsumPairPhysicalCost &pc = c.cost;
    std::string text = "step " + std::to_string(index) + " lhs_mask=" + std::to_string(step.lhsMask) +
                       " rhs_mask=" + std::to_string(step.rhsMask) + " result_mask=" + std::to_string(step.resultMask);
    text += " lhs{" + operandText(step.lhs) + "} rhs{" + operandText(step.rhs) + "}";
    text += " surviving=" + labelList(step.survivingLabels) + " eliminated=" + labelList(step.eliminatedLabels);
    text += std::string(" kind=") + einsumContractionKindName(c.kind);
    text += " physical_labels=" + labelList(c.physicalLabels);
    text += " result{" + operandText(c.result) + "}";
    text += std::string(" orientation=") + (c.swapped ? "swapped" : "natural");
    text += " materialize={lhs:" + flag(c.materializeLhs) + ",rhs:" + flag(c.materializeRhs) +
            ",output:" + flag(c.materializeOutput) + "}";
    // The gemm field appears only when the candidate carries matrix-multiply dimensions, so a
    // reader of this text must treat it as optional.
    if (c.matrixMultiply.has_value())
        text += " gemm={batch:" + std::to_string(c.matrixMultiply->batchCount) + ",m:" +
                std::to_string(c.matrixMultiply->m) + ",n:" + std::to_string(c.matrixMultiply->n) +
                ",k:" + std::to_string(c.matrixMultiply->k) + "}";
    // These figures cover this pair alone. The estimate is read from the step, where
    // joinExactRealizations stored it after costing the candidate against two empty inputs.
    text += " pair_cost={estimated:" + std::to_string(step.pairEstimatedExecutionUnits) +
            ",fma:" + std::to_string(pc.matmulFmaCount) + ",fused:" + std::to_string(pc.fusedElementwiseCount) +
            ",reduction:" + std::to_string(pc.reductionWork) +
            ",lhs_materialization:" + std::to_string(pc.lhsMaterializationElements) +
            ",rhs_materialization:" + std::to_string(pc.rhsMaterializationElements) +
            ",output_materialization:" + std::to_string(pc.outputMaterializationElements) +
            ",writes:" + std::to_string(pc.resultWriteCount) + ",ops={gemm_groups:" + std::to_string(pc.matmulGroupCount) +
            ",fused:" + std::to_string(pc.fusedKernelCount) + ",reduction:" + std::to_string(pc.reductionOperationCount) +
            ",materialization:" + std::to_string(pc.materializationOperationCount) + "}" +
            ",peak_temp:" + std::to_string(pc.peakTemporaryElements) + "}";
    // For steps built by joinExactRealizations, cumulative means the subtree ending in this step,
    // not all lines printed so far. If step 0 joins sources 0 and 1 and step 1 joins sources 2 and
    // 3, step 1 leaves out the cost of step 0; step 2, which joins both results, includes both.
    text += " cumulative={" + costText(step.cumulativeCost) + "}";
    return text;
}

}  // namespace

// The header comes first and each step adds its own leading newline, so the text has steps + 1
// lines and does not end in a newline.
std::string EinsumPlanner::describeExactContraction(const EinsumPlan &plan) {
    if (!plan.exactContraction.has_value())
        return "";
    const EinsumExactContractionPlan &exact = *plan.exactContraction;
    const bool bridge = exact.mode == EinsumExactContractionMode::SIX_OPERAND_BRIDGE;
    std::string text = "exact_contraction operands=" + std::to_string(plan.logicalOperands.size()) +
                       " steps=" + std::to_string(exact.steps.size()) +
                       " mode=" + (bridge ? "six_operand_bridge" : "exact");
    // The seed mask means something only in bridge mode; planExactActiveContraction sets it to 0
    // for plain exact plans, so it is left out there.
    if (bridge)
        text += " bridge_seed_pair_mask=" + std::to_string(exact.bridgeSeedPairMask);
    text += kWeightsText;
    text += " total{" + costText(exact.cost) + "}";
    for (size_t i = 0; i < exact.steps.size(); ++i)
        text += "\n" + stepText(i, exact.steps[i]);
    return text;
}

// Puts the search counters in the header beside the chosen tree's cost, so the effect of a beam
// width can be read from one line. Steps are much shorter than in the exact text.
std::string EinsumPlanner::describeBeamContraction(const EinsumPlan &plan) {
    if (!plan.beamContraction.has_value())
        return "";
    const EinsumBeamContractionPlan &beam = *plan.beamContraction;
    std::string text = "beam_contraction operands=" + std::to_string(plan.logicalOperands.size()) +
                       " steps=" + std::to_string(beam.steps.size()) + " beam_width=" + std::to_string(beam.beamWidth) +
                       " exact_tail_active_operands=" + std::to_string(beam.exactTailActiveOperands) +
                       " beam_levels=" + std::to_string(beam.beamLevels) +
                       " expanded_states=" + std::to_string(beam.expandedStates) +
                       " generated_states=" + std::to_string(beam.generatedStates) +
                       " deduplicated_states=" + std::to_string(beam.deduplicatedStates) +
                       " deferred_disconnected_pairs=" + std::to_string(beam.deferredDisconnectedPairs) +
                       " truncated_states=" + std::to_string(beam.truncatedStates) +
                       " retained_states=" + std::to_string(beam.retainedStates) +
                       " exact_tails=" + std::to_string(beam.exactTails) + kWeightsText +
                       " total_estimated=" + std::to_string(beam.cost.estimatedExecutionUnits) +
                       " peak_intermediate=" + std::to_string(beam.cost.peakIntermediateElements);
    // The kind is printed as its enum number, not its name as in stepText, so renumbering the enum
    // changes this text.
    for (size_t k = 0; k < beam.steps.size(); ++k) {
        const EinsumExactContractionStep &step = beam.steps[k];
        text += "\nstep " + std::to_string(k) + " lhs_mask=" + std::to_string(step.lhsMask) +
                " rhs_mask=" + std::to_string(step.rhsMask) + " result_mask=" + std::to_string(step.resultMask) +
                " kind=" + std::to_string(static_cast<int32_t>(step.candidate.kind)) +
                " estimated=" + std::to_string(step.pairEstimatedExecutionUnits) +
                " cumulative=" + std::to_string(step.cumulativeCost.estimatedExecutionUnits);
    }
    return text;
}

}  // namespace VexaImplementation
