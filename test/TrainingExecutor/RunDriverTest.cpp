// Whole native queued runs over a placed test network on emulated GPU 0: the event order, decision
// epochs and early completion, stops by token and by SIGINT, the two executors, and start-up.
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedSchedulingWindow.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedTrainingPrograms.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedTrainingRunner.h"
#include "DeepLearning/Api/Training/LocalTrainingExecutor.h"
#include "DeepLearning/Api/Training/TrainingCancellation.h"
#include "DeepLearning/Implementation/Training/DeviceStartupCoordinator.h"

#include "ExecutorTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <thread>

using namespace ExecutorTest;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// A request that is ready to run, together with the objects it refers to. Tests adjust `request`,
// `session` or `observer` between construction and `fit`. The request holds the addresses of
// `placed`, `selectedEpoch` and `elapsed`, so an instance must not be copied or moved: the copy's
// request would still write into the first object.
struct QueuedRun {
    CopyLossNetwork net;
    // One example per batch: the test network's output is its four weights.
    std::shared_ptr<MemorySession> session = std::make_shared<MemorySession>(1, 4, 2);
    RecordingObserver observer;
    TrainingRunRequest request;
    std::shared_ptr<PlacedNetwork> placed;
    uint64_t selectedEpoch = 0;
    // Starts negative so that a value of zero or more after the run shows that the run wrote it.
    double elapsed = -1.0;

    // With the session's batch size of 1, each epoch has four training batches and two validation
    // batches; the event strings and counts in the tests below rest on these numbers.
    explicit QueuedRun(uint32_t epochs = 1) {
        request.network = net.network;
        request.trainingProgram = net.program();
        request.batchSession = session;
        request.epochs = epochs;
        request.runtimeConfig.maxInFlightBatches = 3;
        request.placedNetworkOut = &placed;
        request.selectedEpochOut = &selectedEpoch;
        request.elapsedSecondsOut = &elapsed;
    }

    // Takes an rvalue so that a temporary executor can be passed in place; it lives until the call
    // returns.
    void fit(TrainingExecutor &&executor = LocalTrainingExecutor()) { executor.fit(request, observer); }

    // The pointers refer into `observer.events`, so they hold only while no further event is
    // appended. Call this after the run, not from `onEvent`.
    std::vector<const TrainingEvent *> ofKind(TrainingEventKind kind) const {
        std::vector<const TrainingEvent *> found;
        for (const TrainingEvent &event : observer.events)
            if (event.kind == kind)
                found.push_back(&event);
        return found;
    }
    /// (phase, loss) of every batch event.
    std::vector<std::pair<TrainingEventPhase, double>> batchLosses() const {
        std::vector<std::pair<TrainingEventPhase, double>> losses;
        // A batch without a loss is listed as -1, so it shows up as a mismatch rather than being
        // dropped.
        for (const TrainingEvent *event : ofKind(TrainingEventKind::BATCH_COMPLETED))
            losses.emplace_back(event->stats.phase, event->stats.loss.value_or(-1.0));
        return losses;
    }
};

}  // namespace

TEST(RunDriver, EventsComeInRunPhaseBatchOrderWithTheBatchLossesAndTheOutputSlots) {
    QueuedRun run(2);
    // The value tells split, batch and pass apart: training batch 1 of the second pass gives 10 +
    // 1 + 4 = 15. Validation has two batches but also moves by 4 per pass, so its second pass
    // gives 104 and 105.
    run.session->label = [](ExampleType type, uint64_t batch, uint64_t pass) {
        return (type == ExampleType::TRAIN ? 10.0f : 100.0f) + static_cast<float>(batch + 4 * pass);
    };
    run.fit();
    // Two epochs, each a training phase of four batches followed by a validation phase of two.
    EXPECT_EQ(run.observer.kinds(), "SPBBBBCPBBCPBBBBCPBBCE");
    const std::vector<std::pair<TrainingEventPhase, double>> expected = {
        {TrainingEventPhase::TRAIN, 10},     {TrainingEventPhase::TRAIN, 11},     {TrainingEventPhase::TRAIN, 12},
        {TrainingEventPhase::TRAIN, 13},     {TrainingEventPhase::VALIDATE, 100}, {TrainingEventPhase::VALIDATE, 101},
        {TrainingEventPhase::TRAIN, 14},     {TrainingEventPhase::TRAIN, 15},     {TrainingEventPhase::TRAIN, 16},
        {TrainingEventPhase::TRAIN, 17},     {TrainingEventPhase::VALIDATE, 104}, {TrainingEventPhase::VALIDATE, 105}};
    EXPECT_EQ(run.batchLosses(), expected);
    const TrainingEvent &last = run.observer.events.back();
    EXPECT_EQ(last.text, "completed");
    EXPECT_EQ(last.stats.scalars.at("completed_epoch"), 2.0);
    // The index counts validation batches as well: 0 to 5 belong to the first epoch, so 7 is the
    // second training batch of epoch 2. Its step is 4 + 2 = 6, because validation batches do not
    // advance the step, and with one example per batch the example total is 6 too.
    const TrainingEvent *fourth = run.ofKind(TrainingEventKind::BATCH_COMPLETED).at(7);
    EXPECT_EQ(fourth->stats.epoch, 2u);
    EXPECT_EQ(fourth->stats.batch, 2u);
    EXPECT_EQ(fourth->stats.step, 6u);
    EXPECT_EQ(fourth->stats.totalExamples, 6u);
    EXPECT_EQ(fourth->stats.epochs, 2u);
    EXPECT_EQ(fourth->stats.datasetName, "memory");
    EXPECT_NE(run.placed, nullptr);
    // Without model selection the selected epoch is the last one trained.
    EXPECT_EQ(run.selectedEpoch, 2u);
    EXPECT_GE(run.elapsed, 0.0);
}

