// The ragged boundary of a network on the output side: the values of a ragged tensor handed out
// through an internal network output, registered under one ragged name.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <optional>
#include <string>

namespace Vexa {

class Network;

class RaggedNetworkOutput {
   public:
    class Builder;
};

/// Every misuse is a failed check.
class RaggedNetworkOutput::Builder {
   public:
    virtual ~Builder() = default;
    /// The values output "__vexa_ragged_output.<name>.values", registered with the network.
    virtual NetworkOutput build();
    virtual Builder &network(Network &network);
    virtual Builder &name(const std::string &name);
    virtual Builder &input(const RaggedTensor &input);

   private:
    std::optional<Network *> network_;
    std::optional<std::string> name_;
    std::optional<RaggedTensor> input_;
};

}  // namespace Vexa
