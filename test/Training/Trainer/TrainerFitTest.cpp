/*
 * Exercises Trainer::fit and its neighbours without training anything: a fixture gives the trainer
 * a scripted executor, a test queues runs on it, and the checks compare the request the trainer
 * built and the result it drew from the events or exception played back. Between fits the trainer
 * carries completed epochs, elapsed seconds and either a placed network or a saved artifact, so
 * the order of the fit calls inside a test matters. Further tests cover phase-backed programs,
 * evaluation of a saved network and how far sessions read ahead. Each test builds its own fixture,
 * so no trainer state passes from one to another.
 */
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainerControlExceptions.h"
#include "Support/ThrownText.h"
#include "Training/Programs/ProgramTestNetworks.h"
#include "Training/Trainer/TrainerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <unistd.h>

using namespace Vexa;
using namespace TrainerTest;
using VexaTest::thrownText;

namespace {

// The fixture keeps shared ownership of the executor and the observer, so a test can queue runs
// and inspect requests after the trainer has been built around the same objects.
struct FitFixture {
    ProgramTest::PhaseNetwork model = ProgramTest::lossNetwork();
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    std::shared_ptr<CountingObserver> observer = std::make_shared<CountingObserver>();

    // The builder is returned unbuilt so that a test can add its own settings before build(). The
    // default argument is evaluated on each call, so trainers built without explicit data do not
    // depend on one shared object made here.
    Trainer::Builder builder(std::shared_ptr<const TrainingData> data = trainingData()) const {
        return Trainer::Builder().network(model.network).trainingData(std::move(data)).executor(executor).observer(observer);
    }
};

// Only the epoch count is set; whatever a test does not assign keeps its TrainerFitOptions
// default.
TrainerFitOptions epochs(uint32_t count) {
    TrainerFitOptions options;
    options.epochs = count;
    return options;
}

}  // namespace

