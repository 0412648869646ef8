// The in-flight ring over a scripted target: batches come back in submission order, one slot
// serialises, a completion failure surfaces after the batches completed ahead of it, an abort leaves
// a clean run state, step repeats submit without extra completions, and leases end on the run's
// thread.
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedSchedulingWindow.h"
#include "DeepLearning/Api/Training/Executors/NativeQueuedSegmentScheduler.h"

#include "ExecutorTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace ExecutorTest;
using VexaTest::thrownText;

namespace {

// One worker, run state and scripted target that can serve several windows in turn. The
// constructor builds them in order because the worker needs both the resources and the run state.
struct Ring {
    explicit Ring(uint64_t slots, unsigned int repeats = 1, std::vector<std::string> statNames = {"score"}) {
        NativeQueuedTrainingOptions options;
        options.maxInFlightBatches = slots;
        resources = std::make_shared<NativeQueuedSchedulerResources>(std::make_shared<PlacedNetwork>(),
                                                                     scriptedPlan(repeats), options, target);
        runState = std::make_shared<NativeQueuedRunState>(slots, statNames, std::vector<std::string>{});
        worker = std::make_shared<NativeQueuedSchedulerWorker>(resources, runState);
    }

    NativeQueuedSchedulingWindowExecution launch(const std::shared_ptr<BatchSession> &session, uint32_t epochs = 1) {
        request.batchSession = session;
        return launchNativeQueuedSchedulingWindow(request, worker, session, 0, false, std::nullopt, std::nullopt, epochs,
                                                  nullptr);
    }

    /// Pops until the window is drained; the scores of the popped batches in order.
    std::vector<float> drain(NativeQueuedSchedulingWindowExecution &window) {
        std::vector<float> scores;
        while (true) {
            // Without an epoch limit the pops run through all segments and epochs of the window.
            // An empty pop marks the end.
            BatchPopResult popped = popBatchData(window.state, std::nullopt);
            if (!popped.popped)
                break;
            EXPECT_TRUE(popped.scalarStats.at(0).present);
            scores.push_back(popped.scalarStats.at(0).value);
        }
        // The worker refuses a new window while a command is pending, so the ring can be reused
        // only after this wait.
        waitForSchedulerCommandCompletion(window);
        return scores;
    }

    std::shared_ptr<ScriptedTarget> target = std::make_shared<ScriptedTarget>();
    TrainingRunRequest request;
    std::shared_ptr<NativeQueuedSchedulerResources> resources;
    std::shared_ptr<NativeQueuedRunState> runState;
    std::shared_ptr<NativeQueuedSchedulerWorker> worker;
};

// The scores expected from n batches in submission order: 0, 1, up to n - 1. Floats hold these
// whole numbers exactly at the sizes used here.
std::vector<float> iota(uint64_t n) {
    std::vector<float> values;
    for (uint64_t i = 0; i < n; ++i)
        values.push_back(static_cast<float>(i));
    return values;
}

}  // namespace

TEST(BatchRing, TenThousandBatchesOverThreeSlotsComeBackInSubmissionOrder) {
    Ring ring(3);
    auto session = std::make_shared<MemorySession>(1, 10000, 0);
    NativeQueuedSchedulingWindowExecution window = ring.launch(session);
    EXPECT_EQ(ring.drain(window), iota(10000));
    // The matching scores cover what was popped; this call raises a failure that the window may
    // have recorded besides.
    throwIfSchedulingWindowStateFailed(window.state);
    validateFullEpochPhaseCompletion(window.segments.at(0));
    EXPECT_EQ(ring.target->hyperParameterUpdates, 10000) << "one schedule step per training batch";
    // How many batches overlap depends on timing, so the slot count is checked as an upper limit.
    EXPECT_LE(ring.target->maxInFlight.load(), 3);
    EXPECT_EQ(session->recycled, 10000u);
    // Every field has a source reference, so the scheduler gives each batch back once it is
    // submitted, on its own thread (never on the completion callback thread).
    EXPECT_EQ(session->recycleThreads, session->acquireThreads);
}

TEST(BatchRing, OneSlotSerialisesTheBatches) {
    Ring ring(1);
    // The delay keeps a batch in flight long enough for a second one to overlap it if the single
    // slot were not respected.
    ring.target->delay = std::chrono::microseconds(500);
    auto session = std::make_shared<MemorySession>(2, 12, 5);
    session->withSourceResources = false;
    NativeQueuedSchedulingWindowExecution window = ring.launch(session);
    // Twelve training examples in batches of two give scores 0 to 5. Five validation examples give
    // three batches, 2 + 2 + 1, whose scores start again at 0.
    EXPECT_EQ(ring.drain(window), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1, 2}));
    EXPECT_EQ(ring.target->maxInFlight.load(), 1);
    // The validation segment ends on a short batch of one example.
    const auto &validation = window.segments.at(1);
    EXPECT_EQ(validation->epochValidExamples, 5u);
    EXPECT_EQ(validation->poppedValidExamples, 5u);
    EXPECT_EQ(session->recycleThreads, std::set<std::thread::id>{std::this_thread::get_id()})
        << "a batch without source references is kept until the run's thread pops it";
    // The last send belongs to validation and must not train; the first belongs to training.
    EXPECT_TRUE(ring.target->sends.back().inferenceOnly);
    EXPECT_FALSE(ring.target->sends.front().inferenceOnly);
}

