// Runs of stamped plans over recording stand-in stages: which streams the stages run on, the order of
// event records and waits, runtime scalars, the stream rule of convolution stages, runs on another
// GPU, and the join of helper streams when a run fails.
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Utilities/Expression/HelperStreamPool.h"

#include "PlanTestSupport.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::markedStage;
using VexaTest::thrownText;
using VexaTest::traceLines;
using Lines = std::vector<std::string>;

// Each test compares the recorded sequence of runs, event records and waits with an expected list.
// The trace shows what was enqueued and in which order, which the results of the stages could not
// reveal.
class StampedPlanRun : public ::testing::Test {
   protected:
    // Tests that loop over cases start the trace again for each one, because this call covers only
    // the first.
    void SetUp() override {
        VexaEmulation::clearInjectedFailures();
        VexaEmulation::startEventTrace();
    }
    // Failures are cleared before the synchronizations so that none is still armed during them.
    // Both GPUs are drained because some runs involve GPU 1.
    void TearDown() override {
        VexaEmulation::stopEventTrace();
        VexaEmulation::clearInjectedFailures();
        Stream::deviceSynchronize(0);
        Stream::deviceSynchronize(1);
        // An injected runtime failure is also the thread's last error; later tests start clean.
        (void)cudaGetLastError();
    }
    // Labels the fixture's stream as caller; the helper streams and the events appear as h1, h2
    // and e1, e2 in the expected lists. Tests that run on a different stream call traceLines
    // themselves with that stream.
    Lines trace() const { return traceLines(VexaEmulation::eventTrace(), caller.getStream()); }

    Stream caller{0};
};

