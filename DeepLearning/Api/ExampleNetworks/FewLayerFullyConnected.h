// A fully connected example network over 224x224 colour images.
#pragma once

#include "DeepLearning/Api/Network/Network.h"

namespace Vexa {

/// {3, 224, 224} UINT8 "examples", converted to FP16 (fully connected layers take no integer input)
/// -> fully connected 128, 128, 1000 with the default Gelu -> categorical cross entropy against
/// {1000} FP16 "labels"; outputs "predictions", "loss" and "accuracy". Neither frozen nor given an
/// optimizer.
Network buildFewLayerFullyConnected();

}  // namespace Vexa
