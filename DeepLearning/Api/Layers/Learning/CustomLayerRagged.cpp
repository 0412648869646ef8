// See CustomLayer.h: ragged interfaces. The expression sees each input's packed values and the
// interface's row offsets (RAGGED_OFFSETS_INPUT_NAME); every output keeps the row partition of the
// interface's first input.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"

#include "DeepLearning/Implementation/Layers/RaggedCustomLayer.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"

#include <algorithm>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DynamicExpression;

namespace {

// Raised for arguments the constructor cannot accept, while the lookups on a finished layer report
// through refuseCustomLayerRagged. Callers can therefore tell the two apart by exception type,
// invalid_argument against runtime_error.
[[noreturn]] void refuseArgument(const std::string &message) { throw std::invalid_argument(message); }
[[noreturn]] void refuseCustomLayerRagged(const std::string &message) { throw std::runtime_error(message); }

// Strips each ragged interface down to its packed values tensors under the same names and in the
// same interface order, so index i means the same interface in both forms. The constructor needs
// this before its body runs, which is why uninitialized tensors are caught here, ahead of
// getValues(). An empty list gives an empty list.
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

// The dense constructor does the main setup on the packed values, then enableRaggedInterfaces adds
// the row partitions. The name lists are passed as copies, not moved, because asSet reads them in
// the same argument list and C++ does not fix the order in which arguments are evaluated; a move
// could leave asSet an empty list.
CustomLayer::CustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                         std::vector<std::string> outputNames, const std::vector<RaggedInterface> &inputInterfaces,
                         const std::vector<RaggedInterface> &outputInterfaces,
                         std::vector<std::shared_ptr<ParameterSpecification>> parameters, bool usesBatchValidity,
                         bool requiresFullBatch)
    : CustomLayer(std::move(expression), inputNames, outputNames, raggedValuesInterfaces(inputInterfaces),
                  raggedValuesInterfaces(outputInterfaces), std::move(parameters), 0, usesBatchValidity,
                  requiresFullBatch, asSet(inputNames), asSet(outputNames), std::nullopt) {
    // Output interfaces may be left empty, since enableRaggedInterfaces can derive them. Inputs
    // may not, because their row partition is what each output inherits.
    if (inputInterfaces.empty())
        refuseArgument("Ragged CustomLayer requires at least one input interface.");
    if (usesBatchValidity)
        refuseArgument("Ragged CustomLayer does not yet support usesBatchValidity().");
    if (requiresFullBatch)
        refuseArgument("Ragged CustomLayer does not use placement-batch semantics; requiresFullBatch() is unsupported.");
    enableRaggedInterfaces(inputInterfaces, outputInterfaces);
}