TEST(TrainerFit, TheRequestCarriesTheTrainerAndTheOptionsAndLaterFitsContinue) {
    FitFixture f;
    TrainingRuntimeConfig config;
    config.maxInFlightBatches = 3;
    config.requestedStatNames = {"accuracy"};
    // Two captures go in, but only the "default" one may reach the request: the checks below
    // expect a list of size 1 with d.nsys-rep. The trainer therefore filters this list and does
    // not pass it on whole.
    config.nsightSystemsProfile = std::vector<NsightSystemsProfileCaptureConfig>{{"warmup", 1, 1, "w.nsys-rep"},
                                                                                 {"default", 2, 1, "d.nsys-rep"}};
    Trainer trainer = f.builder().runtimeConfig(config).build();
    TrainerFitOptions options = epochs(3);
    options.checkBestModelEveryEpochs = 2;
    options.firstModelSelectionEpoch = 4;
    options.maxTrainingBatchesPerEpoch = 7;
    // The last number of each run feeds the trainer's epoch count. It is 3 after the first fit and
    // 3 + 2 = 5 after the second, although the second fit asks for one epoch only.
    f.executor->runs = {{{}, nullptr, 3}, {{}, nullptr, 2}};

    const TrainingRunResult first = trainer.fit(options);
    EXPECT_EQ(first.status, TrainingRunStatus::COMPLETED);
    EXPECT_EQ(first.runName, "trainer");
    ASSERT_EQ(f.executor->requests.size(), 1u);
    // This refers into the executor's own list, and the second fit appends to that list, which for
    // a vector can leave the reference dangling. All checks on it therefore come before that fit.
    const TrainingRunRequest &request = f.executor->requests[0];
    EXPECT_EQ(request.network, f.model.network);
    EXPECT_EQ(request.epochs, 3u);
    EXPECT_EQ(request.checkBestModelEveryEpochs, 2u);
    EXPECT_EQ(request.firstModelSelectionEpoch, 4u);
    EXPECT_EQ(request.maxTrainingBatchesPerEpoch, std::optional<uint64_t>(7));
    // The vectors are compared in order, so the bindings must come out sorted by name, "labels"
    // before "x". Without renames each input binds to the dataset field of the same name.
    EXPECT_EQ(request.inputBindings, (std::vector<TrainingInputBinding>{{"labels", "labels"}, {"x", "x"}}));
    EXPECT_EQ(request.runtimeConfig.requestedStatNames, (std::set<std::string>{"accuracy"}));
    ASSERT_TRUE(request.runtimeConfig.nsightSystemsProfile.has_value());
    ASSERT_EQ(request.runtimeConfig.nsightSystemsProfile->size(), 1u);
    EXPECT_EQ(request.runtimeConfig.nsightSystemsProfile->front().outputPath, "d.nsys-rep");
    ASSERT_NE(request.batchSession, nullptr);
    EXPECT_EQ(request.batchSession->getDatasetName(), "data");
    // The default population "v" is read through the main batch session. Only the additional
    // population "w" gets a validation session of its own, marked by the suffix in its dataset
    // name.
    EXPECT_EQ(request.defaultValidationPopulation, "v");
    ASSERT_EQ(request.validationSessions.size(), 1u);
    EXPECT_EQ(request.validationSessions[0].name, "w");
    EXPECT_EQ(request.validationSessions[0].session->getDatasetName(), "data:validation:w");
    // The factory must open the same population as the ready-made session; otherwise a session
    // opened later would validate on other rows.
    EXPECT_EQ(request.validationSessions[0].batchSessionFactory()->getDatasetName(), "data:validation:w");
    // Nothing has been trained yet, so the first request starts at epoch 0 with no earlier
    // network. The second request below shows the opposite case.
    EXPECT_EQ(request.initialCompletedEpochs, 0u);
    EXPECT_EQ(request.previousPlacedNetwork, nullptr);
    EXPECT_FALSE(request.cancellationToken.isCancellationRequested());
    EXPECT_EQ(trainer.getSelectedEpoch(), 3u);
    EXPECT_EQ(trainer.getElapsedTrainingSeconds(), 1.5);
    EXPECT_GE(f.observer->flushes, 1);

    // Kept to prove that the next fit receives this very object, not an equal copy.
    const std::shared_ptr<PlacedNetwork> placed = trainer.getPlacedNetwork();
    ASSERT_NE(placed, nullptr);
    trainer.fit(1);
    ASSERT_EQ(f.executor->requests.size(), 2u);
    const TrainingRunRequest &next = f.executor->requests[1];
    // Epochs and seconds continue from the totals of the first fit, so the 3 and 1.5 checked above
    // reappear here as starting values.
    EXPECT_EQ(next.initialCompletedEpochs, 3u);
    EXPECT_EQ(next.initialElapsedSeconds, 1.5);
    EXPECT_EQ(next.previousPlacedNetwork, placed);
    // No save directory was configured, so the in-memory network is the only thing to continue
    // from.
    EXPECT_FALSE(next.previousModelArtifactDir.has_value());
    EXPECT_EQ(trainer.getSelectedEpoch(), 5u);
}

TEST(TrainerFit, AFitAfterASavedBestModelContinuesFromTheArtifact) {
    FitFixture f;
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("vexa_trainer_fit_artifact_" + std::to_string(getpid()));
    // Clears what an aborted earlier run with the same process id may have left, since an old
    // "best" directory would make the checks pass for the wrong reason.
    std::filesystem::remove_all(root);
    Trainer trainer = f.builder().saveModelDir(root.string()).saveModelOverwrite(true).build();
    // The callback receives the request and plays the part of a run that saves its models. It
    // creates both "best" and "latest", so the trainer has a choice to make and must settle on
    // "best".
    f.executor->runs = {{{}, nullptr, 1, [&](const TrainingRunRequest &request) {
                             EXPECT_EQ(request.saveModelDir, std::optional<std::string>(root.string()));
                             std::filesystem::create_directories(root / "best");
                             std::filesystem::create_directories(root / "latest");
                         }}};
    const TrainingRunResult result = trainer.fit(1);
    // The result names the root directory of the save, while the trainer remembers the "best"
    // directory inside it, because that is what the next fit loads.
    EXPECT_EQ(result.artifactDirectory, std::optional<std::string>(root.string()));
    EXPECT_EQ(trainer.getTrainedArtifactModelDirectory(), std::optional<std::string>((root / "best").string()));
    EXPECT_EQ(trainer.getTrainedArtifactNetworkName(), std::optional<std::string>(f.model.network->getNetworkName()));

    trainer.fit(1);
    const TrainingRunRequest &next = f.executor->requests[1];
    EXPECT_EQ(next.previousModelArtifactDir, std::optional<std::string>((root / "best").string()));
    EXPECT_EQ(next.previousModelNetworkName, trainer.getTrainedArtifactNetworkName());
    // The artifact and the placed network are alternatives. Once a best model has been saved, the
    // next fit takes its weights from disk and the in-memory network must not be passed along as
    // well.
    EXPECT_EQ(next.previousPlacedNetwork, nullptr);
    std::filesystem::remove_all(root);
}

