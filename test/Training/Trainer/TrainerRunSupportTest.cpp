/*
 * Checks helpers that a trainer run uses to find a saved model folder, to label a training program
 * for the history and to collect networks whose optimizers wait for a reset. The folder test adds
 * subfolders to a temporary directory step by step and asks again after each. The program test
 * builds steps from enabled and disabled phases over three small networks, then checks which names
 * and networks come back and in what order.
 */
#include "DeepLearning/Api/Training/TrainerRunSupport.h"

#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "Data/DataTestFolder.h"
#include "Training/Programs/ProgramTestNetworks.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Vexa;

namespace {

using PhaseList = std::vector<std::shared_ptr<TrainingPhase>>;

std::shared_ptr<TrainingStep> stepOf(const std::string &name, PhaseList phases, bool enabled = true) {
    return std::make_shared<TrainingStep>(name, std::move(phases), nullptr, std::vector<ParameterReference>{}, 1,
                                          TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP,
                                          std::vector<TrainingInputBinding>{}, enabled);
}

/// x -> weighted (one trainable parameter) -> loss.
ProgramTest::PhaseNetwork trainableNetwork() {
    // The parameter "w" is what makes a phase over this network count as trainable in the label
    // test.
    ProgramTest::PhaseNetwork phase;
    const Tensor x = phase.graph->input("x"), labels = phase.graph->input("labels"), y = GraphTest::tensor();
    phase.graph->add(GraphTest::Weighted(x, y, {GraphTest::parameter("w")}));
    phase.loss(y, labels);
    return phase;
}

}  // namespace

TEST(TrainerRunSupport, TheSelectedArtifactPrefersBestThenLatest) {
    const VexaTest::TemporaryFolder folder;
    const std::filesystem::path &root = folder.path();
    // With neither subfolder present, the string form returns nothing while the path form falls
    // back to the root itself.
    EXPECT_EQ(selectedTrainingArtifactModelDirectory(std::optional<std::string>(root.string())), std::nullopt);
    EXPECT_EQ(selectedTrainingArtifactModelDirectory(root), root);
    std::filesystem::create_directories(root / "latest");
    EXPECT_EQ(selectedTrainingArtifactModelDirectory(std::optional<std::string>(root.string())), (root / "latest").string());
    // "latest" still exists here, so the next checks show that "best" wins when both are there.
    std::filesystem::create_directories(root / "best");
    EXPECT_EQ(selectedTrainingArtifactModelDirectory(std::optional<std::string>(root.string())), (root / "best").string());
    EXPECT_EQ(selectedTrainingArtifactModelDirectory(root), root / "best");
    // An empty string counts as no folder, like a missing value.
    EXPECT_EQ(selectedTrainingArtifactModelDirectory(std::optional<std::string>("")), std::nullopt);
    EXPECT_EQ(selectedTrainingArtifactModelDirectory(std::optional<std::string>()), std::nullopt);
}

TEST(TrainerRunSupport, PhaseLabelsAndPendingResetsWalkTheEnabledPhases) {
    const ProgramTest::PhaseNetwork plain = ProgramTest::lossNetwork(), trained = trainableNetwork(), idle = trainableNetwork();
    const auto phase = [](const std::string &name, const ProgramTest::PhaseNetwork &net, bool enabled = true) {
        return std::make_shared<TrainingPhase>(name, net.network, enabled);
    };
    // The label keeps trainable phases that are enabled in an enabled step, each name once.
    // "frozen" has nothing to train, "off" and step "c" are disabled, and the second "learn" is a
    // repeat, which leaves "learn".
    const auto program = std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{
        stepOf("a", {phase("frozen", plain), phase("learn", trained), phase("off", idle, false)}),
        stepOf("b", {phase("learn", trained)}), stepOf("c", {phase("idle", idle)}, false)});
    EXPECT_EQ(trainingPhaseHistoryLabel(program), std::optional<std::string>("learn"));
    // When no phase is trainable, the label falls back to the enabled phase names joined with a
    // plus sign.
    const auto untrainable = std::make_shared<TrainingProgram>(
        std::vector<std::shared_ptr<TrainingStep>>{stepOf("a", {phase("one", plain), phase("two", plain)})});
    EXPECT_EQ(trainingPhaseHistoryLabel(untrainable), std::optional<std::string>("one+two"));
    EXPECT_EQ(trainingPhaseHistoryLabel(nullptr), std::nullopt);

    // All three networks get a pending reset, but idle is used by disabled work alone and must be
    // left out. The network passed as first argument leads the list and is not repeated, although
    // two phases use it.
    plain.network->resetOptimizers();
    trained.network->resetOptimizers();
    idle.network->resetOptimizers();
    EXPECT_EQ(pendingOptimizerResetNetworks(trained.network, program),
              (std::vector<std::shared_ptr<Network>>{trained.network, plain.network}));
}
