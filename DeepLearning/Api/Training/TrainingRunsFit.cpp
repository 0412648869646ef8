// The parallel fit of TrainingRuns: preflight checks, one thread per run under a parallelism cap,
// start-up turns in run order, the failure policy, and the reports once every run has finished.
#include "DeepLearning/Api/Training/TrainingRuns.h"

#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/TrainingRunsDiagnostics.h"
#include "DeepLearning/Api/Training/TrainingRunsReportResolution.h"
#include "DeepLearning/Api/Training/TrainingRunsStatsReporter.h"
#include "DeepLearning/Api/Training/TrainingStatsSinkObserver.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace Vexa {

namespace {

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

// COMPLETED counts as true because a finished run already adds to its group's successes. The
// default branch answers false, so failed and cancelled runs, and any status not listed here, no
// longer count towards a group's minimum.
bool canStillSucceed(TrainingRunStatus status) {
    switch (status) {
        case TrainingRunStatus::NOT_STARTED:
        case TrainingRunStatus::RUNNING:
        case TrainingRunStatus::COMPLETED:
        case TrainingRunStatus::STARTING:
        case TrainingRunStatus::WAITING_TO_START:
        case TrainingRunStatus::WAITING_FOR_MEMORY:
            return true;
        default:
            return false;
    }
}

// Copies the group and weight from the spec, so a run that never gets a thread still reports under
// its ensemble group. Fields not set here keep their defaults until the run's real result replaces
// the whole record.
TrainingRunResult pendingResult(const TrainingRunsSpec &spec, TrainingRunStatus status) {
    TrainingRunResult result;
    result.runName = spec.name;
    result.ensembleGroup = spec.ensemble_group;
    result.ensembleWeight = spec.ensemble_weight;
    result.status = status;
    return result;
}

// Note [Start-up turns in run order]
// Runs place their networks one at a time and in run order, so that memory admission sees the same
// order however the threads are scheduled. A slot is 0 until the run had its turn, 1 once its
// start-up action ran, 2 when the run gave its turn up (it ended without one, or its action threw);
// the turn moves past every slot that is not 0. A waiter re-checks cancellation every 50 ms.
struct StartupTurnGate {
    // Guards slots and nextTurn. It is also held while a start-up action runs, which is what keeps
    // two first start-ups from overlapping.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> slots;
    // Index of the lowest run whose slot is still 0, or slots.size() once every run is settled.
    uint64_t nextTurn = 0;

    /// Needs the mutex.
    void advance() {
        // With slots {1, 2, 0, 0} and nextTurn at 0 this stops at 2, so run 2 is next. If run 3
        // settles before run 2, nextTurn stays at 2 and later jumps straight to 4.
        while (nextTurn < slots.size() && slots[nextTurn] != 0)
            ++nextTurn;
    }

    // May be called after the run already had its turn: a slot of 1 or 2 stays as it is. The run
    // body calls it for every launched run, because a run that ends with its slot at 0 would block
    // all runs after it.
    void giveUp(size_t runIndex) {
        {
            // The inner scope frees the mutex before the notification, so a woken waiter does not
            // at once block on it again.
            std::lock_guard<std::mutex> lock(mutex);
            if (slots[runIndex] == 0)
                slots[runIndex] = 2;
            advance();
        }
        changed.notify_all();
    }

