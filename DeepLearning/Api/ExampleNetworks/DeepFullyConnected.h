// A deep fully connected example network: 52 layers, several GB of weights.
#pragma once

#include "DeepLearning/Api/Network/Network.h"

namespace Vexa {

/// {3, 224, 224} UINT8 "examples", converted to FP16 -> fully connected 512, fifty layers of 8192,
/// then 1000, all with the default Gelu -> categorical cross entropy against {1000} FP16 "labels";
/// outputs "predictions" and "loss". Neither frozen nor given an optimizer; place it only on a GPU
/// with room for its weights.
Network buildDeepFullyConnected();

}  // namespace Vexa
