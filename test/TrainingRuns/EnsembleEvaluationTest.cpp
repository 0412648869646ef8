// Ensembles on the emulated platform: two small classifiers trained side by side on a written
// dataset, their saved models composed into one evaluator, and its losses against a host reference
// of the weighted-mean predictions.
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Training/TrainerRunSupport.h"
#include "DeepLearning/Api/Training/TrainingRunsEnsembleEvaluation.h"
#include "Support/ThrownText.h"
#include "TrainingRuns/TrainingRunsTestSupport.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include <cmath>
#include <filesystem>
#include <random>

using namespace Vexa;
using namespace TrainingRunsTest;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

constexpr uint64_t FEATURES = 4, CLASSES = 3, EXAMPLES = 22, BATCH = 8;

/// Random examples with one-hot labels; rows 0-11 train (a partial tail batch of 4), 12-15
/// validate, 16-21 test (one partial batch of 6).
struct WrittenData {
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("vexa-runs-e2e-" + std::to_string(::getpid()));
    std::vector<float> examples, labels;
    std::shared_ptr<TrainingData> data;

    WrittenData() {
        std::mt19937 random(11);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (uint64_t e = 0; e < EXAMPLES; ++e) {
            for (uint64_t f = 0; f < FEATURES; ++f)
                examples.push_back(uniform(random));
            for (uint64_t c = 0; c < CLASSES; ++c)
                labels.push_back(c == e % CLASSES ? 1.0f : 0.0f);
        }
        std::filesystem::remove_all(root);
        const DatasetLayout layout = DatasetLayout::fromTensorShapes(
            {{"examples", {FEATURES}, DataType::FP32}, {"labels", {CLASSES}, DataType::FP32}});
        DatasetWriter writer(root / "data", layout, 64, EXAMPLES, false);
        writer.writeIndexedExamples(
            {{"examples", {DataType::FP32, {EXAMPLES, FEATURES}, examples.data(), examples.size() * sizeof(float)}},
             {"labels", {DataType::FP32, {EXAMPLES, CLASSES}, labels.data(), labels.size() * sizeof(float)}}});
        writer.close();
        const std::shared_ptr<FileDataset> dataset = FileDataset::open(root / "data");
        data = std::make_shared<TrainingData>(
            dataset,
            DatasetSplitManifest(*dataset, ExampleIndexSet::contiguous(0, 12), ExampleIndexSet::contiguous(12, 4),
                                 ExampleIndexSet::contiguous(16, 6)),
            BatchPolicy(BATCH, false, std::nullopt), DatasetAccessPolicy{}, "written");
    }
    ~WrittenData() { std::filesystem::remove_all(root); }

    std::string modelDirectory(const std::string &name) const { return (root / name).string(); }
};

std::shared_ptr<Network> classifier(const std::string &name) {
    FullyConnectedExampleNetwork description;
    description.name = name;
    description.examplesDimensions = {FEATURES};
    description.layers = {{static_cast<uint32_t>(CLASSES), 0, FullyConnectedExampleLayer::Activation::NONE}};
    description.numClasses = CLASSES;
    description.labelsDataType = DataType::FP32;
    description.withAccuracy = false;
    auto network = std::make_shared<Network>(buildFullyConnectedExampleNetwork(description));
    Sgd::Builder().network(*network).initialLearningRate(0.5f).build();
    return network;
}

std::shared_ptr<Trainer> realTrainer(const WrittenData &written, const std::string &name) {
    return std::make_shared<Trainer>(Trainer::Builder()
                                         .network(classifier(name))
                                         .trainingData(written.data)
                                         .observer(std::make_shared<TrainerTest::CountingObserver>())
                                         .saveModelDir(written.modelDirectory(name))
                                         .build());
}