    // Blocks until every earlier run has settled, then performs the start-up action for this run.
    // It throws TrainingCancelled if cancellation is requested while the run waits or just as its
    // turn comes.
    void reserveInRunOrder(size_t runIndex, const std::atomic<bool> &cancelRequested,
                           const std::function<void()> &reserveStartupTurn) {
        if (!(runIndex < slots.size()))
            VexaImplementation::VexaError::throwFailedCheck("runIndex < slots.size()", __FILE__, __LINE__,
                                                           "reserveInRunOrder");
        if (!static_cast<bool>(reserveStartupTurn))
            VexaImplementation::VexaError::throwFailedCheck("static_cast<bool>(reserveStartupTurn)", __FILE__,
                                                           __LINE__, "reserveInRunOrder");
        std::unique_lock<std::mutex> lock(mutex);
        // A run whose slot is already settled has used its place in the order, for example when it
        // starts up again later in the same fit. It acts at once and without the mutex, so this
        // start-up can overlap with the first start-up of another run.
        if (slots[runIndex] != 0) {
            lock.unlock();
            reserveStartupTurn();
            return;
        }
        while (nextTurn != runIndex) {
            // Leaving here keeps the slot at 0. The turn moves on only when the run body catches
            // the exception and calls giveUp, so a caller of this method must make sure that
            // giveUp follows.
            if (cancelRequested.load())
                throw TrainingCancelled("Training cancelled.");
            // Setting the cancel flag does not notify this condition variable, so a plain wait
            // could sleep through a cancellation. The time limit bounds how long that can last.
            changed.wait_for(lock, std::chrono::milliseconds(50));
        }
        // Needed for a run that finds the turn already its own and never enters the loop, and for
        // a cancellation that arrives together with the turn.
        if (cancelRequested.load())
            throw TrainingCancelled("Training cancelled.");
        try {
            // Runs with the mutex held: other runs cannot take a turn or give one up until it
            // returns. The action must not call back into this gate, since std::mutex is not
            // recursive.
            reserveStartupTurn();
        } catch (...) {
            // Settling the slot before rethrowing lets the next run start even though this one
            // failed. If the same run tries again, it takes the early path above and does not
            // wait.
            slots[runIndex] = 2;
            advance();
            lock.unlock();
            changed.notify_all();
            throw;
        }
        slots[runIndex] = 1;
        advance();
        lock.unlock();
        changed.notify_all();
    }
};

/// What the run threads of one fit share with the fit's thread.
struct FitSupervision {
    // Sizes all per-run vectors once, so an index is valid for the whole fit and no vector is
    // reallocated while run threads use its elements.
    explicit FitSupervision(size_t runs)
        : results(runs), launched(runs, false), finished(runs, false), joined(runs, false), threads(runs) {
        gate.slots.assign(runs, 0);
    }

    // Held by shared_ptr because each run's cancellation token is built from it. The gate gets a
    // plain reference to the same flag.
    std::shared_ptr<std::atomic<bool>> cancelRequested = std::make_shared<std::atomic<bool>>(false);
    // Lets just the first failure that calls for cancellation set cancelRequested; later ones find
    // it true and do nothing.
    std::atomic<bool> cancellationTriggered{false};
    // Guards results while run threads are alive. After the last join the fit's thread reads them
    // without it.
    std::mutex resultsMutex;
    std::vector<TrainingRunResult> results;
    std::mutex finishedMutex;
    std::condition_variable finishedCondition;
    // All three are guarded by finishedMutex. A vector<bool> packs its elements into shared words,
    // so even writes to different runs would race without the lock.
    std::vector<bool> launched, finished, joined;
    // Touched only by the fit's thread, so it needs no lock. An entry stays empty for a run that
    // was cancelled before launch.
    std::vector<std::thread> threads;
    StartupTurnGate gate;
};

/// The text of an exception in flight, for a cleanup failure.
std::string cleanupFailureText() {
    // Rethrows the current exception to learn its type, so this must be called from inside a catch
    // block. With no exception being handled, a bare throw ends the program.
    try {
        throw;
    } catch (const std::exception &error) {
        return std::string("placed-network cleanup failed: ") + error.what();
    } catch (...) {
        return "placed-network cleanup failed with an unknown exception";
    }
}

}  // namespace

size_t TrainingRuns::getEffectiveMaxParallelRuns() const {
    // A cap at or above the number of runs has no effect: with 4 runs a cap of 2 gives 2, while a
    // cap of 9 or no cap gives 4.
    if (maxParallelRuns.has_value() && *maxParallelRuns < specs.size())
        return static_cast<size_t>(*maxParallelRuns);
    return specs.size();
}

bool TrainingRuns::hasEnsembleGroups() const {
    for (const TrainingRunsSpec &spec : specs)
        if (spec.ensemble_group.has_value())
            return true;
    return false;
}

// An unknown group yields an empty list, which the report resolution reads as a request for
// everything available, not for nothing.
std::vector<std::string> TrainingRuns::reportOrderForGroup(std::string_view group) const {
    const auto found = requested_reports.find(std::string(group));
    return found != requested_reports.end() ? found->second : std::vector<std::string>{};
}

size_t TrainingRuns::minSuccessfulModelsForGroup(std::string_view group, size_t fallback) const {
    const auto found = min_successful_models.find(std::string(group));
    return found != min_successful_models.end() ? static_cast<size_t>(found->second) : fallback;
}

