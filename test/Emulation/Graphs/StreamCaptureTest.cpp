// Stream capture: fork and join across streams through events, capture into an existing graph and
// into a conditional body, capture queries, and the calls that invalidate or end a capture.
#include "GraphTestSupport.h"

#include <cstdint>
#include <cstring>
#include <thread>

using namespace GraphTestSupport;

namespace {

// Records stream work into graphs and checks which calls a capture allows, refuses or is
// invalidated by. Captures start on `origin`; `side` is drawn in when it waits on an event
// recorded in the capture, and `fork` and `join` carry the dependencies between the two streams.
// Host steps write to `log`, which stays empty until a graph is launched or work is enqueued
// outside a capture. A capture must be ended on the stream that began it, and an invalidated one
// must still be ended before that stream can capture again.
class StreamCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_CUDA(cudaStreamCreate(&origin));
        ASSERT_CUDA(cudaStreamCreate(&side));
        ASSERT_CUDA(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming));
        ASSERT_CUDA(cudaEventCreateWithFlags(&join, cudaEventDisableTiming));
    }
    void TearDown() override {
        // Tests that capture into a local handle leave `graph` null; only a graph stored here is
        // destroyed.
        if (graph) EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
        EXPECT_EQ(cudaEventDestroy(fork), cudaSuccess);
        EXPECT_EQ(cudaEventDestroy(join), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(origin), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(side), cudaSuccess);
    }
    // Asks through cudaStreamIsCapturing, which, unlike cudaStreamQuery, leaves a running capture
    // intact.
    cudaStreamCaptureStatus status(cudaStream_t stream) {
        cudaStreamCaptureStatus result{};
        EXPECT_EQ(cudaStreamIsCapturing(stream, &result), cudaSuccess);
        return result;
    }
    // The first call gets the number of dependents, the second fills a vector of that size. A leaf
    // node gives an empty vector.
    std::vector<cudaGraphNode_t> dependentsOf(cudaGraphNode_t node) {
        size_t count = 0;
        EXPECT_EQ(cudaGraphNodeGetDependentNodes(node, nullptr, nullptr, &count), cudaSuccess);
        std::vector<cudaGraphNode_t> nodes(count);
        EXPECT_EQ(cudaGraphNodeGetDependentNodes(node, nodes.data(), nullptr, &count), cudaSuccess);
        return nodes;
    }

    cudaStream_t origin = nullptr, side = nullptr;
    cudaEvent_t fork = nullptr, join = nullptr;
    cudaGraph_t graph = nullptr;
    RunLog log;
};

