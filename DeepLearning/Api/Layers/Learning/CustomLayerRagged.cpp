// See CustomLayer.h: ragged interfaces. The expression sees each input's packed values and the
// interface's row offsets (RAGGED_OFFSETS_INPUT_NAME); every output keeps the row partition of the
// interface's first input.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DynamicExpression;

namespace {

[[noreturn]] void refuseArgument(const std::string &message) { throw std::invalid_argument(message); }
[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error(message); }

std::vector<CustomLayer::Interface> raggedValuesInterfaces(const std::vector<CustomLayer::RaggedInterface> &interfaces) {
    std::vector<CustomLayer::Interface> values;
    for (const CustomLayer::RaggedInterface &interface : interfaces) {
        CustomLayer::Interface map;
        for (const auto &[name, ragged] : interface) {
            if (!ragged.isInitialized())
                refuseArgument("CustomLayer ragged interface contains an uninitialized tensor for '" + name + "'.");
            map.emplace(name, ragged.getValues());
        }
        values.push_back(std::move(map));
    }
    return values;
}

std::set<std::string> asSet(const std::vector<std::string> &names) { return {names.begin(), names.end()}; }

}  // namespace

CustomLayer::CustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                         std::vector<std::string> outputNames, const std::vector<RaggedInterface> &inputInterfaces,
                         const std::vector<RaggedInterface> &outputInterfaces,
                         std::vector<std::shared_ptr<ParameterSpecification>> parameters, bool usesBatchValidity,
                         bool requiresFullBatch)
    : CustomLayer(std::move(expression), inputNames, outputNames, raggedValuesInterfaces(inputInterfaces),
                  raggedValuesInterfaces(outputInterfaces), std::move(parameters), 0, usesBatchValidity,
                  requiresFullBatch, asSet(inputNames), asSet(outputNames), std::nullopt) {
    if (inputInterfaces.empty())
        refuseArgument("Ragged CustomLayer requires at least one input interface.");
    if (usesBatchValidity)
        refuseArgument("Ragged CustomLayer does not yet support usesBatchValidity().");
    if (requiresFullBatch)
        refuseArgument("Ragged CustomLayer does not use placement-batch semantics; requiresFullBatch() is unsupported.");
    enableRaggedInterfaces(inputInterfaces, outputInterfaces);
}

void CustomLayer::enableRaggedInterfaces(const std::vector<RaggedInterface> &inputs,
                                         const std::vector<RaggedInterface> &outputs) {
    if (inputs.size() != _inputInterfaces.size())
        refuseArgument("Ragged CustomLayer input interface metadata does not match values interfaces.");
    if (!outputs.empty() && outputs.size() != _outputInterfaces.size())
        refuseArgument("Ragged CustomLayer output interface metadata does not match values interfaces.");
    for (const std::string &name : _inputNames)
        if (name == RAGGED_OFFSETS_INPUT_NAME)
            refuseArgument("Ragged CustomLayer input name collides with Vexa's reserved offsets input name.");
    _raggedInterfacesEnabled = true;
    raggedInputInterfaces = inputs;
    raggedOutputInterfaces.clear();
    featureInputs.clear();
    _inputBindings.clear();
    connectedInputPortIndicesByInterface.assign(inputs.size(), {});
    _interfaceOutputsEmitted.assign(inputs.size(), false);
    _outputTensorBindings.clear();
    const uint32_t offsetsPort = static_cast<uint32_t>(_inputNames.size());
    std::optional<RaggedTensor> recorded;
    for (uint32_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].size() != _inputNames.size())
            refuseArgument("Ragged CustomLayer input interface name count mismatch.");
        std::optional<RaggedTensor> partitionReference;
        for (uint32_t j = 0; j < _inputNames.size(); ++j) {
            const std::string &name = _inputNames[j];
            const auto found = inputs[i].find(name);
            if (found == inputs[i].end() || !found->second.isInitialized())
                refuseArgument("Ragged CustomLayer input interface is missing initialized input '" + name + "'.");
            const RaggedTensor &ragged = found->second;
            if (!partitionReference.has_value())
                partitionReference = ragged;
            else if (ragged.getRowPartitionId() != partitionReference->getRowPartitionId())
                refuseArgument("All RaggedTensor inputs in one CustomLayer interface must share the exact same row partition.");
            if (!recorded.has_value())
                recorded = ragged;
            else if (ragged.getBatchSize() != recorded->getBatchSize() ||
                     ragged.getMaxTotalValues() != recorded->getMaxTotalValues() ||
                     ragged.getOffsetsDataType() != recorded->getOffsetsDataType())
                refuseArgument("Ragged CustomLayer interfaces must agree on batch size, packed capacity, and offsets dtype.");
            featureInputs.push_back(ragged.getValues());
            _inputBindings[ragged.getValues().getOriginalId()].push_back(InputBinding{i, j, name});
        }
        if (!partitionReference.has_value())
            VexaImplementation::VexaError::throwFailedCheck("commonOffsets.has_value()", __FILE__, __LINE__, __func__);
        const Tensor offsets = partitionReference->getRowPartitionToken();
        featureInputs.push_back(offsets);
        _inputBindings[offsets.getOriginalId()].push_back(InputBinding{i, offsetsPort, RAGGED_OFFSETS_INPUT_NAME});
    }
    for (size_t i = 0; i < _outputInterfaces.size(); ++i) {
        const RaggedTensor &source = inputs[i].at(_inputNames.front());
        RaggedInterface raggedOutputs;
        for (const std::string &name : _outputNames) {
            const Tensor &inferred = _outputInterfaces[i].at(name);
            const std::vector<uint64_t> dimensions = inferred.getDimensions();
            if (dimensions.empty() || dimensions.front() != source.getMaxTotalValues())
                refuseArgument("Ragged CustomLayer outputs must preserve the packed-row capacity as their leading dimension.");
            if (outputs.empty()) {
                raggedOutputs.emplace(name, source.withValues(inferred));
                continue;
            }
            const auto given = outputs[i].find(name);
            if (given == outputs[i].end() || given->second.getValues().getId() != inferred.getId() ||
                !given->second.sharesPartitionWith(source))
                refuseArgument("Explicit Ragged CustomLayer outputs must use the inferred values tensor and preserve the "
                               "input row partition.");
            raggedOutputs.emplace(name, given->second);
        }
        raggedOutputInterfaces.push_back(std::move(raggedOutputs));
    }
}

