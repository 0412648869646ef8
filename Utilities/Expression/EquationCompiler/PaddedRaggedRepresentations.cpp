// Padded-ragged representations; see Note [Padded-ragged propagation].
#include "Utilities/Expression/EquationCompiler/PaddedRaggedRepresentations.h"

#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"

#include <optional>
#include <unordered_map>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Emplace leaves an existing entry untouched, so recording the same representation twice is
// harmless, while a different one for the same value and offsets throws with the caller's message.
// The value id sits in the key's upper 32 bits, which later scans of the map rely on.
void insertRepresentation(CompiledOutputs &compiled, uint32_t valueId,
                          const CompiledPaddedRaggedValueRepresentation &representation, const char *conflict) {
    const uint64_t key = paddedRaggedRepresentationKey(valueId, representation.offsetsValueId);
    const auto [found, inserted] = compiled.paddedRaggedRepresentations.emplace(key, representation);
    if (!inserted && !(found->second == representation))
        throw std::runtime_error(conflict);
}

// Membership is tested on the numeric codes of ExprOp, so renumbering or inserting operators there
// changes which stages qualify as pointwise. The extent marker is let in by name because it may
// sit on top of the computation.
bool isElementwiseOp(ExprOp op) {
    const auto code = static_cast<uint16_t>(op);
    return (code >= 3 && code <= 58) || (code >= 69 && code <= 74) || op == ExprOp::RAGGED_VALUEWISE_EXTENT;
}

// These codes are a subset of the first range in isElementwiseOp: such nodes are allowed in a
// pointwise stage but do not count as computation.
bool isLeafCode(ExprOp op) {
    const auto code = static_cast<uint16_t>(op);
    return code >= 3 && code <= 6;
}

// The value id an `input` node of a stage reads, empty for any other node.
std::optional<uint32_t> inputValueOf(const CompiledExecutionStage &stage, uint32_t node) {
    // Both the node index and its slot are bounds-checked, so an absent or out-of-range operand
    // gives an empty result, which compares unequal to every value id.
    if (node >= stage.expr.nodes.size() || stage.expr.nodes[node].op != ExprOp::IN)
        return std::nullopt;
    const uint32_t slot = stage.expr.nodes[node].input_slot;
    if (slot >= stage.inputValueIds.size())
        return std::nullopt;
    return stage.inputValueIds[slot];
}

// Whether the stage reads `valueId` anywhere but as the offsets operand of an extent marker.
bool readsOffsetsAsData(const CompiledExecutionStage &stage, uint32_t valueId) {
    // Looks at the direct operands of each node. The right operand of an extent marker merely
    // names the row partition, so it is exempt; a use elsewhere makes offer refuse the
    // representation built on those offsets.
    for (const ExprNode &node : stage.expr.nodes) {
        for (const uint32_t operand : {node.lhs, node.rhs, node.aux}) {
            if (operand == kNoExprNode)
                continue;
            const bool markerOffsets = node.op == ExprOp::RAGGED_VALUEWISE_EXTENT && operand == node.rhs;
            if (!markerOffsets && inputValueOf(stage, operand) == valueId)
                return true;
        }
    }
    return false;
}

// The row partition and per-value element count that an adopted representation must match, taken
// from the output's marker or, without one, from the layout its reader recorded.
struct DesiredRepresentation {
    uint32_t offsetsValueId = 0;
    // Compared with the layout's channelsPerValue; offer treats 0 as matching any channel count.
    uint64_t elementsPerValue = 0;
};

// `representation` holding the element type of the stage's output `index`.
CompiledPaddedRaggedValueRepresentation withOutputType(const CompiledExecutionStage &stage, size_t index,
                                                       CompiledPaddedRaggedValueRepresentation representation) {
    // The parameter is a copy, so the caller's record keeps its own element type; offsets, widths
    // and the rest of the layout pass through unchanged.
    representation.layout.valueDType = static_cast<uint32_t>(stage.outputDType(index));
    return representation;
}

// A pointwise stage moves from no representation, to one adopted, to conflicting, and never back.
// That one-way order is what lets the hand-back loop in propagatePaddedRaggedRepresentations
// finish.
struct PointwiseCandidate {
    size_t stageIndex = 0;
    std::optional<DesiredRepresentation> desired;
    /// The layout a padded stage reads the output in (a ragged convolution's input), when the
    /// output carries no marker.
    std::optional<CompiledPaddedRaggedValueRepresentation> readLayout;
    // Set by the first offer that fits and not replaced afterwards; a later, different offer sets
    // `conflicting` instead, so read this only together with accepted().
    std::optional<CompiledPaddedRaggedValueRepresentation> adopted;
    bool conflicting = false;

