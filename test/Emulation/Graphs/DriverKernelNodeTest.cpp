// Kernels of run-time modules in graphs: captured through the driver's extended launch (device-
// updatable), queried and updated through the driver's version-2 kernel-node calls, unknown to
// the runtime's query, and kept loaded by the graph after the module is unloaded.
#include "Emulation/Rtc/RtcTestSupport.h"
#include "GraphTestSupport.h"

using GraphTestSupport::PinnedBuffer;
using VexaTest::driver;

namespace {

// extern "C" keeps the name unmangled, so the module lookup can find it as "fillValue". Each
// thread writes one element: with blocks of 32, thread 3 of block 1 gets i = 35. Threads with i at
// or past count write nothing.
const char *const fillSource = R"(
extern "C" __global__ void fillValue(unsigned *out, unsigned value, unsigned count) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count) out[i] = value;
}
)";

TEST(DriverKernelNodes, CaptureQueryAndUpdateThroughTheDriver) {
    (void)cudaGetLastError();
    // Driver calls such as cuModuleLoadData need a current context.
    VexaTest::makePrimaryContextCurrent();
    const std::vector<char> image = VexaTest::buildModuleImage(fillSource);
    ASSERT_FALSE(image.empty());
    CUmodule module = nullptr;
    CUfunction function = nullptr;
    ASSERT_EQ(driver().cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
    ASSERT_EQ(driver().cuModuleGetFunction(&function, module, "fillValue"), CUDA_SUCCESS);

    cudaStream_t stream = nullptr;
    ASSERT_CUDA(cudaStreamCreate(&stream));
    PinnedBuffer<unsigned> out(64);
    unsigned *target = out.data();
    unsigned value = 5, count = 64;
    // The entries point at the variables, in the order of the kernel's parameters. A later change
    // to value is therefore seen when args is passed again.
    void *args[] = {&target, &value, &count};
    CUlaunchAttribute attribute{};
    attribute.id = CU_LAUNCH_ATTRIBUTE_DEVICE_UPDATABLE_KERNEL_NODE;
    attribute.value.deviceUpdatableKernelNode.deviceUpdatable = 1;
    CUlaunchConfig config{};
    // 2 blocks of 32 threads cover the 64 elements exactly.
    config.gridDimX = 2;
    config.gridDimY = config.gridDimZ = 1;
    config.blockDimX = 32;
    config.blockDimY = config.blockDimZ = 1;
    config.hStream = stream;
    config.attrs = &attribute;
    config.numAttrs = 1;

    // Between begin and end the launch is recorded as a node and does not run.
    ASSERT_CUDA(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal));
    ASSERT_EQ(driver().cuLaunchKernelEx(&config, function, args, nullptr), CUDA_SUCCESS);
    cudaGraph_t graph = nullptr;
    ASSERT_CUDA(cudaStreamEndCapture(stream, &graph));
    // The launch writes the node's device handle back into the attribute supplied by the caller.
    EXPECT_NE(attribute.value.deviceUpdatableKernelNode.devNode, nullptr);

    cudaGraphNode_t node = nullptr;
    // Goes in as the capacity of the array, here one node, and comes back as the number of nodes.
    size_t nodes = 1;
    ASSERT_CUDA(cudaGraphGetNodes(graph, &node, &nodes));
    ASSERT_EQ(nodes, 1u);
    cudaKernelNodeParams runtimeParams{};
    EXPECT_EQ(cudaGraphKernelNodeGetParams(node, &runtimeParams), cudaErrorInvalidDeviceFunction)
        << "a module kernel has no runtime entry";
    (void)cudaGetLastError();
    CUDA_KERNEL_NODE_PARAMS_v2 params{};
    ASSERT_EQ(driver().graphKernelNodeGetParams(node, &params), CUDA_SUCCESS);
    EXPECT_EQ(params.func, function);
    EXPECT_EQ(params.gridDimX, 2u);
    EXPECT_EQ(params.blockDimX, 32u);
    // Index 1 is value, the second parameter, still 5 as at capture.
    EXPECT_EQ(*static_cast<unsigned *>(params.kernelParams[1]), 5u);

    cudaGraphExec_t exec = nullptr;
    ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
    ASSERT_CUDA(cudaGraphUpload(exec, stream));
    // The graph keeps the module's code: unloading the module does not take it from the graph.
    ASSERT_EQ(driver().cuModuleUnload(module), CUDA_SUCCESS);
    ASSERT_CUDA(cudaGraphLaunch(exec, stream));
    ASSERT_CUDA(cudaStreamSynchronize(stream));
    EXPECT_EQ(out.values(), std::vector<unsigned>(64, 5u));

    // Reload for the update: the new parameters name a live function.
    ASSERT_EQ(driver().cuModuleLoadData(&module, image.data()), CUDA_SUCCESS);
    // The old function handle went away with its module, so it has to be looked up again before
    // the update uses it.
    ASSERT_EQ(driver().cuModuleGetFunction(&function, module, "fillValue"), CUDA_SUCCESS);
    value = 11;
    CUDA_KERNEL_NODE_PARAMS_v2 update{};
    update.func = function;
    // The grid changes from 2 x 32 to 1 x 64, still 64 threads. All elements must be rewritten,
    // now with 11.
    update.gridDimX = 1;
    update.gridDimY = update.gridDimZ = 1;
    update.blockDimX = 64;
    update.blockDimY = update.blockDimZ = 1;
    update.kernelParams = args;
    ASSERT_EQ(driver().graphExecKernelNodeSetParams(reinterpret_cast<CUgraphExec>(exec), node, &update), CUDA_SUCCESS);
    ASSERT_CUDA(cudaGraphLaunch(exec, stream));
    ASSERT_CUDA(cudaStreamSynchronize(stream));
    EXPECT_EQ(out.values(), std::vector<unsigned>(64, 11u));

    // Each refused update starts from the accepted one and spoils a single field, so the error
    // code can be tied to that field.
    CUDA_KERNEL_NODE_PARAMS_v2 bad = update;
    bad.func = nullptr;
    EXPECT_EQ(driver().graphExecKernelNodeSetParams(reinterpret_cast<CUgraphExec>(exec), node, &bad),
              CUDA_ERROR_INVALID_HANDLE);
    bad = update;
    bad.blockDimX = 0;
    EXPECT_EQ(driver().graphExecKernelNodeSetParams(reinterpret_cast<CUgraphExec>(exec), node, &bad),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(driver().graphExecKernelNodeSetParams(nullptr, node, &update), CUDA_ERROR_INVALID_VALUE);

    // The executable graph and the graph go first, then the reloaded module whose function the
    // update used.
    ASSERT_CUDA(cudaGraphExecDestroy(exec));
    ASSERT_CUDA(cudaGraphDestroy(graph));
    ASSERT_EQ(driver().cuModuleUnload(module), CUDA_SUCCESS);
    ASSERT_CUDA(cudaStreamDestroy(stream));
}

}  // namespace
