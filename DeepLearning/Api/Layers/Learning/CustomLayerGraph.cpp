// See CustomLayer.h: the custom layer in the network graph (ports, connection types, the release
// of each interface's outputs), its memory estimate and its stamp.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"

#include "DeepLearning/Implementation/Layers/Layer.h"

#include <stdexcept>

namespace Vexa {

using PhysicalCustomLayer = VexaImplementation::CustomLayer;

namespace {

// Both values are bit flags that getRaggedPartitionRequirementForPlacement tests and swaps with
// masks, so each must stay a separate single bit.
constexpr int kDeviceActiveCount = 2;
constexpr int kDeviceOffsets = 4;

[[noreturn]] void refuseCustomLayerGraph(const std::string &message) { throw std::runtime_error(message); }

// The bound is tested by division before multiplying, because an unsigned product wraps silently;
// the test for a zero `a` keeps that division valid. With a = 8 the largest accepted b is 2^61 -
// 1, since 8 * 2^61 is already 2^64.
uint64_t checkedMultiply(uint64_t a, uint64_t b, const char *what) {
    if (a != 0 && b > UINT64_MAX / a)
        throw std::overflow_error(std::string("CustomLayer ") + what + " overflows uint64_t.");
    return a * b;
}

// `UINT64_MAX - a` cannot wrap, so the test itself is exact: with a = UINT64_MAX - 3, b = 3 is
// accepted and b = 4 throws.
uint64_t checkedAdd(uint64_t a, uint64_t b, const char *what) {
    if (b > UINT64_MAX - a)
        throw std::overflow_error(std::string("CustomLayer ") + what + " overflows uint64_t.");
    return a + b;
}

// Starts from the size of one element and multiplies in each dimension, so FP32 with dimensions
// [3, 5] goes 4, 12, 60. A tensor without dimensions counts as one element, and a zero dimension
// gives zero bytes. The batch is counted only if the dimensions already hold it.
uint64_t tensorBytes(const Tensor &tensor) {
    const char *what = "first-instance memory requirement";
    uint64_t bytes = Tensor::elementSizeInBytes(tensor.getDataType());
    for (const uint64_t dimension : tensor.getDimensions())
        bytes = checkedMultiply(bytes, dimension, what);
    return bytes;
}

}  // namespace

// The tensor is matched by id, but the answer depends on the output name alone, so the same output
// gives the same answer in each interface. A tensor that is not an output throws rather than
// returning false.
bool CustomLayer::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    for (const Interface &interface : _outputInterfaces)
        for (const auto &[name, output] : interface)
            if (output.getId() == tensor.getId())
                return _batchIncludedOutputNames.count(name) != 0;
    refuseCustomLayerGraph("Tensor is not an output of this CustomLayer.");
}

// Must run before the graph is walked again: with the emitted flags still set, getOutputsFromInput
// would release nothing the second time. The port sets are emptied one by one so that the vector
// keeps its one slot per interface.
void CustomLayer::resetGraphTraversalState() {
    for (std::set<uint32_t> &ports : connectedInputPortIndicesByInterface)
        ports.clear();
    std::fill(_interfaceOutputsEmitted.begin(), _interfaceOutputsEmitted.end(), false);
    // Restarts the per-tensor call counts of getConnectionType, so the next walk begins again at
    // each tensor's first binding.
    _outputTensorBindings.clear();
}

// One tensor can feed several ports, so all its bindings are joined. A tensor bound to input `a`
// of two interfaces gives "a@interface0, a@interface1"; with a single interface the suffix is left
// out.
std::optional<std::string> CustomLayer::getInputPortName(const Tensor &tensor) const {
    const auto found = _inputBindings.find(tensor.getOriginalId());
    if (found == _inputBindings.end() || found->second.empty())
        return std::nullopt;
    std::string name;
    for (const InputBinding &binding : found->second) {
        if (!name.empty())
            name += ", ";
        name += binding.inputName;
        if (_inputInterfaces.size() > 1)
            name += "@interface" + std::to_string(binding.interfaceIndex);
    }
    return name;
}

// Returns nullopt for a tensor that is not an output, where outputTensorDimensionsIncludeBatch
// throws. The interface suffix appears only when there is more than one interface to tell apart.
std::optional<std::string> CustomLayer::getOutputPortName(const Tensor &tensor) const {
    for (size_t j = 0; j < _outputInterfaces.size(); ++j)
        for (const std::string &name : _outputNames) {
            const auto found = _outputInterfaces[j].find(name);
            if (found != _outputInterfaces[j].end() && found->second.getId() == tensor.getId())
                return _outputInterfaces.size() == 1 ? name : name + "@interface" + std::to_string(j);
        }
    return std::nullopt;
}

// Only a row partition token of a ragged input has a requirement here; a dense layer, or any other
// tensor, gets 0.
int CustomLayer::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    if (!_raggedInterfacesEnabled)
        return 0;
    for (const RaggedInterface &interface : raggedInputInterfaces) {
        if (interface.empty())
            continue;
        // The first input speaks for the whole interface because the inputs of one application
        // share their offsets, which deserialize enforces for loaded layers.
        if (interface.at(_inputNames.front()).getRowPartitionToken().getId() == tensor.getId())
            return kDeviceActiveCount;
    }
    return 0;
}

