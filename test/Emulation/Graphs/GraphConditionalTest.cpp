// Conditional IF nodes: both branches, nested conditionals, the handle's default value, the body
// restrictions and the one-executable rule.
#include "GraphTestKernels.h"
#include "GraphTestSupport.h"

#include <cstdint>

using namespace GraphTestSupport;

namespace {

// Builds graphs with conditional IF nodes, instantiates them, and reads pinned host memory after a
// launch to see which bodies ran. A test creates its handles on `graph` first, then adds the nodes
// and fills the bodies, and only then instantiates into `exec`. Where a condition has to change, a
// captured kernel copies a host flag into the handle; it reads the flag when it runs, so one
// executable can be relaunched with other flags. The host may rewrite or check the buffers only
// after launchAndWait has synchronized `stream`.
class GraphConditional : public ::testing::Test {
protected:
    void SetUp() override {
        (void)cudaGetLastError();  // launch checks below read the last error
        ASSERT_CUDA(cudaStreamCreate(&stream));
        ASSERT_CUDA(cudaGraphCreate(&graph, 0));
    }
    void TearDown() override {
        // `exec` stays null when a test stops before instantiation, so it is destroyed only when
        // set.
        if (exec) EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
        EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    }
    // A fatal assertion leaves only this helper, not the test that called it, so the caller's
    // expectations still run after a failed launch.
    void launchAndWait() {
        ASSERT_CUDA(cudaGraphLaunch(exec, stream));
        ASSERT_CUDA(cudaStreamSynchronize(stream));
    }
    // Captures a one-thread kernel that sets `handle` from `*flag` into `target` after `dependencies`.
    cudaGraphNode_t addConditionSetter(cudaGraph_t target, std::vector<cudaGraphNode_t> dependencies,
                                       cudaGraphConditionalHandle handle, const unsigned *flag) {
        // Capturing into `target` turns the kernel launched below into a node of that graph,
        // placed after `dependencies`. The same code works for the top graph and for a conditional
        // body.
        EXPECT_EQ(cudaStreamBeginCaptureToGraph(stream, target, dependencies.data(), nullptr, dependencies.size(),
                                                cudaStreamCaptureModeGlobal),
                  cudaSuccess);
        GraphTestKernels::launchSetCondition(handle, flag, stream);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        const cudaGraphNode_t *last = nullptr;
        size_t count = 0;
        cudaStreamCaptureStatus status{};
        // The launch returns no node, so the node is taken from the stream's current dependency
        // set, which after one launch holds just that kernel. This has to happen before the
        // capture ends, because the list belongs to the capture.
        EXPECT_EQ(cudaStreamGetCaptureInfo(stream, &status, nullptr, nullptr, &last, nullptr, &count), cudaSuccess);
        // Copies the node out of the list while it is valid. Any count other than one gives null,
        // which a caller can test for.
        cudaGraphNode_t node = count == 1 ? last[0] : nullptr;
        cudaGraph_t ended = nullptr;
        EXPECT_EQ(cudaStreamEndCapture(stream, &ended), cudaSuccess);
        return node;
    }

    cudaStream_t stream = nullptr;
    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
};

TEST_F(GraphConditional, IfRunsTheBranchTheConditionSelects) {
    cudaGraphConditionalHandle handle = 0;
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&handle, graph, 0, 0));
    PinnedBuffer<unsigned> flag(1), result(1);
    cudaGraphNode_t setter = addConditionSetter(graph, {}, handle, flag.data());
    ASSERT_NE(setter, nullptr);
    std::vector<cudaGraph_t> bodies;
    addIfNode(graph, {setter}, handle, 2, bodies);
    // Writes a single 4-byte element, so the result reads as 0x11 and not as a repeated byte
    // pattern.
    addMemsetNode(bodies[0], {}, result.data(), 0x11, 4, 1);
    addMemsetNode(bodies[1], {}, result.data(), 0x22, 4, 1);
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));

    // The values trace to 0x11 for 1, 0x22 for 0 and 0x11 for 7. The last one shows that any
    // nonzero condition selects the first body, not just 1.
    for (unsigned value : {1u, 0u, 7u}) {
        flag[0] = value;
        // Clears what the previous launch wrote, so that a launch in which neither body ran cannot
        // pass.
        result[0] = 0;
        launchAndWait();
        EXPECT_EQ(result[0], value != 0 ? 0x11u : 0x22u) << "condition " << value;
    }
}

