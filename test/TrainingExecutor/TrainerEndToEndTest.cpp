// Trainer::fit with its default executor on the emulated platform: a small fully connected
// classifier trains on a written dataset, its loss falls, the validation statistics arrive, a second
// fit continues the epoch count (on the same placement when nothing else holds it, exactly as on a
// fresh one), and the debug-synchronous executor gives the same losses.
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedTrainingPrograms.h"
#include "DeepLearning/Api/Training/LocalTrainingExecutor.h"
#include "DeepLearning/Api/Training/TrainingRunRequest.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainerRunSupport.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "ExecutorTestSupport.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>

using namespace ExecutorTest;
using VexaImplementation::DataType;

namespace {

constexpr uint64_t FEATURES = 4, CLASSES = 3, EXAMPLES = 96;

/// Examples whose class is the largest of three fixed linear scores, one-hot labels; `firstFeature`
/// replaces the first feature of example 3 when given.
std::shared_ptr<FileDataset> writeSeparableDataset(const std::filesystem::path &directory,
                                                   std::optional<float> firstFeature = std::nullopt) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const float w[CLASSES][FEATURES] = {{1, -1, 0.5f, 0}, {-1, 1, 0, 0.5f}, {0, 0, -1, -1}};
    std::vector<float> examples, labels;
    for (uint64_t e = 0; e < EXAMPLES; ++e) {
        float x[FEATURES];
        for (float &value : x)
            examples.push_back(value = uniform(random));
        uint64_t best = 0;
        float bestScore = -1e30f;
        for (uint64_t c = 0; c < CLASSES; ++c) {
            float score = 0;
            for (uint64_t f = 0; f < FEATURES; ++f)
                score += w[c][f] * x[f];
            if (score > bestScore) {
                bestScore = score;
                best = c;
            }
        }
        for (uint64_t c = 0; c < CLASSES; ++c)
            labels.push_back(c == best ? 1.0f : 0.0f);
    }
    if (firstFeature.has_value())
        examples[3 * FEATURES] = *firstFeature;
    std::filesystem::remove_all(directory);
    const DatasetLayout layout =
        DatasetLayout::fromTensorShapes({{"examples", {FEATURES}, DataType::FP32}, {"labels", {CLASSES}, DataType::FP32}});
    DatasetWriter writer(directory, layout, 64, EXAMPLES, false);
    writer.writeIndexedExamples({{"examples", {DataType::FP32, {EXAMPLES, FEATURES}, examples.data(), examples.size() * sizeof(float)}},
                                 {"labels", {DataType::FP32, {EXAMPLES, CLASSES}, labels.data(), labels.size() * sizeof(float)}}});
    writer.close();
    return FileDataset::open(directory);
}

/// With `adam`, Adam at `learningRate` (optimizer state that a following fit must carry on) instead
/// of plain SGD.
std::shared_ptr<Network> classifier(float learningRate = 0.5f, bool adam = false) {
    auto network = std::make_shared<Network>("classifier");
    const Tensor x =
        NetworkInput::Builder().network(*network).name("examples").dimensions({FEATURES}).dataType(DataType::FP32).build().getFeatureOutput().value();
    const Tensor labels =
        NetworkInput::Builder().network(*network).name("labels").dimensions({CLASSES}).dataType(DataType::FP32).build().getFeatureOutput().value();
    const Tensor logits =
        FullyConnected::Builder()
            .network(*network)
            .featureInput(x)
            .numOutputFeatures(CLASSES)
            .hasBias(true)
            .noActivation()
            // Fixed initial values, so that two trainers of this network start alike.
            .weightsInitializer(std::make_shared<UniformRandom>(0.05f, 0.05f))
            .biasInitializer(std::make_shared<UniformRandom>(0.0f, 0.0f))
            .build()
            .getFeatureOutput()
            .value();
    const CategoricalCrossEntropy loss =
        CategoricalCrossEntropy::Builder().network(*network).predictions(logits).labels(labels).reportsBatchLoss().build();
    NetworkOutput::Builder().network(*network).name("loss").inputTensor(loss.getLoss()).dataType(DataType::FP32).build();
    if (adam)
        Adam::Builder().network(*network).alpha(learningRate).build();
    else
        Sgd::Builder().network(*network).initialLearningRate(learningRate).build();
    return network;
}

