// Padded ragged values in stamping; see Note [Padded values in stamping].
#include "Utilities/Expression/FusedEquation/PaddedValueStamping.h"

#include "Utilities/Expression/StampedEquation/PaddedRaggedStageStamping.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedConversions.h"

#include <algorithm>
#include <string>
#include <stdexcept>

namespace VexaImplementation {

namespace {

/// Keeps the per-stage in-place storage lists as long as the stage list.
void padStorageLists(StampingContext &context) {
    // An empty in-place id set means the two lists are left alone. Otherwise the resize, run after
    // a stage has been pushed, gives the new stage an empty read list and an empty write list, so
    // that indexing either list by that stage's index is in range.
    if (context.inPlaceOutputIds.empty())
        return;
    context.storageReads.resize(context.stages.size());
    context.storageWrites.resize(context.stages.size());
}

/// The caller tensor the packed form of `valueId` is unpacked into, if any: bound directly, or the
/// reshaped caller tensor of a dense-reshape alias of it.
std::optional<Tensor> callerExitTensor(const StampingContext &context, uint32_t valueId,
                                       const std::vector<uint64_t> &packedDims) {
    // A direct binding takes precedence over an alias binding and is returned as it is; the caller
    // of this helper compares its type and dimensions with the packed layout.
    if (const auto direct = context.directOutputBindings.find(valueId); direct != context.directOutputBindings.end())
        return direct->second;
    if (const auto alias = context.aliasSourceOutputBindings.find(valueId);
        alias != context.aliasSourceOutputBindings.end()) {
        // The element count is compared before the reshape, because the caller's shape may differ
        // from the packed one while holding the same elements. For example, a caller tensor of {2,
        // 3, 4} has 24 elements and fits packed dimensions {6, 4}, but not {5, 4}.
        Tensor reshaped = alias->second;
        if (reshaped.getTotalNumElements() != packedDims[0] * packedDims[1])
            throw std::runtime_error("Preallocated padded-ragged exit tensor does not match the logical packed layout.");
        reshaped.reshape(packedDims);
        return reshaped;
    }
    return std::nullopt;
}

}  // namespace

// Sources are tried from cheapest to dearest: the value table, then an alias of another value,
// then the retained padded form. Only the last one appends a stage. Callers can look the id up in
// the value table after a normal return.
void materializeLogicalValue(StampingContext &context, uint32_t valueId) {
    if (context.values.contains(valueId))
        return;
    if (const auto alias = context.aliasesById.find(valueId); alias != context.aliasesById.end()) {
        // The alias source is materialised first, recursively, since it may itself exist only in
        // padded form. Applying the aliases then derives this value from it. If the id is still
        // absent, control falls through to a padded form held under the id itself.
        materializeLogicalValue(context, alias->second.sourceValueId);
        context.applyAliases();
        if (context.values.contains(valueId))
            return;
    }
    // The lookup takes two steps because a padded key also contains the offsets id, which this
    // function is not given. The first map leads from the value id to its key, and the key then
    // selects both the sequence and the stage that wrote it.
    const auto key = context.paddedKeys.find(valueId);
    if (key == context.paddedKeys.end())
        throw std::runtime_error("Missing logical packed value and no retained padded-ragged representation is available.");
    const auto padded = context.paddedValues.find(key->second);
    const auto producer = context.paddedProducers.find(key->second);
    // The producer is required as well as the sequence, because the unpack stage below has to wait
    // for it.
    if (padded == context.paddedValues.end() || producer == context.paddedProducers.end() ||
        padded->second.sequence == nullptr)
        throw std::runtime_error("Retained padded-ragged value is missing its physical value or producer stage.");
    const CompiledPaddedRaggedValueRepresentation &representation = padded->second.representation;
    const CompiledPaddedRaggedSequenceLayout &layout = representation.layout;
    // The first packed dimension is the layout's capacity, maxTotalValues, and not a count read
    // from the offsets. The tensor shape is therefore known while stamping.
    const std::vector<uint64_t> packedDims{layout.maxTotalValues, layout.channelsPerValue};
    const DataType valueType = static_cast<DataType>(layout.valueDType);
    Tensor destination;
    if (const std::optional<Tensor> caller = callerExitTensor(context, valueId, packedDims); caller.has_value()) {
        destination = *caller;
        // The alias path has already been reshaped to the packed dimensions, so the dimension test
        // matters for a direct binding; the type test matters for both.
        if (destination.getDataType() != valueType || destination.getDimensions() != packedDims)
            throw std::runtime_error("Preallocated padded-ragged exit tensor does not match the logical packed layout.");
    } else {
        // Without a caller tensor the packed form gets its own storage, placed where the row
        // offsets of the sequence are.
        destination = Tensor(padded->second.sequence->getRowOffsets().getPlacement(),
                             TensorDescriptor(valueType, packedDims));
    }
    StampedExecutionStage stage;
    stage.kind = StampedExecutionStageKind::PaddedRaggedUnpack;
    stage.dependency_stage_indices = {producer->second};
    stage.padded_ragged_unpack = std::make_shared<StampedPaddedRaggedUnpack>(
        layout, representation.widthCapacities, padded->second.sequence, destination, context.stream);
    stage.gpu_num = stage.padded_ragged_unpack->gpuNum();
    // Taken before the push, the size of the stage list is the index that the new stage will have.
    const uint32_t index = static_cast<uint32_t>(context.stages.size());
    context.stages.push_back(std::move(stage));
    // Recording the value here makes the next request return at the first test, so further packed
    // readers share this unpack stage. The padded tables are not touched.
    context.values[valueId] = destination;
    context.producers[valueId] = index;
    // This has to come after the push and before the write below, which indexes storageWrites by
    // the new stage.
    padStorageLists(context);
    // When the destination lies in storage tracked as an in-place output, the unpack stage is
    // listed as a writer of it. A freshly allocated destination normally has no entry in that set.
    if (!context.inPlaceOutputIds.empty() && context.inPlaceOutputIds.contains(storageIdOf(destination)))
        context.storageWrites[index].push_back(storageIdOf(destination));
}

std::shared_ptr<PaddedRaggedSequence> enterPaddedRegion(StampingContext &context, uint32_t valueId,
                                                        const CompiledPaddedRaggedValueRepresentation &representation,
                                                        const Tensor &offsets, const PaddedRegionEntryTexts &texts) {
    // The key separates row partitions: value 5 with offsets 3 gives (5 << 32) | 3 = 21474836483,
    // while the same value with offsets 4 gives the next number and so a sequence of its own.
    const uint64_t key = paddedRaggedRepresentationKey(valueId, representation.offsetsValueId);
    if (const auto held = context.paddedValues.find(key); held != context.paddedValues.end()) {
        // The key covers only the two ids, so a held sequence may still differ in layout or width
        // capacities. Full equality is required before it is shared.
        if (!(held->second.representation == representation) || held->second.sequence == nullptr)
            throw std::runtime_error(texts.conflictingRepresentation);
        return held->second.sequence;
    }
    // A value held padded under different offsets also arrives here. It is unpacked first and then
    // packed again for the requested partition.
    materializeLogicalValue(context, valueId);
    const auto value = context.values.find(valueId);
    if (value == context.values.end() || !std::holds_alternative<Tensor>(value->second))
        throw std::runtime_error(texts.missingPackedValue);
    const Tensor packed = std::get<Tensor>(value->second);
    const CompiledPaddedRaggedSequenceLayout &layout = representation.layout;
    // The layout stores its data type as an integer, hence the cast. The packed tensor must have
    // the full capacity shape, not just enough elements.
    if (static_cast<uint32_t>(packed.getDataType()) != layout.valueDType ||
        packed.getDimensions() != std::vector<uint64_t>{layout.maxTotalValues, layout.channelsPerValue})
        throw std::runtime_error(texts.packedMismatch);
    std::shared_ptr<PaddedRaggedSequence> sequence =
        makePaddedRaggedSequence(representation, offsets, packed.getPlacement());

    StampedExecutionStage stage;
    stage.kind = StampedExecutionStageKind::PaddedRaggedPack;
    // No producer entry means that no stage writes the value, as for a root input, and then there
    // is nothing to wait for. The iterator is kept because the storage tracking at the end asks
    // the same question.
    const auto producer = context.producers.find(valueId);
    if (producer != context.producers.end())
        appendStageIndexOnce(stage.dependency_stage_indices, producer->second);
    // The row offsets may themselves be computed by a stage, and the pack must wait for that one
    // too.
    if (const auto offsetsProducer = context.producers.find(representation.offsetsValueId);
        offsetsProducer != context.producers.end())
        appendStageIndexOnce(stage.dependency_stage_indices, offsetsProducer->second);
    // The value's producer is appended first but may have the higher index: 7 followed by 2
    // becomes 2, 7.
    std::sort(stage.dependency_stage_indices.begin(), stage.dependency_stage_indices.end());
    stage.padded_ragged_pack = std::make_shared<StampedPaddedRaggedPack>(layout, representation.widthCapacities,
                                                                         packed, sequence, context.stream);
    stage.gpu_num = stage.padded_ragged_pack->gpuNum();
    const uint32_t index = static_cast<uint32_t>(context.stages.size());
    context.stages.push_back(std::move(stage));
    // The key is recorded without an entry in paddedKeys, in contrast to registerPaddedValue. The
    // packed tensor stays in the value table, and the padded form is an additional copy for padded
    // readers.
    context.paddedValues.emplace(key, RuntimePaddedRaggedValue{sequence, representation});
    context.paddedProducers[key] = index;
    padStorageLists(context);
    // A root input the caller also receives as an output is read here; later writers must wait.
    if (producer == context.producers.end() && context.inPlaceOutputIds.contains(storageIdOf(packed)))
        context.storageReads[index].push_back(storageIdOf(packed));
    return sequence;
}

std::shared_ptr<PaddedRaggedSequence> paddedSequenceForLayout(StampingContext &context, uint32_t valueId,
                                                              const CompiledPaddedRaggedSequenceLayout &layout,
                                                              const std::string &label, const Tensor &offsets,
                                                              uint32_t offsetsValueId,
                                                              std::vector<uint32_t> &dependencies) {
    const uint64_t key = paddedRaggedRepresentationKey(valueId, offsetsValueId);
    const auto compiled = context.compiled.paddedRaggedRepresentations.find(key);
    if (compiled == context.compiled.paddedRaggedRepresentations.end())
        throw std::runtime_error("Ragged Conv1D backward-filter " + label +
                                 " is missing its compiler padded representation.");
    const CompiledPaddedRaggedValueRepresentation &representation = compiled->second;
    // The layout the compiler recorded for the value must equal the one the stage was compiled
    // for, since the operation will read the sequence by the stage's layout.
    if (representation.offsetsValueId != offsetsValueId || !(representation.layout == layout))
        throw std::runtime_error("Ragged Conv1D backward-filter " + label +
                                 " representation does not match its compiled stage.");
    // Both messages are named strings because the text struct holds raw pointers. They have to
    // outlive the call that receives their c_str() values.
    const std::string conflicting = "Retained ragged Conv1D backward-filter " + label + " has a conflicting representation.";
    const std::string unmaterialized = "Ragged Conv1D backward-filter could not materialize packed " + label + " at a padded-region entry.";
    const std::shared_ptr<PaddedRaggedSequence> sequence = enterPaddedRegion(
        context, valueId, representation, offsets, {conflicting.c_str(), unmaterialized.c_str(), unmaterialized.c_str()});
    if (sequence == nullptr)
        throw std::runtime_error("Retained ragged Conv1D backward-filter " + label + " is missing its physical value.");
    // The lookup follows the entry step because a first use registers the producer there, namely
    // the new pack stage.
    const auto producer = context.paddedProducers.find(key);
    if (producer == context.paddedProducers.end())
        throw std::runtime_error("Retained ragged Conv1D backward-filter " + label + " is missing its producer stage.");
    sanitizePaddedRaggedTail(context.stages, context.sanitizedPaddedTails, context.producers, sequence, representation,
                             producer->second, offsets, context.stream, dependencies);
    // The zeroing step is handed the stage list and may extend it, so the storage lists are
    // brought to the same length again.
    padStorageLists(context);
    return sequence;
}

void registerPaddedValue(StampingContext &context, uint32_t valueId, uint32_t offsetsValueId,
                         std::shared_ptr<PaddedRaggedSequence> sequence,
                         const CompiledPaddedRaggedValueRepresentation &representation, uint32_t producer,
                         const char *producedTwice) {
    const uint64_t key = paddedRaggedRepresentationKey(valueId, offsetsValueId);
    // Both tests are needed. If value 5 is registered under offsets 3 and then under offsets 9,
    // the keys differ, but the second call still fails because the id already has a padded home.
    // The test runs before the first table is changed.
    if (context.paddedValues.contains(key) || context.paddedKeys.contains(valueId))
        throw std::runtime_error(producedTwice);
    context.paddedValues.emplace(key, RuntimePaddedRaggedValue{std::move(sequence), representation});
    context.paddedProducers[key] = producer;
    // This entry lets materializeLogicalValue find the padded form from the value id alone.
    context.paddedKeys[valueId] = key;
    // Removing the packed entries makes the value count as absent, so a packed reader has to go
    // through an unpack stage instead of using an outdated tensor or producer.
    context.values.erase(valueId);
    context.producers.erase(valueId);
}

bool elideExtentMarkerStage(StampingContext &context, const CompiledExecutionStage &stage) {
    if (stage.kind != CompiledExecutionStageKind::FusedKernel || stage.outputs.size() != 1)
        return false;
    const std::vector<ExprNode> &nodes = stage.expr.nodes;
    const uint32_t outputNode = stage.outputs.front().node;
    // The bounds test comes first, so the node list is not indexed out of range.
    if (outputNode >= nodes.size() || nodes[outputNode].op != ExprOp::RAGGED_VALUEWISE_EXTENT)
        return false;
    const ExprNode &marker = nodes[outputNode];
    // A node other than the marker that is not a plain input would mean that the stage computes
    // something, and it could then not be replaced by a new label.
    for (size_t index = 0; index < nodes.size(); ++index)
        if (index != outputNode && nodes[index].op != ExprOp::IN)
            return false;
    // Translates a node into the value id it reads, or gives nothing when the node is not an input
    // or its slot is outside the stage's inputs.
    const auto inputValue = [&](uint32_t node) -> std::optional<uint32_t> {
        if (node >= nodes.size() || nodes[node].op != ExprOp::IN || nodes[node].input_slot >= stage.inputValueIds.size())
            return std::nullopt;
        return stage.inputValueIds[nodes[node].input_slot];
    };
    // The left operand of the marker is the value and the right one supplies the offsets id used
    // in both keys, so source and output share one row partition.
    const std::optional<uint32_t> source = inputValue(marker.lhs), extent = inputValue(marker.rhs);
    if (!source.has_value() || !extent.has_value())
        return false;
    const uint32_t output = stage.outputs.front().valueId;
    const uint64_t outputKey = paddedRaggedRepresentationKey(output, *extent);
    const uint64_t sourceKey = paddedRaggedRepresentationKey(*source, *extent);
    const auto representation = context.compiled.paddedRaggedRepresentations.find(outputKey);
    const auto padded = context.paddedValues.find(sourceKey);
    // A source that also has a packed entry does not qualify. Returning false here leaves the
    // tables unchanged, so the caller can stamp the stage normally.
    if (representation == context.compiled.paddedRaggedRepresentations.end() || padded == context.paddedValues.end() ||
        context.values.contains(*source))
        return false;
    const auto producer = context.paddedProducers.find(sourceKey);
    if (producer == context.paddedProducers.end())
        throw std::runtime_error("T8A retained padded extent-marker source is missing its producer stage.");
    if (context.paddedValues.contains(outputKey) || context.paddedKeys.contains(output))
        throw std::runtime_error("T8A extent-marker padded output was produced more than once.");
    // The sequence and the index are copied out before the tables are extended, so the inserts
    // below do not depend on the iterators found above.
    const std::shared_ptr<PaddedRaggedSequence> sequence = padded->second.sequence;
    const uint32_t producerIndex = producer->second;
    // Two keys now share one sequence, each with its own representation. The output takes over the
    // source's producer index, so its readers wait for the stage that really writes the storage.
    context.paddedValues.emplace(outputKey, RuntimePaddedRaggedValue{sequence, representation->second});
    context.paddedProducers[outputKey] = producerIndex;
    context.paddedKeys[output] = outputKey;
    context.values.erase(output);
    context.producers.erase(output);
    context.applyAliases();
    return true;
}

}  // namespace VexaImplementation
