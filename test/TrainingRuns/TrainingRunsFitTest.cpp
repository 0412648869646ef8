/*
 * Drives TrainingRuns through fits whose training is replaced by small functions, to check
 * scheduling, failure handling, option checks and printed reports. Executors write to a shared
 * event log or wait for cancellation, and the tests compare that log, the run statuses and the
 * captured output with what the policy demands. Most tests share one tiny network, since the
 * training itself does not matter here. The log must outlive the fit that writes to it, and it is
 * read only after the fit has returned. Two tests also query the selection and cancellation
 * decisions directly.
 */
#include "Support/ThrownText.h"
#include "TrainingRuns/TrainingRunsTestSupport.h"

#include <chrono>
#include <cmath>
#include <thread>

using namespace Vexa;
using namespace TrainingRunsTest;
using VexaTest::contains;
using VexaTest::thrownText;

namespace {

/// Records what the runs do, from any thread.
struct EventLog {
    // Runs may add events at the same time, so add takes this lock. The tests read the list
    // without it, which is sound only after fit has returned.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(const std::string &event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
};

std::shared_ptr<Network> sharedNetwork() {
    // Built on first use and then handed to every caller, so trainers of different runs hold the
    // same network object.
    static const std::shared_ptr<Network> network = tinyNetwork();
    return network;
}

/// A run that logs its start and end and fails when asked to.
std::shared_ptr<FunctionExecutor> loggingExecutor(EventLog &log, const std::string &name, bool fails = false) {
    // The log is captured by reference and must live longer than the executor, while the name is
    // copied because callers pass temporaries.
    return std::make_shared<FunctionExecutor>([&log, name, fails](const TrainingRunRequest &, TrainingObserver &) {
        log.add(name + "+");
        // The pause keeps the run open for a moment, so that overlapping runs would mix their "+"
        // and "-" events.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log.add(name + "-");
        // The end event is logged before the throw, so a failing run leaves two events just as a
        // successful one does.
        if (fails)
            throw std::runtime_error("broken " + name);
    });
}

/// Blocks until cancellation is requested, then stops as a cancelled run does.
std::shared_ptr<FunctionExecutor> waitsForCancellation() {
    return std::make_shared<FunctionExecutor>([](const TrainingRunRequest &request, TrainingObserver &) {
        // Polls the token every millisecond and has no time limit, so a fit that never requests
        // cancellation would hang here.
        while (!request.cancellationToken.isCancellationRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Leaving by exception is what makes the run end as cancelled; a plain return would look
        // like a completed run.
        request.cancellationToken.throwIfCancellationRequested("Training cancelled.");
    });
}

std::vector<TrainingRunStatus> statuses(const TrainingRunsResult &result) {
    std::vector<TrainingRunStatus> all;
    for (const TrainingRunResult &run : result.runs)
        all.push_back(run.status);
    return all;
}

/// Captures both streams around a fit.
struct QuietFit {
    // Stderr is already quiet at this point, because members are constructed before the
    // constructor body runs.
    QuietFit() { testing::internal::CaptureStdout(); }
    // A capture still open at scope end has to be closed here, also when an assertion returns
    // early, because GoogleTest allows only one stdout capture at a time.
    ~QuietFit() {
        if (!taken)
            testing::internal::GetCapturedStdout();
    }
    // Call this at most once: it ends the capture, and the flag tells the destructor not to end it
    // again.
    std::string takeStdout() {
        taken = true;
        return testing::internal::GetCapturedStdout();
    }
    QuietStderr quietStderr;
    bool taken = false;
};

constexpr TrainingRunStatus COMPLETED = TrainingRunStatus::COMPLETED, FAILED = TrainingRunStatus::FAILED,
                            CANCELLED = TrainingRunStatus::CANCELLED;

}  // namespace

TEST(TrainingRunsFit, OneRunAtATimeRunsInIndexOrderAndEveryResultIsReported) {
    QuietFit quiet;
    EventLog log;
    // The final constructor argument limits the fit to one run at a time. "b" fails in the middle,
    // so the test also shows that CONTINUE still lets "c" start.
    TrainingRuns runs({spec("a", trainer(sharedNetwork(), loggingExecutor(log, "a"))),
                       spec("b", trainer(sharedNetwork(), loggingExecutor(log, "b", true)), std::string("g"), 2.5),
                       spec("c", trainer(sharedNetwork(), loggingExecutor(log, "c")))},
                      TrainingRunsFailurePolicy::CONTINUE, 0.0, 1);
    TrainingRunsSessionOptions options;
    // These trainers have no directory to save models in, and ensemble evaluation would be refused
    // without one.
    options.evaluation.evaluate_ensembles = false;
    const TrainingRunsResult result = runs.fit(epochs(1), options);

    EXPECT_EQ(log.events, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
    EXPECT_EQ(statuses(result), (std::vector<TrainingRunStatus>{COMPLETED, FAILED, COMPLETED}));
    const TrainingRunResult &failed = result.at("b");
    // A failed run keeps its error text as well as its group, weight and network name, so reports
    // can still place it.
    EXPECT_EQ(failed.errorMessage, "broken b");
    EXPECT_EQ(failed.ensembleGroup, std::optional<std::string>("g"));
    EXPECT_EQ(failed.ensembleWeight, 2.5);
    EXPECT_EQ(failed.trainedArtifactNetworkName, std::optional<std::string>("tiny"));
    // Only "b" names a group, so there is one ensemble with one member, and it is listed although
    // that member failed.
    ASSERT_EQ(result.ensembles.size(), 1u);
    EXPECT_EQ(result.ensembles[0].name, "g");
    ASSERT_EQ(result.ensembles[0].members.size(), 1u);
    EXPECT_EQ(result.ensembles[0].members[0].status, FAILED);

    const std::string printed = quiet.takeStdout();
    EXPECT_TRUE(contains(printed, "INFO runs final:")) << printed;
    for (const char *name : {"[a", "[b", "[c"})
        EXPECT_TRUE(contains(printed, name)) << printed;
}

TEST(TrainingRunsFit, StartupTurnsGoInRunOrderEvenWhenLaterRunsAreReadyFirst) {
    QuietFit quiet;
    EventLog log;
    std::vector<TrainingRunsSpec> specs;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "r" + std::to_string(i);
        auto executor = std::make_shared<FunctionExecutor>();
        // The first run is the slowest to reach its turn.
        executor->beforeStartup = [i](const TrainingRunRequest &, TrainingObserver &) {
            // Only r0 waits, for 150 ms, so the later runs have ample time to be ready before it.
            std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 150 : 0));
        };
        // Logged when a run's start-up takes place, not when the run becomes ready. The order r0,
        // r1, r2 therefore shows that later runs waited for their turn.
        executor->startupAction = [&log, name] { log.add(name); };
        specs.push_back(spec(name, trainer(sharedNetwork(), executor)));
    }
    TrainingRuns runs(specs, TrainingRunsFailurePolicy::CONTINUE, 0.0);
    EXPECT_TRUE(runs.fit(1).allCompleted());
    EXPECT_EQ(log.events, (std::vector<std::string>{"r0", "r1", "r2"}));
}