/// Every trainable parameter of `placed`, read back from the device, in reference order.
std::vector<std::vector<float>> parameterValues(PlacedNetwork &placed) {
    std::vector<std::vector<float>> values;
    for (const ParameterReference &reference : placed.getNetwork().getTrainableParameterReferences(false)) {
        const auto layer = std::dynamic_pointer_cast<VexaImplementation::TrainableLayer>(
            placed.getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(reference.getParameterizableId()));
        values.push_back(VexaTest::readTensor<float>(layer->getParameter(reference.getParameterName())->getStorage().value()));
    }
    return values;
}

struct Fixture {
    explicit Fixture(std::optional<float> firstFeature = std::nullopt) : dataset(writeSeparableDataset(directory, firstFeature)) {}
    std::filesystem::path directory = std::filesystem::temp_directory_path() / ("vexa-executor-e2e-" + std::to_string(::getpid()));
    std::shared_ptr<FileDataset> dataset;
    std::shared_ptr<TrainingData> data = std::make_shared<TrainingData>(
        dataset, DatasetSplitManifest(*dataset, ExampleIndexSet::contiguous(0, 80), ExampleIndexSet::contiguous(80, 16), std::nullopt),
        BatchPolicy(8, false, std::nullopt), DatasetAccessPolicy{}, "separable");
    ~Fixture() { std::filesystem::remove_all(directory); }

    /// Mean training loss of each epoch, from the batch events.
    static std::vector<double> epochLosses(const RecordingObserver &observer, TrainingEventPhase phase) {
        std::map<uint64_t, std::pair<double, uint64_t>> sums;
        for (const TrainingEvent &event : observer.events)
            if (event.kind == TrainingEventKind::BATCH_COMPLETED && event.stats.phase == phase) {
                sums[event.stats.epoch].first += event.stats.loss.value() * event.stats.validExamplesInBatch;
                sums[event.stats.epoch].second += event.stats.validExamplesInBatch;
            }
        std::vector<double> means;
        for (const auto &[epoch, sum] : sums)
            means.push_back(sum.first / sum.second);
        return means;
    }
};

}  // namespace

TEST(TrainerEndToEnd, TheDefaultExecutorTrainsAClassifierOnAWrittenDataset) {
    Fixture f;
    auto observer = std::make_shared<RecordingObserver>();
    Trainer trainer = Trainer::Builder().network(classifier()).trainingData(f.data).observer(observer).build();
    ASSERT_NE(std::dynamic_pointer_cast<LocalTrainingExecutor>(trainer.getExecutor()), nullptr);
    const TrainingRunResult first = trainer.fit(4);
    EXPECT_EQ(first.status, TrainingRunStatus::COMPLETED) << first.errorMessage;
    const std::vector<double> losses = Fixture::epochLosses(*observer, TrainingEventPhase::TRAIN);
    ASSERT_EQ(losses.size(), 4u);
    EXPECT_LT(losses.back(), 0.7 * losses.front()) << losses.front() << " -> " << losses.back();
    ASSERT_TRUE(first.validation.has_value());
    EXPECT_TRUE(first.validation->loss.has_value());
    EXPECT_EQ(observer->events.back().stats.scalars.at("completed_epoch"), 4.0);

    const TrainingRunResult second = trainer.fit(2);
    EXPECT_EQ(second.status, TrainingRunStatus::COMPLETED) << second.errorMessage;
    EXPECT_EQ(observer->events.back().stats.scalars.at("completed_epoch"), 6.0) << "the second fit continues the count";
    const std::vector<double> all = Fixture::epochLosses(*observer, TrainingEventPhase::TRAIN);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_LT(all.back(), losses.back());
}