TEST(RunDriver, ModelSelectionDecidesAtItsDecisionEpochsAndAPolicyEndsTrainingEarly) {
    // `every` and `first` set the decision schedule, `stopAt` is the epoch at which the policy
    // asks to stop (0 for never), and `decisions` lists the epochs at which the policy has to be
    // asked.
    struct Case {
        uint32_t every;
        uint64_t first;
        uint32_t epochs;
        uint64_t stopAt;
        std::vector<uint64_t> decisions;
    };
    // With a first epoch of 3 and a step of 2, decisions fall on 3, 5 and 7, so the step counts
    // from the first decision epoch. In the first case epoch 7 is the last one but off the
    // schedule, and it brings no decision.
    for (const Case &c : std::vector<Case>{{2, 0, 7, 0, {2, 4, 6}}, {2, 3, 8, 0, {3, 5, 7}}, {1, 0, 10, 5, {1, 2, 3, 4, 5}}}) {
        QueuedRun run(c.epochs);
        run.request.checkBestModelEveryEpochs = c.every;
        run.request.firstModelSelectionEpoch = c.first;
        std::vector<uint64_t> decisions;
        // The policy doubles as a probe that records every epoch it is asked about. Epoch 0 is in
        // none of the expected lists, so a `stopAt` of 0 never matches.
        run.request.earlyCompletionPolicies = {[&](double latest, double best, uint64_t epoch, uint64_t) {
            EXPECT_EQ(latest, 2.0) << "the validation loss";
            EXPECT_EQ(best, 2.0);
            decisions.push_back(epoch);
            return epoch == c.stopAt;
        }};
        run.fit();
        EXPECT_EQ(decisions, c.decisions) << c.every << " " << c.first;
        const TrainingEvent &last = run.observer.events.back();
        EXPECT_EQ(last.text, c.stopAt != 0 ? "early_completed" : "completed");
        EXPECT_EQ(last.stats.scalars.at("completed_epoch"), static_cast<double>(c.stopAt != 0 ? c.stopAt : c.epochs));
        // Each completed epoch has one training and one validation phase, so stopping at epoch 5
        // of 10 leaves 10 completed phases and nothing from later epochs.
        EXPECT_EQ(run.ofKind(TrainingEventKind::PHASE_COMPLETED).size(), 2 * (c.stopAt != 0 ? c.stopAt : c.epochs));
    }
    // `epoch` is the decision epoch that comes next. Starting from 0, 2 and 4 with a decision
    // every second epoch, the window has to span two epochs each time.
    for (uint64_t epoch : {2, 4, 6})
        EXPECT_EQ(schedulingWindowEpochCountThroughNextHostDecision(
                      [] {
                          TrainingRunRequest r;
                          r.checkBestModelEveryEpochs = 2;
                          return r;
                      }(),
                      false, epoch - 2, 5),
                  2u);
}

