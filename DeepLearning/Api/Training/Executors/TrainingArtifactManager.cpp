// Note [Training artifact staging]
// A reader must never see a half-written artifact directory, and a failure must never lose the
// previous one. Candidates are saved beside the root (R) under a prefix unique to the manager, the
// final directory is assembled in a staging directory beside it, and the swap renames the old root
// aside (to P.previous), the staged one into place, and only then removes the old one; any failure
// on the way renames the old root back. All these siblings derive from R's parent, so R is first
// made absolute and lexically normal without trailing separators: for "dir/" the parent would
// otherwise be "dir" itself, and the staging directory would be built inside the root it replaces.
#include "DeepLearning/Api/Training/Executors/TrainingArtifactManager.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace Vexa {

namespace fs = std::filesystem;

namespace {

// JSON has no NaN or infinity, so such values become null like missing ones. Seventeen significant
// digits let a double be read back exactly, at the price of longer text: 0.1 is written as
// 0.10000000000000001. The longest such text is well under 64 characters.
std::string jsonDouble(const std::optional<double> &value) {
    if (!value.has_value() || !std::isfinite(value.value()))
        return "null";
    char text[64];
    std::snprintf(text, sizeof(text), "%.17g", value.value());
    return text;
}

std::string jsonUnsigned(const std::optional<uint64_t> &value) {
    return value.has_value() ? std::to_string(value.value()) : std::string("null");
}

// The normalised root: absolute, lexically normal, no trailing separator. The file system root and
// the current directory or any of its parents are refused: replacing them would remove the
// directory the process works in, or everything.
fs::path normalizedArtifactRoot(const std::string &saveModelDir) {
    const std::string refusal = "Training artifact save_model_dir '" + saveModelDir +
                                "' must name a directory other than the file system root, the current directory "
                                "or one of its parents.";
    if (saveModelDir.empty())
        throw std::runtime_error(refusal);
    // The root is fixed here against the working directory of this moment, so a later change of
    // directory does not move it. For example, with the current directory /w, "runs/../out/"
    // becomes "/w/out/"; the work is purely textual and does not resolve symbolic links.
    fs::path root = fs::absolute(fs::path(saveModelDir)).lexically_normal();
    // A trailing separator shows up as an empty file name, and taking the parent of "/w/out/" only
    // strips it to "/w/out". The comparison with the root path ends the loop for "/", whose parent
    // is itself.
    while (!root.has_filename() && root != root.root_path())
        root = root.parent_path();
    if (root == root.root_path())
        throw std::runtime_error(refusal);
    // The path from the root to the current directory tells whether the root contains it. With the
    // current directory /w/run, the root /w gives "run" and /w/run itself gives ".", and both are
    // refused, while /w/run/out gives ".." and passes. An empty result means that no relative path
    // exists, as between two Windows drives, and passes too.
    const fs::path current = fs::current_path().lexically_normal();
    const fs::path relative = current.lexically_relative(root);
    if (!relative.empty() && *relative.begin() != "..")
        throw std::runtime_error(refusal);
    return root;
}

}  // namespace

std::string trainingSelectionMetadataText(const TrainingSelectionMetadata &metadata) {
    std::string text = "{\n";
    text += "  \"schema_version\": 2,\n";
    text += "  \"latest_epoch\": " + std::to_string(metadata.latestEpoch) + ",\n";
    text += "  \"latest_score\": " + jsonDouble(metadata.latestScore) + ",\n";
    text += "  \"latest_training_loss\": " + jsonDouble(metadata.latestTrainingLoss) + ",\n";
    text += "  \"latest_validation_loss\": " + jsonDouble(metadata.latestValidationLoss) + ",\n";
    // The flag follows bestEpoch alone; bestScore is not consulted, so the caller must fill or
    // leave out the two together.
    text += std::string("  \"has_best_candidate\": ") + (metadata.bestEpoch.has_value() ? "true" : "false") + ",\n";
    text += "  \"best_epoch\": " + jsonUnsigned(metadata.bestEpoch) + ",\n";
    text += "  \"best_score\": " + jsonDouble(metadata.bestScore) + ",\n";
    text += "  \"completed_epoch\": " + std::to_string(metadata.completedEpoch) + ",\n";
    text += "  \"completion_reason\": \"" + metadata.completionReason + "\",\n";
    text += "  \"check_best_model_every_epochs\": " + std::to_string(metadata.checkBestModelEveryEpochs) + ",\n";
    // This is the last key and so has no trailing comma; a key added after it must bring the comma
    // with it, or the text stops being valid JSON.
    text += "  \"first_model_selection_epoch\": " + std::to_string(metadata.firstModelSelectionEpoch) + "\n";
    text += "}\n";
    return text;
}

