// Evaluating each ensemble group as one model once its runs have finished: the composed evaluator of
// the completed members measured on each member's training population and on test data.
#include "DeepLearning/Api/Training/TrainingRunsEnsembleEvaluation.h"

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Training/MetricEpochAccumulator.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>
#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

// The message ends up in the group's evaluationErrors, because evaluateEnsemblesOnTestData catches
// what is thrown while a group is evaluated.
[[noreturn]] void failTrainingRunsEnsembleEvaluation(const std::string &message) { throw std::runtime_error(message); }

/// Keeps the named results whose name is in `kept`, in order.
template <typename Report, typename NameOf>
void retainNamed(std::vector<TrainingNamedMetricResult> &named, const std::vector<Report> &kept, NameOf nameOf) {
    // An empty `kept` leaves no names, so every named result is dropped.
    std::set<std::string> names;
    for (const Report &report : kept)
        names.insert(nameOf(report));
    std::erase_if(named, [&](const TrainingNamedMetricResult &result) { return names.count(result.name) == 0; });
}

// The in-flight batch limit comes from the trainer's runtime config, and the session is opened for
// the field requirements of these bindings, so trainer and bindings must belong to the same
// member.
std::shared_ptr<BatchSession> openSession(const Trainer &trainer, const TrainingData &data,
                                          const CompiledDatasetInputBindings &bindings) {
    return data.openSession(trainer.getRuntimeConfig().maxInFlightBatches, bindings.fieldRequirements);
}

// The comparison depends on order: the same bindings listed in another sequence count as
// different.
bool sameBindings(const std::vector<TrainingInputBinding> &a, const std::vector<TrainingInputBinding> &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

/// The sum of the named values when every one is present and finite.
std::optional<double> sumOfNamed(const std::vector<TrainingNamedMetricResult> &named,
                                 std::optional<double> TrainingNamedMetricResult::*value) {
    // With no named values the sum is missing rather than 0, which would read as a perfect loss.
    if (named.empty())
        return std::nullopt;
    double sum = 0.0;
    for (const TrainingNamedMetricResult &result : named) {
        const std::optional<double> &v = result.*value;
        // One missing or non-finite term voids the whole sum, since a partial sum would look like
        // a smaller loss.
        if (!v.has_value() || !std::isfinite(*v))
            return std::nullopt;
        sum += *v;
    }
    return sum;
}

}  // namespace

// Specs and results are matched by position, and `i` is kept as runIndex so that results can be
// written back later. The refs point into both vectors, so neither may be resized while the map is
// in use. A group without a completed run gets no entry at all.
std::map<std::string, std::vector<EnsembleMemberSpecRef>> completedEnsembleMembersByGroup(
    const std::vector<TrainingRunsSpec> &specs, const std::vector<TrainingRunResult> &results) {
    std::map<std::string, std::vector<EnsembleMemberSpecRef>> groups;
    for (size_t i = 0; i < specs.size(); ++i)
        if (specs[i].ensemble_group.has_value() && i < results.size() &&
            results[i].status == TrainingRunStatus::COMPLETED)
            groups[*specs[i].ensemble_group].push_back({i, &specs[i], &results[i]});
    return groups;
}

// Afterwards a requested loss that the evaluator cannot compute is absent from the results instead
// of being listed without a value. The evaluation loops iterate over this shortened list.
void retainNamedLossesAvailableInArtifacts(TrainingEnsembleResult &ensemble, const std::vector<ResolvedEnsembleLoss> &losses) {
    retainNamed(ensemble.namedLossResults, losses, [](const ResolvedEnsembleLoss &loss) { return loss.lossName; });
}

void retainNamedGraphMetricsAvailableInArtifacts(TrainingEnsembleResult &ensemble,
                                                 const std::vector<ResolvedEnsembleMetric> &metrics) {
    retainNamed(ensemble.namedMetricResults, metrics, [](const ResolvedEnsembleMetric &metric) { return metric.metricName; });
}

// Values 0.5 and 0.8 with weights 100 and 300 give (50 + 240) / 400 = 0.725. Both vectors are in
// member order; differing sizes give no result.
std::optional<double> weightedMeanOverMembers(const std::vector<std::optional<double>> &values,
                                              const std::vector<double> &weights) {
    if (values.size() != weights.size())
        return std::nullopt;
    double weighted = 0.0, total = 0.0;
    for (size_t m = 0; m < values.size(); ++m) {
        // A member without data enters with weight 0 and so makes the mean missing, rather than
        // letting the remaining members pass for the full group.
        if (!values[m].has_value() || !std::isfinite(weights[m]) || !(weights[m] > 0.0))
            return std::nullopt;
        weighted += *values[m] * weights[m];
        total += weights[m];
    }
    // Reached with a total of 0 when both vectors are empty; this avoids 0 / 0.
    if (!(total > 0.0))
        return std::nullopt;
    return weighted / total;
}