// Adjusts the plain requirement for training: a ragged layer with a trainable parameter asks for
// the offsets on the device in place of the active count. Inference, and layers with nothing to
// train, keep the plain requirement.
int CustomLayer::getRaggedPartitionRequirementForPlacement(const Tensor &tensor, bool inferenceOnly) const {
    bool isToken = false;
    if (_raggedInterfacesEnabled)
        for (const RaggedInterface &interface : raggedInputInterfaces)
            if (!interface.empty() && interface.at(_inputNames.front()).getRowPartitionToken().getId() == tensor.getId())
                isToken = true;
    const int requirement = getRaggedPartitionRequirementForInput(tensor);
    if (!isToken || inferenceOnly || !hasTrainableParameter())
        return requirement;
    // A requirement without the active count, or one that already has the offsets, has nothing to
    // swap and passes through unchanged.
    if ((requirement & kDeviceActiveCount) == 0 || (requirement & kDeviceOffsets) != 0)
        return requirement;
    // Clears one flag and sets the other while keeping any further bits: 2 becomes (2 & ~2) | 4 =
    // 4.
    return (requirement & ~kDeviceActiveCount) | kDeviceOffsets;
}

bool CustomLayer::hasTrainableParameter() const {
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters())
        if (parameter != nullptr && parameter->isTrainable())
            return true;
    return false;
}

// Although const, this advances a counter on each call for an input tensor, so call it once per
// connection made. Inputs are looked up before outputs, and an unknown tensor throws.
int CustomLayer::getConnectionType(Tensor connectingTensor) const {
    if (const auto found = _inputBindings.find(connectingTensor.getOriginalId()); found != _inputBindings.end()) {
        VEXA_CHECK(!found->second.empty());
        uint32_t &count = _outputTensorBindings[connectingTensor.getOriginalId()];
        // Successive calls for one tensor walk its bindings in turn and then wrap round: with two
        // bindings the indices are 0, 1, 0. This is how a tensor feeding two ports gets a
        // different port for each connection.
        const InputBinding &binding = found->second[count % found->second.size()];
        ++count;
        return static_cast<int>(encodeInputConnection(binding.interfaceIndex, binding.portIndex));
    }
    for (uint32_t j = 0; j < _outputInterfaces.size(); ++j)
        for (uint32_t k = 0; k < _outputNames.size(); ++k)
            if (_outputInterfaces[j].at(_outputNames[k]).getId() == connectingTensor.getId())
                return static_cast<int>(encodeOutputConnection(j, k));
    refuseCustomLayerGraph("Tensor is not connected to this CustomLayer.");
}

// Marks all ports fed by this tensor at once, not just one per call. The ports are kept in sets,
// so repeating the call for the same tensor does not inflate the count that getOutputsFromInput
// compares.
void CustomLayer::informThatInputConnectionMade(Tensor tensor) {
    const auto found = _inputBindings.find(tensor.getOriginalId());
    if (found == _inputBindings.end())
        refuseCustomLayerGraph("CustomLayer informed of connection for unknown input tensor.");
    for (const InputBinding &binding : found->second) {
        VEXA_CHECK(binding.interfaceIndex < connectedInputPortIndicesByInterface.size());
        connectedInputPortIndicesByInterface[binding.interfaceIndex].insert(binding.portIndex);
    }
}

// Releases the outputs of an interface once all its physical ports are connected, so
// informThatInputConnectionMade must come first. With two ports fed by different tensors, the
// first tensor yields an empty list and the second yields all the outputs.
std::vector<Tensor> CustomLayer::getOutputsFromInput(Tensor inputTensor) {
    const auto found = _inputBindings.find(inputTensor.getOriginalId());
    if (found == _inputBindings.end())
        refuseCustomLayerGraph("CustomLayer asked for outputs from unknown input tensor.");
    // A set, so that a tensor feeding two ports of one interface has that interface considered
    // once, and interfaces are visited in ascending order.
    std::set<uint32_t> interfaces;
    for (const InputBinding &binding : found->second)
        interfaces.insert(binding.interfaceIndex);
    std::vector<Tensor> outputs;
    for (const uint32_t i : interfaces) {
        if (i >= connectedInputPortIndicesByInterface.size() || _interfaceOutputsEmitted[i] ||
            connectedInputPortIndicesByInterface[i].size() != physicalInputPortCount() || i >= _outputInterfaces.size())
            continue;
        // Set before the outputs are handed over, so a later call with another input of this
        // interface cannot release them a second time.
        _interfaceOutputsEmitted[i] = true;
        for (const std::string &name : _outputNames)
            outputs.push_back(_outputInterfaces[i].at(name));
    }
    return outputs;
}

