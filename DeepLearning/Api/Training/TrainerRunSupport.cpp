/*
 * Answers a trainer's questions around a run from the state it is handed: the trained artifact's
 * name, a saved model directory, the networks with a pending optimizer reset, a history label, and
 * the closing sentence of an unfinished fit's message. The functions share no state and can be
 * called in any order; the two directory lookups also read the file system. The pending-reset list
 * and the label walk a program through one helper, so both skip the same inactive steps and
 * phases.
 */
#include "DeepLearning/Api/Training/TrainerRunSupport.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/Trainer.h"

#include <algorithm>
#include <functional>
#include <set>

namespace Vexa {

namespace {

/// Calls `visit` for every initialized, enabled phase of every initialized, enabled step, in order.
void forEachActivePhase(const TrainingProgram &program, const std::function<void(const TrainingPhase &)> &visit) {
    for (const std::shared_ptr<TrainingStep> &step : program.getSteps()) {
        // A skipped step hides its phases too, even enabled ones, because the loop moves on before
        // it reads them.
        if (step == nullptr || !step->isInitialized() || !step->isEnabled())
            continue;
        for (const std::shared_ptr<TrainingPhase> &phase : step->getPhases())
            if (phase != nullptr && phase->isInitialized() && phase->isEnabled())
                visit(*phase);
    }
}

}  // namespace

std::optional<std::string> trainedArtifactNetworkName(const std::shared_ptr<PlacedNetwork> &placedNetwork,
                                                      const std::shared_ptr<Network> &network) {
    // An empty name counts as no name, so an unnamed placed network falls through to the plain
    // network's name.
    if (placedNetwork != nullptr && !placedNetwork->getNetworkName().empty())
        return placedNetwork->getNetworkName();
    if (network != nullptr && !network->getNetworkName().empty())
        return network->getNetworkName();
    return std::nullopt;
}

std::string afterUnfinishedFit(const std::shared_ptr<PlacedNetwork> &placedNetwork, bool interruptedPlacementKept) {
    // The flag is tested before the pointer: a non-null placement alone would select the sentence
    // about the last completed fit.
    if (interruptedPlacementKept)
        return "The trainer keeps its placed network as the last finished training step left it: saveModel saves "
               "it, getPlacedNetwork() runs it, and the next fit trains on from it.";
    if (placedNetwork != nullptr)
        return "The trainer keeps the placed network of its last completed fit as that fit left it: saveModel and "
               "getPlacedNetwork() still use it, and the next fit starts from it.";
    return "The trainer holds no placed network until a fit completes: getPlacedNetwork() is null and saveModel is "
           "refused; call fit again once the cause is fixed.";
}

std::optional<std::string> selectedTrainingArtifactModelDirectory(const std::optional<std::string> &root) {
    if (!root.has_value() || root->empty())
        return std::nullopt;
    for (const char *candidate : {"best", "latest"}) {
        const std::filesystem::path directory = std::filesystem::path(*root) / candidate;
        if (std::filesystem::exists(directory))
            return directory.string();
    }
    return std::nullopt;
}

std::filesystem::path selectedTrainingArtifactModelDirectory(const std::filesystem::path &root) {
    for (const char *candidate : {"best", "latest"})
        if (std::filesystem::exists(root / candidate))
            return root / candidate;
    // Unlike the optional overload, this one gives a path in every case; the root itself is
    // returned without a check that it exists.
    return root;
}

std::vector<std::shared_ptr<Network>> pendingOptimizerResetNetworks(const std::shared_ptr<Network> &network,
                                                                    const std::shared_ptr<TrainingProgram> &program) {
    std::vector<std::shared_ptr<Network>> pending;
    const auto offer = [&](const std::shared_ptr<Network> &candidate) {
        // Duplicates are found by pointer, and first-seen order is kept: with A as the network and
        // phases on A, B and A, all pending, the result is A, B.
        if (candidate != nullptr && candidate->isOptimizerResetPending() &&
            std::find(pending.begin(), pending.end(), candidate) == pending.end())
            pending.push_back(candidate);
    };
    offer(network);
    if (program != nullptr)
        forEachActivePhase(*program, [&](const TrainingPhase &phase) { offer(phase.getNetwork()); });
    return pending;
}

std::optional<std::string> trainingPhaseHistoryLabel(const std::shared_ptr<TrainingProgram> &program) {
    if (!trainingProgramUsesPhases(program))
        return std::nullopt;
    const auto collect = [&](bool trainableOnly) {
        std::vector<std::string> names;
        forEachActivePhase(*program, [&](const TrainingPhase &phase) {
            const std::shared_ptr<Network> &network = phase.getNetwork();
            if (network == nullptr || (trainableOnly && network->getTrainableParameterReferences(true).empty()))
                return;
            // Phases are merged by name, so two active phases that share a name add one entry to
            // the label.
            if (std::find(names.begin(), names.end(), phase.getName()) == names.end())
                names.push_back(phase.getName());
        });
        return names;
    };
    // The second pass runs only when no active phase has a network with trainable parameters, so a
    // fully frozen program still gets a label.
    std::vector<std::string> names = collect(true);
    if (names.empty())
        names = collect(false);
    if (names.empty())
        return std::nullopt;
    // The early return above guarantees a first name; "a", "b" and "c" give "a+b+c", and a single
    // name stands without a separator.
    std::string label = names.front();
    for (std::size_t i = 1; i < names.size(); ++i)
        label += "+" + names[i];
    return label;
}

}  // namespace Vexa
