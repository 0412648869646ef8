// The reuse decision for a previous placement; see NativeQueuedPlacementReuse.h.
#include "DeepLearning/Api/Training/Executors/NativeQueuedPlacementReuse.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Network/PlacedNetworkStateBackup.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"

namespace Vexa {

std::optional<std::string> trainingPlacementSignature(const Network &network, uint64_t batchSize) {
    std::string signature = network.getNetworkName() + "\nbatch " + std::to_string(batchSize) + "\ndropout " +
                            (network.isTrainingDropoutEnabled() ? "on" : "off") + "\ntrained";
    for (const ParameterReference &reference : network.getTrainableParameterReferences(true))
        signature += " " + std::to_string(reference.getParameterizableId()) + ":" + reference.getParameterName();
    try {
        return signature + "\n" + network.architectureJson().dump();
    } catch (const std::exception &) {
        // A layer without an architecture document: the next fit places afresh, as it always did.
        return std::nullopt;
    }
}

// Note [A fit trains on the previous placement]
// Each fit used to place its network afresh and copy the previous placement's training state into
// it; the placement, the copy and the old placement's release were most of a short fit's start-up.
// A fit now trains on the previous placement itself when that changes nothing anyone can see:
// - the previous placement is held only by the request and by the output slot that receives this
//   run's placement (a caller keeping it, or a restart attempt's copy of the trainer, keeps the
//   fresh placement and its untouched previous one);
// - it still has its stamp, was made by a training start-up at this batch size for the network as
//   it is now (trainingPlacementSignature: same layers, parameter settings, optimizers, trained
//   parameters, dropout), no optimizer is to start afresh and no saved artifact takes over;
// - its training state can be backed up: start-up copies it aside, and a run that fails writes it
//   back, so a failed fit leaves the placement as the fit before left it, as a fresh placement
//   would have. A run that completes keeps what it trained.
// Composed phase graphs are joined anew for each fit and always placed afresh.
bool mayTrainOnPreviousPlacement(const TrainingRunRequest &request, const NativeQueuedExecutionGraph &graph,
                                 bool isEvaluation, uint64_t batchSize) {
    const std::shared_ptr<PlacedNetwork> &previous = request.previousPlacedNetwork;
    if (isEvaluation || graph.composed || previous == nullptr || request.previousModelArtifactDir.has_value())
        return false;
    if (request.placedNetworkOut == nullptr || *request.placedNetworkOut != previous || previous.use_count() != 2)
        return false;
    const Network &network = *graph.network;
    if (network.isOptimizerResetPending() || !network.getOptimizerResetLayerIds().empty())
        return false;
    if (previous->getNumStamps() != 1 || !previous->getTrainingReuseSignature().has_value())
        return false;
    const VexaImplementation::StampedNetwork &stamp = previous->getStampedNetwork(0);
    if (stamp.stampedForInference || stamp.batchSize != batchSize || stamp.getGpuNum() != 0)
        return false;
    if (!PlacedNetworkStateBackup::coversTrainingStateOf(*previous))
        return false;
    return previous->getTrainingReuseSignature() == trainingPlacementSignature(network, batchSize);
}

}  // namespace Vexa