TEST_F(StreamCapture, ForkAndJoinThroughEventsRecordsADiamond) {
    PinnedBuffer<uint8_t> buffer(64);
    HostStep first{&log, "first"}, branch{&log, "branch"}, last{&log, "last"};
    ASSERT_CUDA(cudaStreamBeginCapture(origin, cudaStreamCaptureModeGlobal));
    ASSERT_CUDA(cudaLaunchHostFunc(origin, recordStep, &first));
    // During a capture the event marks a place in the graph, here the point after "first", and not
    // a moment in running work.
    ASSERT_CUDA(cudaEventRecord(fork, origin));
    ASSERT_CUDA(cudaStreamWaitEvent(side, fork, 0));
    EXPECT_EQ(status(side), cudaStreamCaptureStatusActive) << "waiting on a captured event joins the capture";
    ASSERT_CUDA(cudaLaunchHostFunc(side, recordStep, &branch));
    // Goes on `origin` after the fork, so it depends on "first" but not on the branch in `side`.
    ASSERT_CUDA(cudaMemsetAsync(buffer.data(), 0x5A, buffer.size(), origin));
    ASSERT_CUDA(cudaEventRecord(join, side));
    // The next node on `origin` now depends on both its own memset and the work recorded on
    // `side`. Without this wait the end of the capture would fail as unjoined.
    ASSERT_CUDA(cudaStreamWaitEvent(origin, join, 0));
    ASSERT_CUDA(cudaLaunchHostFunc(origin, recordStep, &last));
    ASSERT_CUDA(cudaStreamEndCapture(origin, &graph));
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(status(origin), cudaStreamCaptureStatusNone);
    EXPECT_EQ(status(side), cudaStreamCaptureStatusNone);

    // Captured work did not run.
    ASSERT_CUDA(cudaDeviceSynchronize());
    EXPECT_TRUE(log.steps.empty());
    EXPECT_EQ(buffer[0], 0);

    size_t count = 0;
    ASSERT_CUDA(cudaGraphGetRootNodes(graph, nullptr, &count));
    ASSERT_EQ(count, 1u);
    cudaGraphNode_t root = nullptr;
    // `count` is still 1 from the query above and serves as the capacity for the single root.
    ASSERT_CUDA(cudaGraphGetRootNodes(graph, &root, &count));
    std::vector<cudaGraphNode_t> branches = dependentsOf(root);
    ASSERT_EQ(branches.size(), 2u);
    cudaGraphNodeType types[2]{};
    ASSERT_CUDA(cudaGraphNodeGetType(branches[0], &types[0]));
    ASSERT_CUDA(cudaGraphNodeGetType(branches[1], &types[1]));
    // The dependents are listed in the order they were captured: the host function on `side`
    // first, then the memset.
    EXPECT_EQ(types[0], cudaGraphNodeTypeHost);
    EXPECT_EQ(types[1], cudaGraphNodeTypeMemset);
    EXPECT_EQ(dependentsOf(branches[0]), dependentsOf(branches[1])) << "both branches join into the last node";

    cudaGraphExec_t exec = nullptr;
    ASSERT_CUDA(cudaGraphInstantiateWithFlags(&exec, graph, 0));
    ASSERT_CUDA(cudaGraphUpload(exec, origin));
    // Both launches go to the same stream, so the second starts after the first has finished.
    for (int launch = 0; launch < 2; ++launch) ASSERT_CUDA(cudaGraphLaunch(exec, origin));
    ASSERT_CUDA(cudaStreamSynchronize(origin));
    // Each launch logs three host steps and the memset logs none, so two launches give six. The
    // steps "last" therefore sit at indices 2 and 5.
    ASSERT_EQ(log.steps.size(), 6u);
    EXPECT_EQ(log.steps[0], "first");
    EXPECT_EQ(log.steps[2], "last");
    EXPECT_EQ(log.steps[5], "last");
    EXPECT_EQ(buffer.values(), std::vector<uint8_t>(64, 0x5A));
    // The executable is a local of this test and TearDown does not know it, so it is destroyed
    // here.
    ASSERT_CUDA(cudaGraphExecDestroy(exec));
}

TEST_F(StreamCapture, ForkWithoutJoinEndsUnjoined) {
    HostStep step{&log, "side"};
    ASSERT_CUDA(cudaStreamBeginCapture(origin, cudaStreamCaptureModeGlobal));
    ASSERT_CUDA(cudaEventRecord(fork, origin));
    ASSERT_CUDA(cudaStreamWaitEvent(side, fork, 0));
    ASSERT_CUDA(cudaLaunchHostFunc(side, recordStep, &step));
    // Starts as a non-null dummy, so the null check below proves that the failed call wrote to it.
    cudaGraph_t ended = reinterpret_cast<cudaGraph_t>(1);
    EXPECT_EQ(cudaStreamEndCapture(origin, &ended), cudaErrorStreamCaptureUnjoined);
    EXPECT_EQ(ended, nullptr);
    EXPECT_EQ(status(side), cudaStreamCaptureStatusNone) << "the capture ended for every stream";
    // `side` is no longer capturing, so this call is enqueued as ordinary work and runs.
    ASSERT_CUDA(cudaLaunchHostFunc(side, recordStep, &step));
    ASSERT_CUDA(cudaStreamSynchronize(side));
    // Only the second host call ran; the one captured earlier was dropped with its capture.
    EXPECT_EQ(log.steps.size(), 1u);
}

// Each call is illegal while `origin` captures: it fails and invalidates the capture.
struct IllegalCall {
    const char *name;
    cudaError_t expected;
    // A plain function pointer, so the table's lambdas may not capture anything; whatever they
    // need comes in through the two parameters.
    cudaError_t (*call)(cudaStream_t stream, void *buffer);
};