// A fit whose previous placement nobody else holds trains on that placement; one whose previous
// placement a caller keeps places afresh and leaves the kept one untouched. Both give the same
// losses and weights bit for bit: the placement, the weights and Adam's state and step carry on.
TEST(TrainerEndToEnd, AFollowingFitTrainsOnThePreviousPlacementExactlyAsOnAFreshOne) {
    Fixture f;
    auto reusedObserver = std::make_shared<RecordingObserver>(), freshObserver = std::make_shared<RecordingObserver>();
    Trainer reused = Trainer::Builder().network(classifier(0.05f, true)).trainingData(f.data).observer(reusedObserver).build();
    Trainer fresh = Trainer::Builder().network(classifier(0.05f, true)).trainingData(f.data).observer(freshObserver).build();
    ASSERT_EQ(reused.fit(2).status, TrainingRunStatus::COMPLETED);
    ASSERT_EQ(fresh.fit(2).status, TrainingRunStatus::COMPLETED);
    const PlacedNetwork *firstPlacement = reused.getPlacedNetwork().get();
    const std::shared_ptr<PlacedNetwork> kept = fresh.getPlacedNetwork();
    const std::vector<std::vector<float>> keptAfterFirstFit = parameterValues(*kept);

    ASSERT_EQ(reused.fit(2).status, TrainingRunStatus::COMPLETED);
    ASSERT_EQ(fresh.fit(2).status, TrainingRunStatus::COMPLETED);
    EXPECT_EQ(reused.getPlacedNetwork().get(), firstPlacement);
    EXPECT_NE(fresh.getPlacedNetwork(), kept);
    EXPECT_EQ(parameterValues(*kept), keptAfterFirstFit) << "a kept placement is not trained on";

    auto batchLosses = [](const RecordingObserver &observer) {
        std::vector<double> losses;
        for (const TrainingEvent &event : observer.events)
            if (event.kind == TrainingEventKind::BATCH_COMPLETED && event.stats.phase == TrainingEventPhase::TRAIN)
                losses.push_back(event.stats.loss.value());
        return losses;
    };
    EXPECT_EQ(batchLosses(*reusedObserver), batchLosses(*freshObserver));
    EXPECT_EQ(parameterValues(*reused.getPlacedNetwork()), parameterValues(*fresh.getPlacedNetwork()));
    EXPECT_NE(parameterValues(*reused.getPlacedNetwork()), keptAfterFirstFit) << "the second fit trained";
}

// A fit on the previous placement that fails part-way leaves the placement as the fit before left
// it, as a fit on a fresh placement would: the next fit gives what it would have without the
// failed one.
TEST(TrainerEndToEnd, AFailedFitOnThePreviousPlacementLeavesItAsItWas) {
    Fixture f;
    auto failingObserver = std::make_shared<RecordingObserver>();
    Trainer failing = Trainer::Builder().network(classifier(0.05f, true)).trainingData(f.data).observer(failingObserver).build();
    Trainer plain = Trainer::Builder()
                        .network(classifier(0.05f, true))
                        .trainingData(f.data)
                        .observer(std::make_shared<RecordingObserver>())
                        .build();
    ASSERT_EQ(failing.fit(1).status, TrainingRunStatus::COMPLETED);
    ASSERT_EQ(plain.fit(1).status, TrainingRunStatus::COMPLETED);
    const std::vector<std::vector<float>> afterFirstFit = parameterValues(*failing.getPlacedNetwork());

    int batches = 0;
    failingObserver->onEvent = [&](const TrainingEvent &event) {
        if (event.kind == TrainingEventKind::BATCH_COMPLETED && ++batches == 7)
            throw std::runtime_error("observer gave up");
    };
    EXPECT_THROW(failing.fit(2), std::runtime_error);
    EXPECT_EQ(batches, 7) << "the failed fit trained part of an epoch";
    failingObserver->onEvent = nullptr;
    EXPECT_EQ(parameterValues(*failing.getPlacedNetwork()), afterFirstFit);

    ASSERT_EQ(failing.fit(1).status, TrainingRunStatus::COMPLETED);
    ASSERT_EQ(plain.fit(1).status, TrainingRunStatus::COMPLETED);
    EXPECT_EQ(parameterValues(*failing.getPlacedNetwork()), parameterValues(*plain.getPlacedNetwork()));
}