TEST_F(GraphConditional, NestedIfFollowsBothConditions) {
    cudaGraphConditionalHandle outer = 0, inner = 0;
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&outer, graph, 0, 0));
    // The inner handle is created on the top graph, although the IF node that uses it sits inside
    // a body.
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&inner, graph, 0, 0));
    PinnedBuffer<unsigned> flags(2);
    PinnedBuffer<uint8_t> marks(3);
    std::vector<cudaGraph_t> outerBodies, innerBodies;
    cudaGraphNode_t setOuter = addConditionSetter(graph, {}, outer, &flags[0]);
    // With a single body there is no else branch: a zero condition skips the node's work
    // altogether.
    addIfNode(graph, {setOuter}, outer, 1, outerBodies);
    cudaGraphNode_t outerMark = addMemsetNode(outerBodies[0], {}, &marks[0], 1, 1, 1);
    // The inner setter lives in the outer body, so it runs only when the outer condition holds.
    cudaGraphNode_t setInner = addConditionSetter(outerBodies[0], {outerMark}, inner, &flags[1]);
    addIfNode(outerBodies[0], {setInner}, inner, 2, innerBodies);
    addMemsetNode(innerBodies[0], {}, &marks[1], 1, 1, 1);
    addMemsetNode(innerBodies[1], {}, &marks[2], 1, 1, 1);
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));

    struct Case {
        unsigned outer, inner;
        std::vector<uint8_t> marks;
    };
    // With outer 1 and inner 0, the outer mark and the inner else mark are set, giving {1, 0, 1}.
    // With outer 0, the inner flag of 1 has no effect, since its setter is never reached.
    for (const Case &c : {Case{1, 1, {1, 1, 0}}, Case{1, 0, {1, 0, 1}}, Case{0, 1, {0, 0, 0}}}) {
        flags[0] = c.outer;
        flags[1] = c.inner;
        marks[0] = marks[1] = marks[2] = 0;
        launchAndWait();
        EXPECT_EQ(marks.values(), c.marks) << "outer " << c.outer << ", inner " << c.inner;
    }
}

TEST_F(GraphConditional, DefaultValueIsReappliedOnlyWhenAsked) {
    // Each IF runs its body, then a kernel clears its condition. A handle created with
    // cudaGraphCondAssignDefault starts every launch at its default; the other keeps the cleared value.
    cudaGraphConditionalHandle reset = 0, kept = 0;
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&reset, graph, 1, cudaGraphCondAssignDefault));
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&kept, graph, 1, 0));
    PinnedBuffer<unsigned> zero(1);
    PinnedBuffer<uint8_t> marks(2);
    std::vector<cudaGraph_t> resetBodies, keptBodies;
    cudaGraphNode_t resetIf = addIfNode(graph, {}, reset, 1, resetBodies);
    cudaGraphNode_t keptIf = addIfNode(graph, {}, kept, 1, keptBodies);
    addMemsetNode(resetBodies[0], {}, &marks[0], 1, 1, 1);
    addMemsetNode(keptBodies[0], {}, &marks[1], 1, 1, 1);
    // Depending on the IF node makes the clearing kernel run after the condition was evaluated and
    // the body finished; without that edge it could clear the handle first.
    addConditionSetter(graph, {resetIf}, reset, zero.data());
    addConditionSetter(graph, {keptIf}, kept, zero.data());
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));

    launchAndWait();
    EXPECT_EQ(marks.values(), (std::vector<uint8_t>{1, 1}));
    marks[0] = marks[1] = 0;
    launchAndWait();
    // On the second launch `reset` is back at 1 and its body runs, while `kept` still holds the 0
    // written by the first launch.
    EXPECT_EQ(marks.values(), (std::vector<uint8_t>{1, 0}));
}

TEST_F(GraphConditional, BodiesHandlesAndInstantiationRules) {
    cudaGraphConditionalHandle handle = 0, foreignHandle = 0;
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&handle, graph, 0, 0));
    cudaGraph_t other = nullptr;
    ASSERT_CUDA(cudaGraphCreate(&other, 0));
    ASSERT_CUDA(cudaGraphConditionalHandleCreate(&foreignHandle, other, 0, 0));

    cudaGraphNodeParams params{};
    params.type = cudaGraphNodeTypeConditional;
    // A handle is tied to the graph it was created on, so this graph refuses one made for `other`.
    params.conditional.handle = foreignHandle;
    params.conditional.type = cudaGraphCondTypeIf;
    params.conditional.size = 1;
    cudaGraphNode_t node = nullptr;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &params), cudaErrorInvalidValue);
    // Restores a valid handle, leaving the body count as the only thing wrong; an IF node takes
    // one or two bodies.
    params.conditional.handle = handle;
    params.conditional.size = 3;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &params), cudaErrorInvalidValue);

    std::vector<cudaGraph_t> bodies;
    addIfNode(graph, {}, handle, 1, bodies);
    // Bodies take kernels, copies, memsets, empty, child and conditional nodes only.
    RunLog log;
    HostStep step{&log, "body"};
    cudaGraphNodeParams host{};
    host.type = cudaGraphNodeTypeHost;
    host.host.fn = recordStep;
    host.host.userData = &step;
    EXPECT_EQ(cudaGraphAddNode(&node, bodies[0], nullptr, nullptr, 0, &host), cudaErrorNotSupported);
    EXPECT_EQ(cudaGraphDestroy(bodies[0]), cudaErrorInvalidValue) << "a body belongs to its node";
    EXPECT_EQ(cudaGraphInstantiate(&exec, bodies[0], 0), cudaErrorInvalidValue);

    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    cudaGraphExec_t second = nullptr;
    // A graph with conditional nodes may have one executable at a time. Once the first is
    // destroyed, the same graph can be instantiated again.
    EXPECT_EQ(cudaGraphInstantiate(&second, graph, 0), cudaErrorInvalidValue);
    ASSERT_CUDA(cudaGraphExecDestroy(exec));
    // Keeps TearDown from destroying the old executable a second time if the next instantiation
    // fails.
    exec = nullptr;
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    ASSERT_CUDA(cudaGraphDestroy(other));
}

}  // namespace