TEST(RunDriver, ANonFiniteScoreNeverEndsTrainingEarly) {
    QueuedRun run(3);
    run.request.checkBestModelEveryEpochs = 1;
    // The custom score replaces the validation loss and is present but NaN, which differs from
    // returning no score at all.
    run.request.modelSelectionScore.scoreFunction = [](const TrainingModelSelectionContext &) {
        return std::optional<double>(std::numeric_limits<double>::quiet_NaN());
    };
    int calls = 0;
    // This policy would end training the first time it is asked, so a completed run with zero
    // calls shows that a NaN score never reaches the policies.
    run.request.earlyCompletionPolicies = {[&](double, double, uint64_t, uint64_t) { return ++calls > 0; }};
    run.fit();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(run.observer.events.back().text, "completed");
    // The score is left out of the final scalars instead of being reported as NaN.
    EXPECT_EQ(run.observer.events.back().stats.scalars.count("latest_score"), 0u);
}

TEST(RunDriver, ATokenSetMidEpochCancelsTheRun) {
    QueuedRun run(3);
    int batches = 0;
    // The token is set from inside the observer at the third batch event, while the first epoch's
    // training phase still has a batch to report.
    run.observer.onEvent = [&](const TrainingEvent &event) {
        if (event.kind == TrainingEventKind::BATCH_COMPLETED && ++batches == 3)
            run.request.cancellationToken.requestCancellation();
    };
    // Either text is accepted, so the test does not depend on which check notices the token first.
    try {
        run.fit();
        FAIL() << "no cancellation";
    } catch (const TrainingCancelled &cancelled) {
        EXPECT_TRUE(std::string(cancelled.what()) == "Training cancelled." ||
                    std::string(cancelled.what()) == "Native queued trainer was cancelled.")
            << cancelled.what();
    }
    // A full run would report 3 * (4 + 2) = 18 batches, and the twelfth event closes the second
    // epoch, so the run must end before that.
    EXPECT_LT(batches, 12);
    // Batches that were acquired but never reported have to go back to the session as well, so the
    // two totals must match after a cancellation.
    EXPECT_EQ(run.session->recycled, run.session->acquired[ExampleType::TRAIN] + run.session->acquired[ExampleType::VALIDATE]);
}

namespace {
// Does nothing on purpose: the test only compares its address to see which handler is installed.
void countingHandler(int) {}
}  // namespace

