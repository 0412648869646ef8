// The artifacts a fitting run leaves under its save directory: the model of the last epoch
// ("latest"), the best model found by model selection ("best") and the metadata that says how it
// was chosen. See Note [Training artifact staging].
#pragma once

#include "DeepLearning/Api/Training/TrainingModelSelection.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace Vexa {

class PlacedNetwork;

/// How the best model was chosen; the input of finalization.
struct TrainingSelectionMetadata {
    /// Present exactly when a best candidate exists.
    std::optional<uint64_t> bestEpoch;
    std::optional<double> bestScore;
    uint64_t latestEpoch = 0;
    std::optional<double> latestScore;
    std::optional<double> latestTrainingLoss;
    std::optional<double> latestValidationLoss;
    uint64_t completedEpoch = 0;
    /// "completed" or "early_completed".
    std::string completionReason;
    uint32_t checkBestModelEveryEpochs = 0;
    /// The request's value unchanged (0 means that the interval is used).
    uint64_t firstModelSelectionEpoch = 0;
};

/// The text of "training_selection_metadata.json": schema 2, one key per line in a fixed order,
/// doubles as %.17g and null for missing or non-finite values.
std::string trainingSelectionMetadataText(const TrainingSelectionMetadata &metadata);

/// Owned by one run and used on its thread only. Keeps the best candidate and, with a save
/// directory, a saved copy of its model beside the directory; finalization swaps the assembled
/// directory in for the old one.
class TrainingArtifactManager {
   public:
    /// Writes the network archive of the placed network into a directory.
    using ModelSaver = std::function<void(PlacedNetwork &placedNetwork, const std::string &directory)>;
    /// Renames a path (the file system's rename unless a test injects failures).
    using PathRenamer = std::function<void(const std::filesystem::path &from, const std::filesystem::path &to)>;

    struct BestCandidate {
        uint64_t epoch = 0;
        double score = 0.0;
        TrainingModelSelectionContext context;
        /// The saved copy of its model; empty when nothing was saved or once moved into the root.
        std::optional<std::filesystem::path> snapshotPath;
    };

    /// A save directory is made absolute and lexically normal, without trailing separators; "/", an
    /// empty text, and the current directory or one of its parents are refused with
    /// std::runtime_error naming save_model_dir. An empty saver calls PlacedNetwork::save with both
    /// flags set.
    TrainingArtifactManager(std::optional<std::string> saveModelDir, bool saveModelOverwrite, ModelSaver saver = {},
                            PathRenamer renamer = {});
    /// Removes the best candidate's saved copy when it still holds one (errors ignored).
    ~TrainingArtifactManager();

    TrainingArtifactManager(const TrainingArtifactManager &) = delete;
    TrainingArtifactManager &operator=(const TrainingArtifactManager &) = delete;

    /// Takes the context as the new best candidate when `score` is finite and strictly below the
    /// current best; with a save directory, saves a copy of the model first. A failed save leaves
    /// the earlier candidate and its copy in force.
    void maybeSnapshotBestCandidate(PlacedNetwork &placedNetwork, const TrainingModelSelectionContext &context,
                                    std::optional<double> score);

    /// Assembles "latest" (when `saveLatest`), "best" and the metadata in a staging directory and
    /// swaps it in for the root; on failure the old root is left or put back in place. Does nothing
    /// without a save directory.
    void finalize(PlacedNetwork &placedNetwork, const TrainingSelectionMetadata &metadata, bool saveLatest);

    const std::optional<BestCandidate> &bestCandidate() const { return best; }
    /// Drops the best candidate and removes its saved copy (a start-up attempt that is retried
    /// starts without the candidate of the failed one).
    void forgetBestCandidate();
    /// The normalised root, when there is one.
    const std::optional<std::filesystem::path> &getSaveModelDir() const { return saveModelDir; }

    /// The candidate prefix P: the root's parent / ".<name>.best_candidate.<token>"; the token is
    /// this manager's address, unique among the managers alive in the process.
    std::filesystem::path baseCandidatePrefix() const;
    /// Removes the path recursively when it exists (or its status cannot be read).
    static void removePathIfExists(const std::filesystem::path &path);
    /// Renames the previous root back when it exists and the root does not; errors are ignored.
    void restoreArtifactRootIfNeeded(const std::filesystem::path &root, const std::filesystem::path &previousRoot) const;

   private:
    /// Refuses an existing root when overwriting is not allowed.
    void requireReplaceableRoot() const;
    void saveModel(PlacedNetwork &placedNetwork, const std::filesystem::path &directory) const;
    void assembleStagedRoot(PlacedNetwork &placedNetwork, const TrainingSelectionMetadata &metadata, bool saveLatest,
                            const std::filesystem::path &staging);
    void swapInStagedRoot(const std::filesystem::path &staging, const std::filesystem::path &previous);

    std::optional<std::filesystem::path> saveModelDir;
    bool saveModelOverwrite;
    std::optional<BestCandidate> best;
    ModelSaver saver;
    PathRenamer renamer;
};

}  // namespace Vexa
