// Joining the active phases of a training step into one network by input and output names: the
// checks, the order in which the phases are joined, and the joined network.
#pragma once

#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Api/Training/Programs/PhaseGraphNetworkSpec.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Vexa {

/// How a step's phases are joined.
struct PhaseGraphComposeOptions {
    /// The joined network's name; must not be empty.
    std::string destinationNetworkName;
    /// Handed to the subgraph clone's index rebuild of both networks.
    bool pruneTrainingArtifactsForInference = false;
    /// Export again, on the joined network, every phase output built external in its phase.
    bool exportExternalOutputs = true;
};

/// Checks the active phases (names, inputs, outputs, collisions, links, descriptors) and returns
/// their names in composition order: every producer before its consumers, ties going to the phase
/// listed first. Failures are std::runtime_error.
std::vector<std::string> phaseCompositionOrder(const std::vector<PhaseGraphNetworkSpec> &specs,
                                               const PhaseGraphComposeOptions &options);

/// The active phases joined into one new network.
struct ComposedPhaseGraph {
    std::shared_ptr<Network> network;
    /// Input name -> the joined network's tensor for it; a ragged input under its values input name.
    std::map<std::string, Tensor> externalInputTensors;
    /// Every phase output's name -> the joined tensor it consumed in its phase.
    std::map<std::string, Tensor> outputTensors;
    /// In composition order.
    std::vector<std::string> activePhaseNames;
};

/// Checks and orders the phases as phaseCompositionOrder does, then clones each phase's layers into
/// a new network named `destinationNetworkName` (layer names "<phase>/<layer>"), feeding each input
/// from the phase that exports its name or from an external input of the joined network. Only the
/// new network is changed. Failures are std::runtime_error.
ComposedPhaseGraph buildComposedPhaseGraphByName(const std::vector<PhaseGraphNetworkSpec> &specs,
                                                 const PhaseGraphComposeOptions &options);

}  // namespace Vexa