// Decides whether one failed run should stop the others. A run without a group, or in a group
// without a set minimum, always does. Otherwise the siblings go on as long as the group can still
// reach its minimum.
bool TrainingRuns::failedRunShouldTriggerCancellation(size_t runIndex,
                                                      const std::vector<TrainingRunResult> &results) const {
    if (runIndex >= specs.size() || !specs[runIndex].ensemble_group.has_value())
        return true;
    const std::string &group = *specs[runIndex].ensemble_group;
    const auto minimum = min_successful_models.find(group);
    if (minimum == min_successful_models.end())
        return true;
    uint64_t stillPossible = 0;
    // The caller stores the failed result first, so the run itself is no longer counted. With 3
    // runs and a minimum of 2, the first failure leaves 2 and training continues; a second leaves
    // 1 and triggers cancellation. A run with no result entry counts as still possible.
    for (size_t j = 0; j < specs.size(); ++j)
        if (specs[j].ensemble_group == group && (j >= results.size() || canStillSucceed(results[j].status)))
            ++stillPossible;
    return stillPossible < minimum->second;
}

// Picks the conditions that name this run, name its group, or name neither and so apply to all
// runs. The order of restart_conditions is kept.
std::vector<TrainingRestartPolicy> TrainingRuns::restartConditionsForRun(const TrainingRunsSpec &spec) const {
    std::vector<TrainingRestartPolicy> selected;
    for (const TrainingRestartPolicy &condition : restart_conditions) {
        const bool applies = (condition.run_name.has_value() && *condition.run_name == spec.name) ||
                             (condition.ensemble_group.has_value() && condition.ensemble_group == spec.ensemble_group) ||
                             (!condition.run_name.has_value() && !condition.ensemble_group.has_value());
        if (!applies)
            continue;
        // The target has done its work once the condition is selected, so the copy handed to the
        // trainer carries none. The stored condition stays untouched for the other runs.
        TrainingRestartPolicy copy = condition;
        copy.run_name.reset();
        copy.ensemble_group.reset();
        selected.push_back(std::move(copy));
    }
    return selected;
}

std::vector<TrainingEarlyCompletionPolicy> TrainingRuns::earlyCompletionPoliciesForRun(const TrainingRunsSpec &spec) const {
    std::vector<TrainingEarlyCompletionPolicy> selected;
    // Unlike restart conditions, a rule without a target matches no run here. Validation rejects
    // such rules before the fit starts.
    for (const TrainingRunsEarlyCompletionRule &rule : early_completion_rules)
        if ((rule.run_name.has_value() && *rule.run_name == spec.name) ||
            (rule.ensemble_group.has_value() && rule.ensemble_group == spec.ensemble_group))
            selected.push_back(rule.completion_condition);
    return selected;
}

// Each trainer checks the same options against its own setup. The first failure is rethrown with
// the run's name in front, since the trainer's own text need not say which run it concerns.
void TrainingRuns::validateFitOptions(const TrainerFitOptions &options) const {
    for (const TrainingRunsSpec &spec : specs) {
        try {
            spec.trainer->validateFitOptions(options);
        } catch (const std::exception &error) {
            fail("TrainingRuns run '" + spec.name + "' has invalid fit options: " + error.what());
        }
    }
}

void TrainingRuns::validateRestartConditions() const {
    // Collected up front so that each condition's target can be looked up. A misspelt name would
    // otherwise match no run and be ignored silently.
    std::set<std::string> runNames, groups;
    for (const TrainingRunsSpec &spec : specs) {
        runNames.insert(spec.name);
        if (spec.ensemble_group.has_value())
            groups.insert(*spec.ensemble_group);
    }
    for (size_t i = 0; i < restart_conditions.size(); ++i) {
        const TrainingRestartPolicy &condition = restart_conditions[i];
        const std::string at = "TrainingRuns restart_condition at index " + std::to_string(i);
        // Naming neither is allowed and means every run; only naming both is refused.
        if (condition.run_name.has_value() && condition.ensemble_group.has_value())
            fail(at + " cannot specify both run_name and ensemble_group.");
        if (condition.progress_check_epochs == 0)
            fail(at + " must have progress_check_epochs >= 1.");
        const double percentage = condition.progress_improvement_min_percentage;
        // The isfinite test is needed for NaN, which compares false with both bounds and would
        // pass the range check alone. Both 0 and 100 are accepted.
        if (!std::isfinite(percentage) || percentage < 0.0 || percentage > 100.0)
            fail(at + " must have progress_improvement_min_percentage in [0, 100].");
        if (condition.ensemble_group.has_value()) {
            if (condition.ensemble_group->empty())
                fail(at + " has an empty ensemble_group.");
            if (groups.count(*condition.ensemble_group) == 0)
                fail("TrainingRuns restart_condition targets unknown ensemble_group '" + *condition.ensemble_group + "'.");
        }
        if (condition.run_name.has_value()) {
            if (condition.run_name->empty())
                fail(at + " has an empty run_name.");
            if (runNames.count(*condition.run_name) == 0)
                fail("TrainingRuns restart_condition targets unknown run_name '" + *condition.run_name + "'.");
        }
    }
}

