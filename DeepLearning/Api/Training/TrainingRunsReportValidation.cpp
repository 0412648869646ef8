// Before a fit trains anything: every member of an ensemble group must report the same losses and
// metrics, wired to the same inputs and outputs as the group's first member, so that the composed
// evaluator can measure them once for the whole group.
#include "DeepLearning/Api/Training/TrainingRuns.h"

#include "DeepLearning/Api/Training/TrainingRunsReportResolution.h"

#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

// Marked noreturn, so a check can end in this call with no return path after it; the message
// reaches the caller as std::runtime_error.
[[noreturn]] void failTrainingRunsReportValidation(const std::string &message) { throw std::runtime_error(message); }

// One grouped run. The name is a copy, but the metadata is borrowed from the TrainingRuns object,
// so a MemberState must not outlive it or a change to the metadata it holds.
struct MemberState {
    std::string runName;
    const TrainingRuns::ValidatedRunMetadata *metadata = nullptr;
};

// A null pointer stands for a name that was not found, and it never matches, not even another
// null. The batch flag is compared too, because equal dimensions describe different shapes when
// only one side counts the batch among them.
bool sameInput(const TrainingRunInputSignature *a, const TrainingRunInputSignature *b) {
    return a != nullptr && b != nullptr && a->name == b->name && a->dimensions == b->dimensions &&
           a->dataType == b->dataType && a->dimensionsIncludeBatch == b->dimensionsIncludeBatch;
}

// Null is a mismatch here as well, so an output that either run lacks is reported as incompatible.
bool sameOutput(const TrainingRunOutputSignature *a, const TrainingRunOutputSignature *b) {
    return a != nullptr && b != nullptr && a->name == b->name && a->dimensions == b->dimensions &&
           a->dataType == b->dataType;
}

/// The grouped runs, groups in ascending name order, members in run order.
std::map<std::string, std::vector<MemberState>> membersByGroup(const TrainingRuns &runs) {
    // An entry comes into being only together with its first member, so no group is empty and
    // callers may take members.front() as the reference without checking.
    std::map<std::string, std::vector<MemberState>> groups;
    // Runs without an ensemble group are left out; having no one to agree with, they take no part
    // in the group comparisons.
    for (const TrainingRunsSpec &spec : runs.getSpecs())
        if (spec.ensemble_group.has_value())
            groups[*spec.ensemble_group].push_back({spec.name, &runs.validatedMetadataForSpec(spec)});
    return groups;
}

/// The member's inputs and outputs a report reads must be the reference's.
void requireSameBoundary(const MemberState &reference, const MemberState &member, const std::string &memberContext,
                         const std::vector<std::string> &outputs, const std::vector<std::optional<std::string>> &inputs,
                         const std::vector<const char *> &inputRoles) {
    // Each name comes from the reference's report and is looked up in both signatures. With
    // outputs {"y"}, a member that lacks "y" or gives it other dimensions fails; further outputs
    // of the member are ignored.
    for (const std::string &output : outputs)
        if (!sameOutput(findOutputSignatureItem(reference.metadata->activeOutputSignature, output),
                        findOutputSignatureItem(member.metadata->activeOutputSignature, output)))
            failTrainingRunsReportValidation(memberContext + " has incompatible prediction output '" + output + "'.");
    // The lists `inputs` and `inputRoles` run in parallel, so there must be a role for every
    // input. An input without a value is one the report does not read, and it is skipped.
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].has_value() &&
            !sameInput(findInputSignatureItem(reference.metadata->activeInputSignature, *inputs[i]),
                       findInputSignatureItem(member.metadata->activeInputSignature, *inputs[i])))
            failTrainingRunsReportValidation(memberContext + " has incompatible " + inputRoles[i] + " '" + *inputs[i] +
                                             "'.");
}

