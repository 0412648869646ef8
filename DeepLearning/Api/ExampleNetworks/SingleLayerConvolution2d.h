// The smallest convolutional example network: one batch-normalised convolution over 28x28 images.
#pragma once

#include "DeepLearning/Api/Network/Network.h"

namespace Vexa {

/// {1, 28, 28} FP32 "examples" -> batch normalization -> 128 convolutions 25x25 with bias and Relu
/// ({128, 4, 4}) -> max pooling 4x4 ({128, 1, 1}) -> fully connected 10 -> categorical cross entropy
/// against {10} UINT8 one-hot "labels" (batch loss); outputs "predictions", "loss" and "accuracy".
/// Neither frozen nor given an optimizer.
Network buildSingleLayerConvolution2d();

}  // namespace Vexa
