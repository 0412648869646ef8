/*
 * Describes a very deep fully connected classifier and leaves the building to
 * buildFullyConnectedExampleNetwork, which adds the layers in the order they are pushed here.
 */
#include "DeepLearning/Api/ExampleNetworks/DeepFullyConnected.h"

#include "DeepLearning/Api/ExampleNetworks/FullyConnectedExampleNetwork.h"

namespace Vexa {

Network buildDeepFullyConnected() {
    constexpr uint32_t kMiddleLayers = 50;
    FullyConnectedExampleNetwork description;
    description.name = "DeepFullyConnected";
    description.examplesDimensions = {3, 224, 224};
    description.examplesDataType = VexaImplementation::DataType::UINT8;
    description.examplesConvertedTo = VexaImplementation::DataType::FP16;
    description.layers.push_back({512, 34});
    // Each of the 49 steps from 8192 to 8192 features needs 8192 * 8192 = 67,108,864 weights, so
    // this count largely sets the network's size.
    for (uint32_t i = 0; i < kMiddleLayers; ++i)
        description.layers.push_back({8192, 47});
    description.layers.push_back({1000, 60});
    description.numClasses = 1000;
    description.labelsDataType = VexaImplementation::DataType::FP16;
    // The description's default is true, so leaving this out would add the accuracy output.
    description.withAccuracy = false;
    description.sourceFile = "DeepLearning/Api/ExampleNetworks/DeepFullyConnected";
    description.functionName = "buildDeepFullyConnected";
    return buildFullyConnectedExampleNetwork(description);
}

}  // namespace Vexa
