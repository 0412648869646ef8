// Ensembles on the emulated platform: two small classifiers trained side by side on a written
// dataset, their saved models composed into one evaluator, and its losses against a host reference
// of the weighted-mean predictions.
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Training/TrainerRunSupport.h"
#include "DeepLearning/Api/Training/TrainingRunsEnsembleEvaluation.h"
#include "Support/ThrownText.h"
#include "TrainingRuns/TrainingRunsTestSupport.h"
#include "TrainingRuns/WrittenTrainingData.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include <cmath>
#include <limits>
#include <filesystem>
#include <random>

using namespace Vexa;
using namespace TrainingRunsTest;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

/// The "predictions" of the network saved as `networkName` in `directory` for rows [first, first + count).
std::vector<float> savedPredictions(const WrittenData &written, const std::string &directory,
                                    const std::string &networkName, uint64_t first, uint64_t count) {
    // The network is built only from the name and then filled from the directory, so one helper
    // reads back both the members and the saved ensembles.
    Network network(networkName);
    network.load(directory);
    // The same count sizes the placement and the first dimension of both tensors, so the requested
    // rows go through in a single infer call and no partial batch has to be handled.
    const auto placed = placeInferenceNetworkWithSerializedStartup(network, static_cast<uint32_t>(count));
    VexaImplementation::Tensor x(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                 VexaImplementation::TensorDescriptor(DataType::FP32, {count, FEATURES}));
    VexaImplementation::Tensor y(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                 VexaImplementation::TensorDescriptor(DataType::FP32, {count, CLASSES}));
    // Rows lie one after another in a flat array, so the copy starts at first * FEATURES. With the
    // four features that the one-member test below expects, row 16 starts at element 64. The
    // caller must keep first + count within the written rows, as nothing here checks it.
    std::copy_n(written.examples.begin() + first * FEATURES, count * FEATURES, x.getMemPtr<float>());
    std::copy_n(written.labels.begin() + first * CLASSES, count * CLASSES, y.getMemPtr<float>());
    std::map<std::string, VexaImplementation::Tensor> inputs = {{"examples", x}};
    // Labels are handed over only when the loaded network declares an input of that name, so the
    // helper works for networks with and without it.
    for (const std::string &name : network.getExternalNetworkInputNames())
        if (name == "labels")
            inputs.emplace("labels", y);
    const auto outputs = placed->infer(inputs);
    VexaImplementation::Tensor predictions = outputs.at("predictions");
    const float *values = predictions.getMemPtr<float>();
    // The values are copied into a vector of their own, because the pointer leads into a tensor
    // that is local to this function.
    return std::vector<float>(values, values + count * CLASSES);
}

/// Each member's class probabilities for rows [first, first + count), from its saved model.
std::vector<std::vector<float>> memberProbabilities(const WrittenData &written, const std::vector<std::string> &names,
                                                    uint64_t first, uint64_t count) {
    // The outer order is that of the names. Callers rely on it, since referenceLoss pairs
    // probabilities[m] with weights[m].
    std::vector<std::vector<float>> probabilities;
    for (const std::string &name : names)
        probabilities.push_back(savedPredictions(
            written, selectedTrainingArtifactModelDirectory(std::filesystem::path(written.modelDirectory(name))).string(),
            name, first, count));
    return probabilities;
}

/// Mean cross entropy of the weighted-mean class probabilities, over the rows.
double referenceLoss(const WrittenData &written, const std::vector<std::vector<float>> &probabilities,
                     const std::vector<double> &weights, uint64_t first, uint64_t count) {
    // Only the ratio of the weights matters, because each one is divided by this sum. Their sum
    // must not be zero, and there must be at least one weight for each member.
    double total = 0.0, weightSum = 0.0;
    for (double w : weights)
        weightSum += w;
    for (uint64_t row = 0; row < count; ++row)
        for (uint64_t c = 0; c < CLASSES; ++c) {
            // Averaging comes before the logarithm, so this is not the mean of the members'
            // losses. With weights 1 and 3 and member probabilities 0.2 and 0.6, p is 0.2 / 4 +
            // 1.8 / 4 = 0.5.
            double p = 0.0;
            for (size_t m = 0; m < probabilities.size(); ++m)
                p += weights[m] * probabilities[m][row * CLASSES + c] / weightSum;
            // Labels are indexed from the start of the dataset, so they need the offset by first,
            // while the probabilities already begin at the first requested row. Every p must be
            // above zero: a zero would give an infinite logarithm, and NaN where the label is zero
            // too.
            total -= written.labels[(first + row) * CLASSES + c] * std::log(p);
        }
    return total / static_cast<double>(count);
}

}  // namespace

