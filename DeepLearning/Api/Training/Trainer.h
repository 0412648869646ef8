// The user's entry into training: what one training needs (a network or a phase-backed program,
// training data, run-time settings, an executor and an observer), checked once when built, and
// what one fit hands on to the next.
#pragma once

#include "DeepLearning/Api/Data/DatasetInputBindings.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Training/TrainingModelSelection.h"
#include "DeepLearning/Api/Training/TrainingRunRequest.h"
#include "DeepLearning/Api/Training/TrainingRunResult.h"
#include "DeepLearning/Api/Training/TrainingRuntimeConfig.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Vexa {

class Network;
class Optimizer;
class PlacedNetwork;
class TrainingExecutor;
class TrainingObserver;
class TrainingProgram;
struct SessionReadAhead;

/// One restart condition: by epoch `progress_check_epochs` of an attempt the training loss must
/// have fallen at least `progress_improvement_min_percentage` percent below the attempt's first-step
/// loss, else the attempt restarts, at most `max_restarts` times.
struct TrainingRestartPolicy {
    /// Select a run or an ensemble group in the training-runs layer; the trainer ignores them.
    std::optional<std::string> run_name;
    std::optional<std::string> ensemble_group;
    uint32_t progress_check_epochs = 0;
    double progress_improvement_min_percentage = 0.0;
    uint32_t max_restarts = 0;
};

/// The options of one fit.
struct TrainerFitOptions {
    uint32_t epochs = 0;
    /// 0: no best-model checks.
    uint32_t checkBestModelEveryEpochs = 0;
    /// 0: the interval itself.
    uint64_t firstModelSelectionEpoch = 0;
    /// Absent: whole epochs.
    std::optional<uint64_t> maxTrainingBatchesPerEpoch;
    std::vector<TrainingRestartPolicy> restartConditions;
    std::vector<TrainingEarlyCompletionPolicy> earlyCompletionPolicies;
};

/// True for an initialized program with at least one initialized step that lists a phase.
bool trainingProgramUsesPhases(const std::shared_ptr<TrainingProgram> &program);

/// Copies share the network, data, program, executor, observer and the last fit's placed network.
/// No thread and no lock of its own.
class Trainer {
   public:
    class Builder;

    /// One phase result the training-runs layer recorded; `names` mean what that layer decides.
    struct TrainingPhaseRunHistoryEntry {
        std::string label;
        TrainingRunResult result;
        std::vector<std::string> names;
    };

    /// Trains for `options.epochs` epochs under the restart conditions, blocking, with a token of its
    /// own. A non-finite loss (or a NaN or infinite weight at the end) that survives the restarts
    /// gives a failed result; every other failure (a restart condition out of restarts included) is
    /// thrown. A SIGINT (Ctrl-C) throws TrainingInterrupted and keeps what the fit trained: the
    /// placed network as its last finished step left it, which saveModel saves and the next fit
    /// trains on from. Any other fit that does not complete leaves getPlacedNetwork() as the fit
    /// before left it, or null (see getPlacedNetwork). The messages of a failed result, of an
    /// exhausted restart condition and of TrainingInterrupted end by saying what the trainer holds.
    TrainingRunResult fit(const TrainerFitOptions &options);
    /// fit with nothing but the epoch count.
    TrainingRunResult fit(unsigned epochs);
    /// fit for the training-runs layer: further restart conditions, early-completion policies and
    /// statistic names, a start-up hook for the first attempt and a status callback for every one.
    /// Every failure of the fit becomes a result; only building the result can throw.
    TrainingRunResult fitTrainingRun(std::string runName, const TrainerFitOptions &options, TrainingObserver &observer,
                                     const TrainingCancellationToken &cancellationToken,
                                     std::vector<TrainingRestartPolicy> extraRestartConditions,
                                     std::vector<TrainingEarlyCompletionPolicy> extraEarlyCompletionPolicies,
                                     std::set<std::string> extraStatNames, DeviceStartupSequencer startHook,
                                     std::function<void(TrainingRunStatus)> statusCallback);
    /// Runs attempts of fitInternal on copies of this trainer until one passes every restart
    /// condition; on success the trainer takes that attempt's state. `runName` only names the run in
    /// the message of an exhausted condition.
    void fitWithRestartConditions(const TrainerFitOptions &options, TrainingObserver &observer,
                                  const TrainingCancellationToken &cancellationToken,
                                  const std::vector<TrainingRestartPolicy> &extraRestartConditions,
                                  const std::vector<TrainingEarlyCompletionPolicy> &extraEarlyCompletionPolicies,
                                  const std::string &runName, const std::set<std::string> &extraStatNames,
                                  const DeviceStartupSequencer &startHook,
                                  const std::function<void(TrainingRunStatus)> &statusCallback);
    /// One pass of `exampleType` without training, its statistics reported as `phase`. Checks
    /// throw; a failure of the run itself becomes the result.
    TrainingRunResult evaluateTrainingRun(std::string runName, std::shared_ptr<const TrainingData> data,
                                          ExampleType exampleType, TrainingEventPhase phase, TrainingObserver &observer,
                                          const TrainingCancellationToken &cancellationToken) const;