    bool accepted() const { return adopted.has_value() && !conflicting; }
};

// A fused stage of one output computing only element-wise operations, at least one of them more
// than a leaf; empty when it is not, or when its output markers disagree.
std::optional<PointwiseCandidate> pointwiseCandidate(const CompiledOutputs &compiled, size_t index) {
    const CompiledExecutionStage &stage = compiled.stages[index];
    // The compiledEquation test matters later too: propagatePaddedRaggedRepresentations
    // dereferences it for accepted candidates without checking again.
    if (stage.kind != CompiledExecutionStageKind::FusedKernel || stage.compiledEquation == nullptr ||
        stage.outputs.size() != 1)
        return std::nullopt;
    bool computes = false;
    for (const ExprNode &node : stage.expr.nodes) {
        if (!isElementwiseOp(node.op))
            return std::nullopt;
        // Leaves and markers alone do not make a stage pointwise.
        computes = computes || (!isLeafCode(node.op) && node.op != ExprOp::RAGGED_VALUEWISE_EXTENT);
    }
    if (!computes)
        return std::nullopt;
    PointwiseCandidate candidate;
    candidate.stageIndex = index;
    for (const CompiledStageOutput &output : stage.outputs) {
        if (output.node >= stage.expr.nodes.size())
            return std::nullopt;
        const ExprNode &marker = stage.expr.nodes[output.node];
        if (marker.op != ExprOp::RAGGED_VALUEWISE_EXTENT)
            continue;
        const std::optional<uint32_t> offsets = inputValueOf(stage, marker.rhs);
        // A marker whose offsets are not a direct stage input, or whose element count is zero,
        // rules the stage out entirely instead of falling back to the layout its reader recorded.
        if (!offsets.has_value() || marker.ragged_runtime_elements_per_value == 0)
            return std::nullopt;
        const DesiredRepresentation desired{*offsets, marker.ragged_runtime_elements_per_value};
        if (candidate.desired.has_value() && (candidate.desired->offsetsValueId != desired.offsetsValueId ||
                                              candidate.desired->elementsPerValue != desired.elementsPerValue))
            return std::nullopt;
        candidate.desired = desired;
    }
    if (!candidate.desired.has_value()) {
        // An unmarked output that a ragged convolution reads padded takes that layout's row
        // partition and channel count, when it has exactly one.
        const uint32_t output = stage.outputs.front().valueId;
        bool ambiguous = false;
        for (const auto &[key, representation] : compiled.paddedRaggedRepresentations) {
            // The scan is needed because the offsets half of the key is unknown here. If output 7
            // is recorded over offsets 2 and over offsets 3, two keys have 7 in their upper half,
            // and the stage is dropped as ambiguous.
            if (static_cast<uint32_t>(key >> 32) != output)
                continue;
            ambiguous = ambiguous || candidate.readLayout.has_value();
            candidate.readLayout = withOutputType(stage, 0, representation);
        }
        if (ambiguous)
            return std::nullopt;
        if (candidate.readLayout.has_value())
            candidate.desired =
                DesiredRepresentation{candidate.readLayout->offsetsValueId, candidate.readLayout->layout.channelsPerValue};
    }
    // With neither a marker nor a recorded reader, `desired` is still empty here; the stage stays
    // in the list, but offer turns down whatever it is given.
    return candidate;
}

