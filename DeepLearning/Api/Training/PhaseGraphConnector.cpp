/*
 * Joins the active phases of a step into one network by matching output names to input names.
 * checkedPhases collects a record for each active phase, maps each exported name to its producer
 * and sorts the phases; both public functions start from it, so they agree on checks and order.
 * The build then walks that order: each phase's inputs are mapped to tensors of the joined
 * network, its layers are cloned through that mapping, and the tensors of its outputs are recorded
 * for later phases to consume. Cloning a consumer before its producer would find no such tensor,
 * so the order must hold.
 */
#include "DeepLearning/Api/Training/PhaseGraphConnector.h"

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/ApiSubgraphClone.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

// Marked noreturn so that a check can be followed directly by code that relies on it, such as the
// use of a network right after its null test.
[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

/// One active phase with its boundary layers.
struct ActivePhaseRecord {
    std::string phaseName;
    std::shared_ptr<Network> network;
    std::vector<std::shared_ptr<NetworkInput>> inputs;
    std::vector<std::shared_ptr<NetworkOutput>> outputs;
    // Position among the active phases, not in the caller's list: with an inactive spec first and
    // two active ones after it, the active ones get 0 and 1. It equals the record's position in
    // the records vector, which the ordering and the build use as a subscript.
    std::size_t index = 0;
};

/// The phase that exports an output name, and the exporting layer.
struct OutputProducerRecord {
    // Subscript into the records of the active phases, comparable with ActivePhaseRecord::index.
    std::size_t phaseIndex = 0;
    std::shared_ptr<NetworkOutput> output;
};

std::string context(const ActivePhaseRecord &record) { return "phase '" + record.phaseName + "'"; }

/// The network's inputs a batch feeds: pass-through inputs and the carriers of ragged row
/// partitions are left out.
std::vector<std::shared_ptr<NetworkInput>> apiNetworkInputs(const Network &network) {
    // The carriers are recognised by tensor id: an input whose feature output is the row partition
    // token of a ragged input is not fed by name itself. The values input of the same ragged input
    // stays in the result.
    std::set<uint64_t> partitionTokenIds;
    for (const RaggedNetworkInputReference &ragged : network.getExternalRaggedNetworkInputs())
        partitionTokenIds.insert(ragged.raggedTensor.getRowPartitionToken().getId());
    std::vector<std::shared_ptr<NetworkInput>> inputs;
    for (const std::shared_ptr<Layer> &layer : network.getLayers()) {
        auto input = std::dynamic_pointer_cast<NetworkInput>(layer);
        if (input == nullptr || input->hasPassThroughSource())
            continue;
        // An input without a feature output cannot be a carrier, so it is kept.
        const std::optional<Tensor> produced = input->getFeatureOutput();
        if (produced.has_value() && partitionTokenIds.count(produced->getId()) != 0)
            continue;
        inputs.push_back(std::move(input));
    }
    return inputs;
}

// Validates one phase on its own; conflicts between phases are found later in checkedPhases. A
// phase with no inputs is accepted, but one without outputs is refused. The name is tested before
// the network because the later messages quote it.
ActivePhaseRecord activePhaseRecord(const PhaseGraphNetworkSpec &spec, std::size_t index) {
    ActivePhaseRecord record{spec.phaseName, spec.network, {}, {}, index};
    if (record.phaseName.empty())
        fail("Phase graph composition requires every active phase to have a non-empty phaseName.");
    if (record.network == nullptr)
        fail("Phase graph composition received a null network for " + context(record) + ".");
    record.inputs = apiNetworkInputs(*record.network);
    for (const std::shared_ptr<Layer> &layer : record.network->getLayers())
        if (auto output = std::dynamic_pointer_cast<NetworkOutput>(layer))
            record.outputs.push_back(std::move(output));
    if (record.outputs.empty())
        fail("Phase graph " + context(record) + " has no NetworkOutput layers to export.");
    // Names are the only key for linking phases, so an empty or repeated one would make a link
    // ambiguous. An input and an output of the same phase may still share a name, since the two
    // sets are separate.
    std::set<std::string> inputNames;
    for (const std::shared_ptr<NetworkInput> &input : record.inputs) {
        if (input->getName().empty())
            fail("Phase graph " + context(record) + " has a NetworkInput with an empty name.");
        if (!inputNames.insert(input->getName()).second)
            fail("Phase graph " + context(record) + " contains duplicate NetworkInput name '" + input->getName() + "'.");
    }
    std::set<std::string> outputNames;
    for (const std::shared_ptr<NetworkOutput> &output : record.outputs) {
        if (output->getName().empty())
            fail("Phase graph " + context(record) + " has a NetworkOutput with an empty name.");
        if (!outputNames.insert(output->getName()).second)
            fail("Phase graph " + context(record) + " exports duplicate output name '" + output->getName() + "'.");
    }
    return record;
}

// The tensor that the output layer consumes, not one it produces. This is the tensor consumers are
// checked against, and its clone is what they are wired to.
Tensor outputProducerTensor(const OutputProducerRecord &producer) {
    const std::optional<Tensor> consumed = producer.output->getFeatureInput();
    VEXA_CHECK(consumed.has_value());
    return *consumed;
}

// Note [Phase order]
// A phase depends on every other active phase that exports one of its input names (external or
// not: a produced name is linked, never fed from the batch). Kahn's algorithm over the lowest ready
// index keeps the order the phases were listed in wherever the links allow.
std::vector<std::size_t> topologicalPhaseOrder(const std::vector<ActivePhaseRecord> &records,
                                               const std::map<std::string, OutputProducerRecord> &producers) {
    // Relies on records[i].index being i, which checkedPhases ensures by numbering the records as
    // it appends them.
    const std::size_t n = records.size();
    std::vector<std::set<std::size_t>> dependents(n);
    std::vector<std::size_t> indegree(n, 0);
    for (const ActivePhaseRecord &record : records) {
        const std::size_t i = record.index;
        for (const std::shared_ptr<NetworkInput> &input : record.inputs) {
            const std::string &name = input->getName();
            const auto producer = producers.find(name);
            // With no producer, only an external input can be satisfied, because the joined
            // network will create an input for it. It adds no dependency.
            if (producer == producers.end()) {
                if (!input->isExternal())
                    fail("Phase graph non-external input '" + name + "' in phase '" + record.phaseName +
                         "' is not satisfied by any active phase output.");
                continue;
            }
            const std::size_t p = producer->second.phaseIndex;
            // A phase cannot feed itself. An external input that shares a name with its own
            // phase's output is still fed from outside, and the build makes the same choice by
            // comparing phase indices.
            if (p == i) {
                if (!input->isExternal())
                    fail("Phase graph non-external input '" + name + "' in phase '" + record.phaseName +
                         "' is only exported by the same phase. Phase graph links require another active phase "
                         "producer.");
                continue;
            }
            // Dimensions and data type must match exactly, since the consumer's layers will be
            // wired straight to this tensor with no conversion between them.
            const Tensor produced = outputProducerTensor(producer->second);
            if (input->getDimensions() != produced.getDimensions() || input->getDataType() != produced.getDataType())
                fail("Phase graph input '" + name + "' in phase '" + record.phaseName + "' is incompatible with output '" +
                     name + "' from phase '" + records[p].phaseName + "'.");
            // The set counts each producer once per consumer. If phase 1 reads both a and b from
            // phase 0, its indegree is 1; counting 2 would leave it at 1 after the single
            // decrement below and report a cycle that does not exist.
            if (dependents[p].insert(i).second)
                ++indegree[i];
        }
    }

    // A min-heap, so the lowest listed index among the ready phases goes first. If phase 0 needs a
    // name exported by phase 2 and phase 1 is independent, the heap starts with 1 and 2, and the
    // order is 1, 2, 0.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < n; ++i)
        if (indegree[i] == 0)
            ready.push(i);
    std::vector<std::size_t> order;
    while (!ready.empty()) {
        const std::size_t next = ready.top();
        ready.pop();
        order.push_back(next);
        for (const std::size_t dependent : dependents[next]) {
            VEXA_CHECK(indegree[dependent] > 0);
            if (--indegree[dependent] == 0)
                ready.push(dependent);
        }
    }
    // Phases on a cycle, and those depending on them, never reach indegree zero, so they are
    // absent from the order.
    if (order.size() < n)
        fail("Phase graph active phases contain a cycle through matching NetworkOutput/NetworkInput names.");
    return order;
}

/// The active phases with their boundary layers, who exports each output name, and the order.
struct CheckedPhases {
    std::vector<ActivePhaseRecord> records;
    std::map<std::string, OutputProducerRecord> producers;
    std::vector<std::size_t> order;
};

// Runs the checks in the order the later steps depend on: single phases first, then output names
// across phases, then the links and the sort, which need the complete producer map.
CheckedPhases checkedPhases(const std::vector<PhaseGraphNetworkSpec> &specs, const PhaseGraphComposeOptions &options) {
    if (specs.empty())
        fail("Phase graph composition requires at least one phase spec.");
    if (options.destinationNetworkName.empty())
        fail("Phase graph composition requires a non-empty destination network name.");
    CheckedPhases checked;
    // The current size is taken before the append, so it is the subscript the new record will
    // have. Inactive specs are skipped without being checked, so their name may be empty and their
    // network null.
    for (const PhaseGraphNetworkSpec &spec : specs)
        if (spec.active)
            checked.records.push_back(activePhaseRecord(spec, checked.records.size()));
    if (checked.records.empty())
        fail("Phase graph composition requires at least one active phase.");
    // Output names must be unique across the active phases even when nobody consumes them, since
    // they all share one map in the result. emplace keeps an existing entry and reports the clash.
    for (const ActivePhaseRecord &record : checked.records)
        for (const std::shared_ptr<NetworkOutput> &output : record.outputs)
            if (!checked.producers.emplace(output->getName(), OutputProducerRecord{record.index, output}).second)
                fail("Phase graph output name collision: active phase '" + record.phaseName + "' exports '" +
                     output->getName() + "', which was already exported by another active phase.");
    checked.order = topologicalPhaseOrder(checked.records, checked.producers);
    return checked;
}

// Returns a pointer into the given vector, or null when nothing matches. The vector must outlive
// the pointer, which is why callers keep the list in a named variable first.
const RaggedNetworkInputReference *findRaggedInput(const std::vector<RaggedNetworkInputReference> &inputs,
                                                   const std::function<bool(const RaggedNetworkInputReference &)> &match) {
    const auto found = std::find_if(inputs.begin(), inputs.end(), match);
    return found == inputs.end() ? nullptr : &*found;
}

// Declared ahead because this function and ensureRaggedInput call each other: ragged values come
// from there, and a shared partition source is joined through here so that its values tensor is
// also recorded under its name.
Tensor ensureExternalInput(ComposedPhaseGraph &result, const Network &phaseNetwork, const NetworkInput &input);

/// The joined network's ragged input for the phase's ragged input `source`: an equal one already
/// joined, or a new one with the same values and row partition (sharing a joined partition source,
/// which is joined first when it is not yet).
RaggedTensor ensureRaggedInput(ComposedPhaseGraph &result, const Network &phaseNetwork,
                               const RaggedNetworkInputReference &source) {
    // A snapshot taken before anything is added; it does not show a partition source joined
    // further down.
    const std::vector<RaggedNetworkInputReference> joinedInputs = result.network->getExternalRaggedNetworkInputs();
    // The returned predicate holds its own copy of the name, so it does not depend on the
    // argument's lifetime.
    const auto named = [](const std::string &name) {
        return [name](const RaggedNetworkInputReference &r) { return r.name == name; };
    };
    if (const RaggedNetworkInputReference *joined = findRaggedInput(joinedInputs, named(source.name))) {
        // Phases that name the same ragged input must agree on its descriptor and on which input
        // supplies its partition; otherwise they could not share one joined tensor.
        if (!(joined->raggedTensor.getDescriptor() == source.raggedTensor.getDescriptor()) ||
            joined->partitionInputName != source.partitionInputName)
            fail("Phase graph logical ragged external input '" + source.name +
                 "' has incompatible descriptor/partition topology across active phases.");
        return joined->raggedTensor;
    }
    const RaggedTensor &ragged = source.raggedTensor;
    RaggedNetworkInput::Builder builder;
    builder.network(*result.network)
        .name(source.name)
        .valuesDataType(ragged.getValuesDataType())
        .trailingDimensions(ragged.getTrailingDimensions());
    if (source.partitionInputName.has_value()) {
        const std::string &partitionName = *source.partitionInputName;
        const std::vector<RaggedNetworkInputReference> phaseInputs = phaseNetwork.getExternalRaggedNetworkInputs();
        // The partition source has to exist in the joined network before it can be shared. If an
        // earlier phase already joined it, that one is reused; otherwise it is joined now, by way
        // of its values input.
        if (findRaggedInput(joinedInputs, named(partitionName)) == nullptr) {
            const RaggedNetworkInputReference *partitionSource = findRaggedInput(phaseInputs, named(partitionName));
            if (partitionSource == nullptr)
                fail("Phase graph shared ragged input '" + source.name + "' references missing partition source '" +
                     partitionName + "'.");
            std::shared_ptr<NetworkInput> valuesBoundary;
            for (const std::shared_ptr<NetworkInput> &candidate : phaseNetwork.getExternalNetworkInputs())
                if (candidate != nullptr && candidate->getName() == partitionSource->valuesInputName)
                    valuesBoundary = candidate;
            if (valuesBoundary == nullptr)
                fail("Phase graph cannot locate values boundary for shared ragged partition source '" + partitionName +
                     "'.");
            ensureExternalInput(result, phaseNetwork, *valuesBoundary);
        }
        // Read again because the call above may have added the partition source, which the first
        // snapshot lacks.
        const std::vector<RaggedNetworkInputReference> joinedNow = result.network->getExternalRaggedNetworkInputs();
        const RaggedNetworkInputReference *partition = findRaggedInput(joinedNow, named(partitionName));
        VEXA_CHECK(partition != nullptr);
        builder.partition(partition->raggedTensor);
    } else {
        // Offsets type, value capacity and batch size are set only for an input with its own
        // partition; one that shares a partition is given the joined tensor instead.
        builder.offsetsDataType(ragged.getOffsetsDataType())
            .maxTotalValues(ragged.getMaxTotalValues())
            .batchSize(ragged.getBatchSize());
        // Zero is treated like an absent limit, and the builder is then not given one.
        if (ragged.hasMaxValuesPerRow() && ragged.getMaxValuesPerRow() != 0)
            builder.maxValuesPerRow(ragged.getMaxValuesPerRow());
    }
    return builder.build();
}

/// The joined network's tensor for an external input of a phase, made on first use: a dense input
/// keeps the descriptor of the first phase (in composition order) that uses its name.
Tensor ensureExternalInput(ComposedPhaseGraph &result, const Network &phaseNetwork, const NetworkInput &input) {
    const std::string &name = input.getName();
    const std::vector<RaggedNetworkInputReference> phaseRagged = phaseNetwork.getExternalRaggedNetworkInputs();
    // A ragged input is recognised by the name of its values input. On repeated use
    // ensureRaggedInput returns the joined one, so the entry is simply written again.
    if (const RaggedNetworkInputReference *ragged = findRaggedInput(
            phaseRagged, [&](const RaggedNetworkInputReference &r) { return r.valuesInputName == name; })) {
        const Tensor values = ensureRaggedInput(result, phaseNetwork, *ragged).getValues();
        result.externalInputTensors.insert_or_assign(ragged->valuesInputName, values);
        return values;
    }
    // A later phase asking for the same dense name shares the tensor already made, provided
    // dimensions and data type are equal.
    const auto held = result.externalInputTensors.find(name);
    if (held != result.externalInputTensors.end()) {
        if (input.getDimensions() != held->second.getDimensions() || input.getDataType() != held->second.getDataType())
            fail("Phase graph external input '" + name + "' has incompatible descriptors across active phases.");
        return held->second;
    }
    const Tensor created = NetworkInput::Builder()
                               .network(*result.network)
                               .name(name)
                               .dimensions(input.getDimensions())
                               .dataType(input.getDataType())
                               .dimensionsIncludeBatch(input.getDimensionsIncludeBatch())
                               .external(true)
                               .build()
                               .getFeatureOutput()
                               .value();
    // Recorded so that the next phase using this name finds it instead of building a second input.
    result.externalInputTensors.emplace(name, created);
    return created;
}

}  // namespace

