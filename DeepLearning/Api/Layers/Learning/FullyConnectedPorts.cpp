// The fully connected layer in the network graph: port numbering, connection announcements, the
// release of outputs, connection types and the row-partition representation a ragged input needs.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"

#include "DeepLearning/Api/Layers/Learning/PortTurns.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

namespace {

// The bits of a placement's row-partition requirement.
constexpr int kHostExtent = 1;
// The values are distinct bits, so requirements combine with a bitwise or: extent and active count
// give 3, extent and offsets give 5.
constexpr int kDeviceActiveCount = 2;
constexpr int kDeviceOffsets = 4;

}  // namespace

// Defines the port numbering the other methods depend on. Ragged input i takes port 2i for its
// values and 2i + 1 for its row partition; the residual follows, then the epilogue inputs. One
// ragged input with a residual and two epilogue inputs gives ports 0 and 1, then 2, then 3 and 4.
// A tensor used twice appears twice.
std::vector<Tensor> FullyConnected::getFeatureInputs() const {
    std::vector<Tensor> ports;
    if (isRagged()) {
        for (const RaggedTensor &input : raggedFeatureInputs) {
            ports.push_back(input.getValues());
            ports.push_back(input.getRowPartitionToken());
        }
    } else {
        ports = featureInputs;
    }
    if (residualInput.has_value())
        ports.push_back(*residualInput);
    for (const EpilogueBinding &binding : epilogueInputBindings)
        ports.push_back(binding.second);
    return ports;
}

// Returns the ports in ascending order, more than one if the tensor fills several roles. An empty
// result means the tensor is not an input, which callers turn into an error or another lookup.
std::vector<uint32_t> FullyConnected::inputPortIndicesForTensor(const Tensor &tensor) const {
    const uint64_t id = tensor.getOriginalId();
    std::vector<uint32_t> ports;
    const std::vector<Tensor> inputs = getFeatureInputs();
    for (uint32_t port = 0; port < inputs.size(); ++port)
        if (inputs[port].getOriginalId() == id)
            ports.push_back(port);
    return ports;
}

// Must equal the number of ports getFeatureInputs lists for a multi-port layer, because outputs
// are held back until this many are connected. Dense features count as one: the loader admits a
// residual or epilogue inputs only with a single application.
uint32_t FullyConnected::multiPortCount() const {
    const uint32_t featurePorts = isRagged() ? 2 * static_cast<uint32_t>(raggedFeatureInputs.size()) : 1;
    return featurePorts + (residualInput.has_value() ? 1 : 0) + static_cast<uint32_t>(epilogueInputBindings.size());
}

bool FullyConnected::mustConnectAllInputsToDriveOutput() const { return isMultiPort(); }

void FullyConnected::informThatInputConnectionMade(Tensor tensor) {
    if (!isMultiPort())
        return;
    const std::vector<uint32_t> ports = inputPortIndicesForTensor(tensor);
    if (!isRagged()) {
        if (ports.empty())
            throw std::runtime_error("FullyConnected informed of connection for unknown input tensor.");
        // One announcement connects all ports of a dense tensor, so a tensor that is both feature
        // and residual needs no second one.
        connectedInputPorts.insert(ports.begin(), ports.end());
        return;
    }
    if (ports.empty())
        throw std::runtime_error("FullyConnected informed of connection for unknown ragged input tensor.");
    // A row-partition token shared by several ragged inputs is announced once for each of them.
    uint32_t &announcements = connectionAnnouncementCursor[tensor.getOriginalId()];
    // With a token shared by two ragged inputs the ports are 1 and 3: the first announcement
    // connects 1, the second 3, and a third wraps round to 1 and changes nothing.
    connectedInputPorts.insert(ports[announcements % ports.size()]);
    ++announcements;
}