// Runs after all members have been measured, with memberMetrics[m] belonging to members[m]. Each
// entry is written to the result at the member's runIndex, which is its position in the full run
// list and not in the group.
void applyGraphEvaluationMemberTestStats(std::vector<TrainingRunResult> &results,
                                         const std::vector<EnsembleMemberSpecRef> &members, const TrainingData &testData,
                                         const std::vector<ComposedEnsembleEvaluationMetrics> &memberMetrics) {
    VEXA_CHECK(members.size() == memberMetrics.size());
    // This is the size of the test split, while epochExamplesThroughBatch below takes the count
    // the pass really evaluated, so the two can differ.
    const uint64_t examples = testData.getSplitManifest().getTest().size();
    for (size_t m = 0; m < members.size(); ++m) {
        TrainingRunResult &result = results.at(members[m].runIndex);
        const ComposedEnsembleEvaluationMetrics &measured = memberMetrics[m];
        // Starting from a copy of the existing snapshot keeps fields and named entries that this
        // pass does not measure.
        TrainingStatsSnapshot snapshot = result.test.value_or(TrainingStatsSnapshot{});
        snapshot.phase = TrainingEventPhase::TEST;
        snapshot.batchSize = testData.getBatchPolicy().getBatchSize();
        snapshot.batchesPerEpoch = measured.batchCount;
        // Setting batch equal to batchesPerEpoch marks the snapshot as the end of a full pass.
        snapshot.batch = measured.batchCount;
        snapshot.totalExamples = examples;
        snapshot.epochExamplesThroughBatch = measured.exampleCount;
        snapshot.loss = measured.totalLoss;
        // Losses are stored under both `losses` and `scalars`, metrics only under `scalars`. A
        // name without a value is skipped, so no placeholder number is written for it.
        for (const auto &[name, value] : measured.lossValues)
            if (value.has_value()) {
                snapshot.losses[name] = *value;
                snapshot.scalars[name] = *value;
            }
        for (const auto &[name, value] : measured.metricValues)
            if (value.has_value())
                snapshot.scalars[name] = *value;
        // The raw statistics are kept beside the scalar values.
        for (const auto &[name, statistic] : measured.metricStatistics)
            snapshot.metricBatchStats[name] = statistic;
        result.test = std::move(snapshot);
    }
}

// Expects `ensembles` to have been built already, with its named reports listed but unmeasured.
// Groups are evaluated one by one, and those without completed members are not visited.
void TrainingRuns::evaluateEnsembles(std::vector<TrainingRunResult> &results,
                                     std::map<std::string, TrainingEnsembleResult> &ensembles) const {
    if (ensembles.empty())
        return;
    for (const auto &[group, members] : completedEnsembleMembersByGroup(specs, results)) {
        const auto entry = ensembles.find(group);
        if (members.empty() || entry == ensembles.end())
            continue;
        TrainingEnsembleResult &ensemble = entry->second;
        // Note [One failing ensemble]
        try {
            evaluateEnsembleOnTrainingPopulations(group, members, ensemble);
        } catch (const std::exception &error) {
            // The named training values are assigned only at the end of the evaluation, so a throw
            // leaves them as they were; the error is recorded and the loop goes on to the next
            // group.
            ensemble.ensembleTrainingLoss.reset();
            ensemble.evaluationErrors.push_back(error.what());
        }
    }
}

