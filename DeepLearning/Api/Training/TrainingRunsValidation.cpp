// Constructing TrainingRuns: every run specification, its networks, their signatures and the
// consistency of each ensemble group are checked before anything trains.
#include "DeepLearning/Api/Training/TrainingRuns.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Training/PhaseGraphConnector.h"
#include "DeepLearning/Api/Training/Programs/TrainingPhase.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/Programs/TrainingStep.h"
#include "DeepLearning/Api/Training/TrainingRunsDiagnostics.h"
#include "DeepLearning/Api/Training/TrainingRunsReportResolution.h"

#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace Vexa {

namespace {

// Rejected configurations leave through this throw, so the first broken rule ends construction and
// later ones go unreported. Because it never returns, code after a check may rely on the
// condition, such as a pointer being non-null. Broken internal expectations throw std::logic_error
// instead.
[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

std::string quotedRun(const std::string &name) { return "TrainingRuns run '" + name + "'"; }

// Note [Save directory collisions]
// Two runs that save into one directory would replace each other's artifacts. The lexical form
// (absolute, normalised, without a trailing separator) catches "./" segments and relative versus
// absolute spellings; the canonical form of the existing part of the path also catches directories
// reached through a symbolic link.
std::filesystem::path lexicalSaveDirectory(const std::string &directory) {
    std::filesystem::path path(directory);
    // Relative paths are anchored to the working directory at the time of validation, so "out" and
    // "/work/out" compare equal when the process runs in /work.
    if (!path.has_root_directory())
        path = std::filesystem::current_path() / path;
    path = path.lexically_normal();
    // Normalising "/work/./out/" leaves "/work/out/", whose filename is empty, so the parent path
    // "/work/out" is taken. The has_relative_path test leaves a bare root directory as it is.
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

std::filesystem::path canonicalSaveDirectory(const std::filesystem::path &lexical) {
    std::error_code error;
    // The error_code overload reports filesystem errors without throwing. On an error the lexical
    // form is returned, so such a path is still compared, but by spelling alone.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(lexical, error);
    return error ? lexical : canonical;
}

void appendMergedInputs(std::vector<TrainingRunInputSignature> &merged,
                        const std::vector<TrainingRunInputSignature> &items, const std::string &runName) {
    // Builds a union by name: the first signature seen for a name stays, and later ones must agree
    // with it or the run is rejected. If two networks both declare input "x" with equal fields,
    // the merged list holds "x" once.
    for (const TrainingRunInputSignature &item : items) {
        const TrainingRunInputSignature *kept = findInputSignatureItem(merged, item.name);
        if (kept == nullptr) {
            // Appending may move the vector's elements, so the loop goes straight on and looks up
            // the next name afresh without reusing an old pointer.
            merged.push_back(item);
            continue;
        }
        if (kept->dimensions != item.dimensions || kept->dataType != item.dataType ||
            kept->dimensionsIncludeBatch != item.dimensionsIncludeBatch)
            fail("TrainingRuns full training program for run '" + runName + "'" +
                 " has incompatible NetworkInput signatures for '" + item.name + "'.");
    }
}

void appendMergedOutputs(std::vector<TrainingRunOutputSignature> &merged,
                         const std::vector<TrainingRunOutputSignature> &items, const std::string &runName) {
    // Same union as for inputs, but only dimensions and data type have to agree, as no batch flag
    // is compared here.
    for (const TrainingRunOutputSignature &item : items) {
        const TrainingRunOutputSignature *kept = findOutputSignatureItem(merged, item.name);
        if (kept == nullptr) {
            merged.push_back(item);
            continue;
        }
        if (kept->dimensions != item.dimensions || kept->dataType != item.dataType)
            fail("TrainingRuns full training program for run '" + runName + "'" +
                 " has incompatible NetworkOutput signatures for '" + item.name + "'.");
    }
}

/// Graph validations of the networks of one validation pass, each network validated once.
class GraphValidationCache {
   public:
    // The returned reference points into the map and lives as long as the cache; unordered_map
    // keeps references to its elements valid when later insertions rehash it. Run name and role
    // only serve the messages, so a network first validated as "active" is returned from the cache
    // when asked for again as "training_program". If validation throws, no entry is stored.
    const TrainingGraphReports &validate(const std::shared_ptr<Network> &network, const std::string &runName,
                                         const char *role) {
        if (network == nullptr)
            fail(quotedRun(runName) + " has a null Network in its " + role + " validation view.");
        // The lookup goes by address, so two distinct networks that share a name are each
        // validated.
        const auto cached = reports.find(network.get());
        if (cached != reports.end())
            return cached->second;
        const std::string networkName = network->getNetworkName();
        logTrainingRunsLine("validating network graph: run=%s role=%s network=%s", runName.c_str(), role,
                            networkName.c_str());
        const ElapsedMilliseconds elapsed;
        TrainingGraphReports validated = network->validateTrainingGraphAndCollectReports();
        logTrainingRunsLine("validated network graph: run=%s role=%s network=%s losses=%zu metrics=%zu elapsed_ms=%.1f",
                            runName.c_str(), role, networkName.c_str(), validated.losses.size(),
                            validated.metrics.size(), elapsed.value());
        // Keep the network alive with its entry, so its address cannot be reused by another.
        keptAlive.push_back(network);
        return reports.emplace(network.get(), std::move(validated)).first->second;
    }

   private:
    // Keyed by raw pointer, which is sound only while keptAlive holds an owner for each key.
    std::unordered_map<const Network *, TrainingGraphReports> reports;
    std::vector<std::shared_ptr<Network>> keptAlive;
};

// Holds what the first member of an ensemble group looked like. Later members are compared with
// this record, which is not updated, so error messages name the first run and the offending one.
struct EnsembleValidationState {
    std::string firstRunName;
    std::vector<TrainingRunInputSignature> inputSignature;
    std::vector<TrainingRunOutputSignature> outputSignature;
    // Also decides whether output signatures have to match within the group.
    bool hasReportableGraphLosses = false;
};

}  // namespace

TrainingRuns::TrainingRuns(std::vector<TrainingRunsSpec> specs, TrainingRunsFailurePolicy failurePolicy,
                           double maxSummaryLogsPerSecond, std::optional<uint64_t> maxParallelRuns,
                           std::map<std::string, uint64_t> min_successful_models)
    : specs(std::move(specs)),
      failurePolicy(failurePolicy),
      maxSummaryLogsPerSecond(maxSummaryLogsPerSecond),
      maxParallelRuns(maxParallelRuns),
      min_successful_models(std::move(min_successful_models)) {
    const ElapsedMilliseconds elapsed;
    // The constructor parameters hide the members of the same name, and the parameter specs has
    // been moved from, so this-> is needed to reach the stored runs.
    logTrainingRunsLine("startup validation starting: runs=%zu", this->specs.size());
    // The isfinite test is needed because NaN < 0.0 is false and would pass the range check alone.
    // Zero is accepted.
    if (!std::isfinite(maxSummaryLogsPerSecond) || maxSummaryLogsPerSecond < 0.0)
        fail("TrainingRuns maxSummaryLogsPerSecond must be finite and >= 0.");
    // An absent value is accepted and stays absent; only an explicit 0 is rejected.
    if (maxParallelRuns.has_value() && *maxParallelRuns == 0)
        fail("TrainingRuns maxParallelRuns must be >= 1 when specified.");
    // The run checks go first, so empty group names in the specs are already ruled out when the
    // members of each group are counted.
    validateRunSpecs();
    validateMinSuccessfulModels();
    logTrainingRunsLine("startup validation completed: runs=%zu elapsed_ms=%.1f", this->specs.size(), elapsed.value());
}

// Works in two passes. The first checks names, trainers, weights and save directories of all runs;
// the second builds and validates graphs and fills validatedMetadata. A duplicate name in the last
// run is therefore reported before any graph is validated.
void TrainingRuns::validateRunSpecs() {
    if (specs.empty())
        fail("TrainingRuns requires at least one run.");
    std::set<std::string> names;
    std::set<const Trainer *> trainers;
    std::map<std::filesystem::path, std::string> lexicalDirectories, canonicalDirectories;
    for (size_t i = 0; i < specs.size(); ++i) {
        const TrainingRunsSpec &spec = specs[i];
        if (spec.name.empty())
            fail("TrainingRuns run at index " + std::to_string(i) + " has an empty name.");
        if (spec.trainer == nullptr)
            fail(quotedRun(spec.name) + " has a null trainer.");
        if (!std::isfinite(spec.ensemble_weight) || !(spec.ensemble_weight > 0.0))
            fail(quotedRun(spec.name) + " has invalid ensemble_weight; it must be finite and > 0.");
        if (spec.ensemble_group.has_value() && spec.ensemble_group->empty())
            fail(quotedRun(spec.name) + " has an empty ensemble_group.");
        if (!names.insert(spec.name).second)
            fail("TrainingRuns contains duplicate run name '" + spec.name + "'.");
        // Trainers are compared by address, so listing one trainer object under two run names is
        // rejected.
        if (!trainers.insert(spec.trainer.get()).second)
            fail(quotedRun(spec.name) + " reuses a Trainer that is already present.");
        const std::optional<std::string> &saveDirectory = spec.trainer->getSaveModelDir();
        // Runs that don't save leave the loop body here, so a check meant for all runs has to come
        // before this point.
        if (!saveDirectory.has_value())
            continue;
        if (saveDirectory->empty())
            fail(quotedRun(spec.name) + " has an empty trainer save_model_dir.");
        // Note [Save directory collisions]
        const std::filesystem::path lexical = lexicalSaveDirectory(*saveDirectory);
        const std::filesystem::path canonical = canonicalSaveDirectory(lexical);
        // Both maps are searched before this run is entered, otherwise it would collide with
        // itself. If "/out/link" is a symbolic link to "/out/m", the two differ lexically but
        // share the canonical key "/out/m", and the second run is rejected. A lexical match takes
        // precedence when choosing which earlier run to name.
        const auto earlier = lexicalDirectories.find(lexical);
        const auto aliased = canonicalDirectories.find(canonical);
        const std::string *earlierName = earlier != lexicalDirectories.end()  ? &earlier->second
                                         : aliased != canonicalDirectories.end() ? &aliased->second
                                                                                 : nullptr;
        if (earlierName != nullptr)
            fail("TrainingRuns save_model_dir collision: runs '" + *earlierName + "' and '" + spec.name +
                 "' both save model output to '" + lexical.string() +
                 "'. Give each trainer a distinct save_model_dir or disable saving for one of them.");
        lexicalDirectories.emplace(lexical, spec.name);
        canonicalDirectories.emplace(canonical, spec.name);
    }

    validatedMetadata.clear();
    // One cache serves all runs, so a network that appears in several views or runs is validated
    // once.
    GraphValidationCache cache;
    std::map<std::string, EnsembleValidationState> ensembles;
    for (const TrainingRunsSpec &spec : specs) {
        const char *name = spec.name.c_str();
        logTrainingRunsLine("building validation views: run=%s", name);
        const ElapsedMilliseconds viewsElapsed;
        // The active network is the single graph used for ensemble checks and reportable losses,
        // while the program networks cover the phases of all initialized steps. Without such
        // phases the second list falls back to the active network.
        const std::shared_ptr<Network> active = validationNetworkForSpec(spec);
        const std::vector<std::shared_ptr<Network>> programNetworks = reportingValidationNetworksForSpec(spec);
        logTrainingRunsLine("built validation views: run=%s active_network=%s training_program_networks=%zu "
                            "elapsed_ms=%.1f",
                            name, active != nullptr ? active->getNetworkName().c_str() : "<none>",
                            programNetworks.size(), viewsElapsed.value());

        ValidatedRunMetadata metadata;
        // A run without an active network is accepted at this point, with empty active signatures.
        // It is rejected further down only if it belongs to an ensemble group.
        metadata.hasActiveNetwork = active != nullptr;
        if (active != nullptr) {
            logTrainingRunsLine("validating active graph boundary: run=%s", name);
            const ElapsedMilliseconds activeElapsed;
            const TrainingGraphReports &reports = cache.validate(active, spec.name, "active");
            metadata.activeInputSignature = collectNetworkInputSignature(active);
            metadata.activeOutputSignature = collectNetworkOutputSignature(active);
            // Losses and metrics are copied out of the cached reports, since the cache ends with
            // this method while the metadata stays with the object.
            metadata.activeLosses = reports.losses;
            metadata.activeMetrics = reports.metrics;
            logTrainingRunsLine("validated active graph boundary: run=%s inputs=%zu outputs=%zu elapsed_ms=%.1f", name,
                                metadata.activeInputSignature.size(), metadata.activeOutputSignature.size(),
                                activeElapsed.value());
        }

        logTrainingRunsLine("validating full training program: run=%s networks=%zu", name, programNetworks.size());
        const ElapsedMilliseconds programElapsed;
        // Loss and metric lists are joined in network order without removing repeats: networks
        // with 2 and 3 losses give 5 entries. Signatures, by contrast, are merged by name in the
        // next loop, which starts only after all graphs of the run have passed validation.
        for (const std::shared_ptr<Network> &network : programNetworks) {
            const TrainingGraphReports &reports = cache.validate(network, spec.name, "training_program");
            metadata.programLosses.insert(metadata.programLosses.end(), reports.losses.begin(), reports.losses.end());
            metadata.programMetrics.insert(metadata.programMetrics.end(), reports.metrics.begin(),
                                           reports.metrics.end());
        }
        for (const std::shared_ptr<Network> &network : programNetworks) {
            appendMergedInputs(metadata.programInputSignature, collectNetworkInputSignature(network), spec.name);
            appendMergedOutputs(metadata.programOutputSignature, collectNetworkOutputSignature(network), spec.name);
        }
        logTrainingRunsLine("validated full training program: run=%s networks=%zu losses=%zu metrics=%zu "
                            "elapsed_ms=%.1f",
                            name, programNetworks.size(), metadata.programLosses.size(), metadata.programMetrics.size(),
                            programElapsed.value());

        // The local metadata is moved from here, so the code below reads the stored entry. The
        // first pass has already ruled out duplicate names, which makes a failed insertion an
        // internal error.
        const auto [stored, inserted] = validatedMetadata.emplace(spec.name, std::move(metadata));
        if (!inserted)
            throw std::logic_error("TrainingRuns internal error: duplicate validated metadata for run '" + spec.name +
                                   "'.");
        // The rest of the loop body applies to ensemble members only.
        if (!spec.ensemble_group.has_value())
            continue;

        const std::string &group = *spec.ensemble_group;
        const ValidatedRunMetadata &validated = stored->second;
        // The quote around the group name is left open; each message that uses this prefix starts
        // by closing it.
        const std::string prefix = quotedRun(spec.name) + " is in ensemble_group '" + group;
        if (validated.activeInputSignature.empty())
            fail(prefix + "' but its network has no NetworkInput layers to validate for ensemble evaluation.");
        if (validated.activeOutputSignature.empty())
            fail(prefix + "' but its network has no NetworkOutput layers to ensemble.");
        // An output named "loss" does not count as a prediction: a network with only "loss" is
        // rejected, one with "loss" and "logits" passes.
        bool hasPrediction = false;
        for (const TrainingRunOutputSignature &output : validated.activeOutputSignature)
            hasPrediction = hasPrediction || output.name != "loss";
        if (!hasPrediction)
            fail(prefix + "' but its network has no non-loss NetworkOutput prediction tensor to ensemble.");

        const std::string context = "TrainingRuns reports for ensemble_group '" + group + "' run '" + spec.name + "'";
        // The report names requested for the group are split against this run's own program losses
        // and metrics. The run has reportable graph losses when at least one loss remains
        // selected.
        const TrainingRunsReportNameSelections selections = splitTrainingRunsRequestedReportsByKind(
            validated.programLosses, validated.programMetrics, reportOrderForGroup(group), context);
        const bool hasReportableGraphLosses =
            !resolveTrainingRunsSelectedLossReports(validated.programLosses, selections.lossReportNames, context).empty();

        const auto found = ensembles.find(group);
        // The first member in spec order becomes the reference for its group and has nothing to be
        // compared with yet.
        if (found == ensembles.end()) {
            ensembles.emplace(group, EnsembleValidationState{spec.name, validated.activeInputSignature,
                                                             validated.activeOutputSignature, hasReportableGraphLosses});
            continue;
        }
        const EnsembleValidationState &state = found->second;
        if (!inputSignaturesCompatible(state.inputSignature, validated.activeInputSignature))
            fail("TrainingRuns ensemble_group '" + group + "' has incompatible input signatures: run '" +
                 state.firstRunName + "' has " + inputSignatureToString(state.inputSignature) + ", but run '" +
                 spec.name + "' has " + inputSignatureToString(validated.activeInputSignature) + ".");
        // This has to precede the output check: once both runs agree, the flag of the first run
        // speaks for both.
        if (state.hasReportableGraphLosses != hasReportableGraphLosses)
            fail("TrainingRuns ensemble_group '" + group +
                 "' mixes runs with and without reportable graph losses; run '" + state.firstRunName + "' and run '" +
                 spec.name + "' must use compatible loss reporting configuration.");
        // Output signatures are compared only when the group has no reportable graph losses. Two
        // members with different output shapes are rejected in that case, but accepted here when
        // both report graph losses.
        if (!state.hasReportableGraphLosses &&
            !outputSignaturesCompatible(state.outputSignature, validated.activeOutputSignature))
            fail("TrainingRuns ensemble_group '" + group + "' has incompatible output signatures: run '" +
                 state.firstRunName + "' has " + outputSignatureToString(state.outputSignature) + ", but run '" +
                 spec.name + "' has " + outputSignatureToString(validated.activeOutputSignature) + ".");
    }
}

// Checks the minimums against the number of configured members, not against runs that succeeded.
// For a group of 3, minimums 1 to 3 pass while 0 and 4 are rejected. Groups without an entry are
// not restricted here.
void TrainingRuns::validateMinSuccessfulModels() const {
    if (min_successful_models.empty())
        return;
    std::map<std::string, uint64_t> memberCounts;
    for (const TrainingRunsSpec &spec : specs)
        if (spec.ensemble_group.has_value())
            ++memberCounts[*spec.ensemble_group];
    for (const auto &[group, minimum] : min_successful_models) {
        if (group.empty())
            fail("TrainingRuns min_successful_models contains an empty ensemble_group name.");
        // The count map is searched with find, because operator[] would insert a zero count for an
        // unknown group and hide the misspelled name.
        const auto count = memberCounts.find(group);
        if (count == memberCounts.end())
            fail("TrainingRuns min_successful_models targets unknown ensemble_group '" + group + "'.");
        if (minimum == 0)
            fail("TrainingRuns min_successful_models for ensemble_group '" + group + "' must be >= 1.");
        if (minimum > count->second)
            fail("TrainingRuns min_successful_models for ensemble_group '" + group + "' is " + std::to_string(minimum) +
                 ", but the ensemble only has " + std::to_string(count->second) + " member(s).");
    }
}

// Looks the run up by name, so a copy of a spec works as well as the stored one. It throws if
// validateRunSpecs has not yet stored an entry for that name.
const TrainingRuns::ValidatedRunMetadata &TrainingRuns::validatedMetadataForSpec(const TrainingRunsSpec &spec) const {
    const auto found = validatedMetadata.find(spec.name);
    if (found == validatedMetadata.end())
        throw std::logic_error("TrainingRuns internal error: validation metadata is unavailable for run '" + spec.name +
                               "'.");
    return found->second;
}

// Picks the graph that stands for the run: the trainer's own network when no phases are active,
// the phase's network when there is one, and a composed graph when there are several. The result
// is null if the trainer is null, or if no phases are active and the trainer has no network.
std::shared_ptr<Network> TrainingRuns::validationNetworkForSpec(const TrainingRunsSpec &spec) const {
    if (spec.trainer == nullptr)
        return nullptr;
    const std::shared_ptr<Network> &network = spec.trainer->getNetwork();
    const std::shared_ptr<TrainingProgram> &program = spec.trainer->getTrainingProgram();
    if (program == nullptr || !program->isInitialized() || program->getSteps().empty())
        return network;
    bool usesPhases = false;
    // Null and uninitialized steps cannot switch the run to phase handling.
    for (const std::shared_ptr<TrainingStep> &step : program->getSteps())
        if (step != nullptr && step->isInitialized() && !step->getActivePhaseNetworkSpecs().empty())
            usesPhases = true;
    if (!usesPhases)
        return network;
    // The limit applies only once phases are in use; a program of several steps without active
    // phases has already returned the trainer's network. The size counts null and uninitialized
    // steps too.
    if (program->getSteps().size() > 1)
        fail(quotedRun(spec.name) +
             " uses TrainingPhase objects, but ensemble/report validation currently supports exactly one TrainingStep.");
    const std::string context = quotedRun(spec.name) + " TrainingPhase validation";
    const std::vector<PhaseGraphNetworkSpec> phases = program->getStep(0).getActivePhaseNetworkSpecs();
    if (phases.empty())
        return network;
    if (phases.size() == 1) {
        // A single phase needs no composing, so its network object is returned as it is.
        if (phases[0].network == nullptr)
            fail(context + " has a null active phase Network.");
        return phases[0].network;
    }
    PhaseGraphComposeOptions options;
    // A trainer network named "enc" gives "enc_training_runs_validation_phases"; without a trainer
    // network the run name takes its place.
    options.destinationNetworkName =
        (network != nullptr ? network->getNetworkName() : spec.name) + "_training_runs_validation_phases";
    std::shared_ptr<Network> composed = buildComposedPhaseGraphByName(phases, options).network;
    if (composed == nullptr)
        fail(context + " produced a null validation Network.");
    return composed;
}

// Gathers phase networks in step order, then phase order, and keeps repeats. Unlike
// validationNetworkForSpec it does not limit the number of steps. Uninitialized steps are skipped,
// but an invalid phase inside an initialized step is an error.
std::vector<std::shared_ptr<Network>> TrainingRuns::reportingValidationNetworksForSpec(const TrainingRunsSpec &spec) const {
    std::vector<std::shared_ptr<Network>> networks;
    if (spec.trainer == nullptr)
        return networks;
    const std::shared_ptr<TrainingProgram> &program = spec.trainer->getTrainingProgram();
    if (program != nullptr && program->isInitialized()) {
        for (const std::shared_ptr<TrainingStep> &step : program->getSteps()) {
            if (step == nullptr || !step->isInitialized())
                continue;
            for (const std::shared_ptr<TrainingPhase> &phase : step->getPhases()) {
                if (phase == nullptr || !phase->isInitialized() || phase->getNetwork() == nullptr)
                    fail(quotedRun(spec.name) + " has an invalid TrainingPhase in its reporting validation view.");
                networks.push_back(phase->getNetwork());
            }
        }
        if (!networks.empty())
            return networks;
    }
    // Reached when no phase network was found. If there is no active network either, the list
    // stays empty.
    if (std::shared_ptr<Network> active = validationNetworkForSpec(spec))
        networks.push_back(std::move(active));
    return networks;
}

// Returns a copy of the active network's losses, not the longer list gathered over the whole
// training program. It works only after validation and throws otherwise.
std::vector<NetworkLossReference> TrainingRuns::reportableLossesForSpec(const TrainingRunsSpec &spec) const {
    return validatedMetadataForSpec(spec).activeLosses;
}

// Follows the same rule as the losses: active network only, and only after validation.
std::vector<NetworkMetricReference> TrainingRuns::reportableMetricsForSpec(const TrainingRunsSpec &spec) const {
    return validatedMetadataForSpec(spec).activeMetrics;
}

}  // namespace Vexa
