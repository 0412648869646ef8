// The smallest example network: one hidden fully connected layer over 28x28 images.
#pragma once

#include "DeepLearning/Api/Network/Network.h"

namespace Vexa {

/// {784} FP32 "examples" -> fully connected 128 with Relu -> fully connected 10 -> categorical cross
/// entropy against {10} UINT8 one-hot "labels" (batch loss); outputs "predictions", "loss" and
/// "accuracy". Neither frozen nor given an optimizer.
Network buildSingleLayerFullyConnected();

}  // namespace Vexa