// Runs the composed ensemble of all completed members over each member's own training data, then
// merges the passes. Losses become means weighted by evaluated examples, while metrics are merged
// from their statistics. Members may have different data, batch sizes and bindings, so each one
// gets its own session.
void TrainingRuns::evaluateEnsembleOnTrainingPopulations(const std::string &group,
                                                         const std::vector<EnsembleMemberSpecRef> &members,
                                                         TrainingEnsembleResult &ensemble) const {
    bool anyData = false;
    for (const EnsembleMemberSpecRef &member : members)
        anyData = anyData || (member.spec->trainer != nullptr && member.spec->trainer->getTrainingData() != nullptr);
    // Without data or without reports there is nothing to measure, so this returns before any
    // evaluator is loaded.
    if (!anyData || (ensemble.namedLossResults.empty() && ensemble.namedMetricResults.empty())) {
        ensemble.ensembleTrainingLoss.reset();
        return;
    }
    // Each name's row must stay in step with `weights`: every member adds one weight and one value
    // per remaining loss name, a missing value included. weightedMeanOverMembers rejects a row
    // whose length differs.
    std::map<std::string, std::vector<std::optional<double>>> lossValues;
    MetricEpochAccumulatorMap accumulators;
    std::vector<double> weights;
    std::optional<TrainingRunsComposedEvaluatorArtifacts> artifacts;
    bool retained = false;
    for (const EnsembleMemberSpecRef &member : members) {
        const std::shared_ptr<Trainer> &trainer = member.spec->trainer;
        // The weight of 0 and the missing values make every loss mean of the group missing. The
        // merged metrics still cover the members that do have data.
        if (trainer == nullptr || trainer->getTrainingData() == nullptr) {
            weights.push_back(0.0);
            for (const TrainingNamedMetricResult &named : ensemble.namedLossResults)
                lossValues[named.name].push_back(std::nullopt);
            continue;
        }
        const TrainingData &data = *trainer->getTrainingData();
        const CompiledDatasetInputBindings bindings = trainer->resolveDatasetInputsForData(data, true);
        const std::shared_ptr<BatchSession> session = openSession(*trainer, data, bindings);
        const uint64_t batchSize = session->getBatchSize();
        // The evaluator is loaded for one batch size and reused while consecutive members share
        // it. Batch sizes 32, 32, 64 load it twice; 32, 64, 32 load it three times.
        if (!artifacts.has_value() || artifacts->batchSize != batchSize) {
            // Releasing the old evaluator first keeps two from being held at once, since
            // assignment would build the new one before destroying the old.
            artifacts.reset();
            artifacts = loadTrainingRunsComposedEvaluatorArtifacts(
                members, batchSize, reportOrderForGroup(group),
                "TrainingRuns composed ensemble training-population evaluation for ensemble_group '" + group +
                    "' batch_size=" + std::to_string(batchSize));
            // The first evaluator loaded decides which reports remain. Names are only ever
            // removed, so rows begun earlier by members without data stay aligned for the names
            // that are kept.
            if (!retained) {
                retainNamedLossesAvailableInArtifacts(ensemble, artifacts->losses);
                retainNamedGraphMetricsAvailableInArtifacts(ensemble, artifacts->metrics);
                retained = true;
            }
        }
        const ComposedEnsembleEvaluationMetrics pass =
            evaluateComposedEnsembleReportsOnSession(*artifacts, session, ExampleType::TRAIN, bindings.trainingBindings);
        // The weight is the number of examples this pass evaluated, not the configured ensemble
        // weight.
        weights.push_back(static_cast<double>(pass.exampleCount));
        for (const TrainingNamedMetricResult &named : ensemble.namedLossResults) {
            const auto value = pass.lossValues.find(named.name);
            lossValues[named.name].push_back(value != pass.lossValues.end() ? value->second : std::nullopt);
        }
        // Statistics are accumulated rather than averaging finished metric values, so a metric's
        // value is derived once from the merged statistics of all passes.
        for (const TrainingNamedMetricResult &named : ensemble.namedMetricResults) {
            const auto statistic = pass.metricStatistics.find(named.name);
            if (statistic != pass.metricStatistics.end())
                accumulators.add(named.name, statistic->second);
        }
    }

    for (TrainingNamedMetricResult &named : ensemble.namedLossResults)
        named.trainingValue = weightedMeanOverMembers(lossValues[named.name], weights);
    // Has a value only if every remaining loss got a finite mean.
    ensemble.ensembleTrainingLoss = sumOfNamed(ensemble.namedLossResults, &TrainingNamedMetricResult::trainingValue);
    for (TrainingNamedMetricResult &named : ensemble.namedMetricResults)
        named.trainingValue = accumulators.value(named.name);
}

// The same group loop as evaluateEnsembles, but all groups share one test data set, and `results`
// is also updated with each member's own test statistics.
void TrainingRuns::evaluateEnsemblesOnTestData(std::vector<TrainingRunResult> &results,
                                               std::map<std::string, TrainingEnsembleResult> &ensembles,
                                               const std::shared_ptr<const TrainingData> &testData) const {
    if (testData == nullptr || ensembles.empty())
        return;
    for (const auto &[group, members] : completedEnsembleMembersByGroup(specs, results)) {
        const auto entry = ensembles.find(group);
        if (members.empty() || entry == ensembles.end())
            continue;
        TrainingEnsembleResult &ensemble = entry->second;
        if (ensemble.namedLossResults.empty() && ensemble.namedMetricResults.empty())
            continue;
        // Note [One failing ensemble]
        try {
            evaluateEnsembleOnTestData(group, members, ensemble, results, *testData);
        } catch (const std::exception &error) {
            // Only the total is cleared here, and the error is recorded so that the other groups
            // still run.
            ensemble.ensembleTestLoss.reset();
            ensemble.evaluationErrors.push_back(error.what());
        }
    }
}

