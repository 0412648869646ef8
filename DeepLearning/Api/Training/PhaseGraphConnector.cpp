#include "DeepLearning/Api/Training/PhaseGraphConnector.h"

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

/// One active phase with its boundary layers.
struct ActivePhaseRecord {
    std::string phaseName;
    std::shared_ptr<Network> network;
    std::vector<std::shared_ptr<NetworkInput>> inputs;
    std::vector<std::shared_ptr<NetworkOutput>> outputs;
    std::size_t index = 0;
};

/// The phase that exports an output name, and the exporting layer.
struct OutputProducerRecord {
    std::size_t phaseIndex = 0;
    std::shared_ptr<NetworkOutput> output;
};

std::string context(const ActivePhaseRecord &record) { return "phase '" + record.phaseName + "'"; }

/// The network's inputs a batch feeds: pass-through inputs and the carriers of ragged row
/// partitions are left out.
std::vector<std::shared_ptr<NetworkInput>> apiNetworkInputs(const Network &network) {
    std::set<uint64_t> partitionTokenIds;
    for (const RaggedNetworkInputReference &ragged : network.getExternalRaggedNetworkInputs())
        partitionTokenIds.insert(ragged.raggedTensor.getRowPartitionToken().getId());
    std::vector<std::shared_ptr<NetworkInput>> inputs;
    for (const std::shared_ptr<Layer> &layer : network.getLayers()) {
        auto input = std::dynamic_pointer_cast<NetworkInput>(layer);
        if (input == nullptr || input->hasPassThroughSource())
            continue;
        const std::optional<Tensor> produced = input->getFeatureOutput();
        if (produced.has_value() && partitionTokenIds.count(produced->getId()) != 0)
            continue;
        inputs.push_back(std::move(input));
    }
    return inputs;
}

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
    const std::size_t n = records.size();
    std::vector<std::set<std::size_t>> dependents(n);
    std::vector<std::size_t> indegree(n, 0);
    for (const ActivePhaseRecord &record : records) {
        const std::size_t i = record.index;
        for (const std::shared_ptr<NetworkInput> &input : record.inputs) {
            const std::string &name = input->getName();
            const auto producer = producers.find(name);
            if (producer == producers.end()) {
                if (!input->isExternal())
                    fail("Phase graph non-external input '" + name + "' in phase '" + record.phaseName +
                         "' is not satisfied by any active phase output.");
                continue;
            }
            const std::size_t p = producer->second.phaseIndex;
            if (p == i) {
                if (!input->isExternal())
                    fail("Phase graph non-external input '" + name + "' in phase '" + record.phaseName +
                         "' is only exported by the same phase. Phase graph links require another active phase "
                         "producer.");
                continue;
            }
            const Tensor produced = outputProducerTensor(producer->second);
            if (input->getDimensions() != produced.getDimensions() || input->getDataType() != produced.getDataType())
                fail("Phase graph input '" + name + "' in phase '" + record.phaseName + "' is incompatible with output '" +
                     name + "' from phase '" + records[p].phaseName + "'.");
            if (dependents[p].insert(i).second)
                ++indegree[i];
        }
    }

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
    if (order.size() < n)
        fail("Phase graph active phases contain a cycle through matching NetworkOutput/NetworkInput names.");
    return order;
}

}  // namespace

std::vector<std::string> phaseCompositionOrder(const std::vector<PhaseGraphNetworkSpec> &specs,
                                               const PhaseGraphComposeOptions &options) {
    if (specs.empty())
        fail("Phase graph composition requires at least one phase spec.");
    if (options.destinationNetworkName.empty())
        fail("Phase graph composition requires a non-empty destination network name.");
    std::vector<ActivePhaseRecord> records;
    for (const PhaseGraphNetworkSpec &spec : specs)
        if (spec.active)
            records.push_back(activePhaseRecord(spec, records.size()));
    if (records.empty())
        fail("Phase graph composition requires at least one active phase.");

    std::map<std::string, OutputProducerRecord> producers;
    for (const ActivePhaseRecord &record : records)
        for (const std::shared_ptr<NetworkOutput> &output : record.outputs)
            if (!producers.emplace(output->getName(), OutputProducerRecord{record.index, output}).second)
                fail("Phase graph output name collision: active phase '" + record.phaseName + "' exports '" +
                     output->getName() + "', which was already exported by another active phase.");

    std::vector<std::string> names;
    for (const std::size_t index : topologicalPhaseOrder(records, producers))
        names.push_back(records[index].phaseName);
    return names;
}

}  // namespace Vexa