// The directory is checked here, so an unusable one fails at construction and not when the first
// model is saved.
TrainingArtifactManager::TrainingArtifactManager(std::optional<std::string> saveModelDirText, bool saveModelOverwrite,
                                                 ModelSaver saver, PathRenamer renamer)
    : saveModelOverwrite(saveModelOverwrite), saver(std::move(saver)), renamer(std::move(renamer)) {
    if (saveModelDirText.has_value())
        saveModelDir = normalizedArtifactRoot(saveModelDirText.value());
    // The parameter of the same name has already been moved from, so the member must be reached
    // through this->.
    if (!this->renamer)
        this->renamer = [](const fs::path &from, const fs::path &to) { fs::rename(from, to); };
}

TrainingArtifactManager::~TrainingArtifactManager() { forgetBestCandidate(); }

// The error_code overload keeps a failed removal from throwing, which matters because the
// destructor calls this. A copy already moved into the staging directory is not touched, since
// assembleStagedRoot clears its path.
void TrainingArtifactManager::forgetBestCandidate() {
    if (best.has_value() && best->snapshotPath.has_value()) {
        std::error_code ignored;
        fs::remove_all(best->snapshotPath.value(), ignored);
    }
    best.reset();
}

// A manager at address 4096 with the root /w/out yields /w/.out.best_candidate.4096, to which
// callers append ".epoch_3", ".final.tmp" or ".previous". Staying in the root's parent keeps the
// later renames within one directory. A save directory must be set, otherwise value() throws.
fs::path TrainingArtifactManager::baseCandidatePrefix() const {
    const fs::path &root = saveModelDir.value();
    const std::string name = root.filename().empty() ? std::string("model") : root.filename().string();
    const std::string token = std::to_string(reinterpret_cast<uintptr_t>(this));
    return root.parent_path() / ("." + name + ".best_candidate." + token);
}

void TrainingArtifactManager::removePathIfExists(const fs::path &path) {
    std::error_code statusError;
    // The link itself is examined, not its target, so a dangling symbolic link still counts as
    // present and gets removed. When the status cannot be read, remove_all decides, and it reports
    // no error for a path that is absent.
    const fs::file_status status = fs::symlink_status(path, statusError);
    if (!statusError && !fs::exists(status))
        return;
    std::error_code removeError;
    fs::remove_all(path, removeError);
    if (removeError)
        throw std::runtime_error("Failed to remove path '" + path.string() + "': " + removeError.message());
}

// Runs while another exception is being handled, so nothing may escape and hide the original
// error. swapInStagedRoot and finalize can both call it for the same failure: once the root is
// back the second call does nothing, and otherwise it is a second attempt.
void TrainingArtifactManager::restoreArtifactRootIfNeeded(const fs::path &root, const fs::path &previousRoot) const {
    try {
        std::error_code ignored;
        if (fs::exists(previousRoot, ignored) && !fs::exists(root, ignored))
            renamer(previousRoot, root);
    } catch (...) {
    }
}

// Checked before each snapshot and again in finalize, because the root may appear while training
// runs. Even an empty existing directory counts as existing.
void TrainingArtifactManager::requireReplaceableRoot() const {
    if (!saveModelOverwrite && fs::exists(saveModelDir.value()))
        throw std::runtime_error("Training artifact cannot replace existing save_model_dir '" + saveModelDir->string() +
                                 "' because save_model_overwrite is false.");
}

// Both callers remove `directory` beforehand, so a saver starts from a path that does not exist
// yet and has to create it.
void TrainingArtifactManager::saveModel(PlacedNetwork &placedNetwork, const fs::path &directory) const {
    if (saver)
        saver(placedNetwork, directory.string());
    else
        placedNetwork.save(directory.string(), true, true);
}

void TrainingArtifactManager::maybeSnapshotBestCandidate(PlacedNetwork &placedNetwork,
                                                         const TrainingModelSelectionContext &context,
                                                         std::optional<double> score) {
    if (!score.has_value() || !std::isfinite(score.value()))
        return;
    // Lower scores win and a tie keeps the earlier epoch: with a best of 0.5, another 0.5 is
    // skipped and 0.49 goes on.
    if (best.has_value() && score.value() >= best->score)
        return;
    BestCandidate candidate{context.epoch, score.value(), context, std::nullopt};
    if (saveModelDir.has_value()) {
        // An existing root that may not be replaced fails the run before any model is written, not
        // after the whole training.
        requireReplaceableRoot();
        const fs::path saved = baseCandidatePrefix().string() + ".epoch_" + std::to_string(candidate.epoch);
        const fs::path writing = saved.string() + ".tmp";
        removePathIfExists(writing);
        removePathIfExists(saved);
        try {
            // The model is written under the ".tmp" name and renamed only when complete, so a
            // partly written copy never carries the final name.
            saveModel(placedNetwork, writing);
            renamer(writing, saved);
        } catch (...) {
            // Cleanup uses the non-throwing overloads so that the caller receives the error of the
            // save or rename.
            std::error_code ignored;
            fs::remove_all(writing, ignored);
            fs::remove_all(saved, ignored);
            throw;
        }
        if (best.has_value() && best->snapshotPath.has_value())
            removePathIfExists(best->snapshotPath.value());
        candidate.snapshotPath = saved;
    }
    best = std::move(candidate);
}