TEST(TrainingRunsFit, ARunThatEndsWithoutItsTurnDoesNotBlockLaterRuns) {
    QuietFit quiet;
    // This run throws before it reaches its start-up turn. If that turn were not given up, "later"
    // would wait for it forever and the fit would not return.
    auto failsEarly = std::make_shared<FunctionExecutor>();
    failsEarly->beforeStartup = [](const TrainingRunRequest &, TrainingObserver &) {
        throw std::runtime_error("no start-up");
    };
    TrainingRuns runs({spec("early", trainer(sharedNetwork(), failsEarly)), spec("later", trainer(sharedNetwork()))});
    EXPECT_EQ(statuses(runs.fit(1)), (std::vector<TrainingRunStatus>{FAILED, COMPLETED}));
}

TEST(TrainingRunsFit, CancellingPolicyStopsSiblingsOnlyOnceAGroupCannotReachItsMinimum) {
    QuietFit quiet;
    EventLog log;
    std::vector<TrainingRunsSpec> specs;
    for (const char *name : {"g1", "g2", "g3"})
        specs.push_back(spec(name, trainer(sharedNetwork(), loggingExecutor(log, name, true)), std::string("g")));
    specs.push_back(spec("g4", trainer(sharedNetwork(), loggingExecutor(log, "g4")), std::string("g")));
    specs.push_back(spec("other", trainer(sharedNetwork(), loggingExecutor(log, "other"))));
    // The group needs 2 of its 4 members. After g1 and g2 fail, g3 and g4 could still reach that;
    // the third failure leaves only g4, so the policy acts then. With one run at a time, neither
    // g4 nor "other" has started by that point.
    TrainingRuns runs(specs, TrainingRunsFailurePolicy::CANCEL_SIBLINGS, 0.0, 1, {{"g", 2}});
    TrainingRunsSessionOptions options;
    options.evaluation.evaluate_ensembles = false;
    const TrainingRunsResult result = runs.fit(epochs(1), options);

    EXPECT_EQ(statuses(result), (std::vector<TrainingRunStatus>{FAILED, FAILED, FAILED, CANCELLED, CANCELLED}));
    for (const char *name : {"g4", "other"}) {
        EXPECT_EQ(result.at(name).errorMessage, "cancelled before launch by sibling failure");
        EXPECT_EQ(result.at(name).exceptionType, "TrainingCancelled");
    }
    // Three runs started and left two events each, so six events prove that the cancelled runs
    // never executed.
    EXPECT_EQ(log.events.size(), 6u);
}

