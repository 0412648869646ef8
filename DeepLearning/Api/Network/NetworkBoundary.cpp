// What a host feeds a network and what it may fetch: external inputs and their logical names, and
// the registry of ragged inputs and outputs behind those names.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Network/NetworkLayerKinds.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

namespace Vexa {

// Lists what a host must supply, in allLayers order. The values input of a ragged input stays in
// the list under its own name, while its partition token input is dropped. That filter reads the
// ragged registry, so a token input is still listed as an ordinary one until
// registerRaggedNetworkInput has run for it.
std::vector<std::shared_ptr<NetworkInput>> Network::getExternalNetworkInputs() const {
    std::vector<std::shared_ptr<NetworkInput>> inputs;
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        std::shared_ptr<NetworkInput> input = std::dynamic_pointer_cast<NetworkInput>(layer);
        if (input == nullptr || !input->isExternal() || input->hasPassThroughSource() ||
            isRaggedPartitionTokenInputName(input->getName()))
            continue;
        inputs.push_back(std::move(input));
    }
    return inputs;
}

namespace {

// The linear search keeps names in first-seen order, which a set would lose.
void appendOnce(std::vector<std::string> &names, const std::string &name) {
    if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
}

}  // namespace

// A ragged values input appears under its ragged name: if "tokens" was registered with values
// input "tokens_values", the list holds "tokens".
std::vector<std::string> Network::getExternalNetworkInputNames() const {
    std::vector<std::string> names;
    for (const std::shared_ptr<NetworkInput> &input : getExternalNetworkInputs())
        appendOnce(names, logicalExternalInputName(input->getName()));
    return names;
}

// A loaded network is placed for inference without the losses, metrics and label inputs it was
// trained with (Note [Which rebuild prunes a loaded network]), so its inference inputs are those of
// that pruned graph: a host asking what to feed is not told to feed labels nothing reads.
std::vector<std::string> Network::getInferenceNetworkInputNames() {
    // The old value is kept rather than assumed false, so a caller that already turned pruning on
    // finds it still on afterwards. Both the normal and the throwing path put it back.
    const bool previouslyPruning = std::exchange(pruningLoadedTrainingArtifacts, true);
    StatusCode status;
    try {
        status = evaluateGraph(true);
    } catch (...) {
        pruningLoadedTrainingArtifacts = previouslyPruning;
        throw;
    }
    pruningLoadedTrainingArtifacts = previouslyPruning;
    // The status is tested after the flag is restored, so this throw cannot leave pruning switched
    // on.
    if (status != StatusCode::SUCCESS)
        throw std::runtime_error("Unable to evaluate inference graph while collecting network input names:\n" +
                                 graphValidationFailureMessage(status));
    std::vector<std::string> names;
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        const auto *input = dynamic_cast<const NetworkInput *>(layer.get());
        if (input == nullptr)
            continue;
        const std::optional<Tensor> output = input->getFeatureOutput();
        // allLayers also holds layers that the evaluated graph may leave out, so the indexes
        // decide: the tensor must be in the graph, be driven by this very layer and have at least
        // one reader.
        if (!output.has_value() || allApiTensors.count(*output) == 0 || driverOf(*output) != layer ||
            consumersOf(*output).empty())
            continue;
        // Partition token inputs are not filtered here. Values and token inputs both map to the
        // ragged name, which appears once, even when the graph reads just one of the two.
        appendOnce(names, logicalExternalInputName(input->getName()));
    }
    return names;
}

// Names come straight from the output layers and are neither deduplicated nor mapped to ragged
// names, unlike those of the inputs.
std::vector<std::string> Network::getExternalNetworkOutputNames() const {
    std::vector<std::string> names;
    for (const std::shared_ptr<Layer> &layer : allLayers)
        if (const std::optional<NetworkOutputView> output = networkOutputViewOf(*layer); output && output->external)
            names.push_back(output->name);
    return names;
}

// The graph is evaluated first because the collector walks the driver and input indexes as they
// stand. No cache is passed, so the memo lasts for this one call.
std::vector<std::string> Network::getRequiredNetworkInputNamesForOutputs(const std::vector<std::string> &outputNames,
                                                                         bool inferenceOnly) {
    // Returning before evaluateGraph leaves the current indexes and the last validation issue
    // untouched.
    if (outputNames.empty())
        return {};
    const StatusCode status = evaluateGraph(inferenceOnly);
    if (status != StatusCode::SUCCESS)
        throw std::runtime_error(std::string("Unable to evaluate ") + (inferenceOnly ? "inference" : "training") +
                                 " graph while collecting required network input names for outputs:\n" +
                                 graphValidationFailureMessage(status));
    return collectRequiredNetworkInputNamesForOutputsFromCurrentGraph(outputNames, nullptr);
}

