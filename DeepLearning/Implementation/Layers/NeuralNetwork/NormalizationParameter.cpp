/*
 * Fixes the size and type of a one-dimensional parameter at construction but allocates it later,
 * when a storage context can supply the feature input whose placement it shares.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/NormalizationParameter.h"

#include "DeepLearning/Implementation/Initializers/UniformRandom.h"

namespace VexaImplementation {

NormalizationParameter::NormalizationParameter(std::string name, uint64_t elementCount, DataType dataType)
    : PhysicalParameter(std::move(name), true), elementCount(elementCount), dataType(dataType) {}

void NormalizationParameter::createStorage(const StorageContext &context) {
    const Tensor featureInput = context.getFeatureInput();
    storage = allocateStorage(featureInput.getPlacement(), {elementCount}, dataType);
}

std::shared_ptr<PhysicalParameter> NormalizationParameter::makeDefault(std::string name, uint64_t elementCount,
                                                                       DataType dataType, float value) {
    auto parameter = std::make_shared<NormalizationParameter>(std::move(name), elementCount, dataType);
    // Only the initializer is attached here. No storage exists until createStorage runs, so the
    // returned parameter has no elements to read yet.
    parameter->setInitializer(std::make_shared<ConstantInitializer>(value));
    return parameter;
}

}  // namespace VexaImplementation
