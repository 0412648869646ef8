// What compiling a training step needs of the placed network it will run on.
#pragma once

#include "DeepLearning/Api/Tensor/Tensor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Vexa {

class Network;
class PlacedNetwork;

// Note [Step compilation target]
// A step executable resolves its objective tensors, update parameters and input bindings in the
// placed network it will run on. It asks only these questions of it, so the compilation is written
// against this narrow view: a placed network answers them through a small adapter, and tests
// answer them without stamping anything.
class StepCompilationTarget {
   public:
    virtual ~StepCompilationTarget() = default;

    /// The placed network that update parameters are bound to.
    virtual PlacedNetwork &getPlacedNetwork() = 0;
    /// The network that was placed.
    virtual const Network &getNetwork() const = 0;
    /// The placed network's tensors for the given interface tensors, one per tensor, in order.
    virtual std::vector<Tensor> resolveApiTensors(const std::vector<Tensor> &tensors) const = 0;
    /// True when the placed network has a network input of that name.
    virtual bool hasNetworkInput(const std::string &name) const = 0;
    /// The network input names of that stamp, each group in ascending order.
    virtual std::vector<std::string> getNetworkInputNames(uint32_t stampIndex) const = 0;
};

}  // namespace Vexa
