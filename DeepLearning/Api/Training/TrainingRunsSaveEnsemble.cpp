// Saving one ensemble group of a finished fit as a single deployable network: the completed
// members' saved models joined into one network (or a copy of the only member), placed once and
// saved.
#include "DeepLearning/Api/Training/TrainingRunsResult.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/SerializedInferenceStartup.h"
#include "DeepLearning/Api/Training/TrainerRunSupport.h"
#include "DeepLearning/Api/Training/TrainingRunsCompatibility.h"
#include "DeepLearning/Api/Training/TrainingRunsComposedEvaluator.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace Vexa {

namespace fs = std::filesystem;

namespace {

// Marked noreturn so the checks below can call it as a plain statement and rely on nothing after
// it running.
[[noreturn]] void failTrainingRunsSaveEnsemble(const std::string &message) { throw std::runtime_error(message); }

// Prefix of the messages about arguments and group state; those about failed file operations go
// without it.
const std::string SAVE = "TrainingRunsResult.save_ensemble";

// Gives a path a form that can be compared component by component: absolute, with links resolved
// in the part that exists. The target often doesn't exist yet, so a canonical form that demands an
// existing path would fail here.
fs::path comparable(const fs::path &path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(fs::absolute(path), error);
    // If links can't be resolved, the comparison falls back to a purely textual clean-up of "."
    // and "..".
    canonical = (error ? fs::absolute(path).lexically_normal() : canonical);
    // A trailing separator leaves an empty last component, so "/a/b/" would not match "/a/b" in
    // `within`. Dropping it makes both equal; the relative-path test leaves a bare root alone.
    if (!canonical.has_filename() && canonical.has_relative_path())
        canonical = canonical.parent_path();
    return canonical;
}

/// Whether `inner` is `outer` or lies below it.
bool within(const fs::path &inner, const fs::path &outer) {
    // Compares whole components, not characters: "/runs/model-2" is not within "/runs/model",
    // because "model-2" differs from "model", while "/runs/model/x" is, because `outer` runs out
    // first.
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o)
            return false;
    return true;
}

// Removes a file or a whole tree and drops the error. A missing path is no error, and a failed
// clean-up must not replace the failure being reported.
void removeQuietly(const fs::path &path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Note [Saving an ensemble beside its target]
// The members are loaded, joined, placed and saved into a staging directory beside the target
// before the target is touched, so a failure leaves an existing directory as it was. An existing
// target is then renamed aside, the staged one renamed in and the old one removed; a failed swap
// puts the old one back. The target may not be, contain or lie inside a member's artifacts: that
// would destroy the models being saved.
void swapIn(const fs::path &staging, const fs::path &target, bool targetExists) {
    const fs::path previous = target.string() + ".previous-" + std::to_string(::getpid());
    // Clears a leftover of the same name, since a directory can't be renamed onto a non-empty one.
    removeQuietly(previous);
    if (targetExists) {
        std::error_code error;
        fs::rename(target, previous, error);
        if (error)
            failTrainingRunsSaveEnsemble("Failed to remove ensemble artifact path '" + target.string() +
                                         "': " + error.message());
    }
    std::error_code error;
    fs::rename(staging, target, error);
    if (error) {
        if (targetExists) {
            // The restore has its own error code so that the message below still gives the reason
            // the swap failed. If the restore fails too, the old contents stay under the
            // `previous` name, because the throw comes before the final removal.
            std::error_code ignored;
            fs::rename(previous, target, ignored);
        }
        failTrainingRunsSaveEnsemble("Failed to write ensemble artifact path '" + target.string() +
                                     "': " + error.message());
    }
    removeQuietly(previous);
}

}  // namespace

