/*
 * Runs TrainingArtifactManager against a real scratch directory, with a saver that writes one
 * small text file in place of a model. Best candidates are first saved beside the root under a
 * hidden prefix; finalize then gathers latest, best and metadata and moves the finished root into
 * place. The tests follow this by listing what lies in the scratch directory after each step.
 * Destroying a manager clears its remaining copies, so several tests hold it in an inner scope and
 * look afterwards. The saver and the renamer are passed in, which lets a test make a chosen step
 * fail.
 */
#include "DeepLearning/Api/Training/Executors/TrainingArtifactManager.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

using namespace Vexa;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string readFile(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Creates the parents first, so the saver works whether or not the directory it is given exists
// yet.
void writeFile(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An empty result means the action finished, so a refusal and its exact wording can be checked in
// one comparison.
std::string messageOfTrainingArtifactManager(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "";
}

// A scratch directory per test, and a saver that writes a model directory holding one file whose
// text is the model's current label, so each saved copy can be told apart.
class TrainingArtifacts : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vexa_artifacts_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        // The root is only named here, not created. A manager finds the place free unless the test
        // writes into it first.
        root = scratch / "m1";
    }
    void TearDown() override { fs::remove_all(scratch); }

    // The returned function reads the label when it is called, not when it is made, so a test must
    // set the label before the call that should save it. The counter covers saves of candidates
    // and of the latest model alike.
    TrainingArtifactManager::ModelSaver saver() {
        return [this](PlacedNetwork &, const std::string &directory) {
            ++saves;
            writeFile(fs::path(directory) / "model.txt", label);
        };
    }

    TrainingModelSelectionContext contextOf(uint64_t epoch) {
        TrainingModelSelectionContext context;
        context.epoch = epoch;
        return context;
    }

    // Sorted because directory iteration has no fixed order. Names starting with a dot are
    // included, so hidden candidate copies and staging directories show up as leftovers.
    std::vector<std::string> scratchEntries() {
        std::vector<std::string> names;
        for (const fs::directory_entry &entry : fs::directory_iterator(scratch))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path scratch;
    fs::path root;
    // Passed through to the savers of these tests, which ignore it, so its default state is
    // enough.
    PlacedNetwork network;
    std::string label = "initial";
    int saves = 0;
};

TrainingSelectionMetadata metadataOf(std::optional<uint64_t> bestEpoch, std::optional<double> bestScore) {
    TrainingSelectionMetadata metadata;
    metadata.bestEpoch = bestEpoch;
    metadata.bestScore = bestScore;
    metadata.latestEpoch = 6;
    metadata.latestScore = 0.1;
    // Infinity has no form in JSON, so it has to come out as null. The validation loss is not set
    // at all, which covers the other way to a null.
    metadata.latestTrainingLoss = std::numeric_limits<double>::infinity();
    metadata.completedEpoch = 6;
    metadata.completionReason = "completed";
    metadata.checkBestModelEveryEpochs = 2;
    return metadata;
}

TEST(TrainingSelectionMetadataText, ExactShapeWithNullsForMissingAndNonFiniteValues) {
    // Numbers are written with 17 significant digits, enough to read back the same double: 0.1
    // becomes 0.10000000000000001, while 0.5 is exact and stays short. The first selection epoch
    // keeps its default of 0.
    EXPECT_EQ(trainingSelectionMetadataText(metadataOf(6, 0.5)),
              "{\n"
              "  \"schema_version\": 2,\n"
              "  \"latest_epoch\": 6,\n"
              "  \"latest_score\": 0.10000000000000001,\n"
              "  \"latest_training_loss\": null,\n"
              "  \"latest_validation_loss\": null,\n"
              "  \"has_best_candidate\": true,\n"
              "  \"best_epoch\": 6,\n"
              "  \"best_score\": 0.5,\n"
              "  \"completed_epoch\": 6,\n"
              "  \"completion_reason\": \"completed\",\n"
              "  \"check_best_model_every_epochs\": 2,\n"
              "  \"first_model_selection_epoch\": 0\n"
              "}\n");
    // Without a best epoch and score the three fields are still written, as false and null, so a
    // reader finds the same keys in both cases.
    const std::string withoutBest = trainingSelectionMetadataText(metadataOf(std::nullopt, std::nullopt));
    EXPECT_NE(withoutBest.find("\"has_best_candidate\": false,\n  \"best_epoch\": null,\n  \"best_score\": null,"),
              std::string::npos);
}

TEST_F(TrainingArtifacts, CandidatesMoveOnlyOnStrictlyBetterFiniteScores) {
    TrainingArtifactManager manager(root.string(), false, saver());
    // The candidates lie in the parent of the root, not inside it, so they neither create the root
    // nor disturb an existing one.
    const fs::path prefix = manager.baseCandidatePrefix();
    EXPECT_EQ(prefix.parent_path(), scratch);
    EXPECT_EQ(prefix.filename().string().rfind(".m1.best_candidate.", 0), 0u);

    // NaN and a missing score are both passed over, even though there is no earlier candidate to
    // compare with.
    manager.maybeSnapshotBestCandidate(network, contextOf(1), std::numeric_limits<double>::quiet_NaN());
    manager.maybeSnapshotBestCandidate(network, contextOf(1), std::nullopt);
    EXPECT_FALSE(manager.bestCandidate().has_value());

    label = "epoch2";
    manager.maybeSnapshotBestCandidate(network, contextOf(2), 0.5);
    label = "epoch4";
    // Lower scores are better, and a tie keeps the earlier candidate: 0.5 at epoch 4 does not
    // replace 0.5 at epoch 2, but 0.4 at epoch 6 does.
    manager.maybeSnapshotBestCandidate(network, contextOf(4), 0.5);
    EXPECT_EQ(manager.bestCandidate()->epoch, 2u);
    label = "epoch6";
    manager.maybeSnapshotBestCandidate(network, contextOf(6), 0.4);
    EXPECT_EQ(manager.bestCandidate()->epoch, 6u);
    // Only epochs 2 and 6 were saved. The tie and the two unusable scores were turned down before
    // the saver ran.
    EXPECT_EQ(saves, 2);

    const fs::path copy = prefix.string() + ".epoch_6";
    EXPECT_EQ(manager.bestCandidate()->snapshotPath, copy);
    EXPECT_EQ(readFile(copy / "model.txt"), "epoch6");
    // The copy of the replaced candidate is deleted, so at most one is kept at a time.
    EXPECT_FALSE(fs::exists(prefix.string() + ".epoch_2"));
}

TEST_F(TrainingArtifacts, FinalizeLeavesLatestBestAndMetadataAndNothingElse) {
    {
        TrainingArtifactManager manager(root.string(), false, saver());
        label = "best";
        manager.maybeSnapshotBestCandidate(network, contextOf(2), 0.25);
        label = "latest";
        manager.finalize(network, metadataOf(2, 0.25), true);
        // Finalizing moves the copy into the root as "best", so the candidate has no snapshot path
        // of its own any more, though the record of it remains.
        EXPECT_FALSE(manager.bestCandidate()->snapshotPath.has_value());
    }
    EXPECT_EQ(readFile(root / "latest" / "model.txt"), "latest");
    EXPECT_EQ(readFile(root / "best" / "model.txt"), "best");
    EXPECT_EQ(readFile(root / "training_selection_metadata.json"), trainingSelectionMetadataText(metadataOf(2, 0.25)));
    // Checked after the manager is gone: the root is the sole entry left, with no hidden copy or
    // staging directory beside it.
    EXPECT_EQ(scratchEntries(), std::vector<std::string>{"m1"});
}

TEST_F(TrainingArtifacts, AnExistingRootIsRefusedWithoutOverwriteAndReplacedWholeWithIt) {
    writeFile(root / "old.txt", "old");
    {
        TrainingArtifactManager refusing(root.string(), false, saver());
        const std::string expected = "Training artifact cannot replace existing save_model_dir '" + root.string() +
                                     "' because save_model_overwrite is false.";
        EXPECT_EQ(
            messageOfTrainingArtifactManager([&] { refusing.maybeSnapshotBestCandidate(network, contextOf(1), 1.0); }),
            expected);
        EXPECT_EQ(messageOfTrainingArtifactManager(
                      [&] { refusing.finalize(network, metadataOf(std::nullopt, std::nullopt), true); }),
                  expected);
        // Both calls were refused before anything was saved, so a model is not written only to be
        // thrown away.
        EXPECT_EQ(saves, 0);
        EXPECT_EQ(scratchEntries(), std::vector<std::string>{"m1"});
    }
    // With overwrite allowed the old directory is replaced as a whole, not merged: old.txt
    // disappears, and no "best" directory appears because no candidate was kept.
    TrainingArtifactManager replacing(root.string(), true, saver());
    replacing.finalize(network, metadataOf(std::nullopt, std::nullopt), true);
    EXPECT_FALSE(fs::exists(root / "old.txt"));
    EXPECT_TRUE(fs::exists(root / "latest" / "model.txt"));
    EXPECT_FALSE(fs::exists(root / "best"));
    EXPECT_EQ(scratchEntries(), std::vector<std::string>{"m1"});
}

TEST_F(TrainingArtifacts, ARenameFailureAtAnyStepLeavesTheOldRootInPlace) {
    writeFile(root / "old.txt", "old");
    // Renames of one finalize with a candidate: candidate copy, latest, best, metadata, root aside,
    // staged root in. A failure at each leaves the old root and no leftovers beside it.
    for (int failingRename = 2; failingRename <= 6; ++failingRename) {
        int renames = 0;
        auto renamer = [&](const fs::path &from, const fs::path &to) {
            // Each round fails one chosen rename, and in round 4 the one after it as well. In
            // round 6 the old root has already been moved aside, so the test passes only if the
            // manager puts it back; renames after the sixth go through and can do that.
            if (++renames == failingRename || (failingRename == 4 && renames == 5))
                throw std::runtime_error("injected rename failure");
            fs::rename(from, to);
        };
        {
            TrainingArtifactManager manager(root.string(), true, saver(), renamer);
            manager.maybeSnapshotBestCandidate(network, contextOf(3), 1.0);
            EXPECT_THROW(manager.finalize(network, metadataOf(3, 1.0), true), std::runtime_error) << failingRename;
        }
        EXPECT_EQ(readFile(root / "old.txt"), "old") << failingRename;
        EXPECT_EQ(scratchEntries(), std::vector<std::string>{"m1"}) << failingRename;
    }
}

TEST_F(TrainingArtifacts, AFailedCandidateSaveKeepsTheEarlierCandidate) {
    bool failSave = false;
    TrainingArtifactManager manager(
        root.string(), false, [&](PlacedNetwork &, const std::string &directory) {
            // The file is written before the failure, so there is a partly saved directory to
            // clear away.
            writeFile(fs::path(directory) / "model.txt", "partial");
            if (failSave)
                throw std::runtime_error("disk full");
        });
    manager.maybeSnapshotBestCandidate(network, contextOf(1), 1.0);
    failSave = true;
    // 0.5 beats 1.0, so the save is really attempted. Its exception reaches the caller.
    EXPECT_THROW(manager.maybeSnapshotBestCandidate(network, contextOf(2), 0.5), std::runtime_error);
    EXPECT_EQ(manager.bestCandidate()->epoch, 1u);
    EXPECT_TRUE(fs::exists(manager.bestCandidate()->snapshotPath.value()));
    // The one entry is the copy for epoch 1; the partial copy for epoch 2 has been removed.
    EXPECT_EQ(scratchEntries().size(), 1u);
}

TEST_F(TrainingArtifacts, FinalizeNeedsLatestOrAPersistedBestAndAnUnfinalizedRunLeavesNoCopy) {
    {
        TrainingArtifactManager manager(root.string(), false, saver());
        // The last argument is false, so no latest model is wanted, and no candidate has been kept
        // yet. There would be nothing to put in the root.
        EXPECT_EQ(messageOfTrainingArtifactManager(
                      [&] { manager.finalize(network, metadataOf(std::nullopt, std::nullopt), false); }),
                  "Training artifact finalization requires either a latest artifact or a persisted best candidate.");
        manager.maybeSnapshotBestCandidate(network, contextOf(1), 1.0);
        EXPECT_EQ(scratchEntries().size(), 1u);
    }
    // The manager was destroyed without a successful finalize, and its candidate copy went with
    // it.
    EXPECT_TRUE(scratchEntries().empty());

    // Without a save directory nothing is written, but the best candidate is still kept.
    TrainingArtifactManager memoryOnly(std::nullopt, false, saver());
    memoryOnly.maybeSnapshotBestCandidate(network, contextOf(1), 1.0);
    memoryOnly.finalize(network, metadataOf(1, 1.0), true);
    EXPECT_EQ(memoryOnly.bestCandidate()->epoch, 1u);
    // The single save comes from the first manager; the one without a directory never called the
    // saver.
    EXPECT_EQ(saves, 1);
}

TEST_F(TrainingArtifacts, RootsAreNormalisedAndDangerousRootsRefused) {
    // The current directory is shared by the whole process. It is remembered here and restored at
    // the end, before TearDown deletes the directory the test works in.
    const fs::path previousDirectory = fs::current_path();
    fs::create_directories(scratch / "work");
    fs::current_path(scratch / "work");
    struct Case {
        std::string given;
        // No value means that the constructor must refuse the given path.
        std::optional<fs::path> root;
    };
    // A path such as "dir/" has an empty file name and "dir" as its parent, so unless it is
    // normalised first, names built beside the root would land inside it. "./a/../dir/" resolves
    // although "a" does not exist. "dir/.." is refused because it comes down to the current
    // directory.
    const std::vector<Case> cases = {
        {"dir/", scratch / "work" / "dir"},
        {"dir//", scratch / "work" / "dir"},
        {"./a/../dir/", scratch / "work" / "dir"},
        {"../sibling", scratch / "sibling"},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"./", std::nullopt},
        {"dir/..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        if (c.root.has_value()) {
            const TrainingArtifactManager manager(c.given, false, saver());
            // The expected roots are absolute, so a relative path is fixed against the current
            // directory when the manager is constructed.
            EXPECT_EQ(manager.getSaveModelDir(), c.root) << c.given;
            EXPECT_EQ(manager.baseCandidatePrefix().parent_path(), c.root->parent_path()) << c.given;
        } else {
            // Overwriting is allowed here and the path is still refused, so that permission does
            // not lift the rule.
            EXPECT_NE(messageOfTrainingArtifactManager([&] {
                          TrainingArtifactManager(c.given, true, saver());
                      }).find("Training artifact save_model_dir '" + c.given + "' must name a directory other than"),
                      std::string::npos)
                << c.given;
        }
    }

    // "dir/" ends with the candidates and the final directory beside it, not inside it.
    {
        TrainingArtifactManager manager("dir/", false, saver());
        manager.maybeSnapshotBestCandidate(network, contextOf(1), 1.0);
        // Leaving out the latest model is accepted this time, because a best candidate has been
        // kept.
        manager.finalize(network, metadataOf(1, 1.0), false);
    }
    EXPECT_TRUE(fs::exists(scratch / "work" / "dir" / "best" / "model.txt"));
    EXPECT_FALSE(fs::exists(scratch / "work" / "dir" / "latest"));
    fs::current_path(previousDirectory);
}

}  // namespace
