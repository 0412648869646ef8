// Reshape and flatten: views forward, views of the error input backward.
#include "DeepLearning/Implementation/Layers/Utility/MetadataOnlyReshape.h"

namespace VexaImplementation {

// Changes a tensor's dimensions by handing out reshaped handles, so the work happens while layers
// are connected and not while batches run. Subclasses supply the output dimensions; the way back
// always uses those of the feature input. When the error input is set or replaced, the error
// output is derived from it again and the previous layer is told.
std::optional<Tensor> MetadataOnlyReshape::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    Tensor view = featureInput.value();
    view.reshape(outputDimensions(view.getDimensions()));
    return view;
}

Tensor MetadataOnlyReshape::errorViewWithInputDimensions(const Tensor &errorInputTensor) const {
    VEXA_CHECK(featureInput.has_value());
    Tensor view = errorInputTensor;
    view.reshape(featureInput->getDimensions());
    return view;
}

void MetadataOnlyReshape::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    Layer::connectToNextLayer(nextLayer, driverConnectionType, nextLayerConnectionType);
    fuseBackwardAliasThroughMetadataOnlyReshape();
}

void MetadataOnlyReshape::fuseBackwardAliasThroughMetadataOnlyReshape() {
    if (!errorInput.has_value() || !errorOutput.has_value())
        return;
    const Tensor aliased = errorViewWithInputDimensions(errorInput.value());
    if (previousLayer.has_value())
        previousLayer.value()->replaceErrorInput(errorOutput, aliased);
    // Assigned after the previous layer was told, because that call needs the old handle to name
    // the tensor being replaced.
    errorOutput = aliased;
}

void MetadataOnlyReshape::replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) {
    VEXA_CHECK(oldErrorInput.has_value());
    if (errorInput.has_value())
        VEXA_CHECK(oldErrorInput.value() == errorInput.value());

    if (!newErrorInput.has_value()) {
        // See Note [Error-input withdrawal].
        if (errorOutput.has_value() && previousLayer.has_value())
            previousLayer.value()->replaceErrorInput(errorOutput, std::nullopt);
        errorInput.reset();
        errorOutput.reset();
        return;
    }
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    // The gradient must have the shape and type of the forward output before it can be viewed with
    // the input's dimensions.
    VEXA_CHECK(newErrorInput->getDescriptor() == featureOutput->getDescriptor());
    const Tensor aliased = errorViewWithInputDimensions(newErrorInput.value());
    if (errorOutput.has_value() && previousLayer.has_value())
        previousLayer.value()->replaceErrorInput(errorOutput, aliased);
    errorInput = newErrorInput;
    errorOutput = aliased;
}

Reshape::Reshape(std::vector<uint64_t> newDimensions) : newDimensions(std::move(newDimensions)) {
    VEXA_CHECK(!this->newDimensions.empty());
}

std::vector<uint64_t> Reshape::outputDimensions(const std::vector<uint64_t> &inputDimensions) {
    // The 0 is overwritten at the first call: {0, 12} on an input of {8, 3, 4} becomes {8, 12} and
    // getNewDimensions returns that from then on.
    if (newDimensions[0] == 0) {
        VEXA_CHECK(!inputDimensions.empty());
        newDimensions[0] = inputDimensions[0];
    }
    return newDimensions;
}

Flatten::Flatten(uint32_t toNumDimensions) : toNumDimensions(toNumDimensions) { VEXA_CHECK(toNumDimensions >= 1); }

std::vector<uint64_t> Flatten::outputDimensions(const std::vector<uint64_t> &inputDimensions) {
    VEXA_CHECK(toNumDimensions < inputDimensions.size());
    // With toNumDimensions 2, an input of {8, 3, 4, 5} keeps {8} and folds 3 x 4 x 5, giving {8,
    // 60}.
    std::vector<uint64_t> dimensions(inputDimensions.begin(), inputDimensions.begin() + (toNumDimensions - 1));
    uint64_t folded = 1;
    for (size_t i = toNumDimensions - 1; i < inputDimensions.size(); ++i)
        folded *= inputDimensions[i];
    dimensions.push_back(folded);
    return dimensions;
}

}  // namespace VexaImplementation