/// Each member's class probabilities ("predictions") for rows [first, first + count), from its saved model.
std::vector<std::vector<float>> memberProbabilities(const WrittenData &written, const std::vector<std::string> &names,
                                             uint64_t first, uint64_t count) {
    std::vector<std::vector<float>> logits;
    for (const std::string &name : names) {
        Network network(name);
        network.load(selectedTrainingArtifactModelDirectory(std::filesystem::path(written.modelDirectory(name))).string());
        const auto placed = placeInferenceNetworkWithSerializedStartup(network, static_cast<uint32_t>(count));
        VexaImplementation::Tensor x(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                     VexaImplementation::TensorDescriptor(DataType::FP32, {count, FEATURES}));
        VexaImplementation::Tensor y(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                     VexaImplementation::TensorDescriptor(DataType::FP32, {count, CLASSES}));
        std::copy_n(written.examples.begin() + first * FEATURES, count * FEATURES, x.getMemPtr<float>());
        std::copy_n(written.labels.begin() + first * CLASSES, count * CLASSES, y.getMemPtr<float>());
        const auto outputs = placed->infer({{"examples", x}, {"labels", y}});
        VexaImplementation::Tensor predictions = outputs.at("predictions");
        const float *values = predictions.getMemPtr<float>();
        logits.emplace_back(values, values + count * CLASSES);
    }
    return logits;
}

/// Mean cross entropy of the weighted-mean class probabilities, over the rows.
double referenceLoss(const WrittenData &written, const std::vector<std::vector<float>> &probabilities,
                     const std::vector<double> &weights, uint64_t first, uint64_t count) {
    double total = 0.0, weightSum = 0.0;
    for (double w : weights)
        weightSum += w;
    for (uint64_t row = 0; row < count; ++row)
        for (uint64_t c = 0; c < CLASSES; ++c) {
            double p = 0.0;
            for (size_t m = 0; m < probabilities.size(); ++m)
                p += weights[m] * probabilities[m][row * CLASSES + c] / weightSum;
            total -= written.labels[(first + row) * CLASSES + c] * std::log(p);
        }
    return total / static_cast<double>(count);
}

}  // namespace

TEST(EnsembleEvaluation, TheEnsembleLossesAreThoseOfTheWeightedMeanPredictions) {
    QuietStderr quiet;
    testing::internal::CaptureStdout();
    WrittenData written;
    TrainingRuns runs({spec("a", realTrainer(written, "a"), std::string("g"), 1.0),
                       spec("b", realTrainer(written, "b"), std::string("g"), 3.0)},
                      TrainingRunsFailurePolicy::CONTINUE, 0.0);
    TrainingRunsEvaluationOptions evaluation;
    evaluation.test_data = written.data;
    const TrainingRunsResult result = runs.fit(epochs(1), evaluation);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.allCompleted()) << result.runs[0].errorMessage << result.runs[1].errorMessage;

    const TrainingEnsembleResult &ensemble = result.ensemble("g");
    EXPECT_TRUE(ensemble.evaluationErrors.empty()) << ensemble.evaluationErrors.front();
    ASSERT_EQ(ensemble.namedLossResults.size(), 1u);
    EXPECT_EQ(ensemble.namedLossResults[0].name, "loss");
    const std::vector<double> weights = {1.0, 3.0};
    const double trainReference = referenceLoss(written, memberProbabilities(written, {"a", "b"}, 0, 12), weights, 0, 12);
    const double testReference = referenceLoss(written, memberProbabilities(written, {"a", "b"}, 16, 6), weights, 16, 6);
    ASSERT_TRUE(ensemble.ensembleTrainingLoss.has_value());
    ASSERT_TRUE(ensemble.ensembleTestLoss.has_value());
    EXPECT_NEAR(*ensemble.ensembleTrainingLoss, trainReference, 1e-5 * trainReference);
    EXPECT_NEAR(*ensemble.ensembleTestLoss, testReference, 1e-5 * testReference);

    // Each member's own test loss is that of its predictions alone.
    for (const auto &[index, name] : std::vector<std::pair<size_t, std::string>>{{0, "a"}, {1, "b"}}) {
        const double own = referenceLoss(written, memberProbabilities(written, {name}, 16, 6), {1.0}, 16, 6);
        ASSERT_TRUE(result.runs[index].test.has_value());
        ASSERT_TRUE(result.runs[index].test->loss.has_value());
        EXPECT_NEAR(*result.runs[index].test->loss, own, 1e-5 * own);
        ASSERT_TRUE(ensemble.members[index].testLoss.has_value());
        EXPECT_NEAR(*ensemble.members[index].testLoss, own, 1e-5 * own);
    }
    EXPECT_NE(printed.find("INFO runs ensemble:"), std::string::npos) << printed;
}

