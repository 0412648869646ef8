// Joining the active phases of a training step into one network by input and output names: the
// checks and the order in which the phases are joined.
#pragma once

#include "DeepLearning/Api/Training/Programs/PhaseGraphNetworkSpec.h"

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

}  // namespace Vexa