TEST_F(StreamCapture, IllegalCallsInvalidateTheCapture) {
    // The memcpy entry copies the upper 8 bytes of the 16-byte buffer to the lower 8. It fails
    // with its own error because it uses the legacy stream, which would have to wait for the
    // capturing one.
    const IllegalCall calls[] = {
        {"cudaStreamSynchronize", cudaErrorStreamCaptureUnsupported,
         [](cudaStream_t s, void *) { return cudaStreamSynchronize(s); }},
        {"cudaStreamQuery", cudaErrorStreamCaptureUnsupported, [](cudaStream_t s, void *) { return cudaStreamQuery(s); }},
        {"cudaMemcpy on the legacy stream", cudaErrorStreamCaptureImplicit,
         [](cudaStream_t, void *b) { return cudaMemcpy(b, static_cast<char *>(b) + 8, 8, cudaMemcpyDefault); }},
        {"cudaMalloc", cudaErrorStreamCaptureUnsupported,
         [](cudaStream_t, void *) {
             void *p = nullptr;
             return cudaMalloc(&p, 16);
         }},
    };
    PinnedBuffer<uint8_t> buffer(16);
    for (const IllegalCall &illegal : calls) {
        SCOPED_TRACE(illegal.name);
        // Each round needs a new capture, since the previous one was invalidated.
        ASSERT_CUDA(cudaStreamBeginCapture(origin, cudaStreamCaptureModeGlobal));
        EXPECT_EQ(illegal.call(origin, buffer.data()), illegal.expected);
        EXPECT_EQ(status(origin), cudaStreamCaptureStatusInvalidated);
        HostStep step{&log, "never"};
        // Once the capture is invalidated, even a call that is normally capturable is refused, so
        // `step` is never stored beyond this loop pass.
        EXPECT_EQ(cudaLaunchHostFunc(origin, recordStep, &step), cudaErrorStreamCaptureInvalidated);
        cudaGraph_t ended = nullptr;
        // Ending is still required: it reports the error, returns no graph and puts the stream
        // back to the state in which the next round can begin.
        EXPECT_EQ(cudaStreamEndCapture(origin, &ended), cudaErrorStreamCaptureInvalidated);
        EXPECT_EQ(ended, nullptr);
        EXPECT_EQ(status(origin), cudaStreamCaptureStatusNone);
        (void)cudaGetLastError();
    }
    EXPECT_TRUE(log.steps.empty());
}

TEST_F(StreamCapture, CaptureModesDecideWhoMayMakeUnsafeCalls) {
    // A relaxed capture forbids nothing; a thread-local one forbids only its own thread; a global
    // one forbids every thread whose own mode is global.
    struct Case {
        // The first field is the mode of the capture; the other two say whether cudaMalloc
        // succeeds on the capturing thread and on a new one.
        cudaStreamCaptureMode captureMode;
        bool sameThreadAllowed;
        bool otherThreadAllowed;
    };
    const Case cases[] = {{cudaStreamCaptureModeRelaxed, true, true},
                          {cudaStreamCaptureModeThreadLocal, false, true},
                          {cudaStreamCaptureModeGlobal, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.captureMode);
        for (bool sameThread : {false, true}) {
            // The capture always begins on the test thread, so "same thread" means the allocation
            // is made here too.
            ASSERT_CUDA(cudaStreamBeginCapture(origin, c.captureMode));
            cudaError_t result = cudaSuccess;
            // Stands for any unsafe call. It writes to `result` by reference, which is read only
            // after the direct call or the join has finished.
            auto allocate = [&result] {
                void *p = nullptr;
                result = cudaMalloc(&p, 16);
                // A refused allocation leaves nothing to free.
                if (result == cudaSuccess) EXPECT_EQ(cudaFree(p), cudaSuccess);
            };
            if (sameThread)
                allocate();
            else
                std::thread(allocate).join();
            // For the thread-local mode this is false on the same thread and true on the other.
            const bool allowed = sameThread ? c.sameThreadAllowed : c.otherThreadAllowed;
            EXPECT_EQ(result, allowed ? cudaSuccess : cudaErrorStreamCaptureUnsupported) << "same thread " << sameThread;
            cudaGraph_t ended = nullptr;
            // A refused call spoils the capture even when it came from another thread: in global
            // mode both passes end as invalidated.
            EXPECT_EQ(cudaStreamEndCapture(origin, &ended), allowed ? cudaSuccess : cudaErrorStreamCaptureInvalidated);
            // Only a capture that ended well returns a graph, and each pass has to release its
            // own.
            if (ended) ASSERT_CUDA(cudaGraphDestroy(ended));
        }
    }
    // A thread that opts into relaxed mode may allocate during another thread's global capture.
    ASSERT_CUDA(cudaStreamBeginCapture(origin, cudaStreamCaptureModeGlobal));
    // Starts as an error, so success can only come from the allocation in the thread.
    cudaError_t result = cudaErrorUnknown;
    std::thread([&result] {
        // The variable works both ways: it passes in the relaxed mode and receives the thread's
        // previous one, which for a new thread is global. The change applies to that thread alone.
        cudaStreamCaptureMode mode = cudaStreamCaptureModeRelaxed;
        EXPECT_EQ(cudaThreadExchangeStreamCaptureMode(&mode), cudaSuccess);
        EXPECT_EQ(mode, cudaStreamCaptureModeGlobal);
        void *p = nullptr;
        result = cudaMalloc(&p, 16);
        EXPECT_EQ(cudaFree(p), cudaSuccess);
    }).join();
    EXPECT_EQ(result, cudaSuccess);
    // The allocation did not invalidate the capture, so it still ends with a graph, which TearDown
    // destroys.
    ASSERT_CUDA(cudaStreamEndCapture(origin, &graph));
}

