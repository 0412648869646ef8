// One network taking part in a training step, with the tensors that feed its named outputs.
#pragma once

#include "DeepLearning/Api/Tensor/Tensor.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

namespace vexa_file {
class TarReader;
}  // namespace vexa_file

namespace Vexa {

class Network;

/// A plain value: the network is shared with the caller, never copied. A default-constructed phase is
/// uninitialized and passes validate() silently. The output cache is filled on first read and
/// reflects the network as it was then.
class TrainingPhase {
   public:
    TrainingPhase() = default;
    /// Validates (std::runtime_error).
    TrainingPhase(std::string name, std::shared_ptr<Network> network, bool enabled);

    /// Nothing when uninitialized; otherwise a non-empty name, a network, and a named network.
    void validate() const;
    void enable() { setEnabled(true); }
    void disable() { setEnabled(false); }
    /// Validates first.
    void setEnabled(bool enabled);

    /// NetworkOutput name -> the tensor feeding that output, in ascending name order.
    const std::map<std::string, Tensor> &getOutputs() const;
    /// Fills the output cache once; a failure leaves it unfilled (std::runtime_error).
    void refreshNetworkDerivedCaches() const;

    const std::string &getName() const { return name; }
    const std::shared_ptr<Network> &getNetwork() const { return network; }
    bool isEnabled() const { return enabled; }
    bool isInitialized() const { return initialized; }

    /// The record of version "1.1.0" with the network's whole architecture (validates first; an
    /// uninitialized phase has no network to write and fails).
    nlohmann::json architectureJson() const;
    /// Compact text of architectureJson().
    std::string architectureJsonString() const;
    /// Reads a record of version "1.1.0" into a phase with a newly built network; the archive
    /// reader goes to every layer and optimizer reader.
    static TrainingPhase deserialize(const nlohmann::json &j, std::shared_ptr<vexa_file::TarReader> archiveReader);

   private:
    std::string name;
    std::shared_ptr<Network> network;
    mutable bool outputsCached = false;
    mutable std::map<std::string, Tensor> outputs;
    bool enabled = false;
    bool initialized = false;
};

}  // namespace Vexa
