// The ensemble results of a fit before evaluation: each group's members, signatures, minimum and
// the reported losses and metrics its evaluator will measure, with no values yet.
#include "DeepLearning/Api/Training/TrainingRuns.h"

#include "DeepLearning/Api/Training/TrainingRunsReportResolution.h"

namespace Vexa {

namespace {

// A missing snapshot and a snapshot without a loss both come out as no value.
std::optional<double> lossOf(const std::optional<TrainingStatsSnapshot> &snapshot) {
    return snapshot.has_value() ? snapshot->loss : std::nullopt;
}

/// The group's first run with a trainer and an active network, or null.
const TrainingRunsSpec *referenceRun(const TrainingRuns &runs, std::string_view group) {
    // The trainer is checked before the metadata is looked up. A spec without a group never
    // matches, since an empty optional is unequal to any name.
    for (const TrainingRunsSpec &spec : runs.getSpecs())
        if (spec.ensemble_group == group && spec.trainer != nullptr && runs.validatedMetadataForSpec(spec).hasActiveNetwork)
            return &spec;
    return nullptr;
}

/// The reference run's selection of the group's requested reports; null when there is nothing to
/// report (no reference run, or every requested name unavailable).
struct GroupReportSelection {
    // Borrowed from the TrainingRuns object, so a selection must not outlive it.
    const TrainingRuns::ValidatedRunMetadata *metadata = nullptr;
    TrainingRunsReportNameSelections selections;
    std::string context;
};

std::optional<GroupReportSelection> groupReportSelection(const TrainingRuns &runs, std::string_view group) {
    const TrainingRunsSpec *reference = referenceRun(runs, group);
    if (reference == nullptr)
        return std::nullopt;
    GroupReportSelection selection;
    selection.metadata = &runs.validatedMetadataForSpec(*reference);
    const std::vector<std::string> requested = runs.reportOrderForGroup(group);
    // Requested names a and b with only b available go on as just b.
    const std::vector<std::string> filtered =
        filterRequestedReportNamesToAvailable(selection.metadata->activeLosses, selection.metadata->activeMetrics, requested);
    // An empty request is not the same as a request that filtered down to nothing: only the latter
    // ends here, while the former continues with an empty list.
    if (!requested.empty() && filtered.empty())
        return std::nullopt;
    selection.context = "TrainingRuns reports for ensemble_group '" + std::string(group) + "'";
    // Loss and metric names arrive in one list and are separated here, so that the two callers
    // below can each resolve their own kind.
    selection.selections = splitTrainingRunsRequestedReportsByKind(
        selection.metadata->activeLosses, selection.metadata->activeMetrics, filtered, selection.context);
    return selection;
}

}  // namespace

std::vector<TrainingNamedMetricResult> TrainingRuns::namedMetricResultsForGroup(std::string_view group) const {
    std::vector<TrainingNamedMetricResult> named;
    const std::optional<GroupReportSelection> selection = groupReportSelection(*this, group);
    if (!selection.has_value())
        return named;
    // Losses that name no prediction output are left out, as the composed network averages
    // prediction outputs. The values start missing and are filled in by the training and test
    // evaluations.
    for (const ResolvedEnsembleLoss &loss : resolveTrainingRunsSelectedLossReports(
             selection->metadata->activeLosses, selection->selections.lossReportNames, selection->context))
        if (!loss.predictionOutputName.empty())
            named.push_back({loss.lossName, std::nullopt, std::nullopt});
    return named;
}

std::vector<TrainingNamedMetricResult> TrainingRuns::namedGraphMetricResultsForGroup(std::string_view group) const {
    std::vector<TrainingNamedMetricResult> named;
    const std::optional<GroupReportSelection> selection = groupReportSelection(*this, group);
    if (!selection.has_value())
        return named;
    // A metric qualifies through a prediction output or through an input source, so one that reads
    // only an input is still listed.
    for (const ResolvedEnsembleMetric &metric : resolveTrainingRunsSelectedMetricReports(
             selection->metadata->activeMetrics, selection->selections.metricReportNames, selection->context))
        if (!metric.predictionOutputNames.empty() || metric.inputSourceName.has_value())
            named.push_back({metric.metricName, std::nullopt, std::nullopt});
    return named;
}

// Creates one entry per group, even if none of its runs has a result, and lists members in spec
// order. Failed runs are included with their status, unlike in completedEnsembleMembersByGroup.
// Evaluation later fills in these entries and skips groups not found here.
std::map<std::string, TrainingEnsembleResult> TrainingRuns::buildEnsembleResultsByGroup(
    const std::vector<TrainingRunResult> &results) const {
    // The map points into `results`, which must stay unchanged during the build. If a run name
    // repeats, emplace keeps the first result.
    std::map<std::string, const TrainingRunResult *> resultByName;
    for (const TrainingRunResult &result : results)
        resultByName.emplace(result.runName, &result);
    std::map<std::string, TrainingEnsembleResult> ensembles;
    for (const TrainingRunsSpec &spec : specs) {
        if (!spec.ensemble_group.has_value())
            continue;
        const std::string &group = *spec.ensemble_group;
        TrainingEnsembleResult &ensemble = ensembles[group];
        // An unset name marks the first spec seen of a group, so the group-wide fields are filled
        // once. The signatures come from that spec, while the named reports come from the group's
        // reference run, which can be a later one.
        if (ensemble.name.empty()) {
            ensemble.name = group;
            const ValidatedRunMetadata &metadata = validatedMetadataForSpec(spec);
            ensemble.inputSignature = metadata.activeInputSignature;
            ensemble.outputSignature = metadata.activeOutputSignature;
            ensemble.minSuccessfulModels = minSuccessfulModelsForGroup(group, 0);
            ensemble.namedLossResults = namedMetricResultsForGroup(group);
            ensemble.namedMetricResults = namedGraphMetricResultsForGroup(group);
            ensemble.reportOrder = reportOrderForGroup(group);
        }
        const auto found = resultByName.find(spec.name);
        // A run without a result adds no member, but its group's entry already exists by now.
        if (found == resultByName.end())
            continue;
        const TrainingRunResult &result = *found->second;
        // The losses are those recorded by the run itself; evaluateEnsembleOnTestData later
        // replaces the test loss of completed members.
        ensemble.members.push_back({spec.name, spec.ensemble_weight, result.status, lossOf(result.training),
                                    lossOf(result.validation), lossOf(result.test), {}});
    }
    return ensembles;
}

std::vector<TrainingEnsembleResult> TrainingRuns::buildEnsembleResults(const std::vector<TrainingRunResult> &results) const {
    // The map orders groups by name, so the returned vector is sorted by group name and not by
    // spec order.
    std::map<std::string, TrainingEnsembleResult> byGroup = buildEnsembleResultsByGroup(results);
    std::vector<TrainingEnsembleResult> ensembles;
    ensembles.reserve(byGroup.size());
    // Moving the entries out is fine because the map is local and is discarded on return.
    for (auto &[group, ensemble] : byGroup)
        ensembles.push_back(std::move(ensemble));
    return ensembles;
}

}  // namespace Vexa
