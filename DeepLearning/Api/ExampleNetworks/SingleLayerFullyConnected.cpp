/*
 * Describes a classifier over 784 flat values with one hidden layer, and lets the caller choose
 * the initializers before the shared builder creates it.
 */
#include "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected.h"

#include "DeepLearning/Api/ExampleNetworks/FullyConnectedExampleNetwork.h"

namespace Vexa {

// The empty braces leave both initializer pointers null, which selects the shared Glorot fallback.
Network buildSingleLayerFullyConnected() { return buildSingleLayerFullyConnected({}); }

Network buildSingleLayerFullyConnected(const SingleLayerFullyConnectedInitializers &initializers) {
    using Layer = FullyConnectedExampleLayer;
    FullyConnectedExampleNetwork description;
    description.name = "SingleLayerFullyConnected";
    description.examplesDimensions = {784};
    description.examplesDataType = VexaImplementation::DataType::FP32;
    // Both activations are named because an omitted one would mean DEFAULT, not Relu or none.
    description.layers = {{128, 34, Layer::Activation::RELU}, {10, 47, Layer::Activation::NONE}};
    description.numClasses = 10;
    description.labelsDataType = VexaImplementation::DataType::UINT8;
    description.sourceFile = "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected";
    description.functionName = "buildSingleLayerFullyConnected";
    // A null pointer is passed on as it is; the shared builder replaces it.
    description.weightsInitializer = initializers.weights;
    description.biasInitializer = initializers.biases;
    return buildFullyConnectedExampleNetwork(description);
}

}  // namespace Vexa