CustomLayer::RaggedInterface CustomLayer::getRaggedInputInterface(uint32_t index) const {
    if (!_raggedInterfacesEnabled || index >= raggedInputInterfaces.size())
        refuse("CustomLayer has no ragged input interface at the requested index.");
    return raggedInputInterfaces[index];
}

CustomLayer::RaggedInterface CustomLayer::getRaggedOutputInterfaceByIndex(uint32_t index) const {
    if (!_raggedInterfacesEnabled || index >= raggedOutputInterfaces.size())
        refuse("CustomLayer has no ragged output interface at the requested index.");
    return raggedOutputInterfaces[index];
}

CustomLayer::RaggedInterface CustomLayer::getRaggedOutputInterface(const RaggedInterface &inputInterface) const {
    if (!_raggedInterfacesEnabled)
        refuse("Cannot query a ragged interface from a dense CustomLayer.");
    std::optional<size_t> match;
    for (size_t j = 0; j < raggedInputInterfaces.size(); ++j) {
        const RaggedInterface &candidate = raggedInputInterfaces[j];
        if (candidate.size() != inputInterface.size())
            continue;
        bool same = true;
        for (const auto &[name, ragged] : inputInterface) {
            const auto found = candidate.find(name);
            if (found == candidate.end() || found->second.getId() != ragged.getId()) {
                same = false;
                break;
            }
        }
        if (!same)
            continue;
        if (match.has_value())
            refuse("Ragged CustomLayer input interface matches more than one application.");
        match = j;
    }
    if (!match.has_value())
        refuse("Ragged CustomLayer input interface is not connected to this layer.");
    if (*match >= raggedOutputInterfaces.size())
        refuse("CustomLayer has no ragged output interface at the requested index.");
    return raggedOutputInterfaces[*match];
}

RaggedTensor CustomLayer::getRaggedOutput(const std::string &name, uint32_t interfaceIndex) const {
    if (!_raggedInterfacesEnabled || interfaceIndex >= raggedOutputInterfaces.size())
        refuse("CustomLayer has no ragged output interface at the requested index.");
    const auto found = raggedOutputInterfaces[interfaceIndex].find(name);
    if (found == raggedOutputInterfaces[interfaceIndex].end())
        refuse("Ragged CustomLayer has no output named '" + name + "'.");
    return found->second;
}

bool CustomLayer::raggedTrainingMayNeedFullOffsets(bool inferenceOnly) const {
    if (inferenceOnly || !_raggedInterfacesEnabled)
        return false;
    return hasTrainableParameter();
}

std::shared_ptr<VexaImplementation::Layer> CustomLayer::stampRagged(
    VexaImplementation::TensorPlacement, std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>>, bool,
    std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor>) const {
    throw std::runtime_error("Ragged CustomLayer stamping is not available in this build.");
}

}  // namespace Vexa
