// Whether a fit may train on the placement of the trainer's previous fit instead of placing its
// network again and copying the training state over (Note [A fit trains on the previous placement]).
#pragma once

#include "DeepLearning/Api/Training/Executors/NativeQueuedTrainingPrograms.h"
#include "DeepLearning/Api/Training/TrainingRunRequest.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Vexa {

/// What a training placement of `network` at `batchSize` depends on: its architecture document
/// (layers, parameters and their settings, optimizers), the parameters being trained and whether
/// training dropout is on. Empty when the network cannot describe itself (such a placement is never
/// trained on again).
std::optional<std::string> trainingPlacementSignature(const Network &network, uint64_t batchSize);

/// True when the fit of `request` (not an evaluation) over `graph` can run on
/// `request.previousPlacedNetwork` as it stands.
bool mayTrainOnPreviousPlacement(const TrainingRunRequest &request, const NativeQueuedExecutionGraph &graph,
                                 bool isEvaluation, uint64_t batchSize);

}  // namespace Vexa