TEST(RunDriver, SigintEndsTheRunAndTheEarlierDispositionIsBack) {
    struct sigaction mine {}, before {}, after {};
    mine.sa_handler = &countingHandler;
    sigemptyset(&mine.sa_mask);
    // Installs a recognisable handler before the run and keeps the previous disposition in
    // `before`, so the test can put it back afterwards.
    ASSERT_EQ(sigaction(SIGINT, &mine, &before), 0);
    QueuedRun run(3);
    int batches = 0;
    run.observer.onEvent = [&](const TrainingEvent &event) {
        // `raise` returns only after the handler has run, so the interrupt is already recorded
        // when the observer hands control back to the run.
        if (event.kind == TrainingEventKind::BATCH_COMPLETED && ++batches == 2)
            std::raise(SIGINT);
    };
    EXPECT_EQ(thrownText([&] { run.fit(); }), "Native queued trainer interrupted by SIGINT.");
    // One call does two jobs: it puts back the disposition from before the test and reads into
    // `after` the one the run left behind, which must be the test's own handler.
    ASSERT_EQ(sigaction(SIGINT, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, &countingHandler);
    // A later run sees only the interrupts raised while it runs.
    QueuedRun again(1);
    again.fit();
    EXPECT_EQ(again.observer.events.back().text, "completed");
}

TEST(RunDriver, TheDebugSynchronousExecutorGivesTheSameLossesAndIgnoresTheInFlightSetting) {
    // Steps of 0.5 and 1 are exact in floating point, so the loss lists can be compared for
    // equality. Training batch 3 of the second pass gives 1 + 1.5 + 1 = 3.5.
    auto labels = [](ExampleType type, uint64_t batch, uint64_t pass) {
        return (type == ExampleType::TRAIN ? 1.0f : 50.0f) + static_cast<float>(batch) * 0.5f + static_cast<float>(pass);
    };
    QueuedRun local(2), debug(2);
    local.session->label = debug.session->label = labels;
    // The local executor refuses a limit of 0, as the end of this test shows, so the debug run can
    // finish only because its executor does not use the setting.
    debug.request.runtimeConfig.maxInFlightBatches = 0;
    local.fit(LocalTrainingExecutor());
    debug.fit(DebugSynchronousTrainingExecutor());
    EXPECT_EQ(local.batchLosses(), debug.batchLosses());
    EXPECT_EQ(local.observer.kinds(), debug.observer.kinds());

    // The same limit of 0 fails a check under the local executor instead of being raised to 1.
    QueuedRun zero(1);
    zero.request.runtimeConfig.maxInFlightBatches = 0;
    EXPECT_TRUE(isFailedCheck(thrownText([&] { zero.fit(); }), "options.maxInFlightBatches >= 1"));
}

TEST(RunDriver, RequestSettingsAreCheckedBeforeStartUp) {
    struct Case {
        // Each change spoils one setting of an otherwise runnable request, so the message can only
        // come from that setting.
        std::function<void(QueuedRun &)> change;
        std::string message;
    };
    // The name "validate" clashes although the list has one entry, because the request's own batch
    // session already provides a population of that name. The last two cases break the sequencer's
    // contract, which is to call the reservation callback exactly once.
    const std::vector<Case> cases = {
        {[](QueuedRun &r) { r.request.earlyCompletionPolicies = {[](double, double, uint64_t, uint64_t) { return true; }}; },
         "Trainer early_completion_policies require check_best_model_every_epochs > 0."},
        {[](QueuedRun &r) { r.request.maxTrainingBatchesPerEpoch = 0; }, "Trainer max_training_batches_per_epoch must be >= 1 or None."},
        {[](QueuedRun &r) { r.request.validationSessions = {{"validate", r.session, {}}}; },
         "TrainingRunRequest contains duplicate validation population 'validate'."},
        {[](QueuedRun &r) { r.request.validationSessions = {{"other", nullptr, {}}}; },
         "TrainingRunRequest validation population 'other' has a null BatchSession."},
        {[](QueuedRun &r) { r.request.validationSessions = {{"other", std::make_shared<MemorySession>(2, 4, 2), {}}}; },
         "TrainingRunRequest validation population 'other' uses a different batch size."},
        {[](QueuedRun &r) { r.request.cancellationToken.requestCancellation(); }, "Training cancelled."},
        {[](QueuedRun &r) {
             // Returns without reserving anything, which has to be reported rather than taken as a
             // finished reservation.
             r.request.initialDeviceStartupSequencer = [](const std::function<void()> &) {};
         },
         "Initial device startup sequencer did not invoke its reservation callback."},
        {[](QueuedRun &r) {
             r.request.initialDeviceStartupSequencer = [](const std::function<void()> &reserve) {
                 reserve();
                 reserve();
             };
         },
         "Initial device startup sequencer invoked its reservation callback more than once."},
    };
    for (const Case &c : cases) {
        QueuedRun run;
        c.change(run);
        EXPECT_EQ(thrownText([&] { run.fit(); }), c.message);
        // No training batch may have been acquired when the request is refused, and that includes
        // the two sequencer cases.
        EXPECT_EQ(run.session->acquired[ExampleType::TRAIN], 0u) << c.message;
    }
}

TEST(RunDriver, StartUpRetriesAnOutOfMemoryFailureOnceOnAnEmptiedDevice) {
    // The tests throw this as a plain `std::runtime_error`, so the text is what marks it as a
    // memory failure.
    const std::string oom = "insufficient device memory for the batch";
    {
        // The first window consumed the session and there is no factory for a fresh one.
        QueuedRun run;
        // The hook throws before the session advances its batch number, yet the run still treats
        // the session as consumed and will not start it again.
        run.session->acquireFailure = [&](ExampleType) { throw std::runtime_error(oom); };
        EXPECT_EQ(thrownText([&] { run.fit(); }),
                  "Native queued startup consumed the BatchSession before a retryable GPU out-of-memory failure, but no "
                  "batchSessionFactory was supplied to open a fresh session.");
    }
    {
        // One retry on the emptied device with a fresh session, then the run trains; statuses in order.
        QueuedRun run;
        run.session->acquireFailure = [&](ExampleType) { throw std::runtime_error(oom); };
        int opened = 0;
        // The fresh session has no failure hook while the first one keeps failing, so a completed
        // run proves that the retry used the factory's session.
        run.request.batchSessionFactory = [&] {
            ++opened;
            return std::make_shared<MemorySession>(1, 4, 2);
        };
        std::vector<TrainingRunStatus> statuses;
        run.request.statusCallback = [&](TrainingRunStatus status) { statuses.push_back(status); };
        run.fit();
        EXPECT_EQ(opened, 1);
        // The retry does not repeat `STARTING`, and with no other model on the device there is no
        // `WAITING_FOR_MEMORY` either.
        EXPECT_EQ(statuses, (std::vector<TrainingRunStatus>{TrainingRunStatus::WAITING_TO_START, TrainingRunStatus::STARTING,
                                                            TrainingRunStatus::RUNNING}));
        EXPECT_EQ(run.observer.events.back().text, "completed");
    }
    {
        // A second failure after the empty retry is the run's failure.
        QueuedRun run;
        // Both the request's session and the one from the factory are built here, so the first
        // attempt and the retry fail alike.
        auto failing = [&] {
            auto session = std::make_shared<MemorySession>(1, 4, 2);
            session->acquireFailure = [&](ExampleType) { throw std::runtime_error(oom); };
            return session;
        };
        run.request.batchSession = failing();
        int opened = 0;
        run.request.batchSessionFactory = [&]() -> std::shared_ptr<BatchSession> {
            ++opened;
            return failing();
        };
        // The memory error itself reaches the caller, and the single factory call shows that the
        // retries stop after one.
        EXPECT_EQ(thrownText([&] { run.fit(); }), oom);
        EXPECT_EQ(opened, 1);
    }
    {
        // A failure of the initial model-selection evaluation is never retried.
        QueuedRun run(2);
        run.request.checkBestModelEveryEpochs = 1;
        // Only validation fails. With model selection on, the initial model is evaluated before
        // any training, so this hits the evaluation and not a training window.
        run.session->acquireFailure = [&](ExampleType type) {
            if (type == ExampleType::VALIDATE)
                throw std::runtime_error(oom);
        };
        int opened = 0;
        run.request.batchSessionFactory = [&] {
            ++opened;
            return std::make_shared<MemorySession>(1, 4, 2);
        };
        EXPECT_EQ(thrownText([&] { run.fit(); }), oom);
        // A factory is available here, so the zero shows that no retry was tried, not that one was
        // impossible.
        EXPECT_EQ(opened, 0);
    }
}

TEST(RunDriver, PhaseProgramsTheExecutorCannotComposeAreRefusedWithTheirReasons) {
    CopyLossNetwork a, b;
    auto phase = [](const CopyLossNetwork &net, const std::string &name) {
        return std::make_shared<TrainingPhase>(name, net.network, true);
    };
    // Every step has two phases over two different networks, which keeps the program from being
    // the default single-network one; only the repeat count and the enabled flag vary.
    auto step = [&](const std::string &name, unsigned int repeats, bool enabled) {
        return std::make_shared<TrainingStep>(name, std::vector<std::shared_ptr<TrainingPhase>>{phase(a, "pa"), phase(b, "pb")},
                                              nullptr, std::vector<ParameterReference>{}, repeats,
                                              TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP,
                                              std::vector<TrainingInputBinding>{}, enabled);
    };
    TrainingRunRequest request;
    request.network = a.network;
    struct Case {
        std::shared_ptr<TrainingProgram> program;
        std::string message;
    };
    // Each program breaks one limit: two steps, a disabled step, and a repeat count of 2.
    const std::vector<Case> cases = {
        {std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{step("s", 1, true), step("t", 1, true)}),
         "TrainingPhase native queued execution currently supports exactly one TrainingStep."},
        {std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{step("s", 1, false)}),
         "TrainingPhase native queued execution requires the TrainingStep to be enabled."},
        {std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{step("s", 2, true)}),
         "TrainingPhase native queued execution currently supports only repeat_count=1."},
    };
    // The graph is resolved directly, so the refusals are tested without placing a network or
    // starting a run.
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { resolveNativeQueuedExecutionGraph(request, c.program, false); }), c.message);

    // One phase over the request's own network needs no composition, so the graph must hold that
    // same network object and not a copy.
    const NativeQueuedExecutionGraph single = resolveNativeQueuedExecutionGraph(request, a.program(), false);
    EXPECT_EQ(single.network.get(), a.network.get());
    EXPECT_FALSE(single.composed);
    EXPECT_TRUE(isImplicitDefaultSingleNetworkProgram(*a.program(), a.network));
    EXPECT_FALSE(isImplicitDefaultSingleNetworkProgram(*a.program(), b.network)) << "another network object";
}