void TrainingRuns::validateEarlyCompletionRules() const {
    std::set<std::string> runNames, groups;
    for (const TrainingRunsSpec &spec : specs) {
        runNames.insert(spec.name);
        if (spec.ensemble_group.has_value())
            groups.insert(*spec.ensemble_group);
    }
    for (size_t i = 0; i < early_completion_rules.size(); ++i) {
        const TrainingRunsEarlyCompletionRule &rule = early_completion_rules[i];
        const std::string at = "TrainingRuns early_completion_rule at index " + std::to_string(i);
        // The two flags are equal when both targets are set or both are absent, so one comparison
        // rejects both cases. The else branch below depends on this when it dereferences
        // ensemble_group.
        if (rule.run_name.has_value() == rule.ensemble_group.has_value())
            fail(at + " must specify exactly one of run_name or ensemble_group.");
        if (!rule.completion_condition)
            fail(at + " must have a completion_condition.");
        if (rule.run_name.has_value()) {
            if (rule.run_name->empty())
                fail(at + " has an empty run_name.");
            if (runNames.count(*rule.run_name) == 0)
                fail("TrainingRuns early_completion_rule targets unknown run_name '" + *rule.run_name + "'.");
        } else {
            if (rule.ensemble_group->empty())
                fail(at + " has an empty ensemble_group.");
            if (groups.count(*rule.ensemble_group) == 0)
                fail("TrainingRuns early_completion_rule targets unknown ensemble_group '" + *rule.ensemble_group + "'.");
        }
    }
}

void TrainingRuns::validateTestData(const TrainingData &testData) const {
    if (testData.getBatchPolicy().getBatchSize() == 0)
        fail("TrainingRuns test_data has batch_size=0.");
    testData.requireNonEmptyPartition(ExampleType::TEST, "TrainingRuns test_data");
}

// Requires a save directory for every run in a group when ensembles will be evaluated, either by
// request or because test data was given. Checking it here fails before training rather than after
// it. Runs without a group are exempt.
void TrainingRuns::validateEnsembleArtifactsForFit(const TrainingRunsEvaluationOptions &evaluation) const {
    if (!evaluation.evaluate_ensembles && evaluation.test_data == nullptr)
        return;
    for (const TrainingRunsSpec &spec : specs)
        if (spec.ensemble_group.has_value() && !spec.trainer->getSaveModelDir().has_value())
            fail("TrainingRuns ensemble evaluation requires run '" + spec.name +
                 "' to configure trainer save_model_dir so its trained model artifact can be reloaded for post-fit "
                 "ensemble inference.");
}