    /// evaluateTrainingRun of a copy of this trainer whose network is the one saved in
    /// `modelDirectory` under the last fit's artifact name (or the network's own name).
    TrainingRunResult evaluateSavedTrainingRun(std::string runName, const std::string &modelDirectory,
                                               std::shared_ptr<const TrainingData> data, ExampleType exampleType,
                                               TrainingEventPhase phase, TrainingObserver &observer,
                                               const TrainingCancellationToken &cancellationToken) const;
    /// Which dataset fields feed which inputs of the network, or of the joined network of the
    /// program's one step; `pruneForInference` is handed to the phases' joining.
    CompiledDatasetInputBindings resolveDatasetInputsForData(const TrainingData &data, bool pruneForInference) const;

    /// Appends one entry; an empty label records nothing.
    void recordTrainingRunsPhaseResult(std::string label, TrainingRunResult result, std::vector<std::string> names);
    /// The trained phases' names joined by "+"; empty without a phase-backed program.
    std::optional<std::string> currentTrainingPhaseHistoryLabel() const;
    const std::vector<TrainingPhaseRunHistoryEntry> &getPhaseRunHistory() const { return phaseRunHistory; }

    /// Replaces the training data of a phase-backed trainer (std::invalid_argument for null data,
    /// std::runtime_error for a single-network trainer, whose compiled bindings cannot be rebound).
    void setTrainingData(std::shared_ptr<const TrainingData> data);
    /// Saves the last fit's trained state (the placed network, see getPlacedNetwork) into
    /// `directory`; the two flags are the network save's. Throws while there is no placed network.
    void saveModel(const std::string &directory, bool overwriteIfExists, bool saveOptimizerState) const;
    /// Frees the GPU resources of the last fit's placed network, blocking; artifact and counters stay.
    void releasePlacedNetworkAfterLastFit();

    /// The trainer's observer, or a do-nothing one when it has none.
    TrainingObserver &effectiveObserver() const;
    /// Runs the request on the executor under the non-finite loss check, blocking; `observer` is
    /// flushed afterwards, also when the run throws (the exception then propagates unchanged).
    void executeRequest(const TrainingRunRequest &request, TrainingObserver &observer) const;

    /// Checks the trainer and the options, first failure thrown (std::runtime_error).
    void validateFitOptions(const TrainerFitOptions &options) const;
    void validateRestartConditions(const std::vector<TrainingRestartPolicy> &conditions) const;
    void validateEarlyCompletionPolicies(const std::vector<TrainingEarlyCompletionPolicy> &policies) const;

    const std::shared_ptr<Network> &getNetwork() const { return network; }
    const std::shared_ptr<const TrainingData> &getTrainingData() const { return trainingData; }
    const CompiledDatasetInputBindings &getCompiledInputBindings() const { return compiledInputBindings; }
    const std::shared_ptr<TrainingProgram> &getTrainingProgram() const { return trainingProgram; }
    const TrainingRuntimeConfig &getRuntimeConfig() const { return runtimeConfig; }
    const std::shared_ptr<TrainingExecutor> &getExecutor() const { return executor; }
    const std::shared_ptr<TrainingObserver> &getObserver() const { return observer; }
    /// The network placed by the last fit that completed or was interrupted by SIGINT, with what
    /// that fit trained; check before use. Null until such a fit and after
    /// releasePlacedNetworkAfterLastFit. A fit that fails leaves it as it was before that fit,
    /// except that a fit following one that saved a model (saveModelDir) starts from that saved
    /// model and releases the placed network first, so it is null after such a fit fails. A fit
    /// that trains all its epochs but cannot write its saved model throws and keeps its placement.
    const std::shared_ptr<PlacedNetwork> &getPlacedNetwork() const { return placedNetwork; }
    const std::optional<std::string> &getSaveModelDir() const { return saveModelDir; }
    const std::optional<std::string> &getTrainedArtifactModelDirectory() const { return trainedArtifactModelDirectory; }
    const std::optional<std::string> &getTrainedArtifactNetworkName() const { return trainedArtifactNetworkName; }
    uint64_t getSelectedEpoch() const { return selectedEpoch; }
    double getElapsedTrainingSeconds() const { return elapsedTrainingSeconds; }

