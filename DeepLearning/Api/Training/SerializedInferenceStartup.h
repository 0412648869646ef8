// Bringing networks up on a GPU for the runs that train and evaluate them.
#pragma once

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include <cstdint>
#include <memory>

namespace Vexa {

/// Places `network` for inference on GPU 0 while holding the device's start-up turn, readies one
/// input and one output slot, and hands the placed network the device's residency lease. A start-up
/// that runs out of device memory waits for another resident model to be released and tries again,
/// or retries once on an emptied device; any other failure is rethrown at once.
std::shared_ptr<PlacedNetwork> placeInferenceNetworkWithSerializedStartup(Network &network, uint32_t batchSize);

}  // namespace Vexa