// Works out which losses and metrics a run shows in its statistics. A request narrows and orders
// them; without one, all losses come first and then all metrics, each sorted by name. A missing
// trainer or no active network gives an empty list.
std::vector<std::string> TrainingRuns::reportedScalarTensorNamesForSpec(const TrainingRunsSpec &spec) const {
    if (spec.trainer == nullptr)
        return {};
    const ValidatedRunMetadata &metadata = validatedMetadataForSpec(spec);
    if (!metadata.hasActiveNetwork)
        return {};
    // A run without a group is looked up under its own name, so requested_reports can hold both
    // group names and run names as keys.
    const std::vector<std::string> request = reportOrderForGroup(spec.ensemble_group.value_or(spec.name));
    const std::vector<std::string> filtered =
        filterRequestedReportNamesToAvailable(metadata.activeLosses, metadata.activeMetrics, request);
    // The request names nothing this run has. Going on with an empty list would be read as no
    // request and would select everything.
    if (!request.empty() && filtered.empty())
        return {};
    const std::string context = "TrainingRuns reports for run '" + spec.name + "'";
    // Also acts as a check: it throws on an empty or repeated name and on a name used by both a
    // loss and a metric. Its two lists are set exactly when filtered is not empty, so the test
    // below tells a request from none.
    const TrainingRunsReportNameSelections selections =
        splitTrainingRunsRequestedReportsByKind(metadata.activeLosses, metadata.activeMetrics, filtered, context);
    if (selections.lossReportNames.has_value() || selections.metricReportNames.has_value())
        return filtered;
    std::vector<std::string> names;
    for (const ResolvedEnsembleLoss &loss : resolveTrainingRunsReportedLosses(metadata.activeLosses, {}, context))
        names.push_back(loss.lossName);
    for (const ResolvedEnsembleMetric &metric : resolveTrainingRunsReportedMetrics(metadata.activeMetrics, {}, context))
        names.push_back(metric.metricName);
    return names;
}

TrainingRunsResult TrainingRuns::fit(const TrainerFitOptions &options) { return fit(options, TrainingRunsSessionOptions{}); }

TrainingRunsResult TrainingRuns::fit(unsigned int epochs) {
    TrainerFitOptions options;
    options.epochs = epochs;
    return fit(options);
}

TrainingRunsResult TrainingRuns::fit(const TrainerFitOptions &options, const TrainingRunsEvaluationOptions &evaluation) {
    TrainingRunsSessionOptions sessionOptions;
    sessionOptions.evaluation = evaluation;
    return fit(options, sessionOptions);
}

TrainingRunsResult TrainingRuns::fit(unsigned int epochs, std::shared_ptr<const TrainingData> testData) {
    TrainerFitOptions options;
    options.epochs = epochs;
    TrainingRunsEvaluationOptions evaluation;
    evaluation.test_data = std::move(testData);
    return fit(options, evaluation);
}