TEST(TrainerFit, ANonFiniteLossIsAFailedResultAndOtherFailuresAreThrown) {
    FitFixture f;
    Trainer trainer = f.builder().build();
    // Zero epochs is refused before the executor is called, which the empty request list confirms.
    EXPECT_EQ(thrownText([&] { trainer.fit(0); }), "Trainer::fit epochs must be >= 1.");
    EXPECT_TRUE(f.executor->requests.empty());

    // A good batch comes before the NaN one, so there is a statistic to keep. The 4 is the step
    // that the error message must name.
    f.executor->runs = {{{trainingBatch(2.0), batchEvent(TrainingEventPhase::TRAIN, 1, std::nan(""), 4)}}};
    const TrainingRunResult failed = trainer.fit(1);
    EXPECT_EQ(failed.status, TrainingRunStatus::FAILED);
    // Of the failures scripted in this test, the non-finite loss is the one that fit returns as a
    // result; the others leave fit as exceptions.
    EXPECT_EQ(failed.exceptionType, "TrainingNonFiniteLossDetected");
    // The message joins the cause with the state the trainer is left in. Here no fit has completed
    // yet, so it has to say that there is no network to save.
    EXPECT_EQ(failed.errorMessage,
              "non-finite training loss detected at epoch 1 step 4: nan The trainer holds no placed network until a "
              "fit completes: getPlacedNetwork() is null and saveModel is refused; call fit again once the cause is "
              "fixed.");
    ASSERT_TRUE(failed.training.has_value());
    // The mean covers the good batch only. Had the NaN batch been added in, the loss itself would
    // be NaN and the 2.0 would be lost.
    EXPECT_EQ(failed.training->loss, std::optional<double>(2.0));
    EXPECT_EQ(trainer.getPlacedNetwork(), nullptr);

    // A general runtime error passes through with its text unchanged, without the sentence about
    // the trainer's state that the interruption below receives.
    f.executor->runs = {{{}, std::make_exception_ptr(std::runtime_error("device lost"))}};
    EXPECT_EQ(thrownText([&] { trainer.fit(1); }), "device lost");
    // Neither the FAILED result nor the thrown error counts as a completed fit, so saving is still
    // refused.
    EXPECT_EQ(thrownText([&] { trainer.saveModel("model", true, true); }),
              "Trainer::saveModel requires a completed fit before saving trained model state.");
    // An interruption whose run kept nothing says so too, and is still a TrainingInterrupted.
    f.executor->runs = {{{}, std::make_exception_ptr(TrainingInterrupted("Native queued trainer interrupted by SIGINT."))}};
    EXPECT_THROW(trainer.fit(1), TrainingInterrupted);
    // The same run is queued again because each fit uses up one scripted run: the first call
    // checks the exception type, the second its text. After this one the script is empty, and a
    // fit without a scripted run simply completes.
    f.executor->runs = {{{}, std::make_exception_ptr(TrainingInterrupted("Native queued trainer interrupted by SIGINT."))}};
    EXPECT_EQ(thrownText([&] { trainer.fit(1); }),
              "Native queued trainer interrupted by SIGINT. The trainer holds no placed network until a fit "
              "completes: getPlacedNetwork() is null and saveModel is refused; call fit again once the cause is "
              "fixed.");

    // After a completed fit, a failed one leaves its placed network and says so.
    ASSERT_EQ(trainer.fit(1).status, TrainingRunStatus::COMPLETED);
    // Remembered so that the failing fit below can be shown to leave exactly this object in place.
    const std::shared_ptr<PlacedNetwork> completed = trainer.getPlacedNetwork();
    // One epoch has been completed by now, so the failing batch belongs to epoch 2, and the
    // message must say so.
    f.executor->runs = {{{batchEvent(TrainingEventPhase::TRAIN, 2, std::nan(""), 1)}}};
    EXPECT_EQ(trainer.fit(1).errorMessage,
              "non-finite training loss detected at epoch 2 step 1: nan The trainer keeps the placed network of its "
              "last completed fit as that fit left it: saveModel and getPlacedNetwork() still use it, and the next "
              "fit starts from it.");
    EXPECT_EQ(trainer.getPlacedNetwork(), completed);
}

