// The one skeleton behind the fully connected example networks: an input, a chain of fully
// connected layers each checked for its output shape, the categorical cross entropy with its
// outputs, and optionally the accuracy.
#pragma once

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Network/Network.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

struct FullyConnectedExampleLayer {
    uint32_t numOutputFeatures = 0;
    /// The source line the layer's dimension check reports when it fails.
    int checkLine = 0;
    enum class Activation { DEFAULT, RELU, NONE } activation = Activation::DEFAULT;
};

struct FullyConnectedExampleNetwork {
    std::string name;
    std::vector<uint64_t> examplesDimensions;
    VexaImplementation::DataType examplesDataType = VexaImplementation::DataType::FP32;
    /// Converted to this type before the first layer (fully connected layers take no integer input).
    std::optional<VexaImplementation::DataType> examplesConvertedTo;
    std::vector<FullyConnectedExampleLayer> layers;
    uint64_t numClasses = 0;
    VexaImplementation::DataType labelsDataType = VexaImplementation::DataType::UINT8;
    bool withAccuracy = true;
    /// The initializers of every layer's weights and biases; an unset one is the network's one
    /// shared uniform Glorot initializer.
    std::shared_ptr<Initializer> weightsInitializer;
    std::shared_ptr<Initializer> biasInitializer;
    /// Where a failed dimension check says it happened.
    const char *sourceFile = "";
    const char *functionName = "";
};

/// The network the description says, its layers added in the order listed; a layer whose output is
/// not {numOutputFeatures} fails "latestOutputTensor.getDimensions() == expectedDimensions".
Network buildFullyConnectedExampleNetwork(const FullyConnectedExampleNetwork &description);

}  // namespace Vexa