/// What finding a member's copy of a reference's loss report differs in from finding a metric's.
struct LossReports {
    using Resolved = ResolvedEnsembleLoss;
    static constexpr const char *word = "loss";
    static const std::string &name(const Resolved &report) { return report.lossName; }
    static const std::optional<std::vector<std::string>> &selected(const TrainingRunsReportNameSelections &selections) {
        return selections.lossReportNames;
    }
    // Passes `names` on unopened, because absent and empty mean different things: absent resolves
    // every loss of the run, empty resolves none.
    static std::vector<Resolved> resolve(const TrainingRuns::ValidatedRunMetadata &run,
                                         const std::optional<std::vector<std::string>> &names, const std::string &context) {
        return resolveTrainingRunsSelectedLossReports(run.activeLosses, names, context);
    }
    static bool compatible(const Resolved &a, const Resolved &b) { return trainingRunsReportableLossesCompatible(a, b); }
    static std::string describe(const Resolved &report) { return trainingRunsReportableLossDescription(report); }
};

// Offers the same static members as LossReports, which is what lets requireMemberReport be
// instantiated with either. A member added to one that the template uses is needed in the other
// too.
struct MetricReports {
    using Resolved = ResolvedEnsembleMetric;
    static constexpr const char *word = "metric";
    static const std::string &name(const Resolved &report) { return report.metricName; }
    static const std::optional<std::vector<std::string>> &selected(const TrainingRunsReportNameSelections &selections) {
        return selections.metricReportNames;
    }
    static std::vector<Resolved> resolve(const TrainingRuns::ValidatedRunMetadata &run,
                                         const std::optional<std::vector<std::string>> &names, const std::string &context) {
        return resolveTrainingRunsSelectedMetricReports(run.activeMetrics, names, context);
    }
    static bool compatible(const Resolved &a, const Resolved &b) { return trainingRunsReportableMetricsCompatible(a, b); }
    static std::string describe(const Resolved &report) { return trainingRunsReportableMetricDescription(report); }
};

/// The member, resolving the group's `requested` names, must have the reference's `report` ("is missing
/// graph <kind>") and resolve it compatibly ("resolved graph <kind> ... differently than reference run").
template <typename Reports>
void requireMemberReport(const typename Reports::Resolved &report, const MemberState &reference, const MemberState &member,
                         const std::vector<std::string> &requested, const std::string &memberContext) {
    const std::string &reportName = Reports::name(report);
    const std::string missing = memberContext + " is missing graph " + Reports::word + " '" + reportName + "'.";
    // The names are sorted against the member's own graph, not the reference's, since the same
    // name could be a loss in one and a metric in the other. A name the member has as neither kind
    // already fails in this call.
    const TrainingRunsReportNameSelections selections = splitTrainingRunsRequestedReportsByKind(
        member.metadata->activeLosses, member.metadata->activeMetrics, requested, memberContext);
    // An empty selection would resolve to nothing and end in the same message below. It arises,
    // for example, when the only requested name is a loss in the reference but a metric in this
    // member.
    if (Reports::selected(selections).has_value() && Reports::selected(selections)->empty())
        failTrainingRunsReportValidation(missing);
    for (const typename Reports::Resolved &candidate :
         Reports::resolve(*member.metadata, Reports::selected(selections), memberContext)) {
        // The member resolves its whole selection, while this call is about one report; the others
        // get their own call from the validator's loop.
        if (Reports::name(candidate) != reportName)
            continue;
        // Sharing a name is not enough: the group is measured through one set of reports, so both
        // definitions are put in the message when they disagree.
        if (!Reports::compatible(report, candidate))
            failTrainingRunsReportValidation(memberContext + " resolved graph " + Reports::word + " '" + reportName +
                                             "' differently than reference run '" + reference.runName +
                                             "'. Reference: " + Reports::describe(report) +
                                             "; member: " + Reports::describe(candidate) + ".");
        return;
    }
    // Reached when no candidate carries the name. This matters most when nothing was requested:
    // each run then resolves all its own reports, and the split has no names to reject.
    failTrainingRunsReportValidation(missing);
}

}  // namespace