// Independent stages should overlap on several streams, and events should appear only where work
// crosses from one stream to another.
TEST_F(StampedPlanRun, SpreadsIndependentStagesOverHelperStreamsWithEvents) {
    struct Case {
        std::string name;
        std::vector<StampedExecutionStage> stages;
        Lines expected;
    };
    // In the fork, h1 waits for e1, recorded on the caller after stage 0, and stage 3 starts only
    // once the caller has waited for e2 from h1. With two roots, e1 is recorded before stage 0, so
    // stage 1 follows the caller's earlier work without waiting for stage 0. The closing wait puts
    // later work on the caller behind both stages. A chain has nothing to overlap and needs no
    // event.
    const std::vector<Case> cases = {
        {"fork then join",
         {markedStage(0, {}), markedStage(1, {0}), markedStage(2, {0}), markedStage(3, {1, 2})},
         {"run 0", "record caller e1", "run 1", "wait h1 e1", "run 2", "record h1 e2", "wait caller e2", "run 3"}},
        {"two roots",
         {markedStage(0, {}), markedStage(1, {})},
         {"record caller e1", "run 0", "wait h1 e1", "run 1", "record h1 e2", "wait caller e2"}},
        {"chain", {markedStage(0, {}), markedStage(1, {0}), markedStage(2, {1})}, {"run 0", "run 1", "run 2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VexaEmulation::startEventTrace();
        StampedExecutionPlan plan(c.stages, {}, caller);
        plan.runOn(caller);
        EXPECT_EQ(trace(), c.expected);
        // The plan copied the stages, but the copies share the recording operation, so the calls
        // are visible through the table's own entries. Stage 0 stays on the caller's stream in all
        // three cases.
        EXPECT_TRUE(VexaTest::recorder(c.stages[0].padded_ragged_pointwise)->calls().at(0).stream == caller);
    }
}

// With nothing to spread, the run should add no synchronization at all, whether started by run()
// or runOn().
TEST_F(StampedPlanRun, SingleStageAndBarrierPathsUseNoEvents) {
    StampedExecutionPlan single({markedStage(7, {})}, {}, caller);
    single.run();
    single.runOn(caller);
    EXPECT_EQ(trace(), (Lines{"run 7", "run 7"}));
    // Entry 1 is the second call, the one made through runOn.
    EXPECT_TRUE(VexaTest::recorder(single.getStages()[0].padded_ragged_pointwise)->calls().at(1).stream == caller);

    // Drops the two lines of the single-stage plan, which would otherwise stand in the trace
    // checked below.
    VexaEmulation::startEventTrace();
    // A default-constructed stage leaves neither a run marker nor an event in the trace.
    StampedExecutionPlan barrier({StampedExecutionStage{}}, {}, caller);
    barrier.runOn(caller);
    EXPECT_EQ(trace(), Lines{});
}

// A plan without stages still has work to do when it was given pairs of a view and a dense
// destination.
TEST_F(StampedPlanRun, EmptyPlanOnlyMaterializesItsOutputs) {
    // The transposed view of a [2, 3] tensor is copied densely into a [3, 2] tensor.
    const Tensor source = VexaTest::deviceTensor<float>(DataType::FP32, {2, 3}, {1, 2, 3, 4, 5, 6});
    // Strides 1 and 3 swap the axes of the source: element [i][j] lies at i + 3 * j, so [0][1]
    // reads position 3, the value 4. Copying the six values in memory order would give 1 to 6
    // instead.
    const Tensor view = source.aliasView({3, 2}, {1, 3}, 0);
    Tensor destination(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {3, 2}));
    StampedExecutionPlan plan({}, {{"y", destination}}, caller, {{view, destination}});
    plan.runOn(caller);
    EXPECT_EQ(VexaTest::readTensor<float>(destination), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(trace(), Lines{});
    EXPECT_TRUE(plan.output() == destination);
}

// Follows one scalar map through three stages in a chain and counts their calls, because the
// counts tell how far a refused run got.
TEST_F(StampedPlanRun, HandsEachStageExactlyItsRuntimeScalars) {
    StampedExecutionStage scaled;
    scaled.kind = StampedExecutionStageKind::PaddedRaggedPointwise;
    scaled.padded_ragged_pointwise = std::make_shared<VexaTest::RecordingPaddedPointwise>(0);
    VexaTest::recorder(scaled.padded_ragged_pointwise)->consumedScalarNames = {"alpha", "beta"};
    StampedExecutionStage pointwise;
    pointwise.kind = StampedExecutionStageKind::PaddedRaggedPointwise;
    pointwise.padded_ragged_pointwise = std::make_shared<VexaTest::RecordingPaddedPointwise>(0);
    VexaTest::recorder(pointwise.padded_ragged_pointwise)->consumedScalarNames = {"gain"};
    // The chain fixes the order scaled, pointwise, reduction; the call counts below depend on it.
    pointwise.dependency_stage_indices = {0};
    StampedExecutionStage reduction = markedStage(2, {1});
    StampedExecutionPlan plan({scaled, pointwise, reduction}, {}, caller);
    EXPECT_EQ(plan.runtimeScalarNames(), (std::unordered_set<std::string>{"alpha", "beta", "gain"}));
    EXPECT_TRUE(plan.requiresRuntimeScalars());

    plan.runOn(caller, {{"alpha", 2.0f}, {"beta", 0.5f}, {"gain", 3.0f}});
    // Gets alpha and beta without gain, so a stage never sees a name it did not ask for.
    EXPECT_EQ(VexaTest::recorder(scaled.padded_ragged_pointwise)->calls().back().scalars, (RuntimeScalars{{"alpha", 2.0f}, {"beta", 0.5f}}));
    EXPECT_EQ(VexaTest::recorder(pointwise.padded_ragged_pointwise)->calls().back().scalars, (RuntimeScalars{{"gain", 3.0f}}));
    EXPECT_TRUE(VexaTest::recorder(reduction.padded_ragged_pointwise)->calls().back().scalars.empty());

    // A missing name is found when its first consumer is reached, so earlier stages already ran.
    EXPECT_EQ(thrownText([&] { plan.runOn(caller, {{"alpha", 2.0f}, {"beta", 0.5f}}); }),
              "Missing value for runtime scalar: gain  - if it was meant to be constant, use a constant scalar "
              "instead.");
    // The first stage has run a second time, while the last one still stands at one call since the
    // failure came in between.
    EXPECT_EQ(VexaTest::recorder(scaled.padded_ragged_pointwise)->calls().size(), 2u);
    EXPECT_EQ(VexaTest::recorder(reduction.padded_ragged_pointwise)->calls().size(), 1u);
    // An unused name is refused after every stage was enqueued.
    EXPECT_EQ(thrownText([&] { plan.runOn(caller, {{"alpha", 1.0f}, {"beta", 1.0f}, {"gain", 1.0f}, {"gian", 1.0f}}); }),
              "Unexpected runtime scalar override for stamped execution plan: gian");
    // Here the last stage did run, so a caller who misspells a name gets the exception after the
    // work was enqueued.
    EXPECT_EQ(VexaTest::recorder(reduction.padded_ragged_pointwise)->calls().size(), 2u);
    // Without scalars the plan makes no check of its own: the stages run without them.
    plan.run();
    EXPECT_TRUE(VexaTest::recorder(scaled.padded_ragged_pointwise)->calls().back().scalars.empty());
    EXPECT_EQ(VexaTest::recorder(reduction.padded_ragged_pointwise)->calls().size(), 3u);

    // A stage that consumes every name of the call is handed all of them, and one more name is still
    // refused.
    StampedExecutionPlan scaledOnly({scaled, markedStage(3, {0})}, {}, caller);
    // This plan shares the recorder of scaled with the first plan, so back() must be read right
    // after the run it belongs to.
    scaledOnly.runOn(caller, {{"alpha", 4.0f}, {"beta", 0.25f}});
    EXPECT_EQ(VexaTest::recorder(scaled.padded_ragged_pointwise)->calls().back().scalars,
              (RuntimeScalars{{"alpha", 4.0f}, {"beta", 0.25f}}));
    EXPECT_EQ(thrownText([&] { scaledOnly.runOn(caller, {{"alpha", 1.0f}, {"beta", 1.0f}, {"gain", 1.0f}}); }),
              "Unexpected runtime scalar override for stamped execution plan: gain");
}

// The limit concerns the stream itself, not its GPU, as a second stream on GPU 0 is refused too.
TEST_F(StampedPlanRun, ConvolutionPlansRunOnlyOnTheirStampingStream) {
    const StampedExecutionStage convolution = VexaTest::convolutionStage(caller);
    // Placing an ordinary stage ahead of the convolution lets the empty trace below prove that the
    // refusal comes before any stage has run.
    StampedExecutionPlan plan({markedStage(0, {}), convolution}, {}, caller);
    // A copied Stream still counts as the stamping stream, so passing streams by value is harmless
    // here.
    Stream copy = caller;
    EXPECT_NO_THROW(plan.runOn(copy));
    // Waits for the work of the accepted run before the refused one is tried.
    copy.synchronize();

    Stream other(0);
    VexaEmulation::startEventTrace();
    EXPECT_EQ(thrownText([&] { plan.runOn(other); }),
              "StampedExecutionPlan containing cuDNN Frontend convolution must run on the same Stream used for "
              "stamping because Vexa keeps operation-local convolution execution state in that stamping domain.");
    EXPECT_EQ(trace(), Lines{});
}

// Stages stamped for GPU 0 must stay there even if the caller's stream belongs to GPU 1; only
// events connect the two.
TEST_F(StampedPlanRun, RunOnAnotherGpuKeepsStagesOnStreamsOfTheirOwnGpu) {
    Stream otherGpuCaller(1);
    struct Case {
        std::string name;
        std::vector<StampedExecutionStage> stages;
    };
    // A lone stage takes the schedule too: run directly, it would land on the other GPU's stream.
    const std::vector<Case> cases = {
        {"chain", {markedStage(0, {}), markedStage(1, {0})}},
        {"single stage", {markedStage(0, {})}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VexaEmulation::startEventTrace();
        StampedExecutionPlan plan(c.stages, {}, caller);
        plan.runOn(otherGpuCaller);
        // The helper on GPU 0 first waits for the caller's earlier work, then runs the stages in a
        // row without further events, and the caller finally waits for e2. Work put on the caller
        // afterwards thus sees finished results.
        Lines expected = {"record caller e1", "wait h1 e1", "run 0"};
        if (c.stages.size() == 2)
            expected.push_back("run 1");
        expected.insert(expected.end(), {"record h1 e2", "wait caller e2"});
        EXPECT_EQ(traceLines(VexaEmulation::eventTrace(), otherGpuCaller.getStream()), expected);
        // Checks the stream each stage was really handed, which the run lines of the trace don't
        // tell.
        for (const StampedExecutionStage &stage : c.stages)
            EXPECT_EQ(VexaTest::recorder(stage.padded_ragged_pointwise)->calls().at(0).stream.getGpuNum(), 0);
    }
}

// Covers the coincidence of a caller that itself uses a pooled stream, where a wait would make the
// stream wait for itself.
TEST_F(StampedPlanRun, NeedsNoWaitWhereAHelperStreamIsTheCallersOwn) {
    // The pool hands its eight streams out in turn, so the plan's first helper stream is the caller.
    Stream pooledCaller = HelperStreamPool::getNextHelperStream(0);
    // Starts at 1 because the stream taken above was the first turn. After a full round the next
    // one handed out is pooledCaller again, wherever the pool stood before the test.
    for (uint32_t turn = 1; turn < HelperStreamPool::kStreamsPerGpu; ++turn)
        HelperStreamPool::getNextHelperStream(0);
    StampedExecutionPlan plan({markedStage(0, {}), markedStage(1, {0}), markedStage(2, {0})}, {}, caller);
    plan.runOn(pooledCaller);
    // Stage 1 runs without a wait although e1 was recorded for it, and e2 is recorded at the end
    // with no wait after it. Both events would only tie the stream to itself.
    EXPECT_EQ(traceLines(VexaEmulation::eventTrace(), pooledCaller.getStream()),
              (Lines{"run 0", "record caller e1", "run 1", "run 2", "record caller e2"}));
}

// When a run throws, stages may already be at work on helper streams. The caller's stream must
// still be made to wait for them, or work enqueued on it after the exception could overtake them
// and use the same tensors too early.
TEST_F(StampedPlanRun, FailedRunJoinsItsHelperStreamsBeforeTheFailurePropagates) {
    struct Case {
        std::string name;
        std::vector<StampedExecutionStage> stages;
        RuntimeScalars scalars;
        std::string failure;
        Lines expected;
    };
    std::vector<Case> cases;
    {
        // Three stages without dependencies, so the caller and two helper streams are in use when
        // the last one fails.
        std::vector<StampedExecutionStage> stages = {markedStage(0, {}), markedStage(1, {}), markedStage(2, {})};
        VexaTest::recorder(stages[2].padded_ragged_pointwise)->onRun = [](Stream &) {
            // Sets the marker before throwing, so the trace proves that stage 2 was reached.
            VexaEmulation::addEventTraceMarker(2);
            throw std::runtime_error("stage 2 failed");
        };
        // After the exception each helper records a new event and the caller waits for it: e3 for
        // h1 and e4 for h2. The earlier e2 only marked the end of stage 1.
        cases.push_back({"failing operation",
                         stages,
                         {},
                         "stage 2 failed",
                         {"record caller e1", "run 0", "wait h1 e1", "run 1", "record h1 e2", "wait h2 e1", "run 2",
                          "record h1 e3", "wait caller e3", "record h2 e4", "wait caller e4"}});
    }
    {
        // Stage 1 arms a failure of the next stream wait: the one stage 2 makes for the caller's stream.
        std::vector<StampedExecutionStage> stages = {markedStage(0, {}), markedStage(1, {}), markedStage(2, {})};
        VexaTest::recorder(stages[1].padded_ragged_pointwise)->onRun = [](Stream &) {
            VexaEmulation::addEventTraceMarker(1);
            // Armed while stage 1 runs, so the wait that h1 made before it has already passed.
            VexaEmulation::injectFailure("cudaStreamWaitEvent", cudaErrorLaunchFailure);
        };
        // The failed wait leaves no line and stage 2 never runs, yet h2 is joined like h1. The
        // injected failure strikes once, so the waits of the join succeed.
        cases.push_back({"injected wait failure",
                         stages,
                         {},
                         "cudaErrorLaunchFailure",
                         {"record caller e1", "run 0", "wait h1 e1", "run 1", "record h1 e2", "record h1 e3",
                          "wait caller e3", "record h2 e4", "wait caller e4"}});
    }
    // Both stages have run when the stray name is refused. Event e2 gets no wait; the join records
    // e3 and the caller waits for that one.
    cases.push_back({"unexpected scalar",
                     {markedStage(0, {}), markedStage(1, {})},
                     {{"stray", 1.0f}},
                     "Unexpected runtime scalar override for stamped execution plan: stray",
                     {"record caller e1", "run 0", "wait h1 e1", "run 1", "record h1 e2", "record h1 e3",
                      "wait caller e3"}});
    {
        StampedExecutionStage scaled;
        scaled.kind = StampedExecutionStageKind::PaddedRaggedPointwise;
        scaled.padded_ragged_pointwise = std::make_shared<VexaTest::RecordingPaddedPointwise>(0);
        VexaTest::recorder(scaled.padded_ragged_pointwise)->consumedScalarNames = {"alpha"};
        // h1 has already waited for e1 when the lookup of alpha fails, so there is no line for
        // stage 1, but the stream is joined all the same. The unused beta goes unreported because
        // the missing name comes first.
        cases.push_back({"missing scalar",
                         {markedStage(0, {}), scaled},
                         {{"beta", 1.0f}},
                         "Missing value for runtime scalar: alpha",
                         {"record caller e1", "run 0", "wait h1 e1", "record h1 e2", "wait caller e2"}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VexaEmulation::startEventTrace();
        StampedExecutionPlan plan(c.stages, {}, caller);
        // Looks for a part of the text, since the table gives only the status name or the start of
        // the message for some cases.
        EXPECT_TRUE(VexaTest::contains(thrownText([&] { plan.runOn(caller, c.scalars); }), c.failure));
        EXPECT_EQ(trace(), c.expected);
        // Keeps a failure armed by one case from reaching the next; TearDown comes only after the
        // whole loop.
        VexaEmulation::clearInjectedFailures();
    }
}

// A plan without stages is enough here, because the accessor depends on the number of named
// outputs alone.
TEST_F(StampedPlanRun, SingleOutputAccessorCountsTheOutputs) {
    Tensor a(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {1}));
    Tensor b(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {1}));
    StampedExecutionPlan plan({}, {{"a", a}, {"b", b}}, caller);
    EXPECT_EQ(thrownText([&] { plan.output(); }),
              "StampedEquation.output() called to return the single output tensor, but there are 2output tensors.");
}

}  // namespace