// Freezing a parameter between two fits of an Adam network: the next fit leaves the frozen
// parameter as the first fit left it while the other one trains on. Its optimizer holds no state
// then, so a save names none for it and the loaded network, thawed, places; thawed in the trainer,
// it trains again.
TEST(TrainerEndToEnd, AParameterFrozenBetweenFitsIsLeftAsItWasSavesAndTrainsAgainWhenThawed) {
    Fixture f;
    std::shared_ptr<Network> network = classifier(0.05f, true);
    Trainer trainer = Trainer::Builder().network(network).trainingData(f.data).observer(std::make_shared<RecordingObserver>()).build();
    ASSERT_EQ(trainer.fit(1).status, TrainingRunStatus::COMPLETED);
    const std::vector<ParameterReference> references = network->getTrainableParameterReferences(false);
    ASSERT_EQ(references.size(), 2u);
    const std::shared_ptr<ParameterSpecification> frozen =
        network->getTrainableLayers().front()->getParameterSpecification(references.front().getParameterName());
    const std::vector<std::vector<float>> afterFirstFit = parameterValues(*trainer.getPlacedNetwork());

    frozen->setTrainingInitiallyEnabled(false);
    const TrainingRunResult second = trainer.fit(1);
    ASSERT_EQ(second.status, TrainingRunStatus::COMPLETED) << second.errorMessage;
    const std::vector<std::vector<float>> afterSecondFit = parameterValues(*trainer.getPlacedNetwork());
    EXPECT_EQ(afterSecondFit.front(), afterFirstFit.front()) << "the frozen parameter is not trained";
    EXPECT_NE(afterSecondFit.back(), afterFirstFit.back()) << "the other parameter trains on";
    const std::filesystem::path saved = f.directory.string() + "-saved";
    trainer.getPlacedNetwork()->save(saved.string(), true, true);
    Network loaded("classifier");
    loaded.load(saved.string());
    loaded.getTrainableLayers().front()->getParameterSpecification(references.front().getParameterName())->setTrainingInitiallyEnabled(true);
    std::vector<VexaImplementation::Event> initialized;
    loaded.place(8, initialized, false);
    for (VexaImplementation::Event &event : initialized)
        event.synchronize();
    std::filesystem::remove_all(saved);

    frozen->setTrainingInitiallyEnabled(true);
    const TrainingRunResult third = trainer.fit(1);
    ASSERT_EQ(third.status, TrainingRunStatus::COMPLETED) << third.errorMessage;
    EXPECT_NE(parameterValues(*trainer.getPlacedNetwork()).front(), afterSecondFit.front()) << "thawed, it trains";
}

TEST(TrainerEndToEnd, TheDebugSynchronousExecutorGivesTheSameLosses) {
    Fixture f;
    auto local = std::make_shared<RecordingObserver>(), debug = std::make_shared<RecordingObserver>();
    Trainer::Builder().network(classifier()).trainingData(f.data).observer(local).build().fit(2);
    Trainer::Builder()
        .network(classifier())
        .trainingData(f.data)
        .observer(debug)
        .executor(std::make_shared<DebugSynchronousTrainingExecutor>())
        .build()
        .fit(2);
    const std::vector<double> a = Fixture::epochLosses(*local, TrainingEventPhase::TRAIN);
    const std::vector<double> b = Fixture::epochLosses(*debug, TrainingEventPhase::TRAIN);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], 1e-5 * std::abs(a[i])) << i;
}