// Walks group by group: resolves the reference's losses, checks their wiring against the reference
// itself, then holds every other member to them. The first problem found throws, so later groups
// and members go unexamined.
void TrainingRuns::validateReportedLosses() const {
    for (const auto &[group, members] : membersByGroup(*this)) {
        // One list of names serves the whole group, and each member is later asked to resolve the
        // same list.
        const std::vector<std::string> requested = reportOrderForGroup(group);
        const std::string groupContext = "TrainingRuns reports for ensemble_group '" + group + "'";
        const MemberState &reference = members.front();
        const ValidatedRunMetadata &ref = *reference.metadata;
        const std::string referenceContext = groupContext + " reference run '" + reference.runName + "'";
        // Requested names mix losses and metrics, so they are split first; only the loss half is
        // used in this method.
        const TrainingRunsReportNameSelections selections =
            splitTrainingRunsRequestedReportsByKind(ref.activeLosses, ref.activeMetrics, requested, referenceContext);
        const std::vector<ResolvedEnsembleLoss> losses =
            resolveTrainingRunsSelectedLossReports(ref.activeLosses, selections.lossReportNames, referenceContext);
        // The reference's wiring is checked before any member's. Otherwise a name missing from the
        // reference would show up in requireSameBoundary as an incompatibility of the member, and
        // the message would name the wrong run.
        for (const ResolvedEnsembleLoss &loss : losses) {
            const std::string resolved = groupContext + " resolved loss '" + loss.lossName + "' to ";
            // Starts with the quote that closes the name before it, giving text such as:
            // prediction output 'y', but reference run 'a' has outputs ...
            const std::string referenceName = "', but reference run '" + reference.runName + "' has ";
            // An empty prediction output name means there is no output to look up, so the check is
            // skipped, as it is for the members below.
            if (!loss.predictionOutputName.empty() &&
                findOutputSignatureItem(ref.activeOutputSignature, loss.predictionOutputName) == nullptr)
                failTrainingRunsReportValidation(resolved + "prediction output '" + loss.predictionOutputName +
                                                 referenceName + "outputs " +
                                                 outputSignatureToString(ref.activeOutputSignature) + ".");
            // Unlike the output and the weight, the target has no "not used" form here, so it must
            // exist among the inputs.
            if (findInputSignatureItem(ref.activeInputSignature, loss.targetInputName) == nullptr)
                failTrainingRunsReportValidation(resolved + "target input '" + loss.targetInputName + referenceName +
                                                 "inputs " + inputSignatureToString(ref.activeInputSignature) + ".");
            if (loss.weightInputName.has_value() &&
                findInputSignatureItem(ref.activeInputSignature, *loss.weightInputName) == nullptr)
                failTrainingRunsReportValidation(resolved + "weight input '" + *loss.weightInputName + referenceName +
                                                 "inputs " + inputSignatureToString(ref.activeInputSignature) + ".");

            // Index 0 is the reference itself. A group with a single run therefore has only its
            // own wiring checked.
            for (size_t m = 1; m < members.size(); ++m) {
                const std::string memberContext = groupContext + " run '" + members[m].runName + "'";
                // Comes before the boundary check, so a member without the loss is told so rather
                // than being blamed for an input or output.
                requireMemberReport<LossReports>(loss, reference, members[m], requested, memberContext);
                std::vector<std::string> outputs;
                if (!loss.predictionOutputName.empty())
                    outputs.push_back(loss.predictionOutputName);
                // The roles must stay in the order of the inputs, as they are matched by position.
                // The target always has a value here, while an absent weight is skipped.
                requireSameBoundary(reference, members[m], memberContext, outputs,
                                    {loss.targetInputName, loss.weightInputName}, {"target input", "weight input"});
            }
        }
    }
}

