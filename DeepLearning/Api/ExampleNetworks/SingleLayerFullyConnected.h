// The smallest example network: one hidden fully connected layer over 28x28 images.
#pragma once

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Network/Network.h"

#include <memory>

namespace Vexa {

/// The initializers of both fully connected layers; an unset one is the network's one shared
/// uniform Glorot initializer. Glorot over a bias's fan-in and fan-out of 1 draws every bias from
/// +-1.73, so a training that should start from a loss near ln 10 sets zero biases:
/// `{.biases = UniformRandom::Builder().minValue(0.0f).maxValue(0.0f).build()}`.
struct SingleLayerFullyConnectedInitializers {
    std::shared_ptr<Initializer> weights;
    std::shared_ptr<Initializer> biases;
};

/// {784} FP32 "examples" -> fully connected 128 with Relu -> fully connected 10 -> categorical cross
/// entropy against {10} UINT8 one-hot "labels" (batch loss); outputs "predictions", "loss" and
/// "accuracy". Neither frozen nor given an optimizer. Every weight and bias starts from one shared
/// uniform Glorot initializer.
Network buildSingleLayerFullyConnected();
/// The same network with the given initializers.
Network buildSingleLayerFullyConnected(const SingleLayerFullyConnectedInitializers &initializers);

}  // namespace Vexa