std::vector<std::string> phaseCompositionOrder(const std::vector<PhaseGraphNetworkSpec> &specs,
                                               const PhaseGraphComposeOptions &options) {
    // Runs the full checks without creating a network, so a caller can learn the order, or the
    // failure, beforehand.
    const CheckedPhases checked = checkedPhases(specs, options);
    std::vector<std::string> names;
    for (const std::size_t index : checked.order)
        names.push_back(checked.records[index].phaseName);
    return names;
}

ComposedPhaseGraph buildComposedPhaseGraphByName(const std::vector<PhaseGraphNetworkSpec> &specs,
                                                 const PhaseGraphComposeOptions &options) {
    // Name, link and cycle errors surface here, before the joined network exists. Descriptor
    // conflicts between external inputs show up only during the join below.
    const CheckedPhases checked = checkedPhases(specs, options);
    ComposedPhaseGraph result;
    result.network = std::make_shared<Network>(options.destinationNetworkName);
    // An output held back until all phases are cloned; external is the flag it had in its own
    // phase.
    struct ExportedOutput {
        bool external;
        Tensor tensor;
        std::string name;
    };
    std::vector<ExportedOutput> exported;
    for (const std::size_t index : checked.order) {
        const ActivePhaseRecord &record = checked.records[index];
        result.activePhaseNames.push_back(record.phaseName);
        // Maps this phase's tensors to joined ones. It starts empty for each phase, since the keys
        // belong to that phase's network.
        ApiTensorRemap remap;
        for (const std::shared_ptr<NetworkInput> &input : record.inputs) {
            const auto producer = checked.producers.find(input->getName());
            // The lookup with at finds the name because the producer precedes this phase in the
            // order and has recorded its outputs. An input exported only by its own phase, or by
            // none, becomes an external input.
            const Tensor destination = producer != checked.producers.end() && producer->second.phaseIndex != record.index
                                           ? result.outputTensors.at(input->getName())
                                           : ensureExternalInput(result, *record.network, *input);
            remap.map(input->getFeatureOutput().value(), destination);
        }
        // Read after the inputs were mapped, so it includes ragged inputs this phase has just
        // added.
        const std::vector<RaggedNetworkInputReference> joinedRagged = result.network->getExternalRaggedNetworkInputs();
        for (const RaggedNetworkInputReference &ragged : record.network->getExternalRaggedNetworkInputs()) {
            if (!remap.contains(ragged.raggedTensor.getValues()))
                continue;
            // The row partition token is a tensor apart from the values, so mapping the values
            // alone would leave it pointing into the phase's network.
            if (const RaggedNetworkInputReference *joined = findRaggedInput(
                    joinedRagged, [&](const RaggedNetworkInputReference &r) { return r.name == ragged.name; }))
                remap.map(ragged.raggedTensor.getRowPartitionToken(), joined->raggedTensor.getRowPartitionToken());
        }
        std::vector<std::string> outputNames;
        for (const std::shared_ptr<NetworkOutput> &output : record.outputs)
            outputNames.push_back(output->getName());
        // Layer names get the phase prefix, but results are looked up under the plain output
        // names, which are the keys later phases use for linking.
        const ApiSubgraphCloneResult cloned = result.network->cloneSubgraphInto(
            *record.network, outputNames, remap,
            ApiSubgraphCloneOptions{record.phaseName + "/", options.pruneTrainingArtifactsForInference, true});
        for (const std::shared_ptr<NetworkOutput> &output : record.outputs) {
            const auto found = cloned.namedTensors.find(output->getName());
            if (found == cloned.namedTensors.end())
                fail("Phase graph " + context(record) + " did not produce cloned output '" + output->getName() + "'.");
            // Output names were checked to be unique among the active phases, so this adds an
            // entry rather than replacing one.
            result.outputTensors.insert_or_assign(output->getName(), found->second);
            exported.push_back({output->isExternal(), found->second, output->getName()});
        }
    }
    // The exports are built from the cloned tensors, in composition order. Turning them off
    // affects only these output layers; outputTensors is filled either way.
    if (options.exportExternalOutputs)
        for (const ExportedOutput &output : exported)
            if (output.external)
                NetworkOutput::Builder()
                    .network(*result.network)
                    .name(output.name)
                    .inputTensor(output.tensor)
                    .external(true)
                    .build();
    return result;
}

}  // namespace Vexa