TEST(TrainerEndToEnd, AFitWithModelSelectionLeavesTheBestAndLatestModelsAndTheSelectionMetadata) {
    Fixture f;
    const std::filesystem::path saveDirectory = f.directory.string() + "-models";
    Trainer trainer = Trainer::Builder()
                          .network(classifier())
                          .trainingData(f.data)
                          .observer(std::make_shared<RecordingObserver>())
                          .saveModelDir(saveDirectory.string())
                          .build();
    TrainerFitOptions options;
    options.epochs = 3;
    options.checkBestModelEveryEpochs = 1;
    const TrainingRunResult result = trainer.fit(options);
    EXPECT_EQ(result.status, TrainingRunStatus::COMPLETED) << result.errorMessage;
    EXPECT_TRUE(std::filesystem::is_directory(saveDirectory / "best"));
    EXPECT_TRUE(std::filesystem::is_directory(saveDirectory / "latest"));
    EXPECT_TRUE(std::filesystem::is_regular_file(saveDirectory / "training_selection_metadata.json"));
    EXPECT_EQ(result.bestEpoch, 3u) << "the loss falls every epoch";
    std::filesystem::remove_all(saveDirectory);
}

// The saved model is loaded and placed for evaluation, which keeps the loss and labels that an
// inference placement of a loaded network leaves out.
TEST(TrainerEndToEnd, ASavedModelIsEvaluatedWithItsLoss) {
    Fixture f;
    const std::filesystem::path saveDirectory = f.directory.string() + "-saved";
    Trainer trainer = Trainer::Builder()
                          .network(classifier())
                          .trainingData(f.data)
                          .observer(std::make_shared<RecordingObserver>())
                          .saveModelDir(saveDirectory.string())
                          .build();
    const TrainingRunResult fitted = trainer.fit(1);
    ASSERT_EQ(fitted.status, TrainingRunStatus::COMPLETED) << fitted.errorMessage;
    RecordingObserver observer;
    const TrainingCancellationToken token;
    const TrainingRunResult evaluated = trainer.evaluateSavedTrainingRun(
        "saved", selectedTrainingArtifactModelDirectory(saveDirectory).string(), f.data, ExampleType::VALIDATE,
        TrainingEventPhase::VALIDATE, observer, token);
    EXPECT_EQ(evaluated.status, TrainingRunStatus::COMPLETED) << evaluated.errorMessage;
    ASSERT_TRUE(evaluated.validation.has_value());
    ASSERT_TRUE(evaluated.validation->loss.has_value());
    EXPECT_TRUE(std::isfinite(*evaluated.validation->loss));
    EXPECT_NEAR(*evaluated.validation->loss, Fixture::epochLosses(observer, TrainingEventPhase::VALIDATE).at(0), 1e-5);
    std::filesystem::remove_all(saveDirectory);
}

TEST(TrainerEndToEnd, AOnePhaseProgramTrainsAsItsComposedGraphNamedAfterItsFirstNetworkAndStep) {
    Fixture f;
    const std::shared_ptr<Network> network = classifier();
    auto phase = std::make_shared<TrainingPhase>("only", network, true);
    auto step = std::make_shared<TrainingStep>("s", std::vector<std::shared_ptr<TrainingPhase>>{phase},
                                               network->getDefaultOptimizer(), std::vector<ParameterReference>{}, 1,
                                               TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP,
                                               std::vector<TrainingInputBinding>{}, true);
    auto program = std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{step});
    TrainingRunRequest request;
    const NativeQueuedExecutionGraph graph = resolveNativeQueuedExecutionGraph(request, program, false);
    ASSERT_NE(graph.network, nullptr);
    EXPECT_TRUE(graph.composed);
    EXPECT_EQ(graph.network->getNetworkName(), "classifier_joined_s");
    EXPECT_EQ(graph.program->getStep(0).getPhases().front()->getName(), "s_active_graph");

    auto observer = std::make_shared<RecordingObserver>();
    Trainer trainer = Trainer::Builder().trainingProgram(program).trainingData(f.data).observer(observer).build();
    const TrainingRunResult result = trainer.fit(2);
    EXPECT_EQ(result.status, TrainingRunStatus::COMPLETED) << result.errorMessage;
    const std::vector<double> losses = Fixture::epochLosses(*observer, TrainingEventPhase::TRAIN);
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_LT(losses.back(), losses.front());
}