// Works in three passes: the request table itself, then each run's metrics against its own
// signatures, then the members of each group against their reference. The order matters, since the
// last pass relies on the second having checked every reference.
void TrainingRuns::validateReportedMetrics() const {
    std::set<std::string> runNames, groupNames;
    for (const TrainingRunsSpec &spec : specs) {
        runNames.insert(spec.name);
        if (spec.ensemble_group.has_value())
            groupNames.insert(*spec.ensemble_group);
    }
    // A key may name a run or a group. The names are tested here only for form; whether a graph
    // has such a report is settled when they are split below.
    for (const auto &[key, names] : requested_reports) {
        if (key.empty())
            failTrainingRunsReportValidation("TrainingRuns reports contains an empty run_name/ensemble_group name.");
        if (runNames.count(key) == 0 && groupNames.count(key) == 0)
            failTrainingRunsReportValidation("TrainingRuns reports targets unknown run_name or ensemble_group '" + key +
                                             "'.");
        // Fresh for each key, so the same report may be requested for several runs or groups.
        // Within one key, {"a", "b", "a"} fails at the third name.
        std::set<std::string> seen;
        for (const std::string &name : names) {
            if (name.empty())
                failTrainingRunsReportValidation("TrainingRuns reports for '" + key +
                                                 "' contains an empty report name.");
            if (!seen.insert(name).second)
                failTrainingRunsReportValidation("TrainingRuns reports for '" + key +
                                                 "' contains duplicate report name '" + name + "'.");
        }
    }

    for (const TrainingRunsSpec &spec : specs) {
        const ValidatedRunMetadata &run = validatedMetadataForSpec(spec);
        const std::string context = "TrainingRuns reports for run '" + spec.name + "'";
        // A grouped run is checked with the names of its group, a run on its own with those under
        // its run name.
        const std::vector<std::string> requested = reportOrderForGroup(spec.ensemble_group.value_or(spec.name));
        const TrainingRunsReportNameSelections selections =
            splitTrainingRunsRequestedReportsByKind(run.activeLosses, run.activeMetrics, requested, context);
        for (const ResolvedEnsembleMetric &metric :
             resolveTrainingRunsSelectedMetricReports(run.activeMetrics, selections.metricReportNames, context)) {
            const std::string resolved = context + " resolved metric '" + metric.metricName + "' to ";
            for (const std::string &output : metric.predictionOutputNames)
                if (findOutputSignatureItem(run.activeOutputSignature, output) == nullptr)
                    failTrainingRunsReportValidation(resolved + "prediction output '" + output +
                                                     "', but run has outputs " +
                                                     outputSignatureToString(run.activeOutputSignature) + ".");
            // Holds pointers to the metric's optional names, so one loop can check both without
            // copying them. In `**input` the first star follows the pointer and the second opens
            // the optional, hence the has_value() test before it.
            const std::pair<const std::optional<std::string> *, const char *> inputs[] = {
                {&metric.targetInputName, "target input"}, {&metric.inputSourceName, "input source"}};
            for (const auto &[input, role] : inputs)
                if (input->has_value() && findInputSignatureItem(run.activeInputSignature, **input) == nullptr)
                    failTrainingRunsReportValidation(resolved + role + " '" + **input + "', but run has inputs " +
                                                     inputSignatureToString(run.activeInputSignature) + ".");
        }
    }

    // No wiring check of the reference is needed here, unlike in validateReportedLosses, because
    // the loop above has covered every run.
    for (const auto &[group, members] : membersByGroup(*this)) {
        const std::vector<std::string> requested = reportOrderForGroup(group);
        const std::string groupContext = "TrainingRuns reports for ensemble_group '" + group + "'";
        const MemberState &reference = members.front();
        const ValidatedRunMetadata &ref = *reference.metadata;
        const std::string referenceContext = groupContext + " reference run '" + reference.runName + "'";
        const TrainingRunsReportNameSelections selections =
            splitTrainingRunsRequestedReportsByKind(ref.activeLosses, ref.activeMetrics, requested, referenceContext);
        // The vector is a temporary that the loop keeps alive until it ends, so `metric` stays
        // valid throughout the body.
        for (const ResolvedEnsembleMetric &metric :
             resolveTrainingRunsSelectedMetricReports(ref.activeMetrics, selections.metricReportNames, referenceContext)) {
            for (size_t m = 1; m < members.size(); ++m) {
                const std::string memberContext = groupContext + " run '" + members[m].runName + "'";
                requireMemberReport<MetricReports>(metric, reference, members[m], requested, memberContext);
                requireSameBoundary(reference, members[m], memberContext, metric.predictionOutputNames,
                                    {metric.targetInputName, metric.inputSourceName}, {"target input", "input source"});
            }
        }
    }
}

}  // namespace Vexa
