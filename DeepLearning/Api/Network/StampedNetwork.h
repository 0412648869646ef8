// One physical instance of a network on one GPU. Placement does not exist yet: this holds the least
// that the parameter bindings and the saving of parameters read of a stamp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace VexaImplementation {

class Layer;

/// A plain record. A trainable layer is registered under its interface layer id, which is also its
/// parameterizable id.
class StampedNetwork {
   public:
    /// The physical layer stamped for each interface layer, by interface layer id.
    std::map<uint64_t, std::shared_ptr<Layer>> apiLayerToPhysicalLayerShared;
};

}  // namespace VexaImplementation
