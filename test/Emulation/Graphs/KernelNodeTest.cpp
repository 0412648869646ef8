// Kernel nodes: captured and added launches, the parameter query (runtime kernels answer with
// their entry, others with cudaErrorInvalidDeviceFunction), and executable parameter updates that
// leave launches already enqueued untouched.
#include "GraphTestKernels.h"
#include "GraphTestSupport.h"

#include "Runtime/StreamOperation.h"

#include <atomic>

using namespace GraphTestSupport;

namespace {

// Exercises kernel nodes made in two ways, by capturing a launch on `stream` and by adding them
// with parameters, then runs them through `exec`. The fill kernel writes a value into pinned
// memory, so the value read back tells which set of parameters a launch used. Parameter updates
// and the enabled switch act on the executable, while `graph` keeps what it was built with. Host
// reads of the buffer follow a synchronize of `stream`.
class KernelNodes : public ::testing::Test {
protected:
    void SetUp() override {
        (void)cudaGetLastError();  // launch checks below read the last error
        ASSERT_CUDA(cudaStreamCreate(&stream));
    }
    void TearDown() override {
        if (exec) EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
        // The capture test has no graph until its capture ends, so an early exit can leave this
        // null.
        if (graph) EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    }
    // Asks for the count first, then fills a vector of that size. `graph` must already be set.
    std::vector<cudaGraphNode_t> nodes() {
        size_t count = 0;
        EXPECT_EQ(cudaGraphGetNodes(graph, nullptr, &count), cudaSuccess);
        std::vector<cudaGraphNode_t> result(count);
        EXPECT_EQ(cudaGraphGetNodes(graph, result.data(), &count), cudaSuccess);
        return result;
    }

    cudaStream_t stream = nullptr;
    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
};

// Shared between the test thread and the host callback that holds the stream back.
std::atomic<bool> released{false};
void CUDART_CB waitForRelease(void *) {
    while (!released.load()) released.wait(false);
}

TEST_F(KernelNodes, CapturedKernelReportsItsLaunchAndTakesUpdates) {
    PinnedBuffer<unsigned> out(100);
    ASSERT_CUDA(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal));
    // Four blocks of 32 threads give 128 threads, enough to cover all 100 elements.
    GraphTestKernels::launchFill(out.data(), 7, 100, dim3(4), dim3(32), stream);
    ASSERT_CUDA(cudaGetLastError());
    ASSERT_CUDA(cudaStreamEndCapture(stream, &graph));
    EXPECT_EQ(out[0], 0u) << "a captured kernel does not run";

    std::vector<cudaGraphNode_t> all = nodes();
    ASSERT_EQ(all.size(), 1u);
    cudaGraphNodeType type{};
    ASSERT_CUDA(cudaGraphNodeGetType(all[0], &type));
    EXPECT_EQ(type, cudaGraphNodeTypeKernel);
    cudaKernelNodeParams params{};
    ASSERT_CUDA(cudaGraphKernelNodeGetParams(all[0], &params));
    EXPECT_EQ(params.func, GraphTestKernels::fillKernelAddress());
    EXPECT_EQ(params.gridDim.x, 4u);
    EXPECT_EQ(params.blockDim.x, 32u);
    // `kernelParams` holds one pointer per argument in the order out, value, count, so index 1 is
    // the fill value.
    EXPECT_EQ(*static_cast<unsigned *>(params.kernelParams[1]), 7u);

    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    // The first launch waits behind a blocked stream while the node is updated: it keeps value 7.
    released = false;
    // The callback occupies the stream until `released` is set, which keeps the launch after it
    // pending during the update.
    ASSERT_CUDA(cudaLaunchHostFunc(stream, waitForRelease, nullptr));
    ASSERT_CUDA(cudaGraphLaunch(exec, stream));
    unsigned value = 9, count = 100;
    unsigned *target = out.data();
    // Each entry points at an argument's storage, so the first one is the address of the pointer
    // variable, not the buffer itself.
    void *args[] = {&target, &value, &count};
    // Starts from the queried parameters so that the kernel function stays the same; only grid,
    // block and arguments change.
    cudaKernelNodeParams update = params;
    update.gridDim = dim3(1);
    // One block of 128 threads still covers the 100 elements, so the shape can change without
    // changing which elements are filled.
    update.blockDim = dim3(128);
    update.kernelParams = args;
    ASSERT_CUDA(cudaGraphExecKernelNodeSetParams(exec, all[0], &update));
    // The flag is set before the notification, so the woken callback sees true and leaves its
    // loop.
    released = true;
    released.notify_all();
    ASSERT_CUDA(cudaStreamSynchronize(stream));
    // All elements are 7: the pending launch kept the parameters it was enqueued with. The next
    // launch writes 9.
    EXPECT_EQ(out.values(), std::vector<unsigned>(100, 7u));

    ASSERT_CUDA(cudaGraphLaunch(exec, stream));
    ASSERT_CUDA(cudaStreamSynchronize(stream));
    EXPECT_EQ(out.values(), std::vector<unsigned>(100, 9u));
    ASSERT_CUDA(cudaGraphKernelNodeGetParams(all[0], &params));
    EXPECT_EQ(*static_cast<unsigned *>(params.kernelParams[1]), 7u) << "the graph's node is not changed";