// Rebuilds the layer's input list so that each interface contributes its values tensors in
// _inputNames order, followed by its offsets. With two interfaces of two inputs, featureInputs
// holds values at 0 and 1, offsets at 2, values at 3 and 4, and offsets at 5. The same pass checks
// the partitions and then pairs each inferred output with one.
void CustomLayer::enableRaggedInterfaces(const std::vector<RaggedInterface> &inputs,
                                         const std::vector<RaggedInterface> &outputs) {
    // The ragged and the values interfaces are walked by the same index below, so their counts
    // have to agree.
    if (inputs.size() != _inputInterfaces.size())
        refuseArgument("Ragged CustomLayer input interface metadata does not match values interfaces.");
    if (!outputs.empty() && outputs.size() != _outputInterfaces.size())
        refuseArgument("Ragged CustomLayer output interface metadata does not match values interfaces.");
    // stampRagged appends the reserved name to the declared inputs and creates an expression input
    // under it. A declared input with the same name would make that binding ambiguous.
    for (const std::string &name : _inputNames)
        if (name == RAGGED_OFFSETS_INPUT_NAME)
            refuseArgument("Ragged CustomLayer input name collides with Vexa's reserved offsets input name.");
    _raggedInterfacesEnabled = true;
    raggedInputInterfaces = inputs;
    raggedOutputInterfaces.clear();
    // The lists are emptied first because every entry is added again below, this time with the
    // offsets ports included. Keeping older entries would bind a tensor twice to the same port.
    featureInputs.clear();
    _inputBindings.clear();
    connectedInputPortIndicesByInterface.assign(inputs.size(), {});
    _interfaceOutputsEmitted.assign(inputs.size(), false);
    _outputTensorBindings.clear();
    // The offsets take the port just after the named inputs, so inputs a and b use ports 0 and 1
    // and the offsets use 2. stampRagged relies on the same position when it passes
    // _inputNames.size() as the offsets port.
    const uint32_t offsetsPort = static_cast<uint32_t>(_inputNames.size());
    // This reference lasts across all interfaces, whereas partitionReference starts afresh for
    // each. Inputs of one interface must share a partition, but separate interfaces may have
    // different ones as long as batch size, packed capacity and offsets dtype agree, because
    // stampRagged reads those from the first interface alone.
    std::optional<RaggedTensor> recorded;
    for (uint32_t i = 0; i < inputs.size(); ++i) {
        // The equal count catches surplus names, and the lookup of each declared name below
        // catches absent ones.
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
            // Bindings are collected in a list per tensor id, since one tensor may feed several
            // ports or several interfaces.
            _inputBindings[ragged.getValues().getOriginalId()].push_back(InputBinding{i, j, name});
        }
        // The reference can be unset here just when the layer declares no input names, as the
        // inner loop otherwise sets it or throws.
        if (!partitionReference.has_value())
            VexaImplementation::VexaError::throwFailedCheck("commonOffsets.has_value()", __FILE__, __LINE__, __func__);
        // Any input of the interface would serve as the source, because the loop has established
        // that they share one row partition.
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
            // The leading dimension has to stay equal to the packed capacity, or the input's row
            // offsets would not describe the output. With a capacity of 1000, an inferred shape of
            // [1000, 8] passes, while [999, 8] and a scalar are refused.
            if (dimensions.empty() || dimensions.front() != source.getMaxTotalValues())
                refuseArgument("Ragged CustomLayer outputs must preserve the packed-row capacity as their leading dimension.");
            if (outputs.empty()) {
                raggedOutputs.emplace(name, source.withValues(inferred));
                continue;
            }
            const auto given = outputs[i].find(name);
            // A caller's own output is accepted only if it wraps the very values tensor that was
            // inferred, compared by id, and shares the source's partition. A different tensor of
            // equal shape is refused because this layer does not produce it.
            if (given == outputs[i].end() || given->second.getValues().getId() != inferred.getId() ||
                !given->second.sharesPartitionWith(source))
                refuseArgument("Explicit Ragged CustomLayer outputs must use the inferred values tensor and preserve the "
                               "input row partition.");
            raggedOutputs.emplace(name, given->second);
        }
        raggedOutputInterfaces.push_back(std::move(raggedOutputs));
    }
}

// Returns a copy of the map, so changes to the result do not alter the layer's own interfaces. A
// dense layer and an index past the end fail alike.
CustomLayer::RaggedInterface CustomLayer::getRaggedInputInterface(uint32_t index) const {
    if (!_raggedInterfacesEnabled || index >= raggedInputInterfaces.size())
        refuseCustomLayerRagged("CustomLayer has no ragged input interface at the requested index.");
    return raggedInputInterfaces[index];
}

CustomLayer::RaggedInterface CustomLayer::getRaggedOutputInterfaceByIndex(uint32_t index) const {
    if (!_raggedInterfacesEnabled || index >= raggedOutputInterfaces.size())
        refuseCustomLayerRagged("CustomLayer has no ragged output interface at the requested index.");
    return raggedOutputInterfaces[index];
}