namespace {

/// A second model resident on GPU 0, as another run's completed start-up leaves it.
std::shared_ptr<PlacedNetwork> residentModel(CopyLossNetwork &net) {
    // Placement reports its pending work as events; waiting for them all makes sure the model is
    // fully on the device before it is registered.
    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<PlacedNetwork> placed = net.network->place(1, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    // Completing a start-up guard for GPU 0 registers the model as resident there, which gives a
    // later start-up that runs out of memory a release to wait for. The guard ends with this
    // function, before the test begins its own run.
    VexaImplementation::DeviceStartupGuard guard = VexaImplementation::acquireDeviceStartupGuard(0);
    guard.complete(*placed, std::nullopt);
    return placed;
}

}  // namespace

TEST(RunDriver, AnOutOfMemoryStartUpWaitsForAnotherModelsReleaseWithinItsDeadline) {
    const std::string oom = "insufficient device memory for the batch";
    CopyLossNetwork other;
    {
        // The other model stays: the wait ends at its deadline with the memory failure.
        std::shared_ptr<PlacedNetwork> resident = residentModel(other);
        QueuedRun run;
        run.session->acquireFailure = [&](ExampleType) { throw std::runtime_error(oom); };
        // A short deadline, since nothing in this block will release the other model.
        run.request.runtimeConfig.modelReleaseWaitSeconds = 0.2;
        // Sessions from this factory would succeed, so ending with the memory error shows that no
        // further attempt ran while the other model stayed resident.
        run.request.batchSessionFactory = [] { return std::make_shared<MemorySession>(1, 4, 2); };
        std::vector<TrainingRunStatus> statuses;
        run.request.statusCallback = [&](TrainingRunStatus status) { statuses.push_back(status); };
        EXPECT_EQ(thrownText([&] { run.fit(); }), oom);
        // The last status is the wait itself: the run never got as far as `RUNNING`.
        EXPECT_EQ(statuses.back(), TrainingRunStatus::WAITING_FOR_MEMORY);
    }
    {
        // The other model is released while the start-up waits: the next attempt trains.
        std::shared_ptr<PlacedNetwork> resident = residentModel(other);
        QueuedRun run;
        run.session->acquireFailure = [&](ExampleType) { throw std::runtime_error(oom); };
        run.request.batchSessionFactory = [] { return std::make_shared<MemorySession>(1, 4, 2); };
        // Declared outside the callback so that the test can join the thread after the run.
        std::thread releaser;
        // The release is tied to the waiting status, so it cannot come before the first attempt
        // has failed. It happens on a separate thread after 100 ms, which lets the callback return
        // and the run settle into its wait.
        run.request.statusCallback = [&](TrainingRunStatus status) {
            if (status == TrainingRunStatus::WAITING_FOR_MEMORY)
                releaser = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    resident->releaseGpuResources();
                    resident.reset();
                });
        };
        run.fit();
        // The thread uses `resident` by reference and must end before this block does. Joining a
        // thread that was never started throws, so a run that never waited would fail here too.
        releaser.join();
        EXPECT_EQ(run.observer.events.back().text, "completed");
    }
}

