/*
 * Describes a small three-layer image classifier and passes the description to
 * buildFullyConnectedExampleNetwork, which does the building.
 */
#include "DeepLearning/Api/ExampleNetworks/FewLayerFullyConnected.h"

#include "DeepLearning/Api/ExampleNetworks/FullyConnectedExampleNetwork.h"

namespace Vexa {

Network buildFewLayerFullyConnected() {
    FullyConnectedExampleNetwork description;
    description.name = "FewLayerFullyConnected";
    description.examplesDimensions = {3, 224, 224};
    description.examplesDataType = VexaImplementation::DataType::UINT8;
    description.examplesConvertedTo = VexaImplementation::DataType::FP16;
    // Each pair is the feature count and the checkLine; the activation is left at DEFAULT. The
    // last count has to agree with numClasses below.
    description.layers = {{128, 34}, {128, 46}, {1000, 58}};
    description.numClasses = 1000;
    description.labelsDataType = VexaImplementation::DataType::FP16;
    description.sourceFile = "DeepLearning/Api/ExampleNetworks/FewLayerFullyConnected";
    description.functionName = "buildFewLayerFullyConnected";
    return buildFullyConnectedExampleNetwork(description);
}

}  // namespace Vexa
