// The small functions that accompany a trainer's run: which saved model directory a fit continues
// from, which networks have an optimizer reset waiting for the next run, and what a caller is told
// it may still do after a fit that did not complete.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

class Network;
class PlacedNetwork;
class TrainingProgram;

/// The placed network's name when it has one, else the network's, else empty.
std::optional<std::string> trainedArtifactNetworkName(const std::shared_ptr<PlacedNetwork> &placedNetwork,
                                                      const std::shared_ptr<Network> &network);

/// root/"best" when it exists, else root/"latest" when it exists, else empty (also for an absent or
/// empty root).
std::optional<std::string> selectedTrainingArtifactModelDirectory(const std::optional<std::string> &root);
/// root/"best" when it exists, else root/"latest" when it exists, else the root itself.
std::filesystem::path selectedTrainingArtifactModelDirectory(const std::filesystem::path &root);
/// The network and the networks of the enabled phases of enabled steps that have an optimizer reset
/// pending, each once, in that order.
std::vector<std::shared_ptr<Network>> pendingOptimizerResetNetworks(const std::shared_ptr<Network> &network,
                                                                    const std::shared_ptr<TrainingProgram> &program);
/// The sentence that ends the message of a fit that did not complete: what the trainer still holds
/// (`placedNetwork`, after the fit) and what the caller may do next. `interruptedPlacementKept`: a
/// SIGINT ended the fit and the trainer kept the placement as its last finished step left it.
std::string afterUnfinishedFit(const std::shared_ptr<PlacedNetwork> &placedNetwork, bool interruptedPlacementKept);
/// The enabled phases (of enabled steps) whose networks have trainable parameters, or failing
/// that every enabled phase with a network, joined by "+"; empty without a phase-backed program.
std::optional<std::string> trainingPhaseHistoryLabel(const std::shared_ptr<TrainingProgram> &program);

}  // namespace Vexa