/// Two members of group "my run#1" (weights 1 and 3), trained once for the whole suite.
class EnsembleOfTwo : public testing::Test {
   protected:
    // Training is the costly part, so its outcome is kept in static members for all tests of the
    // suite. A test that needs other member states must change a copy, or it would alter what the
    // remaining tests see.
    static void SetUpTestSuite() {
        QuietStderr quiet;
        // Capturing has to begin before the fit, because the first test looks for the ensemble
        // report line in this text.
        testing::internal::CaptureStdout();
        written = new WrittenData();
        TrainingRuns runs({spec("a", realTrainer(*written, "a"), GROUP, 1.0),
                           spec("b", realTrainer(*written, "b"), GROUP, 3.0)},
                          TrainingRunsFailurePolicy::CONTINUE, 0.0);
        TrainingRunsEvaluationOptions evaluation;
        // Test data is supplied here so that the runs and the ensemble also get test losses, which
        // the first test requires to be present.
        evaluation.test_data = written->data;
        result = new TrainingRunsResult(runs.fit(epochs(1), evaluation));
        printed = new std::string(testing::internal::GetCapturedStdout());
    }
    static void TearDownTestSuite() {
        delete result;
        delete printed;
        delete written;
    }
    static std::string outputDirectory(const std::string &name) { return (written->root / name).string(); }

    // The space and the '#' are deliberate test input: both show up as underscores in the saved
    // network name "ensemble_my_run_1".
    static inline const std::string GROUP = "my run#1";
    static inline WrittenData *written = nullptr;
    static inline TrainingRunsResult *result = nullptr;
    static inline std::string *printed = nullptr;
};

TEST_F(EnsembleOfTwo, TheEnsembleLossesAreThoseOfTheWeightedMeanPredictions) {
    ASSERT_TRUE(result->allCompleted()) << result->runs[0].errorMessage << result->runs[1].errorMessage;
    const TrainingEnsembleResult &ensemble = result->ensemble(GROUP);
    // The message operand is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(ensemble.evaluationErrors.empty()) << ensemble.evaluationErrors.front();
    ASSERT_EQ(ensemble.namedLossResults.size(), 1u);
    EXPECT_EQ(ensemble.namedLossResults[0].name, "loss");
    const std::vector<double> weights = {1.0, 3.0};
    // Rows 0 to 11 are the reference for the training loss and rows 16 to 21 for the test loss.
    // Rows 12 to 15 enter neither, so a loss taken over the wrong range would not match.
    const double trainReference = referenceLoss(*written, memberProbabilities(*written, {"a", "b"}, 0, 12), weights, 0, 12);
    const double testReference = referenceLoss(*written, memberProbabilities(*written, {"a", "b"}, 16, 6), weights, 16, 6);
    ASSERT_TRUE(ensemble.ensembleTrainingLoss.has_value());
    ASSERT_TRUE(ensemble.ensembleTestLoss.has_value());
    // The tolerance is relative, 1e-5 of the reference, so it scales with whatever loss the
    // training happens to reach.
    EXPECT_NEAR(*ensemble.ensembleTrainingLoss, trainReference, 1e-5 * trainReference);
    EXPECT_NEAR(*ensemble.ensembleTestLoss, testReference, 1e-5 * testReference);

    // Each member's own test loss is that of its predictions alone.
    for (const auto &[index, name] : std::vector<std::pair<size_t, std::string>>{{0, "a"}, {1, "b"}}) {
        // With one member of weight 1.0 the weighted mean is that member's own prediction, so the
        // same reference function gives its plain cross entropy.
        const double own = referenceLoss(*written, memberProbabilities(*written, {name}, 16, 6), {1.0}, 16, 6);
        ASSERT_TRUE(result->runs[index].test.has_value());
        ASSERT_TRUE(result->runs[index].test->loss.has_value());
        EXPECT_NEAR(*result->runs[index].test->loss, own, 1e-5 * own);
        // The same loss is reported in two places, the run's result and the ensemble's member
        // entry, and both are held to the one reference.
        ASSERT_TRUE(ensemble.members[index].testLoss.has_value());
        EXPECT_NEAR(*ensemble.members[index].testLoss, own, 1e-5 * own);
    }
    EXPECT_NE(printed->find("INFO runs ensemble:"), std::string::npos) << *printed;
}

TEST_F(EnsembleOfTwo, ASavedEnsemblePredictsTheWeightedMeanOfItsMembers) {
    QuietStderr quiet;
    const std::string directory = outputDirectory("saved");
    // This first save must come before the checks below, which need the directory to exist. "auto"
    // accepts the unequal weights 1 and 3 and has to produce the weighted mean.
    EXPECT_EQ(result->saveEnsemble(GROUP, directory, "auto", false), directory);
    const std::vector<float> saved = savedPredictions(*written, directory, "ensemble_my_run_1", 16, 6);
    const std::vector<std::vector<float>> members = memberProbabilities(*written, {"a", "b"}, 16, 6);
    ASSERT_EQ(saved.size(), members[0].size());
    for (size_t i = 0; i < saved.size(); ++i)
        EXPECT_NEAR(saved[i], (members[0][i] + 3.0f * members[1][i]) / 4.0f, 1e-6f) << i;

    // The last argument decides about an existing directory: false refuses it and true writes over
    // it, as the next two calls show.
    EXPECT_EQ(thrownText([&] { result->saveEnsemble(GROUP, directory, "auto", false); }),
              "TrainingRunsResult.save_ensemble output directory already exists: " + directory);
    EXPECT_EQ(thrownText([&] { result->saveEnsemble(GROUP, directory, "auto", true); }), "<no exception>");
    // Overwriting is allowed here, so the refusal can come only from the aggregation: a plain mean
    // would ignore the weights 1 and 3.
    EXPECT_EQ(thrownText([&] { result->saveEnsemble(GROUP, directory, "mean", true); }),
              "TrainingRunsResult.save_ensemble aggregation='mean' cannot be used with non-unit completed ensemble "
              "weights; use aggregation='weighted_mean' or aggregation='auto'.");
    // Aggregation names are case-sensitive, so a capital letter is enough to make one unknown.
    EXPECT_EQ(thrownText([&] { result->saveEnsemble(GROUP, directory, "Mean", true); }),
              "TrainingRunsResult.save_ensemble aggregation must be 'auto', 'mean', or 'weighted_mean'.");
}