TEST(BatchRing, ACompletionFailureSurfacesAfterTheBatchesAheadOfItAndAnAbortLeavesACleanState) {
    Ring ring(3);
    ring.target->delay = std::chrono::microseconds(200);
    // Batch 5 of the 20 comes back without the requested score, which makes its completion fail
    // while later batches may already be in flight.
    ring.target->withoutScore = {5};
    auto session = std::make_shared<MemorySession>(1, 20, 0);
    NativeQueuedSchedulingWindowExecution window = ring.launch(session);
    std::vector<float> scores;
    const std::string failure = thrownText([&] {
        // The loop is expected to end by the exception from a pop, not by the break.
        while (true) {
            BatchPopResult popped = popBatchData(window.state, std::nullopt);
            if (!popped.popped)
                break;
            // The value -1 stands for a missing score, so the failing batch stays visible in the
            // list.
            scores.push_back(popped.scalarStats.at(0).present ? popped.scalarStats.at(0).value : -1.0f);
        }
    });
    EXPECT_EQ(failure, "Requested output training stat tensor 'score' was not present in batch outputs.");
    // The batches completed before the failing one come first; the failing one itself is delivered
    // without statistics before the failure is raised.
    EXPECT_EQ(scores, (std::vector<float>{0, 1, 2, 3, 4, -1}));

    EXPECT_TRUE(abortNativeQueuedSchedulingWindowExecution(window, nullptr, nullptr, 0));
    {
        // The worker and completion threads share this state, so it is read under its mutex.
        std::lock_guard<std::mutex> lock(ring.runState->mutex);
        EXPECT_EQ(ring.runState->inFlightBatches, 0u);
        EXPECT_EQ(ring.runState->failure, nullptr);
        for (const NativeQueuedSlot &slot : ring.runState->slots)
            EXPECT_FALSE(slot.occupied);
    }
    // How many batches were leased before the abort depends on timing, so the two counts are
    // compared with each other and not with a fixed number.
    EXPECT_EQ(session->recycled, session->acquired[ExampleType::TRAIN]) << "every leased batch went back";

    // The same ring then runs a new session from the start, which shows that the abort left
    // neither a failure nor an occupied slot behind.
    ring.target->withoutScore.clear();
    auto fresh = std::make_shared<MemorySession>(1, 4, 0);
    NativeQueuedSchedulingWindowExecution next = ring.launch(fresh);
    EXPECT_EQ(ring.drain(next), iota(4));
    throwIfSchedulingWindowStateFailed(next.state);
}

// Sixteen examples in batches of four make 4 batches. Three submissions each give 12 sends, but
// each batch completes and is popped once.
TEST(BatchRing, ARepeatedStepSubmitsEachBatchThreeTimesWithOneCompletion) {
    Ring ring(2, 3);
    auto session = std::make_shared<MemorySession>(4, 16, 0);
    NativeQueuedSchedulingWindowExecution window = ring.launch(session);
    EXPECT_EQ(ring.drain(window), iota(4));
    EXPECT_EQ(ring.target->sends.size(), 12u);
    EXPECT_EQ(window.state->completedBatchCallbacks, 4u);
}

TEST(BatchRing, APopBoundedByAnEpochLeavesTheNextEpochsBatchesInTheRing) {
    // Two epochs of two batches fit into the four slots together, so batches of epoch 2 can
    // already be in the ring while epoch 1 is popped.
    Ring ring(4);
    auto session = std::make_shared<MemorySession>(1, 2, 0);
    NativeQueuedSchedulingWindowExecution window = ring.launch(session, 2);
    std::vector<uint64_t> epochs;
    while (true) {
        // The limit of 1 ends the loop when the next batch belongs to epoch 2; that batch is not
        // consumed.
        BatchPopResult popped = popBatchData(window.state, 1);
        if (!popped.popped)
            break;
        epochs.push_back(popped.reportedEpoch);
    }
    EXPECT_EQ(epochs, (std::vector<uint64_t>{1, 1}));
    BatchPopResult later = popBatchData(window.state, 2);
    ASSERT_TRUE(later.popped);
    EXPECT_EQ(later.reportedEpoch, 2u);
    // The batch number restarts with the epoch, while the score keeps counting across the session:
    // 0 and 1 in the first epoch, 2 here.
    EXPECT_EQ(later.epochBatchNum, 0u);
    EXPECT_EQ(later.scalarStats.at(0).value, 2.0f) << "the third batch the session handed out";
    // The fourth and last batch is popped as well, so that nothing remains in the ring when the
    // wait below begins.
    later = popBatchData(window.state, 2);
    EXPECT_TRUE(later.popped);
    waitForSchedulerCommandCompletion(window);
}