// Finds the application of this layer that was fed exactly these tensors and returns the outputs
// at the same index. Tensors are compared by id, so equal contents or shapes are not enough.
CustomLayer::RaggedInterface CustomLayer::getRaggedOutputInterface(const RaggedInterface &inputInterface) const {
    if (!_raggedInterfacesEnabled)
        refuseCustomLayerRagged("Cannot query a ragged interface from a dense CustomLayer.");
    std::optional<size_t> match;
    for (size_t j = 0; j < raggedInputInterfaces.size(); ++j) {
        const RaggedInterface &candidate = raggedInputInterfaces[j];
        // With equal sizes, finding every queried name in the candidate proves that both have the
        // same names, and the reverse lookup can be skipped.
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
        // The scan goes on after a hit so that a second one is noticed. If the layer was applied
        // twice to the same tensors, the query cannot say which outputs are meant, and the caller
        // has to ask by index.
        if (match.has_value())
            refuseCustomLayerRagged("Ragged CustomLayer input interface matches more than one application.");
        match = j;
    }
    if (!match.has_value())
        refuseCustomLayerRagged("Ragged CustomLayer input interface is not connected to this layer.");
    if (*match >= raggedOutputInterfaces.size())
        refuseCustomLayerRagged("CustomLayer has no ragged output interface at the requested index.");
    return raggedOutputInterfaces[*match];
}

RaggedTensor CustomLayer::getRaggedOutput(const std::string &name, uint32_t interfaceIndex) const {
    if (!_raggedInterfacesEnabled || interfaceIndex >= raggedOutputInterfaces.size())
        refuseCustomLayerRagged("CustomLayer has no ragged output interface at the requested index.");
    const auto found = raggedOutputInterfaces[interfaceIndex].find(name);
    if (found == raggedOutputInterfaces[interfaceIndex].end())
        refuseCustomLayerRagged("Ragged CustomLayer has no output named '" + name + "'.");
    return found->second;
}

// The answer depends on whether a trainable parameter exists, not on how the expression uses its
// inputs, so true means that full offsets may be needed.
bool CustomLayer::raggedTrainingMayNeedFullOffsets(bool inferenceOnly) const {
    if (inferenceOnly || !_raggedInterfacesEnabled)
        return false;
    return hasTrainableParameter();
}

namespace {

/// The product of the trailing dimensions of a packed values tensor.
uint64_t elementsPerValue(const RaggedTensor &ragged) {
    // Starting from 1 makes a tensor without trailing dimensions count one element per value. A
    // packed shape of [1000, 4, 8] gives 32.
    uint64_t elements = 1;
    for (const uint64_t dimension : ragged.getTrailingDimensions()) {
        // Zero is tested first so that the division is defined. The size test comes before the
        // multiplication because unsigned arithmetic would wrap silently.
        if (dimension == 0 || elements > UINT64_MAX / dimension)
            throw std::overflow_error("CustomLayer ragged elements-per-value overflow.");
        elements *= dimension;
    }
    return elements;
}

}  // namespace

