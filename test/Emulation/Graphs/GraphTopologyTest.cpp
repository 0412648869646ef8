// Graphs built through the node API: topology queries, execution order, snapshots at instantiation
// and the checks made when nodes are added.
#include "GraphTestSupport.h"

#include <algorithm>
#include <cstdint>

using namespace GraphTestSupport;

namespace {

// Builds graphs node by node and checks their topology, their execution order and the errors for
// bad nodes. Host nodes append to `log` and memset nodes fill pinned memory, so what ran can be
// read back after launchAndWait. Nodes must be in `graph` before instantiation, because `exec`
// keeps the graph as it was at that moment. TearDown releases whichever of the two handles a test
// managed to create.
class GraphTopology : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_CUDA(cudaGraphCreate(&graph, 0)); }
    void TearDown() override {
        if (exec) EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
        if (graph) EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    }
    void launchAndWait() {
        ASSERT_CUDA(cudaGraphLaunch(exec, stream));
        ASSERT_CUDA(cudaStreamSynchronize(stream));
    }

    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
    // Stays null, so launches and waits use the default stream.
    cudaStream_t stream = nullptr;
    RunLog log;
};

TEST_F(GraphTopology, DiamondRunsInDependencyOrderAndReportsEdges) {
    PinnedBuffer<uint32_t> buffer(16);
    HostStep first{&log, "first"}, side{&log, "side"}, last{&log, "last"};
    cudaGraphNode_t a = addHostNode(graph, {}, first);
    // The memset and the "side" host node depend only on `a`, so they may run in either order or
    // together; `d` waits for both.
    cudaGraphNode_t b = addMemsetNode(graph, {a}, buffer.data(), 0xABCD1234u, 4, buffer.size());
    cudaGraphNode_t c = addHostNode(graph, {a}, side);
    cudaGraphNode_t d = addHostNode(graph, {b, c}, last);

    size_t count = 0;
    ASSERT_CUDA(cudaGraphGetNodes(graph, nullptr, &count));
    EXPECT_EQ(count, 4u);
    cudaGraphNodeType type{};
    ASSERT_CUDA(cudaGraphNodeGetType(b, &type));
    EXPECT_EQ(type, cudaGraphNodeTypeMemset);

    // The list protocol: null asks for the count; a longer array gets null tail entries.
    ASSERT_CUDA(cudaGraphNodeGetDependentNodes(a, nullptr, nullptr, &count));
    EXPECT_EQ(count, 2u);
    // The last entry starts as a real node, so finding null there later proves that the call
    // overwrote it.
    cudaGraphNode_t dependents[3] = {nullptr, nullptr, d};
    // `count` goes in as the array's capacity and comes back as the number of dependents: 3 in, 2
    // out.
    count = 3;
    ASSERT_CUDA(cudaGraphNodeGetDependentNodes(a, dependents, nullptr, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(dependents[0], b);
    EXPECT_EQ(dependents[1], c);
    EXPECT_EQ(dependents[2], nullptr);
    ASSERT_CUDA(cudaGraphGetRootNodes(graph, nullptr, &count));
    EXPECT_EQ(count, 1u);

    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    EXPECT_TRUE(log.steps.empty()) << "instantiation must not run anything";
    launchAndWait();
    // Four nodes ran, but the memset leaves no entry in the log, so three steps are expected.
    ASSERT_EQ(log.steps.size(), 3u);
    EXPECT_EQ(log.steps.front(), "first");
    EXPECT_EQ(log.steps.back(), "last");
    EXPECT_EQ(buffer.values(), std::vector<uint32_t>(16, 0xABCD1234u));
}

TEST_F(GraphTopology, ExecutableIsASnapshotOfTheGraph) {
    HostStep before{&log, "before"}, after{&log, "after"};
    cudaGraphNode_t a = addHostNode(graph, {}, before);
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    // Added after instantiation, so the existing executable does not contain it.
    addHostNode(graph, {a}, after);
    launchAndWait();
    launchAndWait();
    // Two launches each run the one node the snapshot holds; "after" never appears.
    EXPECT_EQ(log.steps, (std::vector<std::string>{"before", "before"}));
}

TEST_F(GraphTopology, AddNodeRejectsBadInput) {
    PinnedBuffer<uint8_t> buffer(8);
    std::vector<uint8_t> pageable(8);
    cudaGraph_t other = nullptr;
    ASSERT_CUDA(cudaGraphCreate(&other, 0));
    HostStep step{&log, "x"};
    cudaGraphNode_t foreign = addHostNode(other, {}, step);
    cudaGraphNode_t local = addHostNode(graph, {}, step);

    cudaGraphNodeParams params{};
    params.type = cudaGraphNodeTypeEmpty;
    cudaGraphNode_t node = nullptr;
    // A dependency must belong to the graph that receives the node.
    EXPECT_EQ(cudaGraphAddNode(&node, graph, &foreign, nullptr, 1, &params), cudaErrorInvalidValue);
    // Both entries are valid on their own; the repeated edge is what gets refused.
    cudaGraphNode_t twice[2] = {local, local};
    EXPECT_EQ(cudaGraphAddNode(&node, graph, twice, nullptr, 2, &params), cudaErrorInvalidValue);
    // Reserved fields must be zero. The dependencies are dropped here, so this field is the only
    // fault left.
    params.reserved0[1] = 1;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &params), cudaErrorInvalidValue);

    cudaGraphNodeParams memset{};
    memset.type = cudaGraphNodeTypeMemset;
    memset.memset.dst = buffer.data();
    // Elements are 1, 2 or 4 bytes wide, so 3 is refused even though the range would fit.
    memset.memset.elementSize = 3;
    memset.memset.width = 1;
    memset.memset.height = 1;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &memset), cudaErrorInvalidValue);
    memset.memset.elementSize = 1;
    // Nine 1-byte elements run one byte past the 8-byte buffer. The range is checked when the node
    // is added, not at launch.
    memset.memset.width = 9;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &memset), cudaErrorInvalidValue) << "past the end";
    memset.memset.dst = pageable.data();
    // Back to a width that fits, so the pageable destination is the only reason left to refuse.
    memset.memset.width = 1;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &memset), cudaErrorInvalidValue) << "pageable";

    cudaGraphNodeParams host{};
    host.type = cudaGraphNodeTypeHost;
    // The host node has no function set.
    EXPECT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &host), cudaErrorInvalidValue);

    cudaKernelNodeParams kernelParams{};
    // `local` is a host node, so the kernel parameter query does not apply to it.
    EXPECT_EQ(cudaGraphKernelNodeGetParams(local, &kernelParams), cudaErrorInvalidValue);
    // The failure is also stored as the last error, and reading it here resets it for later
    // checks.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    ASSERT_CUDA(cudaGraphDestroy(other));
    cudaGraphNodeType type{};
    // Destroying `other` ended the life of its nodes, so the old handle is reported as invalid.
    EXPECT_EQ(cudaGraphNodeGetType(foreign, &type), cudaErrorInvalidValue) << "nodes die with their graph";
}

}  // namespace