TEST_F(EnsembleOfTwo, SavingOverAMembersModelIsRefusedAndLeavesItIntact) {
    QuietStderr quiet;
    const std::string member = written->modelDirectory("a");
    // Overlap is tried in three ways: the member's own directory, a directory inside it, and the
    // root that the suite writes under. Overwriting is allowed in each call, so mere existence of
    // the directory is not what stops the save.
    const std::vector<std::string> overlapping = {member, member + "/latest", written->root.string()};
    for (const std::string &directory : overlapping)
        EXPECT_TRUE(VexaTest::contains(thrownText([&] { result->saveEnsemble(GROUP, directory, "auto", true); }),
                                       "overlaps the saved model of member 'a'"))
            << directory;
    // The member is loaded and run again after the refusals. The size is 1 whenever that succeeds;
    // damaged or removed model files would show up as an exception instead.
    EXPECT_EQ(memberProbabilities(*written, {"a"}, 16, 6).size(), 1u);
}

TEST_F(EnsembleOfTwo, AOneMemberGroupSavesTheMembersOwnLayersAndNames) {
    QuietStderr quiet;
    // The changes below go to a copy, so the shared result keeps both members completed for the
    // other tests.
    TrainingRunsResult oneCompleted = *result;
    TrainingEnsembleResult &ensemble = oneCompleted.ensembles.at(0);
    // Marking "b" as failed leaves "a" as the only completed member, and the lowered minimum lets
    // the group be saved with just that one.
    ensemble.members[1].status = TrainingRunStatus::FAILED;
    ensemble.minSuccessfulModels = 1;
    const std::string directory = outputDirectory("single");
    oneCompleted.saveEnsemble(GROUP, directory, "", false);
    auto saved = std::make_shared<Network>("ensemble_my_run_1");
    saved->load(directory);
    // No member scope: one input of the member's own name, no pass-through input per member.
    EXPECT_EQ(inputSignatureToString(collectNetworkInputSignature(saved)), "{examples:[4]:fp32:batch_excluded}");
    EXPECT_EQ(outputSignatureToString(collectNetworkOutputSignature(saved)), "{predictions:[3]:fp32}");
    // Equality is exact, unlike the 1e-6 tolerance for two members, because no averaging may touch
    // a single member's predictions.
    EXPECT_EQ(savedPredictions(*written, directory, "ensemble_my_run_1", 16, 6),
              memberProbabilities(*written, {"a"}, 16, 6)[0]);

    // Only the minimum changes from the earlier save that worked, and overwriting is on, so the
    // count of completed members is the sole cause of the refusal.
    ensemble.minSuccessfulModels = 2;
    EXPECT_EQ(thrownText([&] { oneCompleted.saveEnsemble(GROUP, directory, "", true); }),
              "TrainingRunsResult.save_ensemble requires ensemble group 'my run#1' to have at least 2 completed "
              "member(s); only 1 completed.");
}

TEST(EnsembleEvaluation, MemberLossesAverageByTheirExamplesAndAnyUnusableMemberMakesTheLossMissing) {
    // Losses come first and example counts second: (1.0 * 8 + 3.0 * 2) / (8 + 2) = 14 / 10 = 1.4.
    EXPECT_DOUBLE_EQ(*weightedMeanOverMembers({1.0, 3.0}, {8.0, 2.0}), 1.4);
    // Each of these must give no value at all rather than an average over the members that remain,
    // which would pass for the loss of the whole group.
    const std::vector<std::pair<std::vector<std::optional<double>>, std::vector<double>>> missing = {
        {{1.0, 3.0}, {8.0, 0.0}},                                        // a member that evaluated no example
        {{1.0, std::nullopt}, {8.0, 2.0}},                               // a member without the loss
        {{1.0, 3.0}, {8.0, std::numeric_limits<double>::infinity()}},    // a weight that is no count
        {{1.0}, {8.0, 2.0}},                                             // a member left out
        {{}, {}},
    };
    for (size_t i = 0; i < missing.size(); ++i)
        EXPECT_FALSE(weightedMeanOverMembers(missing[i].first, missing[i].second).has_value()) << i;
}
