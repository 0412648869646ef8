// Test helper: a network input in one call, the feature tensor it feeds the network.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

#include <string>
#include <utility>
#include <vector>

namespace VexaTest {

/// Adds an input `name` of `dimensions` (batch dimension excluded) and `type` to `network`.
inline Vexa::Tensor networkInput(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dimensions,
                                 VexaImplementation::DataType type) {
    return Vexa::NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions(std::move(dimensions))
        .dataType(type)
        .build()
        .getFeatureOutput()
        .value();
}

}  // namespace VexaTest
