// What a host feeds a network and what it may fetch: external inputs and their logical names, and
// the registry of ragged inputs and outputs behind those names.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <stdexcept>

namespace Vexa {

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

void appendOnce(std::vector<std::string> &names, const std::string &name) {
    if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
}

}  // namespace

std::vector<std::string> Network::getExternalNetworkInputNames() const {
    std::vector<std::string> names;
    for (const std::shared_ptr<NetworkInput> &input : getExternalNetworkInputs())
        appendOnce(names, logicalExternalInputName(input->getName()));
    return names;
}

std::vector<std::string> Network::getInferenceNetworkInputNames() {
    const StatusCode status = evaluateGraph(true);
    if (status != StatusCode::SUCCESS)
        throw std::runtime_error("Unable to evaluate inference graph while collecting network input names:\n" +
                                 graphValidationFailureMessage(status));
    std::vector<std::string> names;
    for (const std::shared_ptr<Layer> &layer : allLayers) {
        const auto *input = dynamic_cast<const NetworkInput *>(layer.get());
        if (input == nullptr)
            continue;
        const std::optional<Tensor> output = input->getFeatureOutput();
        if (!output.has_value() || allApiTensors.count(*output) == 0 || driverOf(*output) != layer ||
            consumersOf(*output).empty())
            continue;
        appendOnce(names, logicalExternalInputName(input->getName()));
    }
    return names;
}

void Network::registerRaggedNetworkInput(const std::string &name, const RaggedTensor &raggedTensor,
                                         const std::string &valuesInputName,
                                         const std::optional<std::string> &partitionInputName) {
    VEXA_CHECK(!name.empty());
    VEXA_CHECK(raggedTensor.isInitialized());
    VEXA_CHECK(!valuesInputName.empty());
    VEXA_CHECK(raggedNetworkInputs.count(name) == 0);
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
        VEXA_CHECK(!sourceIt->second.partitionInputName.has_value());
        VEXA_CHECK(sourceIt->second.partitionTokenInputName == partitionTokenInputName);
        VEXA_CHECK(sourceIt->second.raggedTensor.sharesPartitionWith(raggedTensor));
        VEXA_CHECK(sourceIt->second.raggedTensor.getBatchSize() == raggedTensor.getBatchSize());
        VEXA_CHECK(sourceIt->second.raggedTensor.getMaxTotalValues() == raggedTensor.getMaxTotalValues());
        VEXA_CHECK(sourceIt->second.raggedTensor.getOffsetsDataType() == raggedTensor.getOffsetsDataType());
        VEXA_CHECK(sourceIt->second.raggedTensor.hasMaxValuesPerRow() == raggedTensor.hasMaxValuesPerRow());
        if (raggedTensor.hasMaxValuesPerRow())
            VEXA_CHECK(sourceIt->second.raggedTensor.getMaxValuesPerRow() == raggedTensor.getMaxValuesPerRow());
    } else {
        for (const auto &[existingName, existing] : raggedNetworkInputs)
            VEXA_CHECK(existing.partitionTokenInputName != partitionTokenInputName);
    }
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

bool Network::isRaggedPartitionTokenInputName(const std::string &name) const {
    for (const auto &[key, record] : raggedNetworkInputs)
        if (record.partitionTokenInputName == name)
            return true;
    return false;
}

std::string Network::logicalExternalInputName(const std::string &name) const {
    for (const auto &[key, record] : raggedNetworkInputs)
        if (record.valuesInputName == name || record.partitionTokenInputName == name)
            return key;
    return name;
}

}  // namespace Vexa
