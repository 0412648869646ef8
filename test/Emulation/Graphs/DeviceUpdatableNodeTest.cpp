// Device-updatable kernel nodes: a kernel of the running graph changes a later node's grid or
// switches it off; the changes stay until the host updates the node; calls from outside the graph
// are refused.
#include "GraphTestKernels.h"
#include "GraphTestSupport.h"

using namespace GraphTestSupport;

namespace {

class DeviceUpdatableNodes : public ::testing::Test {
protected:
    void SetUp() override {
        (void)cudaGetLastError();
        ASSERT_CUDA(cudaStreamCreate(&stream));
        // Capture: set the grid of the counting node from width[0], switch it on or off from
        // enable[0], then count blocks.
        ASSERT_CUDA(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal));
        GraphTestKernels::launchSetGridFromCount(slot.data(), width.data(), status.data(), stream);
        GraphTestKernels::launchSetEnabled(slot.data(), enable.data(), stream);
        ASSERT_CUDA(GraphTestKernels::launchCountBlocks(&counters[0], &counters[1], dim3(1), stream, true, &node));
        ASSERT_CUDA(cudaStreamEndCapture(stream, &graph));
        ASSERT_NE(node, nullptr) << "capture hands the node's device handle back through the attribute";
        ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
        ASSERT_CUDA(cudaGraphUpload(exec, stream));
        // What DeviceUpdatableKernelNodeDeviceHandle::upload does: the handle goes to device memory.
        ASSERT_CUDA(cudaMemcpyAsync(slot.data(), &node, sizeof(node), cudaMemcpyHostToDevice, stream));
        enable[0] = 1;
    }
    void TearDown() override {
        EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
        EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    }
    std::vector<unsigned> run(unsigned gridWidth) {
        width[0] = gridWidth;
        counters[0] = counters[1] = 0;
        EXPECT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        EXPECT_EQ(status[0], cudaSuccess);
        return counters.values();
    }

    cudaStream_t stream = nullptr;
    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
    cudaGraphDeviceNode_t node = nullptr;
    PinnedBuffer<cudaGraphDeviceNode_t> slot{1};
    PinnedBuffer<unsigned> width{1}, enable{1}, counters{2};
    PinnedBuffer<int> status{1};
};

TEST_F(DeviceUpdatableNodes, KernelOfTheGraphSetsTheGridOfALaterNode) {
    for (unsigned gridWidth : {5u, 1u, 12u}) EXPECT_EQ(run(gridWidth), (std::vector<unsigned>{gridWidth, gridWidth}));
    enable[0] = 0;
    EXPECT_EQ(run(3), (std::vector<unsigned>{0, 0})) << "a disabled node does not run";
    enable[0] = 1;
    EXPECT_EQ(run(3), (std::vector<unsigned>{3, 3}));
    width[0] = 0;
    counters[0] = 0;
    ASSERT_CUDA(cudaGraphLaunch(exec, stream));
    ASSERT_CUDA(cudaStreamSynchronize(stream));
    EXPECT_EQ(status[0], cudaErrorInvalidValue) << "a zero grid is refused and the node keeps its grid";
    EXPECT_EQ(counters[0], 3u);
}

TEST_F(DeviceUpdatableNodes, RulesOutsideTheRunningGraph) {
    cudaGraphExec_t second = nullptr;
    EXPECT_EQ(cudaGraphInstantiate(&second, graph, 0), cudaErrorInvalidValue) << "one executable at a time";
    // A kernel launched on a stream is not part of the graph.
    width[0] = 4;
    status[0] = -1;
    GraphTestKernels::launchSetGridFromCount(slot.data(), width.data(), status.data(), stream);
    ASSERT_CUDA(cudaStreamSynchronize(stream));
    EXPECT_EQ(status[0], cudaErrorInvalidValue);
    // The attribute is for capture only.
    EXPECT_EQ(GraphTestKernels::launchCountBlocks(&counters[0], &counters[1], dim3(1), stream, true, nullptr),
              cudaErrorInvalidValue);
    (void)cudaGetLastError();
    size_t count = 3;
    std::vector<cudaGraphNode_t> nodes(3);
    ASSERT_CUDA(cudaGraphGetNodes(graph, nodes.data(), &count));
    EXPECT_EQ(cudaGraphDestroyNode(nodes[2]), cudaErrorInvalidValue) << "device-updatable nodes stay in their graph";
    (void)cudaGetLastError();
}

}  // namespace