TEST(TrainingRunsFit, UnderEachPolicyAFailureWithoutAGroupStopsSiblingsOrNot) {
    QuietFit quiet;
    EventLog log;
    // Two runs may be active at once, so "bad" and "second" share the slots while "third" has to
    // wait. Only the policy and the behaviour of "second" vary between calls.
    const auto fitWith = [&](TrainingRunsFailurePolicy policy, std::shared_ptr<FunctionExecutor> second) {
        TrainingRuns runs({spec("bad", trainer(sharedNetwork(), loggingExecutor(log, "bad", true))),
                           spec("second", trainer(sharedNetwork(), std::move(second))),
                           spec("third", trainer(sharedNetwork()))},
                          policy, 0.0, 2);
        return runs.fit(1);
    };
    // The waiting executor holds its slot until the failure of "bad" cancels it. That gives one
    // sibling stopped while running and one stopped before launch, which the differing messages
    // below confirm.
    const TrainingRunsResult cancelled = fitWith(TrainingRunsFailurePolicy::CANCEL_SIBLINGS, waitsForCancellation());
    EXPECT_EQ(statuses(cancelled), (std::vector<TrainingRunStatus>{FAILED, CANCELLED, CANCELLED}));
    EXPECT_EQ(cancelled.at("second").errorMessage, "Training cancelled.");
    EXPECT_EQ(cancelled.at("third").errorMessage, "cancelled before launch by sibling failure");

    const TrainingRunsResult continued =
        fitWith(TrainingRunsFailurePolicy::CONTINUE, loggingExecutor(log, "second"));
    EXPECT_EQ(statuses(continued), (std::vector<TrainingRunStatus>{FAILED, COMPLETED, COMPLETED}));
}

