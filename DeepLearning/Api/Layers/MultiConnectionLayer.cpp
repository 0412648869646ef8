// See MultiConnectionLayer.h.
#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"

#include <algorithm>

namespace Vexa {

std::optional<Tensor> MultiConnectionLayer::getFeatureOutput() const {
    VEXA_CHECK(featureOutputs.size() == 1);
    return featureOutputs[0];
}

std::optional<Tensor> MultiConnectionLayer::getFeatureInput() const {
    VEXA_CHECK(featureInputs.size() == 1);
    return featureInputs[0];
}

uint64_t MultiConnectionLayer::getOutputTensorBytes(uint32_t batchSize) const {
    uint64_t bytes = 0;
    for (const Tensor &output : featureOutputs) {
        const uint64_t outputBytes = output.getTotalSizeInBytes();
        bytes += outputTensorDimensionsIncludeBatch(output) ? outputBytes : outputBytes * batchSize;
    }
    return bytes;
}

int MultiConnectionLayer::getConnectionType(Tensor connectingTensor) const {
    if (std::find(featureInputs.begin(), featureInputs.end(), connectingTensor) != featureInputs.end())
        return 0;
    if (std::find(featureOutputs.begin(), featureOutputs.end(), connectingTensor) != featureOutputs.end())
        return 0;
    VEXA_UNREACHABLE();
}

Tensor MultiConnectionLayer::getFeatureOutput(Tensor inputTensor) const {
    const auto it = outputTensorFromInputTensor.find(inputTensor);
    VEXA_CHECK(it != outputTensorFromInputTensor.end());
    return it->second;
}

Tensor MultiConnectionLayer::getFeatureInput(Tensor outputTensor) const {
    const auto it = inputTensorFromOutputTensor.find(outputTensor);
    VEXA_CHECK(it != inputTensorFromOutputTensor.end());
    return it->second;
}

}  // namespace Vexa