uint64_t CustomLayer::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                 VexaImplementation::TensorPlacement) const {
    const char *what = "first-instance memory requirement";
    // An input tensor that feeds several ports is counted once, by its original id.
    std::set<uint64_t> counted;
    uint64_t bytes = 0;
    for (const Tensor &input : featureInputs)
        if (counted.insert(input.getOriginalId()).second)
            bytes = checkedAdd(bytes, tensorBytes(input), what);
    for (const Tensor &output : featureOutputs)
        bytes = checkedAdd(bytes, tensorBytes(output), what);
    // Added before the batch multiplication, so the validity mask costs four bytes for each batch
    // entry.
    if (_usesBatchValidity)
        bytes = checkedAdd(bytes, 4, what);
    // Ragged dimensions already hold the packed capacity of the whole batch, so multiplying by the
    // batch size would count it twice.
    if (_raggedInterfacesEnabled)
        return bytes;
    // A batch size of 0 is counted as 1. For example, 32 input bytes, 8 output bytes and a 4-byte
    // mask make 44, which at batch 16 becomes 704.
    return checkedMultiply(bytes, batchSize == 0 ? 1 : batchSize, what);
}

std::shared_ptr<VexaImplementation::Layer> CustomLayer::stamp(VexaImplementation::TensorPlacement placement,
                                                                   std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                                   std::shared_ptr<Layer> drivingApiLayer,
                                                                   Tensor connectingApiTensor, bool inferenceOnly) const {
    // Tested before any parameter is stamped, so a wrong tensor is refused without creating
    // physical parameters.
    if (_inputBindings.count(connectingApiTensor.getOriginalId()) == 0)
        refuseCustomLayerGraph("CustomLayer::stamp called with a tensor that is not one of its declared inputs.");
    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> parameters;
    for (const std::shared_ptr<ParameterSpecification> &parameter : getParameters()) {
        if (parameter == nullptr)
            refuseCustomLayerGraph("CustomLayer contains a null Parameter.");
        parameters.push_back(parameter->stamp());
    }
    std::vector<PhysicalCustomLayer::DeclaredOutputDescriptor> declaredOutputs;
    for (const std::string &name : _outputNames) {
        // Interface 0 describes the outputs for all applications;
        // materializeOutputInterfacesFromInputInterfaces gives each interface the same types and
        // dimensions.
        const Tensor &output = _outputInterfaces.at(0).at(name);
        declaredOutputs.push_back(PhysicalCustomLayer::DeclaredOutputDescriptor{output.getDataType(), output.getDimensions(),
                                                                        _batchIncludedOutputNames.count(name) != 0});
    }
    std::shared_ptr<VexaImplementation::Layer> physical;
    if (_raggedInterfacesEnabled) {
        physical = stampRagged(placement, std::move(parameters), inferenceOnly, std::move(declaredOutputs));
    } else {
        // Built in the order of `_inputNames`, because the flags carry no names and are matched to
        // the inputs by position.
        std::vector<bool> batchIncludedInputs;
        for (const std::string &name : _inputNames)
            batchIncludedInputs.push_back(_batchIncludedInputNames.count(name) != 0);
        physical = createPhysicalLayer(_expression, _inputNames, _outputNames, placement, std::move(parameters),
                                       inferenceOnly, static_cast<int64_t>(getParameterizableId()),
                                       std::move(declaredOutputs), _usesBatchValidity, _requiresFullBatch,
                                       std::move(batchIncludedInputs), _fixedBatchCapacity);
        // createPhysicalLayer returns the base type, so the type name is set only if the result
        // really is a PhysicalCustomLayer.
        if (auto custom = std::dynamic_pointer_cast<PhysicalCustomLayer>(physical))
            custom->setLayerTypeName(getLayerType());
    }
    // Besides giving the port, getConnectionType moves this tensor on to its next binding, so it
    // is called exactly once per stamp.
    connectStampingInput(drivingLayer, physical.get(), drivingApiLayer, connectingApiTensor,
                         getConnectionType(connectingApiTensor));
    return physical;
}

// Takes all its settings as arguments and reads no member of the layer, so what stamp passes fully
// determines the physical layer.
std::shared_ptr<VexaImplementation::Layer> CustomLayer::createPhysicalLayer(
    VexaImplementation::DynamicExpression expression, std::vector<std::string> inputNames,
    std::vector<std::string> outputNames, VexaImplementation::TensorPlacement placement,
    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> parameters, bool inferenceOnly, int64_t id,
    std::vector<PhysicalCustomLayer::DeclaredOutputDescriptor> declaredOutputs, bool usesBatchValidity, bool requiresFullBatch,
    std::vector<bool> batchIncludedInputs, std::optional<uint32_t> fixedBatchCapacity) const {
    return std::make_shared<PhysicalCustomLayer>(std::move(expression), std::move(inputNames), std::move(outputNames), placement,
                                         parameters, inferenceOnly, id, std::move(declaredOutputs), usesBatchValidity,
                                         requiresFullBatch, std::move(batchIncludedInputs), fixedBatchCapacity);
}

}  // namespace Vexa