TEST(TrainingRunsFit, PreflightRejectsBadOptionsBeforeAnyRunStarts) {
    QuietFit quiet;
    EventLog log;
    TrainingRuns runs({spec("a", trainer(sharedNetwork(), loggingExecutor(log, "a")), std::string("g")),
                       spec("b", trainer(sharedNetwork(), loggingExecutor(log, "b")))});
    // Returns the text of whatever fit throws, so each check below can state the whole message.
    // The epoch count is valid unless a check overrides it.
    const auto fitWith = [&](TrainingRunsSessionOptions options, uint32_t epochCount = 1) {
        return thrownText([&] { runs.fit(epochs(epochCount), options); });
    };
    // Builds options with a single restart condition, so the index in the messages is 0. Ensemble
    // evaluation is off to keep its own refusal out of these checks.
    const auto restart = [](std::optional<std::string> run, std::optional<std::string> group, uint32_t checkEpochs,
                            double percentage) {
        TrainingRunsSessionOptions options;
        options.evaluation.evaluate_ensembles = false;
        options.restart_conditions.push_back({std::move(run), std::move(group), checkEpochs, percentage, 1});
        return options;
    };
    const auto rule = [](std::optional<std::string> run, std::optional<std::string> group, bool withCondition = true) {
        TrainingRunsSessionOptions options;
        options.evaluation.evaluate_ensembles = false;
        TrainingRunsEarlyCompletionRule completion;
        // Without this assignment the callback stays empty, which is the case that the
        // missing-condition check needs.
        if (withCondition)
            completion.completion_condition = [](double, double, uint64_t, uint64_t) { return false; };
        completion.run_name = std::move(run);
        completion.ensemble_group = std::move(group);
        options.early_completion_rules.push_back(completion);
        return options;
    };
    // This baseline has nothing wrong with it apart from what a check adds, such as zero epochs or
    // a report for an unknown target.
    TrainingRunsSessionOptions none;
    none.evaluation.evaluate_ensembles = false;
    TrainingRunsSessionOptions unknownReport = none;
    unknownReport.requested_reports["nobody"] = {"loss"};

    EXPECT_EQ(fitWith(none, 0), "TrainingRuns run 'a' has invalid fit options: Trainer::fit epochs must be >= 1.");
    EXPECT_EQ(fitWith(restart("a", "g", 1, 1.0)),
              "TrainingRuns restart_condition at index 0 cannot specify both run_name and ensemble_group.");
    EXPECT_EQ(fitWith(restart(std::nullopt, std::nullopt, 0, 1.0)),
              "TrainingRuns restart_condition at index 0 must have progress_check_epochs >= 1.");
    // NaN makes every ordered comparison false, so a check that only looked for values below 0 or
    // above 100 would let it through.
    EXPECT_EQ(fitWith(restart(std::nullopt, std::nullopt, 1, std::nan(""))),
              "TrainingRuns restart_condition at index 0 must have progress_improvement_min_percentage in [0, 100].");
    EXPECT_EQ(fitWith(restart(std::nullopt, "h", 1, 1.0)),
              "TrainingRuns restart_condition targets unknown ensemble_group 'h'.");
    EXPECT_EQ(fitWith(restart("", std::nullopt, 1, 1.0)), "TrainingRuns restart_condition at index 0 has an empty run_name.");
    // A rule needs exactly one target, whereas a restart condition with neither name is valid and
    // applies to every run, as the next test shows.
    EXPECT_EQ(fitWith(rule(std::nullopt, std::nullopt)),
              "TrainingRuns early_completion_rule at index 0 must specify exactly one of run_name or ensemble_group.");
    EXPECT_EQ(fitWith(rule("a", std::nullopt, false)),
              "TrainingRuns early_completion_rule at index 0 must have a completion_condition.");
    EXPECT_EQ(fitWith(rule("zz", std::nullopt)), "TrainingRuns early_completion_rule targets unknown run_name 'zz'.");
    EXPECT_EQ(fitWith(unknownReport), "TrainingRuns reports targets unknown run_name or ensemble_group 'nobody'.");
    // Default options leave ensemble evaluation on, and "a" belongs to a group but has no
    // directory for its model, so the fit is refused before training instead of failing after it.
    EXPECT_EQ(fitWith(TrainingRunsSessionOptions{}),
              "TrainingRuns ensemble evaluation requires run 'a' to configure trainer save_model_dir so its trained "
              "model artifact can be reloaded for post-fit ensemble inference.");
    // An empty log after all these calls shows that each rejection came before any run executed.
    EXPECT_TRUE(log.events.empty());
}