TEST_F(StreamCapture, CaptureToGraphAppendsAfterTheGivenDependencies) {
    ASSERT_CUDA(cudaGraphCreate(&graph, 0));
    HostStep before{&log, "before"}, captured{&log, "captured"};
    // Added by hand before the capture, to serve as the node that captured work must follow.
    cudaGraphNode_t root = addHostNode(graph, {}, before);
    ASSERT_CUDA(cudaStreamBeginCaptureToGraph(origin, graph, &root, nullptr, 1, cudaStreamCaptureModeGlobal));

    cudaStreamCaptureStatus captureStatus{};
    unsigned long long id = 0;
    cudaGraph_t capturingInto = nullptr;
    const cudaGraphNode_t *dependencies = nullptr;
    size_t count = 0;
    ASSERT_CUDA(cudaStreamGetCaptureInfo(origin, &captureStatus, &id, &capturingInto, &dependencies, nullptr, &count));
    EXPECT_EQ(captureStatus, cudaStreamCaptureStatusActive);
    // A running capture has a nonzero id.
    EXPECT_NE(id, 0u);
    EXPECT_EQ(capturingInto, graph);
    ASSERT_EQ(count, 1u);
    // Before anything is captured, the stream's dependency set is exactly the list passed at the
    // start.
    EXPECT_EQ(dependencies[0], root);

    ASSERT_CUDA(cudaLaunchHostFunc(origin, recordStep, &captured));
    // A stream cannot begin a second capture while one is active. The refusal does no harm to the
    // first, which ends successfully below.
    EXPECT_EQ(cudaStreamBeginCapture(origin, cudaStreamCaptureModeGlobal), cudaErrorIllegalState);
    cudaGraph_t ended = nullptr;
    ASSERT_CUDA(cudaStreamEndCapture(origin, &ended));
    // Capturing into an existing graph returns that same graph, so there is still just one to
    // destroy.
    EXPECT_EQ(ended, graph);
    ASSERT_EQ(dependentsOf(root).size(), 1u);

    cudaGraphExec_t exec = nullptr;
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    ASSERT_CUDA(cudaGraphLaunch(exec, origin));
    ASSERT_CUDA(cudaStreamSynchronize(origin));
    // Running in this order confirms the edge from the added root to the captured node.
    EXPECT_EQ(log.steps, (std::vector<std::string>{"before", "captured"}));
    ASSERT_CUDA(cudaGraphExecDestroy(exec));
}