TEST(TrainerFit, TheResultTakesTheFinalEpochStatisticsAndTheCompletionScalars) {
    FitFixture f;
    Trainer trainer = f.builder().build();
    TrainingEvent unnamedValidation = batchEvent(TrainingEventPhase::VALIDATE, 2, 5.0);
    TrainingEvent named = batchEvent(TrainingEventPhase::VALIDATE, 2, 7.0);
    // The population name decides where a validation event lands. This one is filed under "w",
    // while the unnamed event is filed under "validate" and alone supplies result.validation.
    named.stats.populationName = "w";
    // The last argument of the training batches is their weight in the mean. Epoch 1's loss of 9.0
    // must vanish because only the final epoch counts. Among the scalars, a best epoch of 1.9 is
    // cut down to 1, and a NaN latest score is dropped and not reported.
    f.executor->runs = {{{batchEvent(TrainingEventPhase::TRAIN, 1, 9.0, 1, 2, 1),
                          batchEvent(TrainingEventPhase::TRAIN, 2, 4.0, 1, 2, 1),
                          batchEvent(TrainingEventPhase::TRAIN, 2, 1.0, 2, 2, 3), unnamedValidation, named,
                          batchEvent(TrainingEventPhase::TEST, 2, 6.0),
                          runCompleted("early_completed", {{"completed_epoch", 2.0}, {"best_epoch", 1.9},
                                                           {"best_score", 0.25}, {"selected_epoch", 1.0},
                                                           {"latest_score", std::nan("")}})}}};
    const TrainingRunResult completed = trainer.fit(epochs(2));
    EXPECT_EQ(completed.status, TrainingRunStatus::COMPLETED);
    // "early_completed" maps to 1; the plain "completed" used in the next test maps to 0.
    EXPECT_EQ(completed.completionKind, 1);
    EXPECT_EQ(completed.completedEpoch, std::optional<uint64_t>(2));
    EXPECT_EQ(completed.bestEpoch, std::optional<uint64_t>(1));
    EXPECT_EQ(completed.bestScore, std::optional<double>(0.25));
    EXPECT_EQ(completed.selectedEpoch, std::optional<uint64_t>(1));
    EXPECT_FALSE(completed.latestScore.has_value());
    ASSERT_TRUE(completed.training.has_value());
    // The weighted mean is (4 + 3) / 4 = 1.75. An unweighted mean would give 2.5, and counting
    // epoch 1 would raise it further.
    EXPECT_EQ(completed.training->loss, std::optional<double>((4.0 * 1 + 1.0 * 3) / 4));  // epoch 2 only
    ASSERT_TRUE(completed.validation.has_value());
    EXPECT_EQ(completed.validation->loss, std::optional<double>(5.0));
    EXPECT_EQ(completed.validationPhases.size(), 2u);
    EXPECT_EQ(completed.validationPhases.at("validate").loss, std::optional<double>(5.0));
    EXPECT_EQ(completed.validationPhases.at("w").loss, std::optional<double>(7.0));
    ASSERT_TRUE(completed.test.has_value());
    EXPECT_EQ(completed.test->loss, std::optional<double>(6.0));
    // The network name is reported even though this trainer has no save directory.
    EXPECT_EQ(completed.trainedArtifactNetworkName, std::optional<std::string>(f.model.network->getNetworkName()));
}

TEST(TrainerFit, CompletionEpochsAreTakenOnlyWhenTheyAreEpochs) {
    FitFixture f;
    Trainer trainer = f.builder().build();
    // snapshotEpoch is the fallback for the completed epoch when the scalar is missing or
    // unusable. The best epoch has no such fallback.
    struct Case {
        std::unordered_map<std::string, double> scalars;
        uint64_t snapshotEpoch;
        std::optional<uint64_t> completed, best;
    };
    const double huge = 1e30;
    // A usable scalar is truncated, so 3.7 gives 3, and 2^63 is accepted because it still fits an
    // unsigned 64-bit value. Refused are -1, NaN, infinity, 1e30 and 2^64, the first value past
    // the range; converting those to uint64_t would be undefined behaviour. With -1 the snapshot's
    // 5 takes over, while a snapshot of 0 counts as no epoch, so the NaN case yields nothing.
    const std::vector<Case> cases = {
        {{{"completed_epoch", 3.7}, {"best_epoch", 9223372036854775808.0}}, 0, 3, 9223372036854775808ull},
        {{{"completed_epoch", -1.0}, {"best_epoch", huge}}, 5, 5, std::nullopt},
        {{{"completed_epoch", std::nan("")}, {"best_epoch", 18446744073709551616.0}}, 0, std::nullopt, std::nullopt},
        {{{"best_epoch", std::numeric_limits<double>::infinity()}}, 4, 4, std::nullopt},
    };
    // One trainer serves all cases, so an epoch from an earlier result must not show up in a later
    // one; the third case would reveal it.
    for (const Case &c : cases) {
        f.executor->runs = {{{runCompleted("completed", c.scalars, c.snapshotEpoch)}}};
        const TrainingRunResult result = trainer.fit(1);
        EXPECT_EQ(result.completionKind, 0);
        EXPECT_EQ(result.completedEpoch, c.completed);
        EXPECT_EQ(result.bestEpoch, c.best);
    }
}