TEST(RunDriver, ANetworkThatNeedsFullBatchesSwitchesEverySessionToWrappedEpochsAndWarnsOncePerStartUp) {
    QueuedRun run;
    // The constructor has already put the first network and its program into the request, so both
    // have to be set again after `net` is replaced.
    run.net = CopyLossNetwork(true);
    run.request.network = run.net.network;
    run.request.trainingProgram = run.net.program();
    // The first start-up attempt fails after it switched the session; the retry switches the fresh one.
    run.session->acquireFailure = [](ExampleType) { throw std::runtime_error("insufficient device memory"); };
    // The test keeps its own pointer to the retry's session so that it can read the tail mode
    // after the run.
    std::shared_ptr<MemorySession> fresh = std::make_shared<MemorySession>(1, 4, 2);
    run.request.batchSessionFactory = [&] { return fresh; };
    // Only what the run prints to stderr is captured, so the warning can be counted in that text
    // alone.
    testing::internal::CaptureStderr();
    run.fit();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.session->getBatchTailMode(), VexaImplementation::BatchTailMode::LEGACY_WRAPPED);
    EXPECT_EQ(fresh->getBatchTailMode(), VexaImplementation::BatchTailMode::LEGACY_WRAPPED);
    const std::string warning = "Vexa warning: exact partial tail batches are not compatible with this network.\n";
    ASSERT_NE(printed.find(warning), std::string::npos) << printed;
    // The second search starts one character after the first hit. Two attempts each switched a
    // session, yet the warning may appear only once.
    EXPECT_EQ(printed.find(warning, printed.find(warning) + 1), std::string::npos) << "warned once";
    EXPECT_NE(printed.find("' (Copy)\n"), std::string::npos) << printed;
}