// Walks upstream from each requested output to the network inputs that feed it. The caller must
// have built the indexes for the mode it means. A cache passed in must come from that same graph,
// because memoized tensors are returned without being checked against it.
std::vector<std::string> Network::collectRequiredNetworkInputNamesForOutputsFromCurrentGraph(
    const std::vector<std::string> &outputNames, ReportDiscoveryTraversalCache *cache) {
    ReportDiscoveryTraversalCache localCache;
    // The reference binds to the caller's cache or to the local one, so results land directly in
    // whichever is used and a shared cache spares later calls the same walk.
    std::map<Tensor, std::set<std::string>> &memo =
        (cache != nullptr ? *cache : localCache).requiredInputNamesByTensor;
    // Outputs without a feature input are left out and so count as not found below. If two outputs
    // share a name, the later layer wins.
    std::map<std::string, Tensor> outputTensorByName;
    for (const std::shared_ptr<Layer> &layer : allLayers)
        if (const std::optional<NetworkOutputView> output = networkOutputViewOf(*layer); output && output->featureInput)
            outputTensorByName.insert_or_assign(output->name, *output->featureInput);

    // Holds the tensors on the current recursion path, not every tensor visited.
    std::set<Tensor> inProgress;
    const std::function<std::set<std::string>(const Tensor &)> required = [&](const Tensor &tensor) {
        if (const auto known = memo.find(tensor); known != memo.end())
            return known->second;
        // A failed insert means the walk came back to a tensor it is still resolving. The memo is
        // consulted first, so a finished tensor reached again through a second branch is not
        // mistaken for a cycle.
        if (!inProgress.insert(tensor).second)
            throw std::runtime_error("Encountered a cycle while collecting required inputs for output-bounded subgraph.");
        const std::shared_ptr<Layer> driver = driverOf(tensor);
        if (driver == nullptr)
            throw std::runtime_error("Unable to find a driving layer while collecting required inputs for tensor " +
                                     std::to_string(tensor.getOriginalId()) + ".");
        std::set<std::string> names;
        if (const auto *input = dynamic_cast<const NetworkInput *>(driver.get())) {
            names.insert(logicalExternalInputName(input->getName()));
        } else if (networkOutputViewOf(*driver).has_value()) {
            throw std::runtime_error("Encountered a NetworkOutput as a tensor driver while collecting required inputs.");
        } else {
            // A driver needs whatever its inputs need: if one input leads to "x" and the other to
            // "x" and "y", the result is {"x", "y"}.
            for (const Tensor &input : inputsOf(driver)) {
                const std::set<std::string> upstream = required(input);
                names.insert(upstream.begin(), upstream.end());
            }
        }
        inProgress.erase(tensor);
        // Stored once the whole upstream set is known, so a throw further up leaves no partial set
        // in a shared cache.
        memo[tensor] = names;
        return names;
    };

    std::set<std::string> needed;
    for (const std::string &name : outputNames) {
        std::map<std::string, Tensor>::const_iterator found;
        // The ragged registry is searched first, so a name held by both a ragged and a plain
        // output resolves to the ragged one. A ragged output is traced through its values tensor.
        if (const auto ragged = raggedNetworkOutputs.find(name); ragged != raggedNetworkOutputs.end()) {
            found = outputTensorByName.find(ragged->second.valuesOutputName);
            if (found == outputTensorByName.end())
                throw std::runtime_error("RaggedNetworkOutput '" + name + "' is missing its values NetworkOutput component.");
        } else {
            found = outputTensorByName.find(name);
            if (found == outputTensorByName.end())
                throw std::runtime_error("Unable to find NetworkOutput '" + name +
                                         "' while collecting required input names for network '" + networkName + "'.");
        }
        const std::set<std::string> names = required(found->second);
        needed.insert(names.begin(), names.end());
    }
    // The set is in alphabetical order, so a second pass over the layers restores layer order:
    // needed {"a", "b"} with layers b, a gives b, a.
    std::vector<std::string> ordered;
    for (const std::shared_ptr<Layer> &layer : allLayers)
        if (const auto *input = dynamic_cast<const NetworkInput *>(layer.get()))
            if (const std::string logical = logicalExternalInputName(input->getName()); needed.count(logical) != 0)
                appendOnce(ordered, logical);
    return ordered;
}