TEST(TrainerFit, WithoutAnObserverTheLineReporterPrintsTheRun) {
    FitFixture f;
    TrainingRuntimeConfig config;
    // Without colours the printed line holds no escape codes, so the plain text search below can
    // match.
    config.colorMode = LineStatsColorMode::Never;
    // The fixture's builder would install its counting observer, so this trainer is assembled by
    // hand without one.
    Trainer trainer = Trainer::Builder()
                          .network(f.model.network)
                          .trainingData(trainingData())
                          .executor(f.executor)
                          .runtimeConfig(config)
                          .build();
    TrainingEvent started;
    started.kind = TrainingEventKind::RUN_STARTED;
    // batchEvent is used only to fill in the phase and the epoch. The kind is then overwritten,
    // and there is no loss yet because no batch has run.
    TrainingEvent phaseStarted = batchEvent(TrainingEventPhase::TRAIN, 1, std::nullopt);
    phaseStarted.kind = TrainingEventKind::PHASE_STARTED;
    TrainingEvent batch = batchEvent(TrainingEventPhase::TRAIN, 1, 0.5, 1, 1, 4);
    batch.stats.step = 1;
    // Copying the batch gives the closing event the same statistics, as fits a phase made of a
    // single batch.
    TrainingEvent phaseCompleted = batch;
    phaseCompleted.kind = TrainingEventKind::PHASE_COMPLETED;
    f.executor->runs = {{{started, phaseStarted, batch, phaseCompleted, runCompleted("completed", {}, 1)}}};
    // Capturing covers the fit alone. Reading the captured text also gives stdout back, so it
    // happens before the checks print anything.
    testing::internal::CaptureStdout();
    const TrainingRunResult result = trainer.fit(1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.status, TrainingRunStatus::COMPLETED);
    EXPECT_NE(printed.find("INFO trainer: phase=train"), std::string::npos) << printed;
}

