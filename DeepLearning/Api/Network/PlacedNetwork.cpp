// A network placed on GPUs; see PlacedNetwork.h.
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "DeepLearning/Implementation/Training/DeviceStartupCoordinator.h"

#include <stdexcept>

namespace Vexa {

PlacedNetwork::PlacedNetwork() = default;

// The network holds no GPU resources of its own yet; once it stamps networks they are cleared and
// destroyed here before the lease is dropped, so waiting start-ups find the memory already free.
PlacedNetwork::~PlacedNetwork() {
    stampedNetworks.clear();
    deviceModelResidencyLease.reset();
}

void PlacedNetwork::releaseGpuResources() {
    stampedNetworks.clear();
    deviceModelResidencyLease.reset();
}

VexaImplementation::StampedNetwork &PlacedNetwork::getStampedNetwork(uint32_t stampIndex) {
    VEXA_CHECK(stampIndex < stampedNetworks.size());
    return stampedNetworks[stampIndex];
}

void PlacedNetwork::addStampedNetwork(VexaImplementation::StampedNetwork stampedNetwork) {
    stampedNetworks.push_back(std::move(stampedNetwork));
}

void PlacedNetwork::save(const std::string &directory, bool, bool) const {
    throw std::logic_error("PlacedNetwork cannot save '" + directory + "': it holds no stamped networks yet.");
}

}  // namespace Vexa