TEST(RunDriver, NamedPopulationsAreValidatedEveryEpochAndTheInitialModelIsTheFirstCandidate) {
    QueuedRun run(1);
    // Three validation batches and no training examples, with a loss of 7 that cannot be mistaken
    // for the primary population's 2.
    auto extra = std::make_shared<MemorySession>(1, 0, 3);
    extra->label = [](ExampleType, uint64_t, uint64_t) { return 7.0f; };
    run.request.validationSessions = {{"extra", extra, {}}};
    run.request.checkBestModelEveryEpochs = 1;
    // The counters outlast a single run, so they are cleared right before the one being measured.
    detail::resetNativeQueuedSchedulerResourceDiagnosticsForTests();
    run.fit();
    const NativeQueuedSchedulerResourceDiagnostics diagnostics = detail::nativeQueuedSchedulerResourceDiagnosticsForTests();
    EXPECT_EQ(diagnostics.hostDecisionBarriers, 1u) << "the initial evaluation; the last epoch's decision is not a barrier";
    EXPECT_EQ(diagnostics.windowsLaunched, 3u) << "two initial evaluation windows and one training window";

    // Event 0 starts the run, 1 to 6 are training, 7 to 10 "validate", 11 to 15 "extra" and 16 the
    // end; the indices below rely on this. The initial evaluation adds no events of its own.
    EXPECT_EQ(run.observer.kinds(), "SPBBBBCPBBCPBBBCE");
    const TrainingEvent &trainingStarted = run.observer.events.at(1);
    EXPECT_EQ(trainingStarted.stats.scalars.at("best_epoch"), 0.0) << "the initial model";
    // The score is the primary population's loss of 2, so the 7 from "extra" does not enter it. It
    // is already there when training starts, because the initial model was scored first.
    EXPECT_EQ(trainingStarted.stats.scalars.at("latest_score"), 2.0);
    const TrainingEvent &extraBatch = run.observer.events.at(13);
    EXPECT_EQ(extraBatch.stats.populationName, "extra");
    EXPECT_FALSE(extraBatch.stats.primaryPopulation);
    EXPECT_EQ(extraBatch.stats.loss, 7.0);
    const TrainingEvent &validateBatch = run.observer.events.at(8);
    EXPECT_EQ(validateBatch.stats.populationName, "validate");
    EXPECT_TRUE(validateBatch.stats.primaryPopulation);
    ASSERT_TRUE(run.observer.events.back().modelSelectionContext.has_value());
    EXPECT_EQ(run.observer.events.back().modelSelectionContext->validationPopulations.at("extra").loss, 7.0);
}

TEST(RunDriver, AnEvaluationRunsOnePassOfItsSplitWithoutTraining) {
    QueuedRun run(1);
    run.request.executionMode = TrainingRunExecutionMode::EVALUATE;
    run.request.evaluationExampleType = ExampleType::VALIDATE;
    run.request.evaluationPhase = TrainingEventPhase::VALIDATE;
    // Set to a value other than 0 to show that an evaluation does not carry on the training epoch
    // count.
    run.request.initialCompletedEpochs = 5;
    run.fit();
    // A single phase with the two validation batches, and no training phase around it.
    EXPECT_EQ(run.observer.kinds(), "SPBBCE");
    EXPECT_EQ(run.batchLosses(), (std::vector<std::pair<TrainingEventPhase, double>>{{TrainingEventPhase::VALIDATE, 2},
                                                                                   {TrainingEventPhase::VALIDATE, 2}}));
    EXPECT_EQ(run.observer.events.at(2).stats.epoch, 1u) << "an evaluation counts from its own first epoch";
    // An evaluation selects no model, so the scalar is absent rather than 0.
    EXPECT_EQ(run.observer.events.back().stats.scalars.count("selected_epoch"), 0u);
    EXPECT_EQ(run.session->acquired[ExampleType::TRAIN], 0u);

    QueuedRun unknown(1);
    unknown.request.executionMode = TrainingRunExecutionMode::EVALUATE;
    // The phase labels every event of an evaluation, so an unknown one is refused.
    unknown.request.evaluationPhase = TrainingEventPhase::UNKNOWN;
    EXPECT_EQ(thrownText([&] { unknown.fit(); }), "Trainer evaluation requires a concrete evaluation phase.");
}

TEST(RunDriver, CancellationDuringTheInitialEvaluationIsTheRunsCancellation) {
    QueuedRun run(2);
    run.request.checkBestModelEveryEpochs = 1;
    // The hook sets the token but does not throw, so the acquisition itself still succeeds and the
    // cancellation arrives while a validation batch is being handed out.
    run.session->acquireFailure = [&](ExampleType type) {
        if (type == ExampleType::VALIDATE)
            run.request.cancellationToken.requestCancellation();
    };
    try {
        run.fit();
        FAIL() << "no cancellation";
    } catch (const TrainingCancelled &) {
    }
    EXPECT_EQ(run.session->acquired[ExampleType::TRAIN], 0u) << "no training window was launched";
    // Batches acquired for the evaluation must be returned even though the run ends before any
    // training.
    EXPECT_EQ(run.session->recycled, run.session->acquired[ExampleType::VALIDATE]);
}