// Builds a predicate that holds for a tensor when it has readers and each of them serves training
// alone, directly or through its own outputs. Labels that pass through a reshape into a loss's
// labels qualify; if a network output also reads them, they do not. The predicate keeps this
// network's address and its memoized answers, so it must not outlive the network or a rebuild of
// the indexes.
std::function<bool(const Tensor &)> Network::trainingOnlyTensorTest() const {
    struct Memo {
        std::map<Tensor, bool> known;
        std::set<Tensor> inProgress;
        std::function<bool(const Tensor &)> test;
    };
    auto memo = std::make_shared<Memo>();
    // The inner function captures a raw pointer because a shared one would make the memo own
    // itself and never be freed. The returned lambda holds the owning pointer.
    Memo *state = memo.get();
    state->test = [this, state](const Tensor &tensor) {
        if (const auto known = state->known.find(tensor); known != state->known.end())
            return known->second;
        // Meeting a tensor already on the path ends the recursion with false, so a cycle never
        // makes a tensor training-only.
        if (!state->inProgress.insert(tensor).second)
            return false;
        const std::vector<std::shared_ptr<Layer>> &consumers = consumersOf(tensor);
        // A tensor nobody reads is not training-only.
        bool result = !consumers.empty();
        for (const std::shared_ptr<Layer> &consumer : consumers) {
            if (!result)
                break;
            // Network outputs, losses and metrics answer for themselves. For other kinds the
            // answer is empty and depends on where their outputs go.
            if (const std::optional<bool> direct = readsOnlyForTraining(*consumer, tensor)) {
                result = *direct;
                continue;
            }
            const std::vector<Tensor> &outputs = outputsOf(consumer);
            // A consumer with neither a direct answer nor outputs makes the result false.
            result = !outputs.empty();
            for (const Tensor &output : outputs)
                result = result && state->test(output);
        }
        state->inProgress.erase(tensor);
        state->known[tensor] = result;
        return result;
    };
    return [memo](const Tensor &tensor) { return memo->test(tensor); };
}

std::vector<std::string> Network::getTrainingOnlyNetworkInputNames() {
    // Rebuilds for training (inferenceOnly is false), so that training readers can be seen. The
    // validation checks of evaluateGraph are not run.
    rebuildApiGraphIndexes(false);
    const std::function<bool(const Tensor &)> trainingOnly = trainingOnlyTensorTest();
    std::vector<std::string> names;
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        const auto *input = dynamic_cast<const NetworkInput *>(layer.get());
        if (input == nullptr || !input->getFeatureOutput().has_value())
            continue;
        if (trainingOnly(*input->getFeatureOutput()))
            names.push_back(logicalExternalInputName(input->getName()));
    }
    // Sorting brings equal names together, as unique requires. Duplicates arise when both the
    // values and the token input of a ragged input qualify.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Compares allLayers with graphLayers by address, as both stand at the call. Each missing input is
// given under its own and its logical name, so "tokens_values" comes with "tokens".
std::set<std::string> Network::getInputNamesLeftOutOfGraph() const {
    std::set<const Layer *> inGraph;
    for (const std::shared_ptr<Layer> &layer : graphLayers)
        inGraph.insert(layer.get());
    std::set<std::string> names;
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        const auto *input = dynamic_cast<const NetworkInput *>(layer.get());
        if (input == nullptr || inGraph.count(layer.get()) != 0)
            continue;
        names.insert(input->getName());
        names.insert(logicalExternalInputName(input->getName()));
    }
    return names;
}