// One NaN or infinite feature makes the predictions of its batch non-finite; the loss must say so
// (not a clamped probability), so that the fit fails instead of reporting a NaN model as trained.
TEST(TrainerEndToEnd, ANonFiniteFeatureFailsTheFitAtItsFirstBatch) {
    for (const float poison : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        Fixture f(poison);
        Trainer trainer =
            Trainer::Builder().network(classifier()).trainingData(f.data).observer(std::make_shared<RecordingObserver>()).build();
        const TrainingRunResult result = trainer.fit(2);
        EXPECT_EQ(result.status, TrainingRunStatus::FAILED) << poison;
        EXPECT_EQ(result.exceptionType, "TrainingNonFiniteLossDetected") << poison;
        EXPECT_EQ(result.errorMessage.rfind("non-finite training loss detected at epoch 1", 0), 0u) << result.errorMessage;
        EXPECT_EQ(trainer.getPlacedNetwork(), nullptr) << "no fit completed";
        EXPECT_NE(result.errorMessage.find("The trainer holds no placed network until a fit completes"),
                  std::string::npos)
            << result.errorMessage;
    }
}

// Every loss of the run is finite, but its last update overflows the weights: the fit still fails.
TEST(TrainerEndToEnd, AFitWhoseLastUpdateOverflowsTheWeightsIsNotCompleted) {
    Fixture f(1.0e30f);
    auto data = std::make_shared<TrainingData>(
        f.dataset, DatasetSplitManifest(*f.dataset, ExampleIndexSet::contiguous(0, 8), ExampleIndexSet::contiguous(80, 0), std::nullopt),
        BatchPolicy(8, false, std::nullopt), DatasetAccessPolicy{}, "overflowing");
    Trainer trainer = Trainer::Builder()
                          .network(classifier(1.0e30f))
                          .trainingData(data)
                          .observer(std::make_shared<RecordingObserver>())
                          .build();
    const TrainingRunResult result = trainer.fit(1);
    EXPECT_EQ(result.status, TrainingRunStatus::FAILED);
    EXPECT_EQ(result.exceptionType, "TrainingNonFiniteLossDetected");
    EXPECT_EQ(result.errorMessage.rfind("non-finite parameters detected after epoch 1: layer ", 0), 0u) << result.errorMessage;
    EXPECT_NE(result.errorMessage.find("parameter 'weights' holds "), std::string::npos) << result.errorMessage;
    // Refused as a non-finite loss is: the broken placement is not handed out.
    EXPECT_EQ(trainer.getPlacedNetwork(), nullptr);
    EXPECT_NE(result.errorMessage.find("The trainer holds no placed network until a fit completes"), std::string::npos)
        << result.errorMessage;
}

namespace {

/// Keeps a SIGINT raised by a test from ending the test program should it arrive outside a run.
struct IgnoredSigint {
    IgnoredSigint() { previous = std::signal(SIGINT, SIG_IGN); }
    ~IgnoredSigint() { std::signal(SIGINT, previous); }
    void (*previous)(int) = nullptr;
};

}  // namespace

