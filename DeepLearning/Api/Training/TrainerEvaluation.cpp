// Evaluation: one pass of a dataset partition through the trainer's network or phase program,
// without training, reported as a run result.
#include "DeepLearning/Api/Training/Trainer.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Training/ResultCapturingTrainingObserver.h"
#include "DeepLearning/Api/Training/TrainerRunSupport.h"
#include "DeepLearning/Api/Training/TrainerSessionDepth.h"
#include "DeepLearning/Api/Training/TrainerObservers.h"
#include "DeepLearning/Api/Training/TrainingExecutor.h"

#include <stdexcept>

namespace Vexa {

// Checks and set-up sit outside the try block, so their failures are thrown; once the executor
// runs, a failure comes back as a result. The trainer itself is not changed.
TrainingRunResult Trainer::evaluateTrainingRun(std::string runName, std::shared_ptr<const TrainingData> data,
                                               ExampleType exampleType, TrainingEventPhase phase,
                                               TrainingObserver &observer,
                                               const TrainingCancellationToken &cancellationToken) const {
    if (network == nullptr && !trainingProgramUsesPhases(trainingProgram))
        throw std::runtime_error("Trainer::evaluate requires a single Network or a phase-backed TrainingProgram.");
    if (data == nullptr)
        throw std::runtime_error("Trainer::evaluate requires TrainingData.");
    if (executor == nullptr)
        throw std::runtime_error("Trainer::evaluate requires a TrainingExecutor.");
    if (phase == TrainingEventPhase::UNKNOWN)
        throw std::runtime_error("Trainer::evaluate requires a concrete phase.");
    data->requireNonEmptyPartition(exampleType, "Trainer::evaluate");
    // Resolved anew for the data passed in, which need not be the trainer's own, so the bindings
    // compiled at build time are not used. `true` asks for pruning for inference.
    const CompiledDatasetInputBindings bindings = resolveDatasetInputsForData(*data, true);
    ResultCapturingTrainingObserver capture(observer);

    TrainingRunRequest request;
    request.network = network;
    // Note [A session reads no further ahead than its run takes].
    request.batchSessionFactory = sessionFactory(
        data, bindings.fieldRequirements, evaluationSessionReadAhead(*data, exampleType, runtimeConfig.maxInFlightBatches));
    // The first session comes from the same factory the request carries, so both have the same
    // field requirements and read-ahead.
    request.batchSession = request.batchSessionFactory();
    request.optimizer = optimizer;
    request.trainingProgram = trainingProgram;
    request.inputBindings = bindings.trainingBindings;
    request.runtimeConfig = runtimeConfig;
    // Added to the request's copy of the settings, so the trainer's own list of statistics stays
    // as it was.
    request.runtimeConfig.requestedStatNames.insert("loss");
    request.epochs = 1;
    request.checkBestModelEveryEpochs = 1;
    request.cancellationToken = cancellationToken;
    request.executionMode = TrainingRunExecutionMode::EVALUATE;
    request.evaluationExampleType = exampleType;
    request.evaluationPhase = phase;
    try {
        // The loss check stands in front of the capture, which in turn wraps the caller's
        // observer. A failure it raises leaves fit as an exception and becomes a result in the
        // catch block below.
        NonFiniteLossFailingObserver checked(capture);
        executor->fit(request, checked);
    } catch (...) {
        // The caller's observer is flushed on both paths before the result is built.
        observer.flush();
        return capture.resultFromException(std::move(runName), std::current_exception(), std::nullopt, std::nullopt);
    }
    observer.flush();
    TrainingRunResult result = capture.completedResult(std::move(runName), std::nullopt, std::nullopt);
    // An evaluation selects nothing and completes no epoch of training: only the statistics count.
    result.completionKind = 0;
    result.completedEpoch.reset();
    result.selectedEpoch.reset();
    result.bestEpoch.reset();
    result.bestScore.reset();
    result.latestScore.reset();
    return result;
}

// Loads the network before evaluateTrainingRun makes its checks, so a load failure is thrown ahead
// of any complaint about data or phase.
TrainingRunResult Trainer::evaluateSavedTrainingRun(std::string runName, const std::string &modelDirectory,
                                                    std::shared_ptr<const TrainingData> data, ExampleType exampleType,
                                                    TrainingEventPhase phase, TrainingObserver &observer,
                                                    const TrainingCancellationToken &cancellationToken) const {
    // The name recorded by the last fit comes first; otherwise one is derived from the placed
    // network and the trainer's network. The Vexa:: prefix is required, because inside the class
    // the member of the same name hides the free function.
    const std::optional<std::string> networkName = trainedArtifactNetworkName.has_value()
                                                       ? trainedArtifactNetworkName
                                                       : Vexa::trainedArtifactNetworkName(placedNetwork, network);
    if (!networkName.has_value())
        throw std::runtime_error("Trainer::evaluateSavedTrainingRun requires a saved model network name.");
    const auto loaded = std::make_shared<Network>(*networkName);
    loaded->load(modelDirectory);
    // Working on a copy leaves this trainer's network and program alone, while executor, optimizer
    // and settings carry over.
    Trainer copy(*this);
    copy.network = loaded;
    // Without a program the copy counts as a single-network trainer, so the loaded network is what
    // gets evaluated even when this trainer is phase-backed.
    copy.trainingProgram = nullptr;
    return copy.evaluateTrainingRun(std::move(runName), std::move(data), exampleType, phase, observer,
                                    cancellationToken);
}

}  // namespace Vexa