void TrainingArtifactManager::assembleStagedRoot(PlacedNetwork &placedNetwork, const TrainingSelectionMetadata &metadata,
                                                 bool saveLatest, const fs::path &staging) {
    // Since staging lies beside the root, this also creates missing parents of the root, which the
    // final rename needs.
    fs::create_directories(staging);
    if (saveLatest) {
        const fs::path writing = staging / ".latest.tmp";
        removePathIfExists(writing);
        saveModel(placedNetwork, writing);
        renamer(writing, staging / "latest");
    }
    if (best.has_value() && best->snapshotPath.has_value()) {
        removePathIfExists(staging / "best");
        // The copy is moved, not duplicated, so it can enter a staging directory only once.
        // Clearing its path afterwards keeps forgetBestCandidate and a later finalize from looking
        // for it at the old place; epoch and score stay available through bestCandidate().
        renamer(best->snapshotPath.value(), staging / "best");
        best->snapshotPath.reset();
    }
    fs::create_directories(staging);

    const fs::path writing = staging / ".training_selection_metadata.json.tmp";
    {
        // Binary mode keeps the newlines as written on every platform. The enclosing block closes
        // the file before the rename below, which Windows may refuse for an open file.
        std::ofstream file(writing, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!file.is_open())
            throw std::runtime_error("Unable to open training selection metadata file for writing: " + writing.string());
        file << trainingSelectionMetadataText(metadata);
        // Output is buffered, so a full disk may only show up at the flush; the stream is tested
        // after it and before the file gets its final name.
        file.flush();
        if (!file)
            throw std::runtime_error("Failed while writing training selection metadata file: " + writing.string());
    }
    const fs::path target = staging / "training_selection_metadata.json";
    try {
        renamer(writing, target);
    } catch (const std::exception &) {
        // A first failure is answered by clearing the target and trying once more; only a second
        // failure is reported, after the temporary file is removed.
        std::error_code ignored;
        fs::remove_all(target, ignored);
        try {
            renamer(writing, target);
        } catch (const std::exception &error) {
            fs::remove(writing, ignored);
            throw std::runtime_error("Failed to finalize training selection metadata file '" + target.string() +
                                     "': " + error.what());
        }
    }
}

void TrainingArtifactManager::swapInStagedRoot(const fs::path &staging, const fs::path &previous) {
    const fs::path &root = saveModelDir.value();
    std::error_code statusError;
    // An unreadable status is an error and not an absent root; otherwise the old root would not be
    // set aside before the staged one is renamed onto its path.
    const bool rootExists = fs::exists(root, statusError);
    if (statusError)
        throw std::runtime_error("Failed to inspect training artifact root '" + root.string() + "': " + statusError.message());
    if (rootExists) {
        try {
            // If this rename fails the old root is still in place, so nothing has to be restored.
            renamer(root, previous);
        } catch (const std::exception &error) {
            throw std::runtime_error("Failed to stage replacement of training artifact root '" + root.string() +
                                     "': " + error.what());
        }
    }
    try {
        renamer(staging, root);
    } catch (const std::exception &error) {
        restoreArtifactRootIfNeeded(root, previous);
        throw std::runtime_error("Failed to finalize training artifact root '" + root.string() + "': " + error.what());
    }
    // A failure here throws although the new root is already in place, so an exception from
    // finalize does not prove that the old root is still there.
    if (rootExists)
        removePathIfExists(previous);
}

void TrainingArtifactManager::finalize(PlacedNetwork &placedNetwork, const TrainingSelectionMetadata &metadata,
                                       bool saveLatest) {
    if (!saveModelDir.has_value())
        return;
    // Rejected before anything on disk changes. A best candidate without a saved copy does not
    // count, as there would be no model to put in the directory.
    if (!saveLatest && !(best.has_value() && best->snapshotPath.has_value()))
        throw std::runtime_error("Training artifact finalization requires either a latest artifact or a persisted best candidate.");
    requireReplaceableRoot();
    const fs::path prefix = baseCandidatePrefix();
    const fs::path staging = prefix.string() + ".final.tmp";
    const fs::path previous = prefix.string() + ".previous";
    // Leftovers of an earlier attempt would otherwise mix into the new directory or stand in the
    // way of setting the old root aside.
    removePathIfExists(staging);
    removePathIfExists(previous);
    try {
        assembleStagedRoot(placedNetwork, metadata, saveLatest, staging);
        swapInStagedRoot(staging, previous);
    } catch (...) {
        // Restoring must come before the cleanup. If the old root could not be put back, the root
        // is missing and `previous` holds the only copy, so it is deleted only when a root exists.
        restoreArtifactRootIfNeeded(saveModelDir.value(), previous);
        // The new root, if it was swapped in before the failure, stays; only leftovers go.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        if (fs::exists(saveModelDir.value(), ignored))
            fs::remove_all(previous, ignored);
        throw;
    }
}

}  // namespace Vexa
