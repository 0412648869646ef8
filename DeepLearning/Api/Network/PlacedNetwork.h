// A network placed on GPUs. For now it carries only what device start-up admission needs of it: the
// record that its model is resident on a device.
#pragma once

#include "DeepLearning/Api/Network/StampedNetwork.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {
class DeviceModelResidencyLease;
class DeviceStartupGuard;
}  // namespace VexaImplementation

namespace Vexa {

/// A network placed on GPUs. A completing start-up (DeviceStartupGuard::complete) gives it the
/// residency lease of its device once; dropping the lease is what tells waiting start-ups that the
/// model's memory is free again, so it is always dropped after the GPU resources are gone.
class PlacedNetwork {
   public:
    PlacedNetwork();
    /// Frees the GPU resources first, then ends the model's residency (errors are not reported).
    ~PlacedNetwork();

    PlacedNetwork(const PlacedNetwork &) = delete;
    PlacedNetwork &operator=(const PlacedNetwork &) = delete;

    /// Frees the network's GPU resources, then ends its model's residency on the device, which wakes
    /// start-ups waiting for a model release. Blocking. Safe to call on the thread that holds the
    /// device's start-up turn.
    void releaseGpuResources();

    /// Writes the network archive (architecture and parameter shards) into `directory`, complete when
    /// it returns; throws on any failure. The stamps whose parameters it would write are not kept
    /// here yet, so for now it throws std::logic_error.
    void save(const std::string &directory, bool overwriteIfExists, bool saveOptimizerState) const;

    /// The stamped instances, in stamp-index order.
    uint32_t getNumStamps() const { return static_cast<uint32_t>(stampedNetworks.size()); }
    /// The stamp of `stampIndex`, which must be below getNumStamps().
    VexaImplementation::StampedNetwork &getStampedNetwork(uint32_t stampIndex);
    /// Appends a stamp (what stamping a network produces).
    void addStampedNetwork(VexaImplementation::StampedNetwork stampedNetwork);

   private:
    friend class VexaImplementation::DeviceStartupGuard;

    std::vector<VexaImplementation::StampedNetwork> stampedNetworks;
    std::shared_ptr<VexaImplementation::DeviceModelResidencyLease> deviceModelResidencyLease;
};

}  // namespace Vexa