    // A node switched off in the executable does not run until it is switched on again.
    ASSERT_CUDA(cudaGraphNodeSetEnabled(exec, all[0], 0));
    unsigned enabled = 1;
    ASSERT_CUDA(cudaGraphNodeGetEnabled(exec, all[0], &enabled));
    EXPECT_EQ(enabled, 0u);
    // The previous launch left 9 here; after clearing it, a 0 that survives the next launch shows
    // the kernel was skipped.
    out[0] = 0;
    ASSERT_CUDA(cudaGraphLaunch(exec, stream));
    ASSERT_CUDA(cudaStreamSynchronize(stream));
    EXPECT_EQ(out[0], 0u);
    ASSERT_CUDA(cudaGraphNodeSetEnabled(exec, all[0], 1));

    // 2048 threads in a block exceeds CUDA's limit of 1024.
    update.blockDim = dim3(2048);
    EXPECT_EQ(cudaGraphExecKernelNodeSetParams(exec, all[0], &update), cudaErrorInvalidConfiguration);
    // The oversized block is still set, so the different error also shows that the function is
    // looked up before the configuration is checked.
    update.func = reinterpret_cast<void *>(&waitForRelease);
    EXPECT_EQ(cudaGraphExecKernelNodeSetParams(exec, all[0], &update), cudaErrorInvalidDeviceFunction);
    (void)cudaGetLastError();
}

TEST_F(KernelNodes, AddedKernelNodesAndLibraryCalls) {
    ASSERT_CUDA(cudaGraphCreate(&graph, 0));
    PinnedBuffer<unsigned> out(8);
    unsigned *target = out.data();
    unsigned value = 3, count = 8;
    void *args[] = {&target, &value, &count};
    cudaGraphNodeParams params{};
    params.type = cudaGraphNodeTypeKernel;
    // The parameter field is a non-const pointer, while the helper returns a const one.
    params.kernel.func = const_cast<void *>(GraphTestKernels::fillKernelAddress());
    params.kernel.gridDim = dim3(1);
    params.kernel.blockDim = dim3(8);
    params.kernel.kernelParams = args;
    cudaGraphNode_t kernel = nullptr;
    ASSERT_CUDA(cudaGraphAddNode(&kernel, graph, nullptr, nullptr, 0, &params));
    value = 4;  // the node copied the arguments when it was added

    params.kernel.blockDim = dim3(0);
    cudaGraphNode_t rejected = nullptr;
    EXPECT_EQ(cudaGraphAddNode(&rejected, graph, nullptr, nullptr, 0, &params), cudaErrorInvalidConfiguration);
    // A host function's address is not a registered kernel. The block size is made valid again
    // below, so only the function is wrong.
    params.kernel.func = reinterpret_cast<void *>(&waitForRelease);
    params.kernel.blockDim = dim3(8);
    EXPECT_EQ(cudaGraphAddNode(&rejected, graph, nullptr, nullptr, 0, &params), cudaErrorInvalidDeviceFunction);

    // A captured library call becomes a kernel node without a runtime entry.
    ASSERT_CUDA(cudaStreamBeginCaptureToGraph(stream, graph, &kernel, nullptr, 1, cudaStreamCaptureModeGlobal));
    VexaEmulation::StreamOperation library;
    library.kind = VexaEmulation::OperationKind::LibraryCall;
    // Captures the pointer by value. The body runs at launch, not at submission, because the
    // stream is capturing.
    library.execute = [target] {
        target[0] += 100;
        return cudaSuccess;
    };
    ASSERT_CUDA(VexaEmulation::submitToStream(stream, std::move(library)));
    cudaGraph_t ended = nullptr;
    ASSERT_CUDA(cudaStreamEndCapture(stream, &ended));

    std::vector<cudaGraphNode_t> all = nodes();
    ASSERT_EQ(all.size(), 2u);
    cudaGraphNodeType type{};
    // The added kernel comes first in the list and the captured library call second.
    ASSERT_CUDA(cudaGraphNodeGetType(all[1], &type));
    EXPECT_EQ(type, cudaGraphNodeTypeKernel);
    cudaKernelNodeParams query{};
    EXPECT_EQ(cudaGraphKernelNodeGetParams(all[1], &query), cudaErrorInvalidDeviceFunction);
    (void)cudaGetLastError();

    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    ASSERT_CUDA(cudaGraphLaunch(exec, stream));
    ASSERT_CUDA(cudaStreamSynchronize(stream));
    // The fill writes 3, then the library call adds 100. The capture began with `kernel` as its
    // dependency, which fixes that order; the other way round the fill would overwrite the sum.
    EXPECT_EQ(out[0], 103u);
    // Only element 0 gets the addition. A 3 here and not a 4 confirms that the later change to
    // `value` did not reach the node.
    EXPECT_EQ(out[7], 3u);
}

}  // namespace