// Offers `offered` to `candidate`; true when that changed the candidate. Representations are
// compared with the element type of the candidate's output, the type it would write.
bool offer(const CompiledOutputs &compiled, const CompiledExecutionStage &stage, PointwiseCandidate &candidate,
           const CompiledPaddedRaggedValueRepresentation &offered) {
    const CompiledPaddedRaggedValueRepresentation representation = withOutputType(stage, 0, offered);
    // An output already recorded in another layout (a convolution reads it so) cannot take this one.
    const auto recorded = compiled.paddedRaggedRepresentations.find(
        paddedRaggedRepresentationKey(stage.outputs.front().valueId, representation.offsetsValueId));
    // This refusal leaves the candidate unmarked, so an offer that does fit the record can still
    // be adopted later.
    if (recorded != compiled.paddedRaggedRepresentations.end() && !(recorded->second == representation))
        return false;
    // Offsets must match exactly and the channel count must match unless the desired count is 0.
    // Repeating the adopted representation returns false, because reporting it as a change would
    // keep the hand-back loop running forever.
    if (!candidate.desired.has_value() || readsOffsetsAsData(stage, representation.offsetsValueId) ||
        candidate.desired->offsetsValueId != representation.offsetsValueId ||
        (candidate.desired->elementsPerValue != 0 &&
         candidate.desired->elementsPerValue != representation.layout.channelsPerValue) ||
        candidate.conflicting || candidate.adopted == representation)
        return false;
    // A second, different representation that passed the tests above disqualifies the stage for
    // good. It still counts as a change, so a candidate reports at most two: adopting, then
    // conflicting.
    if (candidate.adopted.has_value())
        candidate.conflicting = true;
    else
        candidate.adopted = representation;
    return true;
}

// One pass in stage order, so a chain of forwarding stages is followed as long as producers come
// before their readers. The representation is passed on as it is, element type included.
void propagateThroughExtentMarkers(CompiledOutputs &compiled, std::unordered_set<uint32_t> &paddedProducers) {
    for (const CompiledExecutionStage &stage : compiled.stages) {
        if (stage.kind != CompiledExecutionStageKind::FusedKernel || stage.outputs.size() != 1 ||
            stage.inputValueIds.empty() || stage.outputs[0].node >= stage.expr.nodes.size())
            continue;
        const ExprNode &marker = stage.expr.nodes[stage.outputs[0].node];
        if (marker.op != ExprOp::RAGGED_VALUEWISE_EXTENT)
            continue;
        const std::optional<uint32_t> values = inputValueOf(stage, marker.lhs);
        const std::optional<uint32_t> offsets = inputValueOf(stage, marker.rhs);
        if (!values.has_value() || !offsets.has_value())
            continue;
        // Besides the marker itself only input nodes may appear; a stage that computes something
        // is left to the pointwise candidates.
        bool forwardsOnly = true;
        for (uint32_t node = 0; node < stage.expr.nodes.size(); ++node)
            forwardsOnly = forwardsOnly && (node == stage.outputs[0].node || stage.expr.nodes[node].op == ExprOp::IN);
        if (!forwardsOnly)
            continue;
        const uint32_t output = stage.outputs[0].valueId;
        const auto found = compiled.paddedRaggedRepresentations.find(paddedRaggedRepresentationKey(*values, *offsets));
        if (found != compiled.paddedRaggedRepresentations.end()) {
            const CompiledPaddedRaggedValueRepresentation representation = found->second;
            insertRepresentation(compiled, output, representation,
                                 "T8A extent-marker output already has a conflicting padded-ragged representation.");
        }
        // Independent of the lookup above: the output counts as written padded exactly when the
        // forwarded value does, even if no representation was found for these offsets.
        if (paddedProducers.count(*values) != 0)
            paddedProducers.insert(output);
    }
}

}  // namespace

std::vector<uint64_t> makeRaggedConv1dWidthCapacities(uint64_t maxValuesPerRow) {
    const uint64_t m = maxValuesPerRow;
    if (m == 0)
        throw std::invalid_argument("Ragged Conv1D max_values_per_row must be non-zero when building width capacities.");
    // Short rows get a single width: M = 5 gives {5}. From here on 8 is always pushed first, so
    // the back() call in appendLast has an element to read.
    if (m < 8)
        return {m};
    std::vector<uint64_t> capacities;
    for (uint64_t width = 8; width <= 64 && width <= m && width <= 127; width *= 2)
        capacities.push_back(width);
    const auto appendLast = [&] {
        // Prevents a duplicate when M is already a step: M = 64 ends at 64, while M = 100 gives 8,
        // 16, 32, 64, 100.
        if (capacities.back() != m)
            capacities.push_back(m);
    };
    if (m < 128) {
        appendLast();
        return capacities;
    }
    capacities.push_back(128);
    // Four widths per doubling from 128 up: P, 1.25 P, 1.5 P, 1.75 P.
    for (uint64_t power = 128, octave = 0; power < m && octave < 57; ++octave) {
        // For M = 200 the octave at 128 adds 160 and 192, stops at 224, and the doubled power 256
        // ends the loop; appendLast then adds 200. The divisions are exact because `power` is a
        // power of two no smaller than 128.
        for (const uint64_t step : {power + power / 4, power + power / 2, power + 3 * (power / 4)}) {
            if (step > m)
                break;
            capacities.push_back(step);
        }
        power *= 2;
        if (power > m)
            break;
        capacities.push_back(power);
    }
    appendLast();
    return capacities;
}