// The other overloads end here. Checks run first, then this thread launches and joins the run
// threads, and evaluation, history and reports follow once all have ended. A failed run does not
// make this throw; its failure is stored in its result.
TrainingRunsResult TrainingRuns::fit(const TrainerFitOptions &options, const TrainingRunsSessionOptions &sessionOptions) {
    // These replace the settings of an earlier fit rather than adding to them. They are set before
    // validation and before any thread starts, because both read them from the members.
    restart_conditions = sessionOptions.restart_conditions;
    early_completion_rules = sessionOptions.early_completion_rules;
    requested_reports = sessionOptions.requested_reports;
    const size_t n = specs.size();

    const ElapsedMilliseconds preflight;
    logTrainingRunsLine("fit preflight validation starting: runs=%zu", n);
    validateFitOptions(options);
    validateRestartConditions();
    validateEarlyCompletionRules();
    {
        logTrainingRunsLine("validating reported losses");
        const ElapsedMilliseconds elapsed;
        validateReportedLosses();
        logTrainingRunsLine("validated reported losses: elapsed_ms=%.1f", elapsed.value());
    }
    {
        logTrainingRunsLine("validating reported metrics");
        const ElapsedMilliseconds elapsed;
        validateReportedMetrics();
        logTrainingRunsLine("validated reported metrics: elapsed_ms=%.1f", elapsed.value());
    }
    const TrainingRunsEvaluationOptions &evaluation = sessionOptions.evaluation;
    if (evaluation.test_data != nullptr)
        validateTestData(*evaluation.test_data);
    validateEnsembleArtifactsForFit(evaluation);
    logTrainingRunsLine("fit preflight validation completed: runs=%zu elapsed_ms=%.1f", n, preflight.value());

    FitSupervision supervision(n);
    for (size_t i = 0; i < n; ++i)
        supervision.results[i] = pendingResult(specs[i], TrainingRunStatus::NOT_STARTED);

    // Always wins and ends the search, and Auto beats Never. Trainers set to Never, Auto, Never
    // therefore give Auto for the one reporter that all runs share.
    LineStatsColorMode colorMode = LineStatsColorMode::Never;
    for (const TrainingRunsSpec &spec : specs) {
        if (spec.trainer == nullptr)
            continue;
        const LineStatsColorMode mode = spec.trainer->getRuntimeConfig().colorMode;
        if (mode == LineStatsColorMode::Always) {
            colorMode = mode;
            break;
        }
        if (mode == LineStatsColorMode::Auto)
            colorMode = mode;
    }
    const auto reporter = std::make_shared<TrainingRunsStatsReporter>(stdout, colorMode, maxSummaryLogsPerSecond);

    // Taken before any run starts and used again after all have ended, so each result is recorded
    // under the phase that was current when this fit began.
    std::vector<std::optional<std::string>> phaseLabels(n);
    std::vector<std::vector<std::string>> reportedNames(n);
    for (size_t i = 0; i < n; ++i) {
        const TrainingRunsSpec &spec = specs[i];
        phaseLabels[i] = spec.trainer->currentTrainingPhaseHistoryLabel();
        reportedNames[i] = reportedScalarTensorNamesForSpec(spec);
        reporter->configureRun(spec.name, {spec.trainer->getRuntimeConfig().statsIntervalSeconds, spec.ensemble_group,
                                           spec.ensemble_weight, reportedNames[i]});
    }

    // The body of one run thread. It captures the locals of fit by reference, so fit must join
    // every thread before it returns or throws. Training exceptions become a failed result here,
    // because one that escapes a thread function ends the program.
    const auto runBody = [&](size_t i) {
        const TrainingRunsSpec &spec = specs[i];
        {
            std::lock_guard<std::mutex> lock(supervision.resultsMutex);
            supervision.results[i] = pendingResult(spec, TrainingRunStatus::STARTING);
        }
        reporter->markRunStatus(spec.name, TrainingRunStatus::STARTING);
        TrainingRunResult result;
        try {
            const auto statusCallback = [&, i](TrainingRunStatus status) {
                {
                    // Keeps the shared status current, since another run's failure counts it to
                    // decide on cancellation. The lock is dropped before the reporter is called.
                    std::lock_guard<std::mutex> lock(supervision.resultsMutex);
                    supervision.results[i].status = status;
                }
                reporter->markRunStatus(specs[i].name, status);
            };
            TrainingStatsSinkObserver observer(reporter, spec.name);
            const std::set<std::string> statNames(reportedNames[i].begin(), reportedNames[i].end());
            const TrainingCancellationToken token(supervision.cancelRequested);
            const DeviceStartupSequencer reserver = [&, i](const std::function<void()> &reserveStartupTurn) {
                supervision.gate.reserveInRunOrder(i, *supervision.cancelRequested, reserveStartupTurn);
            };
            result = spec.trainer->fitTrainingRun(spec.name, options, observer, token, restartConditionsForRun(spec),
                                                  earlyCompletionPoliciesForRun(spec), statNames, reserver,
                                                  statusCallback);
        } catch (...) {
            result = TrainingRunResult::fromException(spec.name, std::current_exception(), std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt, {});
        }
        // Placed after the try block so that it runs for success and failure alike, and before the
        // clean-up below, so that later runs need not wait for that.
        supervision.gate.giveUp(i);

        result.ensembleGroup = spec.ensemble_group;
        result.ensembleWeight = spec.ensemble_weight;
        // Must come before the release decision below, which reads artifactDirectory: a completed
        // run with a save directory counts as having its model stored.
        if (!result.artifactDirectory.has_value())
            result.artifactDirectory = spec.trainer->getSaveModelDir();
        if (!result.trainedArtifactNetworkName.has_value() && spec.trainer->getNetwork() != nullptr)
            result.trainedArtifactNetworkName = spec.trainer->getNetwork()->getNetworkName();

        const bool ended = result.status == TrainingRunStatus::FAILED || result.status == TrainingRunStatus::CANCELLED ||
                           result.status == TrainingRunStatus::INTERRUPTED ||
                           result.status == TrainingRunStatus::OUT_OF_MEMORY;
        // A run that ended badly, or that completed with an artifact directory, gives up its
        // placed network. A completed run without a directory holds its trained model only there,
        // so it goes to the branch below instead.
        if (ended || (result.status == TrainingRunStatus::COMPLETED && result.artifactDirectory.has_value())) {
            try {
                spec.trainer->releasePlacedNetworkAfterLastFit();
            } catch (...) {
                const std::string text = cleanupFailureText();
                // An earlier training error stays in front and keeps its exception type; the
                // clean-up text is only appended. A completed run whose release fails is turned
                // into a failed one, which can then trigger the failure policy.
                if (result.errorMessage.empty()) {
                    result.exceptionType = "PlacedNetworkReleaseFailure";
                    result.errorMessage = text;
                } else {
                    result.errorMessage += "; " + text;
                }
                if (result.status == TrainingRunStatus::COMPLETED)
                    result.status = TrainingRunStatus::FAILED;
            }
        } else if (result.status == TrainingRunStatus::COMPLETED && spec.trainer->getPlacedNetwork() != nullptr) {
            // The trained model stays on the device for the caller: later start-ups that run out of
            // memory must not wait for it to be released.
            spec.trainer->getPlacedNetwork()->markResidencyKept();
        }

        bool cancelSiblings = false;
        {
            std::lock_guard<std::mutex> lock(supervision.resultsMutex);
            // Stored before the policy is asked, under the same lock, so the count of runs that
            // can still succeed already includes this outcome.
            supervision.results[i] = result;
            if (failurePolicy == TrainingRunsFailurePolicy::CANCEL_SIBLINGS && isFailedLikeStatus(result.status))
                cancelSiblings = failedRunShouldTriggerCancellation(i, supervision.results);
        }
        bool expected = false;
        if (cancelSiblings && supervision.cancellationTriggered.compare_exchange_strong(expected, true))
            supervision.cancelRequested->store(true);
        reporter->markRunFinished(result);
        {
            std::lock_guard<std::mutex> lock(supervision.finishedMutex);
            supervision.finished[i] = true;
        }
        // One wake-up is enough, because only the fit's thread waits on this condition.
        supervision.finishedCondition.notify_one();
    };

    const size_t parallelism = getEffectiveMaxParallelRuns();
    const bool cancellingPolicy = failurePolicy == TrainingRunsFailurePolicy::CANCEL_SIBLINGS;
    // runningCount is the number of unjoined threads, and settledCount adds joined runs to those
    // cancelled before launch. The loop ends when settledCount reaches n, so each run must be
    // counted exactly once.
    size_t runningCount = 0, settledCount = 0, nextLaunch = 0;
    try {
        while (settledCount < n) {
            // Launches in index order. Every earlier run is thus already started when a run waits
            // at the gate, so a cap below n cannot leave it waiting for one without a thread.
            while (nextLaunch < n && runningCount < parallelism && !supervision.cancelRequested->load()) {
                {
                    std::lock_guard<std::mutex> lock(supervision.finishedMutex);
                    supervision.launched[nextLaunch] = true;
                }
                supervision.threads[nextLaunch] = std::thread(runBody, nextLaunch);
                ++nextLaunch;
                ++runningCount;
            }
            // Settles all runs that have no thread yet. With 5 runs, a cap of 2 and a failure of
            // run 0, runs 2 to 4 are marked cancelled and settledCount grows by 3, while run 1
            // ends through its own token.
            if (supervision.cancelRequested->load() && cancellingPolicy) {
                std::lock_guard<std::mutex> lock(supervision.finishedMutex);
                for (size_t i = 0; i < n; ++i) {
                    if (supervision.launched[i])
                        continue;
                    TrainingRunResult cancelled = pendingResult(specs[i], TrainingRunStatus::CANCELLED);
                    cancelled.artifactDirectory = specs[i].trainer->getSaveModelDir();
                    if (specs[i].trainer->getNetwork() != nullptr)
                        cancelled.trainedArtifactNetworkName = specs[i].trainer->getNetwork()->getNetworkName();
                    cancelled.exceptionType = "TrainingCancelled";
                    cancelled.errorMessage = "cancelled before launch by sibling failure";
                    {
                        // Takes resultsMutex while holding finishedMutex. Run threads take the two
                        // one after the other and never together, so this order cannot deadlock.
                        std::lock_guard<std::mutex> resultsLock(supervision.resultsMutex);
                        if (supervision.results[i].status == TrainingRunStatus::NOT_STARTED)
                            supervision.results[i] = cancelled;
                    }
                    reporter->markRunFinished(cancelled);
                    // Setting all three flags hides the run from the launch, reap and wait steps.
                    // There is no thread to join, and a second pass through this block skips it.
                    supervision.launched[i] = supervision.finished[i] = supervision.joined[i] = true;
                    ++settledCount;
                }
                nextLaunch = n;
            }
            bool reaped = false;
            for (size_t i = 0; i < n; ++i) {
                {
                    std::lock_guard<std::mutex> lock(supervision.finishedMutex);
                    if (!supervision.launched[i] || !supervision.finished[i] || supervision.joined[i])
                        continue;
                    // Marked under the lock, then joined outside it, so that other runs can post
                    // their end in the meantime.
                    supervision.joined[i] = true;
                }
                supervision.threads[i].join();
                ++settledCount;
                --runningCount;
                reaped = true;
            }
            // A reaped run has freed a place under the cap, so the loop goes back to launch the
            // next run before it waits.
            if (reaped || settledCount >= n)
                continue;
            // A timed wait: after a cancellation the cancelled runs still have to finish, and the
            // predicate alone would turn this into a busy loop until they do.
            std::unique_lock<std::mutex> lock(supervision.finishedMutex);
            supervision.finishedCondition.wait_for(lock, std::chrono::milliseconds(50), [&] {
                for (size_t i = 0; i < n; ++i)
                    if (supervision.launched[i] && supervision.finished[i] && !supervision.joined[i])
                        return true;
                return false;
            });
        }
    } catch (...) {
        // Reached if launching or supervising throws, for example when no thread can be created.
        // The running threads still use locals of this function, and destroying a joinable
        // std::thread ends the program, so all are told to cancel and are joined before the
        // rethrow.
        supervision.cancelRequested->store(true);
        for (std::thread &thread : supervision.threads)
            if (thread.joinable())
                thread.join();
        reporter->close();
        throw;
    }

    reporter->flush();
    // All threads are joined by now. Groups are built from the final results first, since both
    // evaluation steps work on this map.
    std::map<std::string, TrainingEnsembleResult> ensemblesByGroup = buildEnsembleResultsByGroup(supervision.results);
    if (evaluation.evaluate_ensembles)
        evaluateEnsembles(supervision.results, ensemblesByGroup);
    if (evaluation.test_data != nullptr)
        evaluateEnsemblesOnTestData(supervision.results, ensemblesByGroup, evaluation.test_data);

    for (size_t i = 0; i < n; ++i)
        if (phaseLabels[i].has_value())
            specs[i].trainer->recordTrainingRunsPhaseResult(*phaseLabels[i], supervision.results[i], reportedNames[i]);

    reporter->flush();
    reporter->emitFinalReport(supervision.results);

    std::vector<TrainingRunsStatsReporter::TrainingPhaseReport> phaseReports;
    size_t longestHistory = 0;
    for (const TrainingRunsSpec &spec : specs)
        longestHistory = std::max(longestHistory, spec.trainer->getPhaseRunHistory().size());
    // The history report is made only if some trainer has more than one recorded phase; a single
    // phase would just repeat the final report.
    if (longestHistory > 1) {
        std::map<std::pair<std::string, size_t>, size_t> reportByKey;
        for (const TrainingRunsSpec &spec : specs) {
            std::map<std::string, size_t> seen;
            for (const Trainer::TrainingPhaseRunHistoryEntry &entry : spec.trainer->getPhaseRunHistory()) {
                // Counts repeats of a label within one run, starting at 0. A history of warm,
                // fine, warm gives the keys (warm, 0), (fine, 0), (warm, 1), titled warm, fine and
                // warm#2.
                const size_t occurrence = seen[entry.label]++;
                // Runs that share a label and occurrence share one report. The size passed here is
                // the index the new report gets from the push_back below, so the two steps must
                // stay together.
                const auto [found, created] = reportByKey.emplace(std::make_pair(entry.label, occurrence), phaseReports.size());
                if (created)
                    phaseReports.push_back(
                        {occurrence == 0 ? entry.label : entry.label + "#" + std::to_string(occurrence + 1), {}});
                phaseReports[found->second].runs.push_back({entry.result, entry.names});
            }
        }
    }

    std::vector<TrainingEnsembleResult> ensembles;
    ensembles.reserve(ensemblesByGroup.size());
    // The map is walked in key order, so ensembles are reported and returned sorted by group name.
    for (auto &[group, ensemble] : ensemblesByGroup)
        ensembles.push_back(std::move(ensemble));
    reporter->flush();
    reporter->emitEnsembleReport(ensembles);
    if (!phaseReports.empty())
        reporter->emitTrainingHistoryReport(phaseReports);
    reporter->close();
    return {std::move(supervision.results), std::move(ensembles)};
}

}  // namespace Vexa
