// The road of one fit from the trainer to its executor: the request an attempt builds from the
// trainer's fields, the dataset bindings it runs with, and what the trainer keeps of the run.
#include "DeepLearning/Api/Training/Trainer.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/PhaseGraphConnector.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/ResultCapturingTrainingObserver.h"
#include "DeepLearning/Api/Training/TrainerControlExceptions.h"
#include "DeepLearning/Api/Training/TrainerRunSupport.h"
#include "DeepLearning/Api/Training/TrainerSessionDepth.h"
#include "DeepLearning/Api/Training/TrainingExecutor.h"

#include <algorithm>
#include <stdexcept>

namespace Vexa {

namespace {

// Every precondition broken in this file ends here as a plain std::runtime_error. Because it never
// returns, code after a call may rely on the tested condition, as resolveDatasetInputsForData does
// when it dereferences the pointer it has just checked.
[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

/// The options' policies followed by the extra ones, checked as one list.
std::vector<TrainingEarlyCompletionPolicy> joinedEarlyCompletionPolicies(
    const Trainer &trainer, const TrainerFitOptions &options, const std::vector<TrainingEarlyCompletionPolicy> &extra) {
    // Works on a copy, so the caller's options keep their own list. The epoch check below looks at
    // the joined list: an extra policy also needs checkBestModelEveryEpochs above 0, while an
    // empty list passes with 0.
    std::vector<TrainingEarlyCompletionPolicy> policies = options.earlyCompletionPolicies;
    policies.insert(policies.end(), extra.begin(), extra.end());
    trainer.validateEarlyCompletionPolicies(policies);
    if (options.checkBestModelEveryEpochs == 0 && !policies.empty())
        fail("Trainer::fit early_completion_policies require check_best_model_every_epochs > 0.");
    return policies;
}

/// The captures of the phase being trained ("default" without a phase label); none means no profile.
std::optional<std::vector<NsightSystemsProfileCaptureConfig>> capturesOfPhase(
    const std::optional<std::vector<NsightSystemsProfileCaptureConfig>> &profile, const std::string &phaseLabel) {
    // No profile stays no profile. With captures for "warmup" and "main", the label "main" keeps
    // just the second one.
    if (!profile.has_value())
        return std::nullopt;
    std::vector<NsightSystemsProfileCaptureConfig> captures;
    std::copy_if(profile->begin(), profile->end(), std::back_inserter(captures),
                 [&](const NsightSystemsProfileCaptureConfig &capture) { return capture.phaseName == phaseLabel; });
    // A profile in which nothing matches the phase becomes nullopt rather than an empty list, so
    // the request reads the same as one without profiling.
    if (captures.empty())
        return std::nullopt;
    return captures;
}

/// The message of a fit that failed, ended by what the caller may still do.
std::string unfinishedFitMessage(const std::exception &stop, const std::shared_ptr<PlacedNetwork> &placedNetwork) {
    // The false says that no interrupted placement was kept; fitInternal words interrupted fits
    // itself and passes the real flag there.
    return std::string(stop.what()) + " " + afterUnfinishedFit(placedNetwork, false);
}

}  // namespace

TrainingRunResult Trainer::fit(unsigned epochs) {
    TrainerFitOptions options;
    options.epochs = epochs;
    return fit(options);
}

// Runs the fit through a capturing wrapper around the trainer's own observer and builds the result
// from what that wrapper saw. A non-finite loss comes back as a failed result, exhausted restart
// conditions are thrown again with a longer message, and other exceptions pass through untouched.
TrainingRunResult Trainer::fit(const TrainerFitOptions &options) {
    TrainingObserver &observer = effectiveObserver();
    ResultCapturingTrainingObserver capture(observer);
    const TrainingCancellationToken cancellationToken;
    const std::string runName = "trainer";
    try {
        fitWithRestartConditions(options, capture, cancellationToken, {}, {}, runName, {}, {}, {});
    } catch (const TrainingNonFiniteLossDetected &stop) {
        observer.flush();
        return capture.failedResult(runName, saveModelDir, Vexa::trainedArtifactNetworkName(placedNetwork, network),
                                    "TrainingNonFiniteLossDetected", unfinishedFitMessage(stop, placedNetwork));
    } catch (const TrainingRestartConditionExceeded &stop) {
        // Needs no flush here, because the attempt loop flushes the observer before it throws
        // this. The type stays the same, so callers can still catch it by type; only the text
        // gains the hint on what may be done next.
        throw TrainingRestartConditionExceeded(unfinishedFitMessage(stop, placedNetwork));
    }
    observer.flush();
    return capture.completedResult(runName, saveModelDir, Vexa::trainedArtifactNetworkName(placedNetwork, network));
}

// The counterpart of fit for a named run with its own observer, token and extra policies. Where
// fit lets most exceptions escape, this one turns what the attempts throw into a result carrying
// runName.
TrainingRunResult Trainer::fitTrainingRun(std::string runName, const TrainerFitOptions &options,
                                          TrainingObserver &observer,
                                          const TrainingCancellationToken &cancellationToken,
                                          std::vector<TrainingRestartPolicy> extraRestartConditions,
                                          std::vector<TrainingEarlyCompletionPolicy> extraEarlyCompletionPolicies,
                                          std::set<std::string> extraStatNames, DeviceStartupSequencer startHook,
                                          std::function<void(TrainingRunStatus)> statusCallback) {
    ResultCapturingTrainingObserver capture(observer);
    // Captures by reference, so the placed network and artifact name are read when the failure is
    // reported, not when the lambda is made.
    const auto failed = [&](const char *exceptionType, const std::exception &stop) {
        observer.flush();
        return capture.failedResult(runName, saveModelDir, Vexa::trainedArtifactNetworkName(placedNetwork, network),
                                    exceptionType, unfinishedFitMessage(stop, placedNetwork));
    };
    try {
        // The two specific handlers below must stay ahead of the catch-all: they name the
        // exception type and add the closing hint to its message. An interruption reaches the
        // catch-all with that hint already added by fitInternal.
        fitWithRestartConditions(options, capture, cancellationToken, extraRestartConditions,
                                 extraEarlyCompletionPolicies, runName, extraStatNames, startHook, statusCallback);
    } catch (const TrainingRestartConditionExceeded &stop) {
        return failed("TrainingRestartConditionExceeded", stop);
    } catch (const TrainingNonFiniteLossDetected &stop) {
        return failed("TrainingNonFiniteLossDetected", stop);
    } catch (...) {
        observer.flush();
        return capture.resultFromException(runName, std::current_exception(), saveModelDir,
                                           Vexa::trainedArtifactNetworkName(placedNetwork, network));
    }
    observer.flush();
    return capture.completedResult(runName, saveModelDir, Vexa::trainedArtifactNetworkName(placedNetwork, network));
}

BatchSessionFactory Trainer::sessionFactory(const std::shared_ptr<const TrainingData> &data,
                                            const TrainingData::Requirements &requirements,
                                            const SessionReadAhead &readAhead) const {
    // Captures by value: the factory shares ownership of the data and can open further sessions
    // after this call has returned, without referring to the trainer.
    return [data, readAhead, requirements] {
        return withReadAheadBudgets(data->openSession(readAhead.depth, requirements), readAhead);
    };
}

// Carries out one attempt: checks the options, fills a request from the trainer's fields, runs it
// and then updates the artifact record. It may run on the trainer itself or on a copy made by
// fitWithRestartConditions, and it writes only to the object it is called on and to the networks
// that object shares.
void Trainer::fitInternal(const TrainerFitOptions &options, const std::shared_ptr<const TrainingData> &data,
                          TrainingObserver &observer, const TrainingCancellationToken &cancellationToken,
                          const std::vector<TrainingEarlyCompletionPolicy> &extraEarlyCompletionPolicies,
                          const std::set<std::string> &extraStatNames, const DeviceStartupSequencer &startHook,
                          const std::function<void(TrainingRunStatus)> &statusCallback) {
    validateFitOptions(options);
    std::vector<TrainingEarlyCompletionPolicy> policies =
        joinedEarlyCompletionPolicies(*this, options, extraEarlyCompletionPolicies);
    // Checked before any session is opened, so a run cancelled while waiting costs no data
    // loading.
    cancellationToken.throwIfCancellationRequested("Training cancelled.");
    const CompiledDatasetInputBindings bindings = resolveDatasetInputsForData(*data, false);
    // Collected before the run and consumed only once it completes or is interrupted with its
    // placement kept. After any other failure the resets remain pending, so the next fit still
    // sees them.
    const std::vector<std::shared_ptr<Network>> pendingResets = pendingOptimizerResetNetworks(network, trainingProgram);

    TrainingRunRequest request;
    request.network = network;
    data->requireNonEmptyPartition(ExampleType::TRAIN, "Trainer::fit");
    // Note [A session reads no further ahead than its run takes].
    const DatasetSplitManifest &manifest = data->getSplitManifest();
    // The request gets both the factory and one session already opened from it, so a failure to
    // open the data surfaces here, before the executor starts.
    request.batchSessionFactory =
        sessionFactory(data, bindings.fieldRequirements,
                       fitSessionReadAhead(*data, options, runtimeConfig.maxInFlightBatches));
    request.batchSession = request.batchSessionFactory();
    request.defaultValidationPopulation = manifest.getDefaultValidationName();
    for (const std::string &population : manifest.getValidationNames()) {
        // The default population travels in the request by name alone. Opening it here as well
        // would list it a second time among the named validation sessions.
        if (population == manifest.getDefaultValidationName())
            continue;
        NamedValidationSession validation;
        validation.name = population;
        const SessionReadAhead readAhead =
            namedValidationSessionReadAhead(*data, options, runtimeConfig.maxInFlightBatches, population);
        // The population name and its read-ahead are copied into the lambda, since both belong to
        // this loop iteration and the factory outlives it.
        validation.batchSessionFactory = [data, population, readAhead, requirements = bindings.fieldRequirements] {
            return withReadAheadBudgets(data->openValidationSession(population, readAhead.depth, requirements),
                                        readAhead);
        };
        validation.session = validation.batchSessionFactory();
        request.validationSessions.push_back(std::move(validation));
    }
    request.optimizer = optimizer;
    request.trainingProgram = trainingProgram;
    request.inputBindings = bindings.trainingBindings;
    request.runtimeConfig = runtimeConfig;
    // Added to the request's copy of the config, so the extra names last for this run and do not
    // pile up in the trainer's own settings.
    request.runtimeConfig.requestedStatNames.insert(extraStatNames.begin(), extraStatNames.end());
    // Narrows the profile to the phase being trained, again only in the request. A program without
    // a phase label matches captures whose phaseName is "default".
    request.runtimeConfig.nsightSystemsProfile = capturesOfPhase(
        runtimeConfig.nsightSystemsProfile, currentTrainingPhaseHistoryLabel().value_or("default"));
    request.epochs = options.epochs;
    request.checkBestModelEveryEpochs = options.checkBestModelEveryEpochs;
    request.firstModelSelectionEpoch = options.firstModelSelectionEpoch;
    request.maxTrainingBatchesPerEpoch = options.maxTrainingBatchesPerEpoch;
    request.saveModelDir = saveModelDir;
    request.saveModelOverwrite = saveModelOverwrite;
    request.trainingData = data;
    // The run continues the trainer's count rather than starting from zero: with selectedEpoch at
    // 5, the request says that five epochs are already done. Elapsed time carries on in the same
    // way.
    request.initialCompletedEpochs = selectedEpoch;
    request.initialElapsedSeconds = elapsedTrainingSeconds;
    request.modelSelectionScore = modelSelectionScore;
    // Moves the joined list away, so policies must not be read after this line.
    request.earlyCompletionPolicies = std::move(policies);
    request.cancellationToken = cancellationToken;
    request.initialDeviceStartupSequencer = startHook;
    request.statusCallback = statusCallback;
    // A saved artifact is the better starting point: it is what the last fit selected, while the
    // placed network holds whatever its final epoch left.
    if (trainedArtifactModelDirectory.has_value() && trainedArtifactNetworkName.has_value()) {
        // Exactly one starting point is set: the artifact directory with its network name, or the
        // placed network in the other branch. Both artifact fields are needed, so a record with
        // only one of them falls back to the placement.
        request.previousModelArtifactDir = trainedArtifactModelDirectory;
        request.previousModelNetworkName = trainedArtifactNetworkName;
        releasePlacedNetworkAfterLastFit();
    } else {
        request.previousPlacedNetwork = placedNetwork;
    }
    // These pointers lead straight into this object's fields, which therefore have to stay in
    // place until executeRequest returns. Results written through them are visible even when the
    // call throws, which is why the handler below can read placedNetwork.
    request.placedNetworkOut = &placedNetwork;
    request.selectedEpochOut = &selectedEpoch;
    request.elapsedSecondsOut = &elapsedTrainingSeconds;
    bool interruptedPlacementKept = false;
    // Points to a local declared outside the try block, so the catch handler can still read what
    // was reported before the exception.
    request.interruptedPlacementKeptOut = &interruptedPlacementKept;

    try {
        executeRequest(request, observer);
    } catch (const TrainingInterrupted &interrupted) {
        const std::string message = std::string(interrupted.what()) + " " +
                                    afterUnfinishedFit(placedNetwork, interruptedPlacementKept);
        // Without a kept placement the artifact record and the pending resets are left as they
        // were. With one, they are updated as after a fit that saved nothing, and the different
        // exception type tells fitWithRestartConditions to adopt the attempt's state.
        if (!interruptedPlacementKept)
            throw TrainingInterrupted(message);
        // Note [An interrupted fit keeps what it trained]: the trainer's last fit is now this one,
        // which saved no artifact, so the next fit trains on from the kept placement.
        for (const std::shared_ptr<Network> &reset : pendingResets)
            reset->consumeOptimizerReset();
        trainedArtifactModelDirectory.reset();
        trainedArtifactNetworkName.reset();
        throw TrainingInterruptedKeepingPlacement(message);
    }

    // Reached only when the run completed. Consuming the resets stops the next fit from applying
    // them again.
    for (const std::shared_ptr<Network> &reset : pendingResets)
        reset->consumeOptimizerReset();
    if (saveModelDir.has_value()) {
        // Directory and name are set or cleared together: if no artifact directory is found, the
        // name is cleared too. The next fit then starts from the placed network instead of from
        // half a record.
        trainedArtifactModelDirectory = selectedTrainingArtifactModelDirectory(saveModelDir);
        trainedArtifactNetworkName = trainedArtifactModelDirectory.has_value()
                                         ? Vexa::trainedArtifactNetworkName(placedNetwork, network)
                                         : std::nullopt;
    } else {
        // A fit that saves nothing must drop the older record, or the next fit would start from
        // that earlier artifact and lose the training just done.
        trainedArtifactModelDirectory.reset();
        trainedArtifactNetworkName.reset();
    }
}

// Matches dataset fields to network inputs by name. A trainer with a network binds it directly;
// otherwise the active phases of the program's single step are first joined into one network, and
// the dataset is bound to the inputs of that network.
CompiledDatasetInputBindings Trainer::resolveDatasetInputsForData(const TrainingData &data,
                                                                  bool pruneForInference) const {
    const NamedDataset &dataset = *data.getDataset();
    const uint64_t batchSize = data.getBatchPolicy().getBatchSize();
    if (network != nullptr)
        return DatasetInputBindings::compileByName(*network, dataset, batchSize,
                                                   compiledInputBindings.trainingBindings);
    if (!trainingProgramUsesPhases(trainingProgram))
        fail("Trainer TrainingData execution has no model graph to bind.");
    if (!trainingProgram->isInitialized())
        fail("Trainer received an uninitialized TrainingProgram.");
    // The front() below relies on this check: an empty program has no step to take, and further
    // steps would be ignored silently.
    if (trainingProgram->getSteps().size() != 1)
        fail("TrainingPhase execution currently supports exactly one TrainingStep.");
    const TrainingStep &step = *trainingProgram->getSteps().front();
    const std::vector<PhaseGraphNetworkSpec> specs = step.getActivePhaseNetworkSpecs();
    if (specs.empty())
        fail("TrainingPhase execution requires at least one enabled phase.");
    const std::shared_ptr<Network> &firstNetwork = step.getPhases().front()->getNetwork();
    if (firstNetwork == nullptr)
        fail("TrainingPhase composition requires at least one phase Network.");
    PhaseGraphComposeOptions composeOptions;
    // A first phase network called "encoder" in a step called "warmup" gives
    // "encoder_joined_warmup".
    composeOptions.destinationNetworkName = firstNetwork->getNetworkName() + "_joined_" + step.getName();
    composeOptions.pruneTrainingArtifactsForInference = pruneForInference;
    composeOptions.exportExternalOutputs = true;
    const ComposedPhaseGraph composed = buildComposedPhaseGraphByName(specs, composeOptions);
    if (composed.network == nullptr)
        fail("TrainingPhase composition produced a null Network while resolving dataset inputs.");
    const std::vector<std::string> joinedInputs = composed.network->getExternalNetworkInputNames();
    // Keeps only the bindings whose input is still external in the joined network. The step may
    // also bind inputs that joining has removed, and those have no counterpart in the network
    // being compiled against.
    std::vector<TrainingInputBinding> kept;
    for (const TrainingInputBinding &binding : step.getInputBindings())
        if (std::find(joinedInputs.begin(), joinedInputs.end(), binding.getNetworkInputName()) != joinedInputs.end())
            kept.push_back(binding);
    return DatasetInputBindings::compileByName(*composed.network, dataset, batchSize, kept);
}

void Trainer::recordTrainingRunsPhaseResult(std::string label, TrainingRunResult result,
                                            std::vector<std::string> names) {
    // An empty label means there is no phase to file the result under, so it is dropped without an
    // error.
    if (label.empty())
        return;
    phaseRunHistory.push_back({std::move(label), std::move(result), std::move(names)});
}

std::optional<std::string> Trainer::currentTrainingPhaseHistoryLabel() const {
    return trainingPhaseHistoryLabel(trainingProgram);
}

}  // namespace Vexa