void recordPaddedRaggedSequenceLayout(CompiledOutputs &compiled, uint32_t valueId, uint32_t offsetsValueId,
                                      const CompiledPaddedRaggedSequenceLayout &layout) {
    // The capacities are derived from the layout, so equal layouts produce equal records. A zero
    // maxValuesPerRow throws while they are being built, before the map is touched.
    insertRepresentation(compiled, valueId,
                         {offsetsValueId, layout, makeRaggedConv1dWidthCapacities(layout.maxValuesPerRow)},
                         "A logical Expression value was assigned conflicting padded-ragged physical representations.");
}

void propagatePaddedRaggedRepresentations(CompiledOutputs &compiled, std::unordered_set<uint32_t> &paddedProducers) {
    // Runs first so that the candidates gathered below already see the records and padded
    // producers that forwarding stages add.
    propagateThroughExtentMarkers(compiled, paddedProducers);

    std::vector<PointwiseCandidate> candidates;
    for (size_t index = 0; index < compiled.stages.size(); ++index)
        if (std::optional<PointwiseCandidate> candidate = pointwiseCandidate(compiled, index))
            candidates.push_back(*candidate);

    // First offer, in stage order: the one representation the candidate's padded inputs carry. A
    // candidate that adopts one will write its output padded, so the candidates after it that read
    // that output are offered its representation too.
    std::unordered_map<uint32_t, CompiledPaddedRaggedValueRepresentation> adoptedOutputs;
    for (PointwiseCandidate &candidate : candidates) {
        const CompiledExecutionStage &stage = compiled.stages[candidate.stageIndex];
        std::optional<CompiledPaddedRaggedValueRepresentation> carried;
        bool ambiguous = false;
        // Representations are compared after taking on this stage's output type, so two inputs
        // that differ only in element type still agree. `ambiguous` stays set once two differ,
        // which makes the result independent of the map's iteration order.
        const auto carry = [&](const CompiledPaddedRaggedValueRepresentation &representation) {
            const CompiledPaddedRaggedValueRepresentation typed = withOutputType(stage, 0, representation);
            if (carried.has_value() && !(*carried == typed))
                ambiguous = true;
            carried = typed;
        };
        for (const auto &[key, representation] : compiled.paddedRaggedRepresentations) {
            const auto valueId = static_cast<uint32_t>(key >> 32);
            bool read = false;
            // A record alone is not enough: a value may be recorded because a convolution reads it
            // padded while its producer writes it packed. Only values in paddedProducers count as
            // arriving padded.
            for (const uint32_t input : stage.inputValueIds)
                read = read || (input == valueId && paddedProducers.count(valueId) != 0);
            if (read)
                carry(representation);
        }
        for (const uint32_t input : stage.inputValueIds)
            if (const auto adopted = adoptedOutputs.find(input); adopted != adoptedOutputs.end())
                carry(adopted->second);
        // A stage whose output a ragged convolution reads padded is offered that layout even when
        // its inputs are all packed: it then packs them once and writes its output padded.
        if (!carried.has_value() && candidate.readLayout.has_value())
            carry(*candidate.readLayout);
        // An ambiguous stage is passed over without being marked conflicting, so a reader may
        // still offer it a representation in the next round. Adoptions are kept in a local map
        // because the shared records are written only after conflicts have settled.
        if (carried.has_value() && !ambiguous && offer(compiled, stage, candidate, *carried))
            adoptedOutputs[stage.outputs[0].valueId] = *candidate.adopted;
    }
    // Then accepted candidates hand their representation back to the candidates producing their inputs.
    for (bool changed = true; changed;) {
        changed = false;
        for (const PointwiseCandidate &reader : candidates) {
            if (!reader.accepted())
                continue;
            const CompiledPaddedRaggedValueRepresentation representation = *reader.adopted;
            const std::vector<uint32_t> &inputs = compiled.stages[reader.stageIndex].inputValueIds;
            for (PointwiseCandidate &producer : candidates) {
                const uint32_t produced = compiled.stages[producer.stageIndex].outputs[0].valueId;
                bool feeds = false;
                for (const uint32_t input : inputs)
                    feeds = feeds || input == produced;
                // The offer stands on the left of the || so that it is made even when `changed` is
                // already true; swapping the operands would skip producers.
                if (feeds)
                    changed = offer(compiled, compiled.stages[producer.stageIndex], producer, representation) || changed;
            }
        }
    }

    // Recording waits until the offers have settled, so a candidate that turned conflicting leaves
    // no trace in the shared maps.
    for (const PointwiseCandidate &candidate : candidates) {
        if (!candidate.accepted())
            continue;
        const CompiledExecutionStage &stage = compiled.stages[candidate.stageIndex];
        const CompiledPaddedRaggedValueRepresentation &representation = *candidate.adopted;
        // Each output is recorded with its own element type: a pointwise stage may convert the
        // padded values it writes.
        for (size_t index = 0; index < stage.outputs.size(); ++index)
            insertRepresentation(compiled, stage.outputs[index].valueId, withOutputType(stage, index, representation),
                                 "T8B retained pointwise output has a conflicting padded-ragged representation.");
        if (stage.inputValueIds.size() != stage.compiledEquation->inputDTypes.size())
            throw std::runtime_error("T8B fused stage input dtype metadata is inconsistent.");
        // Keyed by the stage's position in compiled.stages, so reordering stages afterwards would
        // detach the entry from its stage.
        compiled.paddedRaggedStageOffsets[static_cast<uint32_t>(candidate.stageIndex)] = representation.offsetsValueId;
    }
}