// Registers a ragged input that either owns its partition or, when partitionInputName is given,
// borrows that of an earlier one. The record is inserted after the last check.
void Network::registerRaggedNetworkInput(const std::string &name, const RaggedTensor &raggedTensor,
                                         const std::string &valuesInputName,
                                         const std::optional<std::string> &partitionInputName) {
    VEXA_CHECK(!name.empty());
    VEXA_CHECK(raggedTensor.isInitialized());
    VEXA_CHECK(!valuesInputName.empty());
    VEXA_CHECK(raggedNetworkInputs.count(name) == 0);
    // The token's input layer is found by tensor id, so it must already be in the network when
    // this is called. Exactly one input may drive the token.
    const Tensor token = raggedTensor.getRowPartitionToken();
    const NetworkInput *partitionTokenInput = nullptr;
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        const auto *input = dynamic_cast<const NetworkInput *>(layer.get());
        if (input == nullptr || !input->getFeatureOutput().has_value() ||
            input->getFeatureOutput()->getId() != token.getId())
            continue;
        VEXA_CHECK(partitionTokenInput == nullptr);
        partitionTokenInput = input;
    }
    VEXA_CHECK(partitionTokenInput != nullptr);
    const std::string partitionTokenInputName = partitionTokenInput->getName();
    VEXA_CHECK(!partitionTokenInputName.empty());
    VEXA_CHECK(partitionTokenInputName != valuesInputName);
    if (partitionInputName.has_value()) {
        VEXA_CHECK(!partitionInputName->empty());
        VEXA_CHECK(partitionInputName.value() != name);
        const auto sourceIt = raggedNetworkInputs.find(*partitionInputName);
        VEXA_CHECK(sourceIt != raggedNetworkInputs.end());
        // Sharing is one level deep: if B borrows from A, then C must name A and not B.
        VEXA_CHECK(!sourceIt->second.partitionInputName.has_value());
        // Both must use the same token input, and their tensors must agree on partition, batch
        // size, capacity, offsets type and row limit.
        VEXA_CHECK(sourceIt->second.partitionTokenInputName == partitionTokenInputName);
        VEXA_CHECK(sourceIt->second.raggedTensor.sharesPartitionWith(raggedTensor));
        VEXA_CHECK(sourceIt->second.raggedTensor.getBatchSize() == raggedTensor.getBatchSize());
        VEXA_CHECK(sourceIt->second.raggedTensor.getMaxTotalValues() == raggedTensor.getMaxTotalValues());
        VEXA_CHECK(sourceIt->second.raggedTensor.getOffsetsDataType() == raggedTensor.getOffsetsDataType());
        VEXA_CHECK(sourceIt->second.raggedTensor.hasMaxValuesPerRow() == raggedTensor.hasMaxValuesPerRow());
        // The check above made both sides agree on having a limit, so reading it from each is
        // valid here.
        if (raggedTensor.hasMaxValuesPerRow())
            VEXA_CHECK(sourceIt->second.raggedTensor.getMaxValuesPerRow() == raggedTensor.getMaxValuesPerRow());
    } else {
        // Without a named source the token must be new: a second ragged input on the same token
        // has to name the first as its source.
        for (const auto &[existingName, existing] : raggedNetworkInputs)
            VEXA_CHECK(existing.partitionTokenInputName != partitionTokenInputName);
    }
    // A values input belongs to one ragged input, which lets logicalExternalInputName map it back
    // to a single name.
    for (const auto &[existingName, existing] : raggedNetworkInputs)
        VEXA_CHECK(existing.valuesInputName != valuesInputName);
    raggedNetworkInputs.emplace(
        name, RaggedNetworkInputRecord{name, valuesInputName, partitionTokenInputName, partitionInputName, raggedTensor});
}

std::vector<RaggedNetworkInputReference> Network::getExternalRaggedNetworkInputs() const {
    std::vector<RaggedNetworkInputReference> references;
    references.reserve(raggedNetworkInputs.size());
    for (const auto &[name, record] : raggedNetworkInputs)
        references.push_back({record.name, record.valuesInputName, record.partitionInputName, record.raggedTensor});
    return references;
}

// The values output's name is stored without a lookup. Collecting required inputs resolves it
// later and throws if no such output is found.
void Network::registerRaggedNetworkOutput(const std::string &name, const RaggedTensor &raggedTensor,
                                          const std::string &valuesOutputName) {
    VEXA_CHECK(!name.empty());
    VEXA_CHECK(raggedTensor.isInitialized());
    VEXA_CHECK(!valuesOutputName.empty());
    VEXA_CHECK(raggedNetworkOutputs.count(name) == 0);
    RaggedNetworkOutputRecord record{name, valuesOutputName, std::nullopt, raggedTensor};
    const uint64_t tokenId = raggedTensor.getRowPartitionToken().getId();
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        const std::optional<NetworkOutputView> output = networkOutputViewOf(*layer);
        // Looks for another network output that exposes the partition token. Having none is fine
        // and leaves the legacy name empty; a second one fails the check.
        if (!output || !output->featureInput || output->featureInput->getId() != tokenId || output->name == valuesOutputName)
            continue;
        VEXA_CHECK(!record.legacyOffsetsOutputName.has_value());
        record.legacyOffsetsOutputName = output->name;
    }
    raggedNetworkOutputs.emplace(name, std::move(record));
}

std::vector<RaggedNetworkOutputReference> Network::getExternalRaggedNetworkOutputs() const {
    std::vector<RaggedNetworkOutputReference> references;
    references.reserve(raggedNetworkOutputs.size());
    for (const auto &[name, record] : raggedNetworkOutputs)
        references.push_back({record.name, record.valuesOutputName, record.raggedTensor});
    return references;
}

bool Network::isRaggedPartitionTokenInputName(const std::string &name) const {
    for (const auto &[key, record] : raggedNetworkInputs)
        if (record.partitionTokenInputName == name)
            return true;
    return false;
}

// Scans the records because the registry is keyed by ragged name, not by component. Names that
// belong to no ragged input come back unchanged. When several ragged inputs share a partition, the
// token name maps to the first record reached.
std::string Network::logicalExternalInputName(const std::string &name) const {
    for (const auto &[key, record] : raggedNetworkInputs)
        if (record.valuesInputName == name || record.partitionTokenInputName == name)
            return key;
    return name;
}

}  // namespace Vexa