TEST_F(StreamCapture, CaptureFillsConditionalBodies) {
    ASSERT_CUDA(cudaGraphCreate(&graph, 0));
    cudaGraphConditionalHandle handle = 0;
    // The default of 1 is applied at each launch, so the body runs without a kernel that sets the
    // condition.
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&handle, graph, 1, cudaGraphCondAssignDefault));
    std::vector<cudaGraph_t> bodies;
    addIfNode(graph, {}, handle, 1, bodies);
    PinnedBuffer<uint8_t> buffer(8);

    // No dependencies are given, so the memset becomes a root of the body.
    ASSERT_CUDA(cudaStreamBeginCaptureToGraph(origin, bodies[0], nullptr, nullptr, 0, cudaStreamCaptureModeGlobal));
    ASSERT_CUDA(cudaMemsetAsync(buffer.data(), 7, buffer.size(), origin));
    cudaGraph_t ended = nullptr;
    ASSERT_CUDA(cudaStreamEndCapture(origin, &ended));
    // The body itself comes back. It belongs to the IF node, so the test must not destroy it.
    EXPECT_EQ(ended, bodies[0]);

    // Host functions are not allowed in conditional bodies.
    HostStep step{&log, "body"};
    ASSERT_CUDA(cudaStreamBeginCaptureToGraph(origin, bodies[0], nullptr, nullptr, 0, cudaStreamCaptureModeGlobal));
    // The capture knows that its target is a conditional body and refuses the host function at
    // once, which also invalidates the capture.
    EXPECT_EQ(cudaLaunchHostFunc(origin, recordStep, &step), cudaErrorStreamCaptureUnsupported);
    EXPECT_EQ(cudaStreamEndCapture(origin, &ended), cudaErrorStreamCaptureInvalidated);
    (void)cudaGetLastError();

    cudaGraphExec_t exec = nullptr;
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    ASSERT_CUDA(cudaGraphLaunch(exec, origin));
    ASSERT_CUDA(cudaStreamSynchronize(origin));
    // The memset from the first capture is still in the body and runs; the failed second capture
    // did not damage the graph.
    EXPECT_EQ(buffer.values(), std::vector<uint8_t>(8, 7));
    ASSERT_CUDA(cudaGraphExecDestroy(exec));
}

TEST_F(StreamCapture, BadCaptureCalls) {
    // A null stream means the legacy default stream, which cannot be captured.
    EXPECT_EQ(cudaStreamBeginCapture(nullptr, cudaStreamCaptureModeGlobal), cudaErrorStreamCaptureUnsupported);
    // 7 is not one of the capture modes.
    EXPECT_EQ(cudaStreamBeginCapture(origin, static_cast<cudaStreamCaptureMode>(7)), cudaErrorInvalidValue);
    cudaGraph_t ended = nullptr;
    // Neither attempt above started a capture, so there is nothing to end.
    EXPECT_EQ(cudaStreamEndCapture(origin, &ended), cudaErrorIllegalState);

    ASSERT_CUDA(cudaStreamBeginCapture(origin, cudaStreamCaptureModeGlobal));
    ASSERT_CUDA(cudaEventRecord(fork, origin));
    // Draws `side` into the capture, which sets up the mismatched end below.
    ASSERT_CUDA(cudaStreamWaitEvent(side, fork, 0));
    cudaStreamCaptureStatus legacyStatus{};
    EXPECT_EQ(cudaStreamIsCapturing(nullptr, &legacyStatus), cudaErrorStreamCaptureImplicit);
    EXPECT_EQ(status(origin), cudaStreamCaptureStatusActive) << "asking about the legacy stream leaves the capture";
    // `side` takes part in the capture but did not begin it. The attempt also invalidates the
    // capture, so the proper end on `origin` fails too.
    EXPECT_EQ(cudaStreamEndCapture(side, &ended), cudaErrorStreamCaptureUnmatched);
    EXPECT_EQ(cudaStreamEndCapture(origin, &ended), cudaErrorStreamCaptureInvalidated);
    (void)cudaGetLastError();

    // An event recorded outside the capture cannot be waited on inside it.
    ASSERT_CUDA(cudaEventRecord(join, side));
    ASSERT_CUDA(cudaStreamBeginCapture(origin, cudaStreamCaptureModeGlobal));
    // The event marks ordinary work on `side`, which a graph cannot depend on. The wait is refused
    // and spoils the capture.
    EXPECT_EQ(cudaStreamWaitEvent(origin, join, 0), cudaErrorStreamCaptureIsolation);
    EXPECT_EQ(cudaStreamEndCapture(origin, &ended), cudaErrorStreamCaptureInvalidated);
    (void)cudaGetLastError();

    // A capture whose stream is destroyed ends with it, and stops forbidding unsafe calls.
    cudaStream_t doomed = nullptr;
    // A separate stream, because `origin` must survive for TearDown.
    ASSERT_CUDA(cudaStreamCreate(&doomed));
    ASSERT_CUDA(cudaStreamBeginCapture(doomed, cudaStreamCaptureModeGlobal));
    ASSERT_CUDA(cudaStreamDestroy(doomed));
    void *memory = nullptr;
    // If the global capture were still alive, this allocation would be refused as unsupported, so
    // its success shows that the capture went away with its stream.
    ASSERT_CUDA(cudaMalloc(&memory, 16));
    ASSERT_CUDA(cudaFree(memory));
}

}  // namespace
