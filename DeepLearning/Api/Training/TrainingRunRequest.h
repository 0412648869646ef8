// The complete description of one training or evaluation run, as the trainer hands it to an
// executor, and the two settings an executor adds.
#pragma once

#include "DeepLearning/Api/Data/TrainingInputBinding.h"
#include "DeepLearning/Api/Training/TrainingCancellation.h"
#include "DeepLearning/Api/Training/TrainingModelSelection.h"
#include "DeepLearning/Api/Training/TrainingRunStatus.h"
#include "DeepLearning/Api/Training/TrainingRuntimeConfig.h"
#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetStorageSelection.h"
#include "Utilities/Data/Storage/ExampleType.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

class BatchSession;
class Network;
class Optimizer;
class PlacedNetwork;
class TrainingData;
class TrainingProgram;

/// FIT trains; EVALUATE runs one pass of `evaluationExampleType` without training.
enum class TrainingRunExecutionMode : uint32_t { FIT = 0, EVALUATE = 1 };

/// Reopens a batch session when start-up must retry.
using BatchSessionFactory = std::function<std::shared_ptr<BatchSession>()>;

/// A further validation population of a run.
struct NamedValidationSession {
    std::string name;
    std::shared_ptr<BatchSession> session;
    BatchSessionFactory batchSessionFactory;
};

/// (latest score, best score, epoch, best epoch) → true ends training early.
using TrainingEarlyCompletionPolicy = std::function<bool(double, double, uint64_t, uint64_t)>;

/// Lets a caller order device start-up between runs: it is called with a callback that reserves the
/// run's start-up turn and must call it exactly once.
using DeviceStartupSequencer = std::function<void(const std::function<void()> &reserveStartupTurn)>;

/// A plain aggregate; no member checks it (the run does). The three output slots are borrowed: the
/// caller keeps them valid for the duration of the run.
struct TrainingRunRequest {
    std::shared_ptr<Network> network;
    std::shared_ptr<BatchSession> batchSession;
    BatchSessionFactory batchSessionFactory;
    /// Also the population whose statistics drive model selection.
    std::string defaultValidationPopulation = "validate";
    std::vector<NamedValidationSession> validationSessions;
    /// Attached as the network's default optimizer when it has none.
    std::shared_ptr<Optimizer> optimizer;
    /// Null lets the run choose the default program.
    std::shared_ptr<TrainingProgram> trainingProgram;
    std::vector<TrainingInputBinding> inputBindings;
    TrainingRuntimeConfig runtimeConfig;
    /// Epochs to run in this call.
    uint32_t epochs = 1;
    std::optional<std::string> saveModelDir;
    bool saveModelOverwrite = false;
    /// 0 turns model selection off.
    uint32_t checkBestModelEveryEpochs = 0;
    /// Counted from initialCompletedEpochs; 0 means checkBestModelEveryEpochs.
    uint64_t firstModelSelectionEpoch = 0;
    /// Caps the training batches of each epoch; 0 is rejected by the run.
    std::optional<uint64_t> maxTrainingBatchesPerEpoch;
    std::shared_ptr<const TrainingData> trainingData;
    /// The storage report start-up begins from.
    DeviceDatasetStorageReport initialDeviceDatasetStorageReport;
    TrainingModelSelectionScore modelSelectionScore;
    std::vector<TrainingEarlyCompletionPolicy> earlyCompletionPolicies;
    TrainingCancellationToken cancellationToken;
    DeviceStartupSequencer initialDeviceStartupSequencer;
    std::function<void(TrainingRunStatus)> statusCallback;
    TrainingRunExecutionMode executionMode = TrainingRunExecutionMode::FIT;
    /// The split read when evaluating.
    ExampleType evaluationExampleType = ExampleType::VALIDATE;
    /// The phase reported when evaluating; UNKNOWN is rejected when evaluating.
    TrainingEventPhase evaluationPhase = TrainingEventPhase::VALIDATE;
    /// An earlier run's placement that start-up may reuse or release.
    std::shared_ptr<PlacedNetwork> previousPlacedNetwork;
    /// An artifact handed over from an earlier run, and its network's name.
    std::optional<std::string> previousModelArtifactDir;
    std::optional<std::string> previousModelNetworkName;
    std::shared_ptr<PlacedNetwork> *placedNetworkOut = nullptr;
    /// Epochs completed by earlier calls; epoch numbers continue from it.
    uint64_t initialCompletedEpochs = 0;
    uint64_t *selectedEpochOut = nullptr;
    /// Wall seconds of earlier calls, added to every elapsed time when positive.
    double initialElapsedSeconds = 0.0;
    double *elapsedSecondsOut = nullptr;
    /// Set to true when a SIGINT ended the run and it still wrote the placement, selected-epoch and
    /// elapsed-seconds slots: the placement as its last finished step left it, its whole epochs as
    /// the selected epoch (Note [An interrupted fit keeps what it trained]).
    bool *interruptedPlacementKeptOut = nullptr;
};

/// What an executor adds to a request.
struct NativeQueuedTrainingOptions {
    /// Batches in flight at once; at least 1.
    uint64_t maxInFlightBatches = 32;
    /// Wait for each batch to finish before submitting the next.
    bool synchronizeEachBatch = false;
};

}  // namespace Vexa