TEST(RunDriver, ACappedTrainingEpochSchedulesAPartialSegmentAndCountsStepsAcrossEpochs) {
    QueuedRun run(2);
    // Half of the session's four training batches, so the epoch ends in the middle of a pass over
    // the split.
    run.request.maxTrainingBatchesPerEpoch = 2;
    // The label is the batch's place in its split, so each loss shows where the session stood.
    run.session->label = [](ExampleType, uint64_t batch, uint64_t) { return static_cast<float>(batch); };
    run.fit();
    EXPECT_EQ(run.observer.kinds(), "SPBBCPBBCPBBCPBBCE");
    std::vector<uint64_t> batches, steps;
    std::vector<double> losses;
    for (const TrainingEvent *event : run.ofKind(TrainingEventKind::BATCH_COMPLETED))
        if (event->stats.phase == TrainingEventPhase::TRAIN) {
            batches.push_back(event->stats.batch);
            steps.push_back(event->stats.step);
            losses.push_back(event->stats.loss.value_or(-1));
        }
    // The batch number starts again at 1 in each epoch while the step runs on: batch 2 of the
    // second epoch is step 4.
    EXPECT_EQ(batches, (std::vector<uint64_t>{1, 2, 1, 2}));
    EXPECT_EQ(steps, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(losses, (std::vector<double>{0, 1, 2, 3})) << "the second epoch goes on where the session stands";
}

TEST(RunDriver, TheRequestsProgramTakesTheDatasetBindingsAndAnEvaluationNeedsNoTrainableParameters) {
    CopyLossNetwork net;
    auto phase = std::make_shared<TrainingPhase>("p", net.network, true);
    // All programs built here share the one `phase`, which lets the test check by address that
    // merging keeps the phase object.
    const auto stepWith = [&](std::vector<TrainingInputBinding> bindings) {
        return TrainingProgram({std::make_shared<TrainingStep>("s", std::vector<std::shared_ptr<TrainingPhase>>{phase}, nullptr,
                                                               std::vector<ParameterReference>{}, 1,
                                                               TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP,
                                                               std::move(bindings), true)});
    };
    const TrainingProgram program = stepWith({TrainingInputBinding("x", "a")});
    // The dataset list repeats the program's own x binding and adds one for "labels", so the merge
    // has one entry to accept silently and one to append.
    const auto merged = programWithDatasetInputBindings(
        program, {TrainingInputBinding("x", "a"), TrainingInputBinding("labels", "b")}, true);
    const std::vector<TrainingInputBinding> &bindings = merged->getStep(0).getInputBindings();
    ASSERT_EQ(bindings.size(), 2u) << "an agreeing dataset binding adds nothing";
    EXPECT_EQ(bindings[1].getNetworkInputName(), "labels");
    EXPECT_EQ(bindings[1].getBatchInputName(), "b");
    EXPECT_EQ(merged->getStep(0).getPhases().front().get(), phase.get()) << "phases are shared";
    EXPECT_EQ(program.getStep(0).getInputBindings().size(), 1u) << "the given program is unchanged";
    // The program binds x to "a" and the dataset to "c". Neither side wins silently: the
    // disagreement is an error that names the input.
    EXPECT_EQ(thrownText([&] { programWithDatasetInputBindings(program, {TrainingInputBinding("x", "c")}, false); }),
              "TrainingProgram input binding for NetworkInput 'x' conflicts with the Trainer's dataset-resolved binding.");

    TrainingRunRequest request;
    request.network = net.network;
    // In the default training mode a network without trainable parameters is refused, since no
    // default program can be made for it.
    EXPECT_EQ(thrownText([&] { defaultTrainingProgramForRequest(request); }),
              "Trainer could not synthesize a default TrainingProgram because the Network has no trainable parameters.");
    // Only the mode changes, so the same network now gets a default program, one whose step has no
    // optimizer.
    request.executionMode = TrainingRunExecutionMode::EVALUATE;
    const std::shared_ptr<TrainingProgram> evaluation = defaultTrainingProgramForRequest(request);
    EXPECT_TRUE(isImplicitDefaultSingleNetworkProgram(*evaluation, net.network))
        << "an evaluation needs no trainable parameters";
    EXPECT_EQ(evaluation->getStep(0).getOptimizer(), nullptr);
}
