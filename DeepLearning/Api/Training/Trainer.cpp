/*
 * Gathers the settings of a training, checks them and guards what a fit may start with.
 * Builder::build runs checkOptions, compiles the dataset input bindings when there is a single
 * network, and fills in a default executor and observer. validateFitOptions then checks again what
 * can only be judged at fit time, such as a non-empty training split and a free save directory.
 * executeRequest hands a prepared request to the executor with a loss check in front of the
 * observer. The placed network is shared state: saveModel needs it and
 * releasePlacedNetworkAfterLastFit gives it up.
 */
#include "DeepLearning/Api/Training/Trainer.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/LineStatsReporter.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/TrainerObservers.h"
#include "DeepLearning/Api/Training/LocalTrainingExecutor.h"
#include "DeepLearning/Api/Training/TrainingExecutor.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

namespace Vexa {

namespace {

// Gives failed checks one exception type, std::runtime_error; setTrainingData's null check is the
// exception and throws std::invalid_argument itself.
[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

// Stops at the first bad capture, in list order. Each capture's own fields are tested before its
// path is compared with the earlier ones, so a duplicate is reported only for an otherwise valid
// capture.
void checkNsightProfile(const std::vector<NsightSystemsProfileCaptureConfig> &captures) {
    if (captures.empty())
        fail("Trainer Nsight profile must contain at least one capture.");
    std::set<std::string> outputPaths;
    for (const NsightSystemsProfileCaptureConfig &capture : captures) {
        if (capture.phaseName.empty())
            fail("Trainer Nsight profile capture phaseName must not be empty.");
        if (capture.startEpoch == 0)
            fail("Trainer Nsight profile capture startEpoch must be >= 1.");
        if (capture.epochCount == 0)
            fail("Trainer Nsight profile capture epochCount must be >= 1.");
        if (capture.outputPath.empty())
            fail("Trainer Nsight profile capture outputPath must not be empty.");
        // The comparison is case-sensitive and looks at the last extension only: "run.1.nsys-rep"
        // passes, while a file named just ".nsys-rep" fails, because a leading dot does not start
        // an extension.
        if (std::filesystem::path(capture.outputPath).extension() != ".nsys-rep")
            fail("Trainer Nsight profile capture outputPath must end in '.nsys-rep'.");
        // insert reports false in `second` when the set already holds the path. Paths are compared
        // as written, not resolved on disk.
        if (!outputPaths.insert(capture.outputPath).second)
            fail("Trainer Nsight profile capture outputPath values must be unique.");
    }
}

/// The policy's batch size, lowered to a non-empty training split that holds fewer examples.
uint64_t bindingBatchSize(const TrainingData &data) {
    // With a batch size of 256, a split of 100 examples gives 100 and a split of 1000 gives 256.
    // An empty split keeps 256, so the bindings are never compiled for a batch of zero.
    const uint64_t batchSize = data.getBatchPolicy().getBatchSize();
    const uint64_t trainExamples = data.getSplitManifest().getTrain().size();
    return trainExamples != 0 ? std::min(batchSize, trainExamples) : batchSize;
}

}  // namespace

// Decides between the two kinds of trainer throughout: phase-backed, or built around one network.
// A null or uninitialized program counts as not phase-backed, so callers may pass either.
bool trainingProgramUsesPhases(const std::shared_ptr<TrainingProgram> &program) {
    if (program == nullptr || !program->isInitialized())
        return false;
    return std::any_of(program->getSteps().begin(), program->getSteps().end(), [](const auto &step) {
        return step != nullptr && step->isInitialized() && !step->getPhases().empty();
    });
}

// The setters only store their value and return the builder for chaining. A second call replaces
// the first value, and nothing is checked before build().
Trainer::Builder &Trainer::Builder::network(std::shared_ptr<Network> value) {
    network_ = std::move(value);
    return *this;
}
Trainer::Builder &Trainer::Builder::trainingData(std::shared_ptr<const TrainingData> value) {
    trainingData_ = std::move(value);
    return *this;
}
// Even bindings without content make the optional hold a value, which checkOptions rejects for a
// phase-backed program.
Trainer::Builder &Trainer::Builder::inputBindings(DatasetInputBindings value) {
    inputBindings_ = std::move(value);
    return *this;
}
Trainer::Builder &Trainer::Builder::optimizer(std::shared_ptr<Optimizer> value) {
    optimizer_ = std::move(value);
    return *this;
}
Trainer::Builder &Trainer::Builder::trainingProgram(std::shared_ptr<TrainingProgram> value) {
    trainingProgram_ = std::move(value);
    return *this;
}
Trainer::Builder &Trainer::Builder::runtimeConfig(TrainingRuntimeConfig value) {
    runtimeConfig_ = std::move(value);
    return *this;
}
Trainer::Builder &Trainer::Builder::executor(std::shared_ptr<TrainingExecutor> value) {
    executor_ = std::move(value);
    return *this;
}
Trainer::Builder &Trainer::Builder::observer(std::shared_ptr<TrainingObserver> value) {
    observer_ = std::move(value);
    return *this;
}
// An empty string is stored and passes build(); validateFitOptions rejects it when a fit starts.
Trainer::Builder &Trainer::Builder::saveModelDir(std::string value) {
    saveModelDir_ = std::move(value);
    return *this;
}
Trainer::Builder &Trainer::Builder::saveModelOverwrite(bool value) {
    saveModelOverwrite_ = value;
    return *this;
}
Trainer::Builder &Trainer::Builder::modelSelectionScore(TrainingModelSelectionScore value) {
    modelSelectionScore_ = std::move(value);
    return *this;
}

void Trainer::Builder::checkOptions() const {
    // Must precede the phase test, which answers false for an uninitialized program; the caller
    // would otherwise be told that a network is missing.
    if (trainingProgram_ != nullptr && !trainingProgram_->isInitialized())
        fail("Trainer received an uninitialized TrainingProgram.");
    // A program without phases takes the else branch and therefore needs a network beside it.
    if (trainingProgramUsesPhases(trainingProgram_)) {
        if (network_ != nullptr)
            fail("Trainer phase-backed execution takes its model from TrainingPhase networks; do not provide network.");
        if (trainingData_ == nullptr)
            fail("Trainer requires TrainingData.");
        if (inputBindings_.has_value())
            fail("Trainer phase-backed execution resolves dataset fields from the active phase graph. Use "
                 "TrainingStep input bindings for explicit name remapping.");
    } else {
        if (network_ == nullptr)
            fail("Trainer requires network for single-network execution or a phase-backed TrainingProgram.");
        if (trainingData_ == nullptr)
            fail("Trainer requires TrainingData.");
    }
    if (runtimeConfig_.maxInFlightBatches == 0)
        fail("Trainer maxInFlightBatches must be >= 1.");
    // The finiteness test is needed because NaN < 0.0 is false, so the range test alone would let
    // NaN through. Zero is accepted.
    if (!std::isfinite(runtimeConfig_.statsIntervalSeconds) || runtimeConfig_.statsIntervalSeconds < 0.0)
        fail("Trainer statsIntervalSeconds must be finite and >= 0.");
    if (runtimeConfig_.nsightSystemsProfile.has_value())
        checkNsightProfile(*runtimeConfig_.nsightSystemsProfile);
}

// The builder stays unchanged and can build again. Trainers built from it share the objects it was
// given, but each gets a default executor and observer of its own where none was set.
Trainer Trainer::Builder::build() const {
    checkOptions();
    Trainer trainer;
    trainer.network = network_;
    trainer.trainingData = trainingData_;
    // checkOptions has already required the data, so the network decides here. A phase-backed
    // trainer has none and keeps default-constructed compiled bindings.
    if (trainingData_ != nullptr && network_ != nullptr) {
        const NamedDataset &dataset = *trainingData_->getDataset();
        // Explicit bindings win over matching by name. Either kind is compiled against this
        // network, dataset and batch size, which is why setTrainingData refuses to swap the data
        // of a single-network trainer.
        const DatasetInputBindings bindings =
            inputBindings_.has_value() ? *inputBindings_ : DatasetInputBindings::byExactName(*network_, dataset);
        trainer.compiledInputBindings = bindings.compile(*network_, dataset, bindingBatchSize(*trainingData_));
    }
    trainer.optimizer = optimizer_;
    trainer.trainingProgram = trainingProgram_;
    trainer.runtimeConfig = runtimeConfig_;
    trainer.saveModelDir = saveModelDir_;
    trainer.saveModelOverwrite = saveModelOverwrite_;
    trainer.modelSelectionScore = modelSelectionScore_;
    trainer.executor = executor_ != nullptr ? executor_ : std::make_shared<LocalTrainingExecutor>();
    trainer.observer = observer_ != nullptr
                           ? observer_
                           : std::make_shared<LineStatsReporter>(runtimeConfig_.statsIntervalSeconds, true,
                                                                 runtimeConfig_.colorMode, runtimeConfig_.outputMode);
    return trainer;
}

// Both checks run before the assignment, so a refused call keeps the old data. An empty training
// split is not noticed here but by validateFitOptions at the next fit.
void Trainer::setTrainingData(std::shared_ptr<const TrainingData> data) {
    if (data == nullptr)
        throw std::invalid_argument("Trainer::setTrainingData requires non-null TrainingData.");
    if (!trainingProgramUsesPhases(trainingProgram))
        fail("Trainer::setTrainingData currently supports phase-backed Trainers only. Standalone Trainers may retain "
             "explicit compiled input bindings that cannot be safely rebound.");
    trainingData = std::move(data);
}

void Trainer::saveModel(const std::string &directory, bool overwriteIfExists, bool saveOptimizerState) const {
    if (directory.empty())
        fail("Trainer::saveModel directory must not be empty.");
    if (placedNetwork == nullptr)
        fail("Trainer::saveModel requires a completed fit before saving trained model state.");
    placedNetwork->save(directory, overwriteIfExists, saveOptimizerState);
}

void Trainer::releasePlacedNetworkAfterLastFit() {
    // The member is emptied before the GPU resources are released, so this trainer no longer
    // points to the network even if the release throws. Copies of the trainer that share the
    // network keep their pointer to it, now without GPU resources. A second call does nothing.
    std::shared_ptr<PlacedNetwork> released = std::move(placedNetwork);
    placedNetwork = nullptr;
    if (released != nullptr)
        released->releaseGpuResources();
}

TrainingObserver &Trainer::effectiveObserver() const {
    // One static instance serves every trainer without an observer, so the returned reference
    // outlives the call.
    static NullTrainingObserver nullObserver;
    return observer != nullptr ? *observer : nullObserver;
}

// Expects a non-null executor, which validateFitOptions checks. The parameter hides the member of
// the same name: events go to the observer passed in, not to the trainer's own.
void Trainer::executeRequest(const TrainingRunRequest &request, TrainingObserver &observer) const {
    // The wrapper lives on this stack frame, so the executor must not use it after fit returns.
    NonFiniteLossFailingObserver checked(observer);
    try {
        executor->fit(request, checked);
    } catch (...) {
        observer.flush();
        // A bare throw passes on the same exception object with its type intact, which callers
        // that catch by type depend on.
        throw;
    }
    observer.flush();
}

// Repeats some of the builder's checks because the data can be replaced after build(). The save
// directory comes last, since its early returns end the method; a new check that applies to every
// fit belongs above them.
void Trainer::validateFitOptions(const TrainerFitOptions &options) const {
    if (network == nullptr && !trainingProgramUsesPhases(trainingProgram))
        fail("Trainer::fit requires a single Network or a phase-backed TrainingProgram.");
    if (trainingData == nullptr)
        fail("Trainer::fit requires TrainingData.");
    trainingData->requireNonEmptyPartition(ExampleType::TRAIN, "Trainer::fit");
    if (executor == nullptr)
        fail("Trainer::fit requires a TrainingExecutor.");
    if (options.epochs == 0)
        fail("Trainer::fit epochs must be >= 1.");
    if (options.checkBestModelEveryEpochs == 0 && !options.earlyCompletionPolicies.empty())
        fail("Trainer::fit early_completion_policies require check_best_model_every_epochs > 0.");
    // Absent means no limit, so an explicit zero is refused instead of being read as "none".
    if (options.maxTrainingBatchesPerEpoch.has_value() && *options.maxTrainingBatchesPerEpoch == 0)
        fail("Trainer::fit max_training_batches_per_epoch must be >= 1 or None.");
    validateRestartConditions(options.restartConditions);
    validateEarlyCompletionPolicies(options.earlyCompletionPolicies);
    if (!saveModelDir.has_value())
        return;
    if (saveModelDir->empty())
        fail("Trainer::fit save_model_dir must not be empty.");
    if (saveModelOverwrite)
        return;
    // With the error_code overload a path that is merely missing gives false and no error, while a
    // failed lookup, such as denied access, sets `error` and is reported with the directory's
    // name.
    std::error_code error;
    const bool exists = std::filesystem::exists(*saveModelDir, error);
    if (error)
        fail("Trainer::fit could not check save_model_dir '" + *saveModelDir + "': " + error.message());
    if (exists)
        fail("Trainer::fit save_model_dir '" + *saveModelDir +
             "' already exists; set save_model_overwrite=true to replace it.");
}

void Trainer::validateRestartConditions(const std::vector<TrainingRestartPolicy> &conditions) const {
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        const TrainingRestartPolicy &condition = conditions[i];
        if (condition.progress_check_epochs == 0)
            fail("Trainer restart_condition at index " + std::to_string(i) + " must have progress_check_epochs >= 1.");
        const double percentage = condition.progress_improvement_min_percentage;
        // NaN fails both range comparisons, so only isfinite catches it. Both bounds are allowed:
        // with a first-step loss of 2.0, 25 percent asks for a loss of 1.5 and 100 percent for 0.
        // The index in the message counts from 0.
        if (!std::isfinite(percentage) || percentage < 0.0 || percentage > 100.0)
            fail("Trainer restart_condition at index " + std::to_string(i) +
                 " must have progress_improvement_min_percentage in [0, 100].");
    }
}

void Trainer::validateEarlyCompletionPolicies(const std::vector<TrainingEarlyCompletionPolicy> &policies) const {
    for (std::size_t i = 0; i < policies.size(); ++i)
        if (!policies[i])
            fail("Trainer early_completion_policy at index " + std::to_string(i) + " must have a completion_condition.");
}

}  // namespace Vexa
