// The convolutional example network of two parallel convolution paths joined before its classifier.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Vexa {

/// Adds one convolutional path (five convolutions with Relu, three max poolings) reading `input` to
/// `network` and returns its last tensor, {128, 6, 6} for a {3, 224, 224} input. Each call has its own
/// initializer and activation.
Tensor buildAlexnetConvolutionalPath(Network &network, NetworkInput input);

/// {3, 224, 224} FP16 "examples" through two convolutional paths, concatenated on the channels, then
/// fully connected 4096, 4096 (Gelu) and 1000 -> categorical cross entropy against {1000} UINT8
/// "labels"; outputs "predictions", "loss" and "accuracy". Neither frozen nor given an optimizer.
Network buildAlexNet();

}  // namespace Vexa
