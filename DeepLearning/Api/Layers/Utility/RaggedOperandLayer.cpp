// See RaggedOperandLayer.h.
#include "DeepLearning/Api/Layers/Utility/RaggedOperandLayer.h"

#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

// Lets one layer class serve both dense and ragged inputs. connectOperand sets the mode by storing
// or clearing the ragged input, and the other methods branch on isRagged(). A dense layer keeps no
// walk state and passes its output on at every call. A ragged one collects its two ports in a set,
// releases the output once both are present, and needs resetGraphTraversalState before the next
// walk.
int RaggedOperandLayer::getConnectionType(Tensor connectingTensor) const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    if (connectingTensor.getId() == featureInput->getId() || connectingTensor.getId() == featureOutput->getId())
        return 0;
    if (isRagged() && connectingTensor.getId() == raggedFeatureInput->getRowPartitionToken().getId())
        return 1;
    throw std::runtime_error("Tensor is not connected to this " + getLayerType() + " layer.");
}

std::vector<Tensor> RaggedOperandLayer::getAllInputTensors() const {
    if (!isRagged())
        return Layer::getAllInputTensors();
    return {raggedFeatureInput->getValues(), raggedFeatureInput->getRowPartitionToken()};
}

void RaggedOperandLayer::informThatInputConnectionMade(Tensor tensor) {
    if (isRagged())
        connectedInputPorts.insert(getConnectionType(tensor));
}

std::vector<Tensor> RaggedOperandLayer::getOutputsFromInput(Tensor inputTensor) {
    getConnectionType(inputTensor);
    VEXA_CHECK(featureOutput.has_value());
    if (!isRagged())
        return {*featureOutput};
    // The set ignores repeats, so reporting the values twice still leaves a size of 1 and nothing
    // is handed on until the token arrives.
    if (outputsDriven || connectedInputPorts.size() < 2)
        return {};
    outputsDriven = true;
    return {*featureOutput};
}

void RaggedOperandLayer::resetGraphTraversalState() {
    connectedInputPorts.clear();
    outputsDriven = false;
}

int RaggedOperandLayer::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    if (isRagged() && tensor == raggedFeatureInput->getRowPartitionToken())
        return VexaImplementation::RaggedPartitionRequirement::DEVICE_ACTIVE_COUNT;
    return VexaImplementation::RaggedPartitionRequirement::NONE;
}

bool RaggedOperandLayer::outputTensorDimensionsIncludeBatch(const Tensor &outputTensor) const {
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(outputTensor == featureOutput.value());
    // The leading dimension of a ragged output is the capacity of all rows together, so the batch
    // must not be multiplied in again.
    return isRagged();
}

void RaggedOperandLayer::connectOperand(const Tensor &input, const Tensor &output, const std::optional<RaggedTensor> &raggedInput) {
    featureInput = input;
    featureOutput = output;
    raggedFeatureInput = raggedInput;
    // The ragged output is rewritten in both cases, so connecting a dense input after a ragged one
    // leaves no stale partition behind.
    if (raggedInput.has_value())
        raggedFeatureOutput = raggedInput->withValues(output);
    else
        raggedFeatureOutput.reset();
}

// Unlike getConnectionType, this returns false for the feature output and for unrelated tensors
// instead of throwing, and it can be called before the operand is connected.
bool RaggedOperandLayer::isStampingInput(const Tensor &tensor) const {
    return (featureInput.has_value() && tensor == featureInput.value()) ||
           (isRagged() && tensor == raggedFeatureInput->getRowPartitionToken());
}

}  // namespace Vexa