// The saved definition is rebuilt with each output bounded by the row partition's extent at run
// time, so that a batch with few values runs over those values only.
std::shared_ptr<VexaImplementation::Layer> CustomLayer::stampRagged(
    VexaImplementation::TensorPlacement placement, std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> parameters,
    bool inferenceOnly, std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor> declaredOutputs) const {
    using VexaImplementation::Expression;
    using VexaImplementation::RaggedRuntimeExtentSource;
    VEXA_CHECK(!raggedInputInterfaces.empty() && !raggedOutputInterfaces.empty());
    // analyzeSerializableExpression leaves this pointer null when it fails and keeps the cause in
    // _serializationFailureReason, so stamping depends on a successful analysis.
    VEXA_CHECK(serializableExpressionDefinition != nullptr);
    // One input can stand for all here, since enableRaggedInterfaces has made every interface
    // agree on batch size, packed capacity and offsets dtype.
    const RaggedTensor &reference = raggedInputInterfaces.front().at(_inputNames.front());
    std::vector<uint64_t> inputElementsPerValue;
    std::vector<uint32_t> packedPorts;
    for (uint32_t j = 0; j < _inputNames.size(); ++j) {
        inputElementsPerValue.push_back(elementsPerValue(raggedInputInterfaces.front().at(_inputNames[j])));
        packedPorts.push_back(j);
    }
    std::vector<uint64_t> outputElementsPerValue;
    for (const std::string &name : _outputNames)
        outputElementsPerValue.push_back(elementsPerValue(raggedOutputInterfaces.front().at(name)));
    const int requirement = getRaggedPartitionRequirementForPlacement(reference.getRowPartitionToken(), inferenceOnly);
    const bool activeCount = (requirement & 2) != 0;
    const bool offsets = (requirement & 4) != 0;
    // Equality of the two flags rejects both the case where neither bit is set and the case where
    // both are. A requirement of 2 selects the active count, 4 selects the offsets, and 0 or 6
    // throws.
    if (activeCount == offsets)
        throw std::runtime_error(
            "Ragged CustomLayer placement must select exactly one device runtime-extent representation.");
    const RaggedRuntimeExtentSource source =
        offsets ? RaggedRuntimeExtentSource::DEVICE_OFFSETS : RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT;
    const uint64_t batchSize = reference.getBatchSize();
    const uint64_t packedCapacity = reference.getMaxTotalValues();
    const VexaImplementation::ExpressionDefinition &definition = *serializableExpressionDefinition;
    if (definition.physical_outputs.conditional != nullptr)
        throw std::invalid_argument("Ragged CustomLayer does not yet support conditional expression outputs.");
    if (definition.physical_outputs.expression == nullptr || _outputNames.size() != outputElementsPerValue.size())
        throw std::invalid_argument("Ragged CustomLayer requires a concrete expression graph and metadata for every output.");
    // The outputs are built from a copy, so bounding them below leaves the stored definition as it
    // was for later stamps and for saving.
    const VexaImplementation::Outputs outputs =
        VexaImplementation::Outputs::fromPhysicalOutputs(VexaImplementation::PhysicalOutputs(definition.physical_outputs));
    const std::vector<std::string> outputNames = outputs.outputNames();
    // The name must equal the one appended to inputNames below, as it ties this expression input
    // to the offsets port.
    const Expression offsetsInput = Expression::input(RAGGED_OFFSETS_INPUT_NAME, std::nullopt, std::nullopt);
    std::vector<std::pair<std::string, Expression>> bounded;
    for (size_t k = 0; k < _outputNames.size(); ++k) {
        const std::string &name = _outputNames[k];
        if (std::find(outputNames.begin(), outputNames.end(), name) == outputNames.end())
            throw std::invalid_argument("Ragged CustomLayer expression is missing output '" + name + "'.");
        // Index k is valid for both lists because outputElementsPerValue was filled in
        // _outputNames order. At 8 elements per value and a capacity of 1000, an output has room
        // for 8000 elements, of which a batch of 600 values needs 4800.
        bounded.emplace_back(name, outputs.outputExpression(name).withRaggedRuntimeExtent(
                                       offsetsInput, batchSize, packedCapacity, outputElementsPerValue[k], source));
    }
    const DynamicExpression expression = DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs(bounded)));
    std::vector<std::string> inputNames = _inputNames;
    // Appending last gives the offsets port the index _inputNames.size(), which is passed to the
    // physical layer separately from packedPorts because offsets are not packed values.
    inputNames.push_back(RAGGED_OFFSETS_INPUT_NAME);
    auto physical = std::make_shared<VexaImplementation::RaggedCustomLayer>(
        expression, inputNames, _outputNames, placement, std::move(parameters), inferenceOnly, packedCapacity,
        inputElementsPerValue, outputElementsPerValue, packedPorts, static_cast<uint32_t>(_inputNames.size()),
        static_cast<int64_t>(getParameterizableId()), std::move(declaredOutputs));
    physical->setLayerTypeName(getLayerType());
    return physical;
}

}  // namespace Vexa
