// Activation output creation and work accounting.
#include "DeepLearning/Implementation/Layers/Activation/Activation.h"

namespace VexaImplementation {

// Shapes the output of element-wise activations and accounts for their work. The output takes the
// input's placement and descriptor, and an uninitialized input yields an empty tensor, not an
// absent one. Backward bytes start from the base layer's count and add the forward output.
std::optional<Tensor> Activation::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    if (featureInput->uninitialized())
        return Tensor();
    return Tensor(featureInput->getPlacement(), featureInput->getDescriptor());
}

uint64_t Activation::floatingPointOperationsPerExampleForward() {
    VEXA_CHECK(featureInput.has_value());
    const std::vector<uint64_t> dimensions = featureInput->getDimensions();
    uint64_t perExample = 1;
    // Dimension 0 is the batch and is left out: {32, 10, 4} gives 40, and a one-dimensional input
    // gives 1.
    for (size_t i = 1; i < dimensions.size(); ++i)
        perExample *= dimensions[i];
    return perExample;
}

uint64_t Activation::logicalByteCountBackward(uint64_t validExampleCount) {
    uint64_t bytes = Layer::logicalByteCountBackward(validExampleCount);
    // Unless both tensors are bound, the base count is returned unchanged.
    if (featureInput.has_value() && featureOutput.has_value()) {
        const uint64_t capacity = logicalBatchCapacityFromTensor(featureInput.value());
        bytes = checkedLogicalByteAdd(bytes, logicalTensorBytesForBatch(featureOutput.value(), validExampleCount, capacity),
                                      "Activation backward");
    }
    return bytes;
}

}  // namespace VexaImplementation