// Works from cheap checks to costly steps: group, member count, aggregation, target and artifact
// paths are settled before any network is loaded, and the disk is first written to at the staging
// step.
std::string TrainingRunsResult::saveEnsemble(std::string_view groupName, const std::string &directory,
                                             std::string aggregation, bool overwrite) const {
    const std::string group(groupName);
    if (directory.empty())
        failTrainingRunsSaveEnsemble(SAVE + " directory must not be empty.");
    const TrainingEnsembleResult &ensembleResult = ensemble(group);
    if (ensembleResult.members.empty())
        failTrainingRunsSaveEnsemble(SAVE + " cannot save empty ensemble group '" + group + "'.");
    // Points into this result's own `ensembles`. The order of this list carries over to
    // `artifacts`, `weights` and `networks`.
    std::vector<const TrainingEnsembleMember *> completed;
    for (const TrainingEnsembleMember &member : ensembleResult.members)
        if (member.status == TrainingRunStatus::COMPLETED)
            completed.push_back(&member);
    // With three members, a minimum of 0 requires all three, while a minimum of 2 lets the save go
    // ahead with one failed member, which is then left out of the network.
    const uint64_t required =
        ensembleResult.minSuccessfulModels == 0 ? ensembleResult.members.size() : ensembleResult.minSuccessfulModels;
    if (completed.size() < required)
        failTrainingRunsSaveEnsemble(SAVE + " requires ensemble group '" + group + "' to have at least " +
                                     std::to_string(required) + " completed member(s); only " +
                                     std::to_string(completed.size()) + " completed.");

    // `emplace` keeps the first run when names repeat, in line with the lookup by name in `at`.
    std::map<std::string, const TrainingRunResult *> runByName;
    for (const TrainingRunResult &run : runs)
        runByName.emplace(run.runName, &run);

    // Only completed members count. Written as a negated equality, so a NaN weight also counts as
    // non-unit.
    bool nonUnitWeight = false;
    for (const TrainingEnsembleMember *member : completed)
        nonUnitWeight = nonUnitWeight || !(member->weight == 1.0);
    // Weights 1, 1 give "mean"; weights 1, 2 give "weighted_mean". Must come before the checks
    // below, which know only the two resolved names.
    if (aggregation.empty() || aggregation == "auto")
        aggregation = nonUnitWeight ? "weighted_mean" : "mean";
    // A plain mean would silently ignore the weights, so it is refused. The reverse,
    // "weighted_mean" with unit weights, is accepted.
    if (aggregation == "mean" && nonUnitWeight)
        failTrainingRunsSaveEnsemble(SAVE +
                                     " aggregation='mean' cannot be used with non-unit completed ensemble weights; use "
                                     "aggregation='weighted_mean' or aggregation='auto'.");
    if (aggregation != "mean" && aggregation != "weighted_mean")
        failTrainingRunsSaveEnsemble(SAVE + " aggregation must be 'auto', 'mean', or 'weighted_mean'.");

    const fs::path target(directory);
    std::error_code statusError;
    // Looks at the link itself rather than what it points to, so a dangling link also counts as an
    // existing target and needs `overwrite`.
    const bool targetExists = fs::exists(fs::symlink_status(target, statusError));
    // A missing target may be reported as an error too, and is the normal case. Any other error
    // leaves existence unknown, so the save stops.
    if (statusError && statusError != std::errc::no_such_file_or_directory)
        failTrainingRunsSaveEnsemble("Failed to inspect ensemble output directory '" + directory +
                                     "': " + statusError.message());
    if (targetExists && !overwrite)
        failTrainingRunsSaveEnsemble(SAVE + " output directory already exists: " + directory);

    struct MemberArtifact {
        fs::path directory;
        std::string networkName;
    };
    std::vector<MemberArtifact> artifacts;
    std::vector<double> weights;
    for (const TrainingEnsembleMember *member : completed) {
        const auto run = runByName.find(member->runName);
        if (run == runByName.end())
            failTrainingRunsSaveEnsemble(SAVE + " could not find run result for member '" + member->runName + "'.");
        const TrainingRunResult &result = *run->second;
        if (!result.artifactDirectory.has_value() || result.artifactDirectory->empty())
            failTrainingRunsSaveEnsemble(SAVE + " requires member '" + member->runName +
                                         "' to have a trainer save_model_dir / saved_model_dir artifact.");
        if (!result.trainedArtifactNetworkName.has_value() || result.trainedArtifactNetworkName->empty())
            failTrainingRunsSaveEnsemble(SAVE + " requires member '" + member->runName +
                                         "' to record the saved model network name.");
        // Note [Saving an ensemble beside its target]
        const fs::path memberRoot = comparable(*result.artifactDirectory), output = comparable(target);
        // Both directions matter: an output inside a member's directory would write into it, and
        // an output above it would carry the member away when the old target is renamed and
        // removed.
        if (within(output, memberRoot) || within(memberRoot, output))
            failTrainingRunsSaveEnsemble(SAVE + " output directory '" + directory +
                                         "' overlaps the saved model of member '" + member->runName + "' at '" +
                                         *result.artifactDirectory +
                                         "'; choose a directory outside every member's "
                                         "save_model_dir.");
        // The overlap test above used the whole artifact directory, not just the model directory
        // selected here.
        artifacts.push_back({selectedTrainingArtifactModelDirectory(fs::path(*result.artifactDirectory)),
                             *result.trainedArtifactNetworkName});
        // One weight is pushed per artifact, so index i means the same member in both lists.
        weights.push_back(aggregation == "mean" ? 1.0 : member->weight);
    }
    // The count check already ensures at least one member, since `required` is never 0 here;
    // `networks.front()` below depends on that.
    if (artifacts.empty())
        failTrainingRunsSaveEnsemble(SAVE + " cannot save an ensemble network with no completed member artifacts.");

    std::vector<std::shared_ptr<Network>> networks;
    for (const MemberArtifact &artifact : artifacts) {
        auto network = std::make_shared<Network>(artifact.networkName);
        network->load(artifact.directory.string());
        networks.push_back(std::move(network));
    }
    if (weights.size() != networks.size())
        failTrainingRunsSaveEnsemble(SAVE + " internal error while collecting completed member weights.");

    // Separates predictions from reported figures: with outputs "logits", "loss" and "accuracy",
    // where "accuracy" is a reportable metric, only "logits" remains. The names come from the
    // first member alone, which stands for the whole group.
    std::set<std::string> reportNames = {"loss"};
    for (const NetworkLossReference &loss : networks.front()->getReportableLosses())
        reportNames.insert(loss.lossName);
    for (const NetworkMetricReference &metric : networks.front()->getReportableMetrics())
        reportNames.insert(metric.metricName);
    std::vector<std::string> predictionOutputs;
    for (const TrainingRunOutputSignature &output : ensembleResult.outputSignature)
        if (reportNames.count(output.name) == 0)
            predictionOutputs.push_back(output.name);
    if (predictionOutputs.empty())
        failTrainingRunsSaveEnsemble(
            SAVE + " could not determine any deployable prediction output names for ensemble group '" + group + "'.");
    // Asks for the inputs of the prediction outputs only, not of the losses and metrics filtered
    // out above.
    const std::vector<std::string> inputNames =
        networks.front()->getRequiredNetworkInputNamesForOutputs(predictionOutputs, true);
    if (inputNames.empty())
        failTrainingRunsSaveEnsemble(SAVE + " could not determine any deployable input names for ensemble group '" +
                                     group + "'.");

    const std::string networkName = safeNetworkNameForSavedEnsemble(group);
    // A single member takes its own path, where its weight plays no part. Two or more are joined
    // using `weights`, which are all 1 for "mean".
    const std::shared_ptr<Network> artifact =
        networks.size() == 1
            ? buildSingleMemberEnsembleNetworkArtifact(*networks.front(), predictionOutputs, inputNames, networkName)
            : buildTrainingRunsComposedEnsembleEvaluatorThroughAccumulator(networks, weights, predictionOutputs, true,
                                                                          networkName, inputNames)
                  .network;
    // Placement happens before the staging directory is written, so a failure here leaves no files
    // to clean up.
    const std::shared_ptr<PlacedNetwork> placed =
        placeInferenceNetworkWithSerializedStartup(*artifact, trainingRunsEnsembleArtifactPlacementBatchSize(*artifact));

    const fs::path staging = fs::absolute(target).lexically_normal().string() + ".staging-" + std::to_string(::getpid());
    removeQuietly(staging);
    // Covers both the save and the swap: if either throws, the staged files are removed and the
    // original exception goes on to the caller. After a successful swap the staging name no longer
    // exists.
    try {
        placed->save(staging.string(), true, false);
        swapIn(staging, target, targetExists);
    } catch (...) {
        removeQuietly(staging);
        throw;
    }
    // Returns the path as the caller wrote it, not the absolute form.
    return directory;
}

}  // namespace Vexa
