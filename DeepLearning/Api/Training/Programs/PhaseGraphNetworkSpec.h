// One phase network offered to the composition of a step's phases into one network.
#pragma once

#include <memory>
#include <string>

namespace Vexa {

class Network;

/// A phase by name with its (shared) network; inactive phases are left out of the composition.
struct PhaseGraphNetworkSpec {
    std::string phaseName;
    std::shared_ptr<Network> network;
    bool active = false;
};

}  // namespace Vexa