TEST(TrainerFit, APhaseBackedFitBindsTheDataToTheJoinedPhases) {
    FitFixture f;
    // "enc" reads x and hands h to "head"; the step renames x to the dataset field "labels".
    const auto phaseNetwork = [](const std::string &name, const std::string &input, bool external,
                                 const std::string &output, bool exported) {
        auto network = std::make_shared<Network>(name);
        // The external flag separates inputs fed by the dataset from those fed by another phase.
        // "x" is external and needs a binding; "h" is not, because "enc" produces it.
        const Tensor in = NetworkInput::Builder().network(*network).name(input).dimensions({4}).dataType(VexaImplementation::DataType::FP32).external(external).build().getFeatureOutput().value();
        NetworkOutput::Builder().network(*network).name(output).inputTensor(Relu::Builder().network(*network).featureInput(in).build()->getFeatureOutputs().front()).external(exported).build();
        return network;
    };
    const auto head = std::make_shared<TrainingPhase>("head", phaseNetwork("head_net", "h", false, "y", true), true);
    const auto enc = std::make_shared<TrainingPhase>("enc", phaseNetwork("enc_net", "x", true, "h", false), true);
    // "head" is listed before "enc" although it consumes h from it. The expected bindings must
    // therefore come from the phases taken together: h is matched up inside the step, and only x
    // is left for the data to supply.
    const auto step = std::make_shared<TrainingStep>("s", std::vector<std::shared_ptr<TrainingPhase>>{head, enc}, nullptr,
                                                     std::vector<ParameterReference>{}, 1,
                                                     TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP,
                                                     std::vector<TrainingInputBinding>{{"x", "labels"}}, true);
    const auto program = std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{step});
    Trainer trainer = Trainer::Builder().trainingProgram(program).trainingData(trainingData()).executor(f.executor).observer(f.observer).build();

    // Asking for the bindings directly must give the same answer as the request of the fit below,
    // rename included.
    EXPECT_EQ(trainer.resolveDatasetInputsForData(*trainingData(), false).trainingBindings,
              (std::vector<TrainingInputBinding>{{"x", "labels"}}));
    EXPECT_EQ(trainer.fit(1).status, TrainingRunStatus::COMPLETED);
    const TrainingRunRequest &request = f.executor->requests.at(0);
    // A program takes the place of a single network, so the request carries exactly one of the
    // two.
    EXPECT_EQ(request.network, nullptr);
    EXPECT_EQ(request.trainingProgram, program);
    EXPECT_EQ(request.inputBindings, (std::vector<TrainingInputBinding>{{"x", "labels"}}));

    // Both the program and the trainer can be built with two steps. The refusal comes only when
    // the dataset inputs are resolved.
    const auto twoSteps = std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{
        step, std::make_shared<TrainingStep>("t", std::vector<std::shared_ptr<TrainingPhase>>{enc}, nullptr,
                                             std::vector<ParameterReference>{}, 1,
                                             TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP,
                                             std::vector<TrainingInputBinding>{}, true)});
    const Trainer unsupported = Trainer::Builder().trainingProgram(twoSteps).trainingData(trainingData()).executor(f.executor).build();
    EXPECT_EQ(thrownText([&] { unsupported.resolveDatasetInputsForData(*trainingData(), false); }),
              "TrainingPhase execution currently supports exactly one TrainingStep.");
}

