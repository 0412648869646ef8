// See RaggedLayer.h.
#include "DeepLearning/Api/Layers/Utility/RaggedLayer.h"

#include "DeepLearning/Implementation/Layers/Layer.h"

#include <stdexcept>

namespace Vexa {

// Keeps the port bookkeeping of a layer with several inputs during a graph walk. A reported
// connection is turned into a port number by matching tensor ids and stored in a set;
// getOutputsFromInput compares the size of that set with the number of inputs and releases the
// outputs on the first call where they agree. resetGraphTraversalState has to run before another
// walk, or the outputs stay withheld. Overflow-checked byte counting and the common last steps of
// stamping sit beside this.
std::optional<Tensor> RaggedLayer::getFeatureInput() const {
    if (featureInputs.empty())
        return std::nullopt;
    return featureInputs.front();
}

std::optional<Tensor> RaggedLayer::getFeatureOutput() const {
    if (featureOutputs.empty())
        return std::nullopt;
    return featureOutputs.front();
}

int RaggedLayer::getConnectionType(Tensor connectingTensor) const {
    for (size_t i = 0; i < featureInputs.size(); ++i)
        if (featureInputs[i].getId() == connectingTensor.getId())
            return static_cast<int>(i);
    // Outputs are numbered from 0 again, so the first output and the first input both give 0. A
    // tensor found in both lists gets its input index.
    for (size_t i = 0; i < featureOutputs.size(); ++i)
        if (featureOutputs[i].getId() == connectingTensor.getId())
            return static_cast<int>(i);
    throw std::runtime_error("Tensor is not connected to this " + getLayerType() + " layer.");
}

void RaggedLayer::informThatInputConnectionMade(Tensor tensor) {
    const int connectionType = getConnectionType(tensor);
    VEXA_CHECK(connectionType >= 0);
    connectedInputTypes.insert(static_cast<uint32_t>(connectionType));
}

void RaggedLayer::resetGraphTraversalState() {
    connectedInputTypes.clear();
    outputsHandedOut = false;
}

std::vector<Tensor> RaggedLayer::getOutputsFromInput(Tensor inputTensor) {
    // Called only for its throw: an unconnected tensor is rejected even when the outputs are not
    // due yet.
    getConnectionType(inputTensor);
    if (outputsHandedOut || connectedInputTypes.size() != featureInputs.size())
        return {};
    outputsHandedOut = true;
    return featureOutputs;
}

int RaggedLayer::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    for (const Tensor &token : rowPartitionTokenInputs())
        if (token.getId() == tensor.getId())
            return DEVICE_OFFSETS;
    return 0;
}

uint64_t RaggedLayer::getOutputTensorBytes(uint32_t) const {
    VEXA_CHECK(featureOutputs.size() == 1);
    return checkedTensorBytes(featureOutputs.front().getDimensions(), featureOutputs.front().getDataType(), getLayerType());
}

std::shared_ptr<VexaImplementation::Layer> RaggedLayer::finishStamp(
    std::shared_ptr<VexaImplementation::Layer> physical, bool inferenceOnly,
    const std::shared_ptr<VexaImplementation::Layer> &drivingLayer, const std::shared_ptr<Layer> &drivingApiLayer,
    const Tensor &connectingApiTensor, int connectionType) const {
    physical->setConstructForInferenceOnly(inferenceOnly);
    physical->setName(getLayerType());
    connectStampingInput(drivingLayer, physical.get(), drivingApiLayer, connectingApiTensor, connectionType);
    return physical;
}

uint64_t checkedTensorBytes(const std::vector<uint64_t> &dimensions, VexaImplementation::DataType dataType,
                            const std::string &layerType) {
    uint64_t bytes = Tensor::elementSizeInBytes(dataType);
    for (const uint64_t dimension : dimensions) {
        // The division tests the product before it is formed, since an unsigned product would wrap
        // silently. A zero dimension skips the division and makes the result 0. For {3, 4} with
        // 4-byte elements, bytes goes 4, 12, 48; an empty list gives the size of one element.
        if (dimension != 0 && bytes > UINT64_MAX / dimension)
            throw std::overflow_error(layerType + " output size overflows uint64_t.");
        bytes *= dimension;
    }
    return bytes;
}

}  // namespace Vexa