void recordRaggedConv1dLayouts(CompiledOutputs &compiled, std::unordered_set<uint32_t> &paddedProducers) {
    for (const CompiledExecutionStage &stage : compiled.stages) {
        // The three stage kinds share one plan type but order their inputs differently; the switch
        // picks the plan, the error text and the positions its two layouts describe, and the rest
        // is common code.
        const CompiledRaggedConv1dCausalShape *plan = nullptr;
        const char *malformed = nullptr;
        // The inputs that the two layouts describe; kNoExprNode stands for the stage's output.
        uint32_t firstInput = 0;
        uint32_t secondInput = kNoExprNode;
        switch (stage.kind) {
            case CompiledExecutionStageKind::RaggedConv1dCausal:
                plan = stage.raggedConv1dCausal.get();
                malformed = "RaggedConv1dCausal compiler stage must have values, filter, offsets, and one output.";
                break;
            case CompiledExecutionStageKind::RaggedConv1dCausalBackwardData:
                plan = stage.raggedConv1dCausalBackwardData.get();
                malformed = "RaggedConv1dCausalBackwardData compiler stage must have filter, grad_output, offsets, and "
                            "one output.";
                // The filter comes first here, so the input layout belongs to grad_output at index
                // 1 and the output layout to the stage's output.
                firstInput = 1;
                break;
            case CompiledExecutionStageKind::RaggedConv1dCausalBackwardFilter:
                plan = stage.raggedConv1dCausalBackwardFilter.get();
                malformed = "RaggedConv1dCausalBackwardFilter compiler stage must have input, grad_output, offsets, "
                            "and one output.";
                // Both layouts describe inputs, 0 and 1; the filter gradient it produces gets no
                // padded record.
                secondInput = 1;
                break;
            // Continues the loop over stages, skipping those that are not ragged convolutions.
            default: continue;
        }
        // Must precede the indexing below, which reads input 2 and the first output unchecked.
        if (plan == nullptr || stage.inputValueIds.size() != 3 || stage.outputs.size() != 1)
            throw std::runtime_error(malformed);
        const uint32_t offsets = stage.inputValueIds[2];
        const uint32_t output = stage.outputs.front().valueId;
        recordPaddedRaggedSequenceLayout(compiled, stage.inputValueIds[firstInput], offsets, plan->inputLayout);
        recordPaddedRaggedSequenceLayout(compiled, secondInput == kNoExprNode ? output : stage.inputValueIds[secondInput],
                                         offsets, plan->outputLayout);
        // The forward and backward-data stages write their outputs only in padded form.
        if (stage.kind != CompiledExecutionStageKind::RaggedConv1dCausalBackwardFilter)
            paddedProducers.insert(output);
    }
}

}  // namespace VexaImplementation