TEST(TrainerFit, ASavedNetworkIsEvaluatedInPlaceOfTheTrainersOwn) {
    FitFixture f;
    // x -> relu -> "prediction", beside an unused input "labels"; named `name`.
    const auto reluNetwork = [](const std::string &name) {
        auto network = std::make_shared<Network>(name);
        const auto input = [&](const char *inputName) {
            return NetworkInput::Builder().network(*network).name(inputName).dimensions({4}).dataType(VexaImplementation::DataType::FP32).build().getFeatureOutput().value();
        };
        const Tensor x = input("x");
        // The returned tensor is not needed: building the input already adds it to the network. It
        // is there so that the bindings checked below contain "labels" as well as "x".
        input("labels");
        NetworkOutput::Builder().network(*network).name("prediction").inputTensor(Relu::Builder().network(*network).featureInput(x).build()->getFeatureOutputs().front()).build();
        return network;
    };
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("vexa_trainer_saved_evaluation_" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    const std::shared_ptr<Network> network = reluNetwork("saved_net");
    network->save(root.string(), true);
    // The trainer is const and gets no observer; the evaluation takes the observer as an argument.
    const Trainer trainer = Trainer::Builder().network(network).trainingData(trainingData()).executor(f.executor).build();
    const TrainingCancellationToken token;
    CountingObserver observer;
    const TrainingRunResult result = trainer.evaluateSavedTrainingRun(
        "saved", root.string(), trainingData(), ExampleType::VALIDATE, TrainingEventPhase::VALIDATE,
        observer, token);
    EXPECT_EQ(result.status, TrainingRunStatus::COMPLETED);
    const TrainingRunRequest &request = f.executor->requests.at(0);
    ASSERT_NE(request.network, nullptr);
    // The same name on a different object shows that the network was read back from disk and not
    // taken from the trainer.
    EXPECT_NE(request.network, network);
    EXPECT_EQ(request.network->getNetworkName(), "saved_net");
    EXPECT_EQ(request.inputBindings, (std::vector<TrainingInputBinding>{{"labels", "labels"}, {"x", "x"}}));
    EXPECT_EQ(trainer.getNetwork(), network);
    std::filesystem::remove_all(root);

    const Trainer unnamed = Trainer::Builder().network(reluNetwork("")).trainingData(trainingData()).executor(f.executor).build();
    // The directory has been removed by now, so getting this message shows that the name is
    // checked before the saved model is needed.
    EXPECT_EQ(thrownText([&] {
                  unnamed.evaluateSavedTrainingRun("saved", root.string(), trainingData(), ExampleType::VALIDATE,
                                                   TrainingEventPhase::VALIDATE, observer, token);
              }),
              "Trainer::evaluateSavedTrainingRun requires a saved model network name.");
}

// A session keeps its depth of batches loaded or loading, and what it loads past the fit's last
// lease is read for nothing: the depth is the batches in flight, capped at what the fit takes, and
// each split's read-ahead budget is what the fit takes of it (nothing of the test split).
TEST(TrainerFit, SessionsReadNoFurtherAheadThanTheFitTakes) {
    // depth belongs to the main session, which serves training and "v"; namedDepth belongs to the
    // session of "w". The budgets count batches over the whole fit and are not cut by inFlight,
    // which limits the depths only.
    struct Case {
        const char *what;
        uint64_t trainRows, inFlight;
        uint32_t epochs, checkEvery;
        std::optional<uint64_t> maxTrainingBatches;
        uint64_t depth, namedDepth;
        uint64_t trainBudget, validationBudget;
    };
    // Batches of 4: six training rows are 2 batches an epoch, "v" (2 rows) and "w" (1 row) one each.
    const Case cases[] = {
        {"one epoch", 6, 32, 1, 0, std::nullopt, 2, 1, 2, 1},
        {"three epochs", 6, 32, 3, 0, std::nullopt, 6, 3, 6, 3},
        {"the in-flight count is the cap", 6, 4, 3, 0, std::nullopt, 4, 3, 6, 3},
        {"a batch limit per epoch", 6, 32, 3, 0, 1, 3, 3, 3, 3},
        {"a check before training adds a validation pass", 2, 32, 3, 1, std::nullopt, 4, 4, 3, 4},
        {"never below one batch", 6, 1, 1, 0, std::nullopt, 1, 1, 2, 1},
    };
    // For "three epochs", training takes 2 * 3 = 6 batches and validation 1 * 3 = 3, so the depth
    // is the larger of the two, 6, still below the cap of 32. With inFlight 4 the depth drops to 4
    // while the budget stays 6. With a check before training, 2 rows make 1 * 3 = 3 training
    // batches but validation runs 3 + 1 = 4 times, so validation sets the depth.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case keeps the request count at one and stops epochs from an
        // earlier fit from carrying over.
        FitFixture f;
        TrainingRuntimeConfig config;
        config.maxInFlightBatches = c.inFlight;
        Trainer trainer = f.builder(trainingData(c.trainRows)).runtimeConfig(config).build();
        TrainerFitOptions options = epochs(c.epochs);
        options.checkBestModelEveryEpochs = c.checkEvery;
        options.maxTrainingBatchesPerEpoch = c.maxTrainingBatches;
        trainer.fit(options);
        ASSERT_EQ(f.executor->requests.size(), 1u);
        const TrainingRunRequest &request = f.executor->requests[0];
        EXPECT_EQ(std::dynamic_pointer_cast<IdleSession>(request.batchSession)->depth, c.depth);
        // Sessions opened later through the factory must obey the same limits as the first one, so
        // each check is made on both.
        EXPECT_EQ(std::dynamic_pointer_cast<IdleSession>(request.batchSessionFactory())->depth, c.depth);
        ASSERT_EQ(request.validationSessions.size(), 1u);
        EXPECT_EQ(std::dynamic_pointer_cast<IdleSession>(request.validationSessions[0].session)->depth, c.namedDepth);
        EXPECT_EQ(std::dynamic_pointer_cast<IdleSession>(request.validationSessions[0].batchSessionFactory())->depth,
                  c.namedDepth);
        const std::map<ExampleType, uint64_t> budgets{
            {ExampleType::TRAIN, c.trainBudget}, {ExampleType::VALIDATE, c.validationBudget}, {ExampleType::TEST, 0}};
        EXPECT_EQ(std::dynamic_pointer_cast<IdleSession>(request.batchSession)->budgets, budgets);
        EXPECT_EQ(std::dynamic_pointer_cast<IdleSession>(request.batchSessionFactory())->budgets, budgets);
        // The session of "w" has a budget for validation only. Comparing it with namedDepth works
        // because no case here has an inFlight below the number of validation passes; a tighter
        // case would need a field of its own.
        EXPECT_EQ(std::dynamic_pointer_cast<IdleSession>(request.validationSessions[0].session)->budgets,
                  (std::map<ExampleType, uint64_t>{{ExampleType::VALIDATE, c.namedDepth}}));
    }
}