// Ctrl-C during a fit keeps what the fit trained: the placed network holds whole steps (those of a
// plain run of as many batches), saveModel saves exactly that, and the next fit trains on from it.
// Interrupted as a first fit, as a following fit on the previous placement, and as a following fit
// whose restart conditions run it on a copy of the trainer.
TEST(TrainerEndToEnd, AnInterruptedFitKeepsItsTrainingForSaveModelAndTheNextFit) {
    struct Case {
        const char *name;
        bool afterACompletedFit;
        bool withRestartCondition;
    };
    constexpr uint64_t INTERRUPTED_AT_BATCH = 4, MAX_IN_FLIGHT = 2;
    IgnoredSigint ignored;
    for (const Case &c : {Case{"first fit", false, false}, Case{"on the previous placement", true, false},
                          Case{"under a restart condition", true, true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TrainingRuntimeConfig config;
        config.maxInFlightBatches = MAX_IN_FLIGHT;
        auto build = [&](std::shared_ptr<RecordingObserver> observer) {
            return Trainer::Builder().network(classifier(0.05f, true)).trainingData(f.data).runtimeConfig(config).observer(observer).build();
        };
        auto observer = std::make_shared<RecordingObserver>();
        Trainer trainer = build(observer);
        if (c.afterACompletedFit)
            ASSERT_EQ(trainer.fit(1).status, TrainingRunStatus::COMPLETED);
        const PlacedNetwork *completedPlacement = trainer.getPlacedNetwork().get();

        uint64_t trainingBatches = 0;
        observer->onEvent = [&](const TrainingEvent &event) {
            if (event.kind == TrainingEventKind::BATCH_COMPLETED && event.stats.phase == TrainingEventPhase::TRAIN &&
                ++trainingBatches == INTERRUPTED_AT_BATCH)
                std::raise(SIGINT);
        };
        TrainerFitOptions options;
        options.epochs = 3;
        // Checks nothing in three epochs, but runs each attempt on a copy of the trainer.
        if (c.withRestartCondition)
            options.restartConditions = {TrainingRestartPolicy{std::nullopt, std::nullopt, 5, 0.0, 0}};
        const uint64_t epochsBefore = trainer.getSelectedEpoch();
        try {
            trainer.fit(options);
            ADD_FAILURE() << "the fit was not interrupted";
        } catch (const TrainingInterrupted &interrupted) {
            EXPECT_EQ(std::string(interrupted.what()),
                      "Native queued trainer interrupted by SIGINT. The trainer keeps its placed network as the last "
                      "finished training step left it: saveModel saves it, getPlacedNetwork() runs it, and the next "
                      "fit trains on from it.");
        }
        observer->onEvent = nullptr;
        ASSERT_NE(trainer.getPlacedNetwork(), nullptr);
        if (c.afterACompletedFit && !c.withRestartCondition)
            EXPECT_EQ(trainer.getPlacedNetwork().get(), completedPlacement) << "trained on the previous placement";
        EXPECT_EQ(trainer.getSelectedEpoch(), epochsBefore) << "the interrupted epoch is not counted";
        const std::vector<std::vector<float>> interrupted = parameterValues(*trainer.getPlacedNetwork());

        // The weights are those of a plain run of some whole number of batches: the popped ones and
        // at most the ones in flight behind them.
        std::optional<Trainer> matched;
        for (uint64_t batches = INTERRUPTED_AT_BATCH; batches <= INTERRUPTED_AT_BATCH + MAX_IN_FLIGHT + 1 && !matched; ++batches) {
            Trainer plain = build(std::make_shared<RecordingObserver>());
            if (c.afterACompletedFit)
                ASSERT_EQ(plain.fit(1).status, TrainingRunStatus::COMPLETED);
            TrainerFitOptions partial;
            partial.epochs = 1;
            partial.maxTrainingBatchesPerEpoch = batches;
            ASSERT_EQ(plain.fit(partial).status, TrainingRunStatus::COMPLETED);
            if (parameterValues(*plain.getPlacedNetwork()) == interrupted)
                matched = plain;
        }
        ASSERT_TRUE(matched.has_value()) << "the interrupted weights are not those after a whole step";

        const std::filesystem::path saved = f.directory.string() + "-interrupted";
        trainer.saveModel(saved.string(), true, true);
        Network loaded("classifier");
        loaded.load(saved.string());
        std::vector<VexaImplementation::Event> initialized;
        const std::shared_ptr<PlacedNetwork> placedLoaded = loaded.place(8, initialized, false);
        for (VexaImplementation::Event &event : initialized)
            event.synchronize();
        // A loaded network lists its parameters in an order of its own.
        std::vector<std::vector<float>> loadedValues = parameterValues(*placedLoaded), savedValues = interrupted;
        std::sort(loadedValues.begin(), loadedValues.end());
        std::sort(savedValues.begin(), savedValues.end());
        EXPECT_EQ(loadedValues, savedValues);
        std::filesystem::remove_all(saved);

        // The next fit trains on from exactly those weights (and Adam's state after those steps).
        const TrainingRunResult next = trainer.fit(1);
        ASSERT_EQ(next.status, TrainingRunStatus::COMPLETED) << next.errorMessage;
        EXPECT_EQ(observer->events.back().stats.scalars.at("completed_epoch"), static_cast<double>(epochsBefore + 1));
        ASSERT_EQ(matched->fit(1).status, TrainingRunStatus::COMPLETED);
        EXPECT_EQ(parameterValues(*trainer.getPlacedNetwork()), parameterValues(*matched->getPlacedNetwork()));
        EXPECT_NE(parameterValues(*trainer.getPlacedNetwork()), interrupted);
    }
}

// An interrupted fit finalizes nothing: the saved model directory of the fit before stays as it was,
// and the trainer, whose last fit saved none now, continues from the kept placement.
TEST(TrainerEndToEnd, AnInterruptedFitLeavesTheSavedModelDirectoryAsItWas) {
    IgnoredSigint ignored;
    Fixture f;
    const std::filesystem::path saveDirectory = f.directory.string() + "-models";
    auto observer = std::make_shared<RecordingObserver>();
    Trainer trainer = Trainer::Builder()
                          .network(classifier())
                          .trainingData(f.data)
                          .observer(observer)
                          .saveModelDir(saveDirectory.string())
                          .saveModelOverwrite(true)
                          .build();
    ASSERT_EQ(trainer.fit(1).status, TrainingRunStatus::COMPLETED);
    ASSERT_TRUE(trainer.getTrainedArtifactModelDirectory().has_value());
    auto metadata = [&] {
        std::ifstream file(saveDirectory / "training_selection_metadata.json");
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const std::string before = metadata();
    const auto savedAt = std::filesystem::last_write_time(saveDirectory / "latest");

    int batches = 0;
    observer->onEvent = [&](const TrainingEvent &event) {
        if (event.kind == TrainingEventKind::BATCH_COMPLETED && ++batches == 3)
            std::raise(SIGINT);
    };
    EXPECT_THROW(trainer.fit(2), TrainingInterrupted);
    observer->onEvent = nullptr;
    EXPECT_EQ(metadata(), before);
    EXPECT_EQ(std::filesystem::last_write_time(saveDirectory / "latest"), savedAt);
    EXPECT_FALSE(trainer.getTrainedArtifactModelDirectory().has_value());
    EXPECT_NE(trainer.getPlacedNetwork(), nullptr);

    ASSERT_EQ(trainer.fit(1).status, TrainingRunStatus::COMPLETED);
    EXPECT_EQ(trainer.getTrainedArtifactModelDirectory(), std::optional<std::string>((saveDirectory / "latest").string()));
    EXPECT_NE(metadata(), before);
    std::filesystem::remove_all(saveDirectory);
}

// The check reads every parameter back at once: a value past the first parameter's copy is found in
// its own parameter, and an infinity counts as a NaN does.
TEST(TrainerEndToEnd, TheParameterCheckNamesTheParameterHoldingANonFiniteValue) {
    Fixture f;
    Trainer trainer = Trainer::Builder().network(classifier()).trainingData(f.data).observer(std::make_shared<RecordingObserver>()).build();
    ASSERT_EQ(trainer.fit(1).status, TrainingRunStatus::COMPLETED);
    PlacedNetwork &placed = *trainer.getPlacedNetwork();
    EXPECT_EQ(placed.describeFirstNonFiniteParameter(), std::nullopt);
    // The layer's last parameter: its copy lies past the first one's.
    const ParameterReference reference = placed.getNetwork().getTrainableParameterReferences(false).back();
    const auto layer = std::dynamic_pointer_cast<VexaImplementation::TrainableLayer>(
        placed.getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(reference.getParameterizableId()));
    VexaImplementation::Tensor biases = layer->getParameter(reference.getParameterName())->getStorage().value();
    const float poison[2] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    ASSERT_EQ(cudaMemcpy(static_cast<float *>(biases.getMemPtr<void>()) + 1, poison, sizeof(poison), cudaMemcpyHostToDevice),
              cudaSuccess);
    EXPECT_EQ(placed.describeFirstNonFiniteParameter(),
              "layer FullyConnected (id " + std::to_string(reference.getParameterizableId()) +
                  ") parameter '" + reference.getParameterName() + "' holds 2 NaN or infinite of " +
                  std::to_string(CLASSES) + " values");
}