// Relies on informThatInputConnectionMade having recorded the ports first. An empty result means
// that nothing new is ready, either because ports are missing or because the outputs were already
// released.
std::vector<Tensor> FullyConnected::getOutputsFromInput(Tensor tensor) {
    if (!isMultiPort())
        return {getFeatureOutput(tensor)};
    if (isRagged() && inputPortIndicesForTensor(tensor).empty())
        throw std::runtime_error("FullyConnected received an unknown ragged input tensor.");
    if (!isRagged()) {
        const auto it = outputTensorFromInputTensor.find(tensor);
        VEXA_CHECK(it != outputTensorFromInputTensor.end());
    }
    // Without a residual or epilogue inputs, ragged applications are independent, so one is
    // released as soon as its own two ports are connected. With ports 0, 1 and 2 connected, output
    // 0 goes out and output 1 waits for port 3.
    if (isRagged() && !residualInput.has_value() && epilogueInputBindings.empty()) {
        std::vector<Tensor> released;
        for (uint32_t applicationIndex = 0; applicationIndex < raggedFeatureInputs.size(); ++applicationIndex) {
            if (emittedApplications.count(applicationIndex) != 0 || connectedInputPorts.count(2 * applicationIndex) == 0 ||
                connectedInputPorts.count(2 * applicationIndex + 1) == 0)
                continue;
            VEXA_CHECK(applicationIndex < featureOutputs.size());
            emittedApplications.insert(applicationIndex);
            released.push_back(featureOutputs[applicationIndex]);
        }
        return released;
    }
    // Here the single output depends on all ports together, and the flag keeps it from being
    // released twice.
    if (outputsEmitted || connectedInputPorts.size() != multiPortCount())
        return {};
    outputsEmitted = true;
    return {featureOutputs.front()};
}

int FullyConnected::getConnectionType(Tensor tensor) const {
    if (isMultiPort()) {
        const std::vector<uint32_t> ports = inputPortIndicesForTensor(tensor);
        if (!ports.empty()) {
            // The cursor is kept per tensor and apart from the announcement cursor, so asking for
            // a connection type does not disturb which port the next announcement connects.
            return static_cast<int>(nextPortInTurn(ports, connectionTypeCursor[tensor.getOriginalId()]));
        }
    } else {
        for (size_t i = 0; i < featureInputs.size(); ++i)
            if (featureInputs[i].getId() == tensor.getId())
                return static_cast<int>(i);
    }
    // Reached when the tensor matched no input; the result is then an output index, not a port.
    for (size_t i = 0; i < featureOutputs.size(); ++i)
        if (featureOutputs[i].getId() == tensor.getId())
            return static_cast<int>(i);
    throw std::runtime_error("Tensor is not connected to this FullyConnected layer.");
}

// Has to run before the graph is traversed again. Leftover emitted marks would make
// getOutputsFromInput return nothing, and leftover cursors would start shared tensors at the wrong
// port.
void FullyConnected::resetGraphTraversalState() {
    connectedInputPorts.clear();
    emittedApplications.clear();
    connectionTypeCursor.clear();
    connectionAnnouncementCursor.clear();
    outputsEmitted = false;
}

// Only row-partition tokens carry a requirement. Value tensors, and any tensor of a dense layer,
// give 0.
int FullyConnected::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    for (const RaggedTensor &input : raggedFeatureInputs) {
        if (input.getRowPartitionToken().getId() != tensor.getId())
            continue;
        // Even a bare product is bounded by the batch's extent on the device, so every ragged layer
        // reads a device carrier; the host extent hands the row partition on to the output.
        return kHostExtent | kDeviceActiveCount;
    }
    return 0;
}

// A ragged layer with bias needs 5 for training and 3 for inference. The offsets replace the
// active count here instead of being added to it.
int FullyConnected::getRaggedPartitionRequirementForPlacement(const Tensor &tensor, bool inferenceOnly) const {
    const int requirement = getRaggedPartitionRequirementForInput(tensor);
    // Training reduces the bias gradient per segment, which needs the row offsets on the device.
    if (requirement != 0 && hasBias && !inferenceOnly)
        return kHostExtent | kDeviceOffsets;
    return requirement;
}

bool FullyConnected::outputTensorDimensionsIncludeBatch(const Tensor &tensor) const {
    bool isFeatureOutput = false;
    for (const Tensor &output : featureOutputs)
        isFeatureOutput = isFeatureOutput || output.getId() == tensor.getId();
    // The loop serves only this check; the answer itself is the same for all outputs of the layer.
    VEXA_CHECK(isFeatureOutput);
    return isRagged();
}

}  // namespace Vexa