TEST(TrainingRunsFit, RestartConditionsAndRulesSelectTheirRuns) {
    QuietFit quiet;
    TrainingRuns runs({spec("a", trainer(sharedNetwork()), std::string("g")), spec("b", trainer(sharedNetwork()))});
    TrainingRunsSessionOptions options;
    options.evaluation.evaluate_ensembles = false;
    // The three conditions target run "a", group "g" and, with neither name set, every run. Their
    // check epochs and restart limits differ, so the assertions can tell which ones were selected.
    options.restart_conditions = {{"a", std::nullopt, 1, 10.0, 1}, {std::nullopt, "g", 2, 20.0, 2},
                                  {std::nullopt, std::nullopt, 3, 30.0, 3}};
    const auto never = [](double, double, uint64_t, uint64_t) { return false; };
    options.early_completion_rules = {{never, "b", std::nullopt}, {never, std::nullopt, "g"}};
    // The queries below are answered from the options given to this fit, so it has to run first.
    runs.fit(epochs(1), options);

    const std::vector<TrainingRestartPolicy> forA = runs.restartConditionsForRun(runs.getSpecs()[0]);
    // "a" matches by name, by its group and through the untargeted condition, in the order given.
    // "b" has no group and gets only the last one.
    ASSERT_EQ(forA.size(), 3u);
    EXPECT_EQ(forA[1].progress_check_epochs, 2u);
    // The selected conditions come back without their targets, since by then they belong to one
    // particular run.
    EXPECT_FALSE(forA[0].run_name.has_value() || forA[1].ensemble_group.has_value());
    const std::vector<TrainingRestartPolicy> forB = runs.restartConditionsForRun(runs.getSpecs()[1]);
    ASSERT_EQ(forB.size(), 1u);
    EXPECT_EQ(forB[0].max_restarts, 3u);
    // Each run gets one of the two rules: "a" through its group and "b" by its name.
    EXPECT_EQ(runs.earlyCompletionPoliciesForRun(runs.getSpecs()[0]).size(), 1u);
    EXPECT_EQ(runs.earlyCompletionPoliciesForRun(runs.getSpecs()[1]).size(), 1u);
}

TEST(TrainingRunsFit, AFailedMemberCancelsOnlyWhenItsGroupCanNoLongerReachItsMinimum) {
    QuietStderr quiet;
    std::vector<TrainingRunsSpec> specs;
    for (const char *name : {"g1", "g2", "g3"})
        specs.push_back(spec(name, trainer(sharedNetwork()), std::string("g")));
    specs.push_back(spec("solo", trainer(sharedNetwork()), std::string("h")));
    const TrainingRuns runs(specs, TrainingRunsFailurePolicy::CANCEL_SIBLINGS, 0.0, std::nullopt, {{"g", 2}});
    // Results are matched to runs by index, so entries 0 to 2 are the members of "g" and entry 3
    // is "solo".
    std::vector<TrainingRunResult> results(4);
    results[0].status = FAILED;
    results[1].status = TrainingRunStatus::RUNNING;
    results[2].status = TrainingRunStatus::WAITING_FOR_MEMORY;
    // Running and waiting members may still succeed, so two candidates remain for a minimum of 2
    // and nothing is cancelled.
    EXPECT_FALSE(runs.failedRunShouldTriggerCancellation(0, results));
    // Running out of memory counts as a failure as well, which leaves one candidate, below the
    // minimum.
    results[1].status = TrainingRunStatus::OUT_OF_MEMORY;
    EXPECT_TRUE(runs.failedRunShouldTriggerCancellation(0, results));
    // A missing result counts as a member that can still succeed.
    EXPECT_FALSE(runs.failedRunShouldTriggerCancellation(0, std::vector<TrainingRunResult>(1, results[0])));
    // "solo" is the only member of its group, so its failure leaves nobody who could still
    // succeed.
    EXPECT_TRUE(runs.failedRunShouldTriggerCancellation(3, results));
    // Index 9 belongs to no run, and the answer in that case is to cancel.
    EXPECT_TRUE(runs.failedRunShouldTriggerCancellation(9, results));
}

TEST(TrainingRunsFit, RepeatedPhaseLabelsOfATrainerGiveOneHistoryReportPerOccurrence) {
    QuietFit quiet;
    const auto first = trainer(sharedNetwork()), second = trainer(sharedNetwork());
    // The first trainer records "pre" twice and the second once. The first occurrences of both
    // form the report phase[pre] with total 2, and the repeat alone forms phase[pre#2] with total
    // 1.
    for (const auto &phaseTrainer : {first, first, second})
        phaseTrainer->recordTrainingRunsPhaseResult("pre", TrainingRunResult{}, {});
    TrainingRuns runs({spec("a", first), spec("b", second)});
    runs.fit(1);
    // The text has to be taken after the fit, which prints the phase reports, and while the
    // capture is still open.
    const std::string printed = quiet.takeStdout();
    EXPECT_NE(printed.find("INFO runs phase[pre]: total=2"), std::string::npos) << printed;
    EXPECT_NE(printed.find("INFO runs phase[pre#2]: total=1"), std::string::npos) << printed;
}