TEST(BatchRing, WindowCommandsAreRefusedWhileOneIsPendingAndOnAStoppingWorker) {
    Ring ring(1);
    // Three batches through one slot at 1 ms each keep the first command pending while the second
    // is submitted.
    ring.target->delay = std::chrono::microseconds(1000);
    auto session = std::make_shared<MemorySession>(1, 3, 0);
    NativeQueuedSchedulingWindowExecution window = ring.launch(session);
    NativeQueuedSchedulerCommand command;
    command.state = std::make_shared<NativeQueuedSchedulingWindowState>(ring.runState,
                                                                        std::vector<std::shared_ptr<QueuedWorkSegmentState>>{});
    EXPECT_EQ(thrownText([&] { ring.worker->submit(command); }),
              "Native queued scheduler worker received overlapping scheduling-window commands.");
    // The first window is finished before the shutdown, so the second refusal comes from the
    // stopping worker and not from an overlap.
    ring.drain(window);
    ring.worker->shutdown();
    EXPECT_EQ(thrownText([&] { ring.worker->submit(command); }), "Native queued scheduler worker is stopping.");
}

TEST(BatchRing, AStatisticOfAGpuResidentBatchFieldIsCopiedToTheHostBeforeTheCompletionReadsIt) {
    // The GPU field is named first and so has index 0 in the popped statistics, with the score at
    // index 1. Both carry the same number per batch, so a value read before the copy finished
    // would show up as a difference.
    Ring ring(2, 1, {"device_stat", "score"});
    auto session = std::make_shared<MemorySession>(1, 6, 0);
    session->deviceStatistic = true;
    NativeQueuedSchedulingWindowExecution window = ring.launch(session);
    std::vector<float> values;
    while (true) {
        BatchPopResult popped = popBatchData(window.state, std::nullopt);
        if (!popped.popped)
            break;
        ASSERT_TRUE(popped.scalarStats.at(0).present);
        values.push_back(popped.scalarStats.at(0).value);
        EXPECT_EQ(popped.scalarStats.at(1).value, popped.scalarStats.at(0).value);
    }
    waitForSchedulerCommandCompletion(window);
    throwIfSchedulingWindowStateFailed(window.state);
    EXPECT_EQ(values, iota(6));
    EXPECT_EQ(session->recycleThreads, std::set<std::thread::id>{std::this_thread::get_id()})
        << "a batch whose GPU field is still to be read is kept until the pop";
}

TEST(BatchRing, TheRunStateRefusesNoSlotsAndRepeatedStatisticNames) {
    EXPECT_TRUE(VexaTest::isFailedCheck(
        thrownText([] { NativeQueuedRunState(0, {"score"}, {}); }), "maxInFlightBatches >= 1"));
    // Statistics are looked up by name, so the constructor's insertion check fails on the second
    // "a".
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([] { NativeQueuedRunState(2, {"a", "a"}, {}); }),
                                        "scalarTensorIndexByName.emplace(this->scalarTensorNames[i], i).second"));
    TrainingRunRequest request;
    request.checkBestModelEveryEpochs = 3;
    request.initialCompletedEpochs = 10;
    std::vector<uint64_t> decisions;
    // Decision epochs count from the epochs already completed, not from zero: 10 + 3 = 13, then 16
    // and 19. Epoch 10 itself is not one, as nothing has been trained since.
    for (uint64_t epoch = 10; epoch <= 20; ++epoch)
        if (isTrainedModelSelectionDecisionEpoch(request, epoch))
            decisions.push_back(epoch);
    EXPECT_EQ(decisions, (std::vector<uint64_t>{13, 16, 19}));
    // With 13 epochs completed and 5 to go, the next decision is at 16, so the window spans 3
    // epochs. The flag set to true shortens it to one epoch.
    EXPECT_EQ(schedulingWindowEpochCountThroughNextHostDecision(request, false, 13, 5), 3u);
    EXPECT_EQ(schedulingWindowEpochCountThroughNextHostDecision(request, true, 13, 5), 1u);
    // An interval of 0 means there are no such decisions, so the window takes all 5 remaining
    // epochs.
    request.checkBestModelEveryEpochs = 0;
    EXPECT_EQ(schedulingWindowEpochCountThroughNextHostDecision(request, false, 13, 5), 5u);
}