// Works in two stages: first the composed ensemble is measured once on the test data, then each
// member is measured alone. `members` must not be empty, because the first member supplies the
// session's trainer and bindings; the caller only passes groups with a completed run.
void TrainingRuns::evaluateEnsembleOnTestData(const std::string &group, const std::vector<EnsembleMemberSpecRef> &members,
                                              TrainingEnsembleResult &ensemble, std::vector<TrainingRunResult> &results,
                                              const TrainingData &testData) const {
    const uint64_t batchSize = testData.getBatchPolicy().getBatchSize();
    const std::vector<std::string> reports = reportOrderForGroup(group);
    const TrainingRunsComposedEvaluatorArtifacts artifacts = loadTrainingRunsComposedEvaluatorArtifacts(
        members, batchSize, reports, "TrainingRuns composed ensemble test evaluation for ensemble_group '" + group + "'");
    retainNamedLossesAvailableInArtifacts(ensemble, artifacts.losses);
    retainNamedGraphMetricsAvailableInArtifacts(ensemble, artifacts.metrics);

    std::vector<CompiledDatasetInputBindings> bindings;
    for (const EnsembleMemberSpecRef &member : members) {
        if (member.spec->trainer == nullptr)
            failTrainingRunsEnsembleEvaluation(
                "TrainingRuns composed ensemble test evaluation requires a trainer for every completed member.");
        bindings.push_back(member.spec->trainer->resolveDatasetInputsForData(testData, true));
    }
    // The composed evaluator takes a single pass over one session, fed through the first member's
    // bindings. A member that maps inputs to other dataset fields would silently receive the wrong
    // data, so any difference stops the evaluation.
    for (const CompiledDatasetInputBindings &memberBindings : bindings)
        if (!sameBindings(memberBindings.trainingBindings, bindings.front().trainingBindings))
            failTrainingRunsEnsembleEvaluation(
                "TrainingRuns composed ensemble test evaluation requires every member to resolve the same "
                "NetworkInput-to-dataset-field bindings for the shared test_data recipe.");

    const ComposedEnsembleEvaluationMetrics pass = evaluateComposedEnsembleReportsOnSession(
        artifacts, openSession(*members.front().spec->trainer, testData, bindings.front()), ExampleType::TEST,
        bindings.front().trainingBindings);
    for (TrainingNamedMetricResult &named : ensemble.namedLossResults) {
        const auto value = pass.lossValues.find(named.name);
        named.testValue = value != pass.lossValues.end() ? value->second : std::nullopt;
    }
    // Computed after all test values are set, and missing if any one of them is.
    ensemble.ensembleTestLoss = sumOfNamed(ensemble.namedLossResults, &TrainingNamedMetricResult::testValue);
    for (TrainingNamedMetricResult &named : ensemble.namedMetricResults) {
        const auto value = pass.metricValues.find(named.name);
        named.testValue = value != pass.metricValues.end() ? value->second : std::nullopt;
    }

    const std::string label = "TrainingRuns composed ensemble per-member test evaluation for ensemble_group '" + group + "'";
    if (bindings.size() != members.size())
        failTrainingRunsEnsembleEvaluation(label + " requires one compiled dataset binding set per member.");
    std::vector<ComposedEnsembleEvaluationMetrics> memberMetrics;
    for (size_t m = 0; m < members.size(); ++m) {
        // Loading the member as an ensemble of one sends it through the same evaluator path and
        // reports as the group, which keeps its numbers comparable with the ensemble's.
        const TrainingRunsComposedEvaluatorArtifacts own = loadTrainingRunsComposedEvaluatorArtifacts(
            {members[m]}, batchSize, reports, label + " member '" + members[m].spec->name + "'");
        memberMetrics.push_back(evaluateComposedEnsembleReportsOnSession(
            own, openSession(*members[m].spec->trainer, testData, bindings[m]), ExampleType::TEST,
            bindings[m].trainingBindings));
    }
    // Nothing in `results` is touched until every member has been measured, so a failure in a
    // later member leaves all their test snapshots unchanged.
    applyGraphEvaluationMemberTestStats(results, members, testData, memberMetrics);
    // Records are matched by run name because ensemble.members also lists runs that did not
    // complete, so its positions can differ from those in `members`. Unmatched records keep the
    // test loss they had.
    for (size_t m = 0; m < members.size(); ++m)
        for (TrainingEnsembleMember &record : ensemble.members)
            if (record.runName == members[m].spec->name)
                record.testLoss = memberMetrics[m].totalLoss;
}

}  // namespace Vexa