   private:
    Trainer() = default;

    /// One attempt: checks, builds the request, runs it and keeps what it produced.
    void fitInternal(const TrainerFitOptions &options, const std::shared_ptr<const TrainingData> &data,
                     TrainingObserver &observer, const TrainingCancellationToken &cancellationToken,
                     const std::vector<TrainingEarlyCompletionPolicy> &extraEarlyCompletionPolicies,
                     const std::set<std::string> &extraStatNames, const DeviceStartupSequencer &startHook,
                     const std::function<void(TrainingRunStatus)> &statusCallback);
    /// Takes the placed network, artifact and counters of a restart attempt's copy of this trainer.
    void takeStateOf(const Trainer &attempt);
    /// The session factory of the training data's sessions for the given field requirements, each
    /// keeping `readAhead.depth` batches loaded or loading and reading within its budgets.
    BatchSessionFactory sessionFactory(const std::shared_ptr<const TrainingData> &data,
                                       const TrainingData::Requirements &requirements,
                                       const SessionReadAhead &readAhead) const;

    std::shared_ptr<Network> network;
    std::shared_ptr<const TrainingData> trainingData;
    CompiledDatasetInputBindings compiledInputBindings;
    std::shared_ptr<Optimizer> optimizer;
    std::shared_ptr<TrainingProgram> trainingProgram;
    TrainingRuntimeConfig runtimeConfig;
    std::shared_ptr<TrainingExecutor> executor;
    std::shared_ptr<TrainingObserver> observer;
    std::optional<std::string> saveModelDir;
    bool saveModelOverwrite = false;
    TrainingModelSelectionScore modelSelectionScore;
    std::shared_ptr<PlacedNetwork> placedNetwork;
    std::optional<std::string> trainedArtifactModelDirectory;
    std::optional<std::string> trainedArtifactNetworkName;
    uint64_t selectedEpoch = 0;
    double elapsedTrainingSeconds = 0.0;
    std::vector<TrainingPhaseRunHistoryEntry> phaseRunHistory;
};

/// Collects the options; build() checks them and fills the trainer.
class Trainer::Builder {
   public:
    Builder &network(std::shared_ptr<Network> value);
    Builder &trainingData(std::shared_ptr<const TrainingData> value);
    Builder &inputBindings(DatasetInputBindings value);
    Builder &optimizer(std::shared_ptr<Optimizer> value);
    Builder &trainingProgram(std::shared_ptr<TrainingProgram> value);
    Builder &runtimeConfig(TrainingRuntimeConfig value);
    Builder &executor(std::shared_ptr<TrainingExecutor> value);
    Builder &observer(std::shared_ptr<TrainingObserver> value);
    Builder &saveModelDir(std::string value);
    Builder &saveModelOverwrite(bool value);
    Builder &modelSelectionScore(TrainingModelSelectionScore value);

    /// The first failed check throws std::runtime_error; without an observer the trainer reports
    /// through a line reporter at the configured interval.
    Trainer build() const;

   private:
    void checkOptions() const;

    std::shared_ptr<Network> network_;
    std::shared_ptr<const TrainingData> trainingData_;
    std::optional<DatasetInputBindings> inputBindings_;
    std::shared_ptr<Optimizer> optimizer_;
    std::shared_ptr<TrainingProgram> trainingProgram_;
    TrainingRuntimeConfig runtimeConfig_;
    std::shared_ptr<TrainingExecutor> executor_;
    std::shared_ptr<TrainingObserver> observer_;
    std::optional<std::string> saveModelDir_;
    bool saveModelOverwrite_ = false;
    TrainingModelSelectionScore modelSelectionScore_;
};

}  // namespace Vexa
