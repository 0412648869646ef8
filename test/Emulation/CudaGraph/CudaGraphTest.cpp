// The graph wrappers: launch validation, capture and replay of driver-launched kernels, the
// device-updatable rules, node lookup, parameter updates, lifecycle and moves, same-GPU checks.
#include "CudaGraphTestKernels.h"
#include "CudaGraphTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"

#include <VexaEmulation/TestHooks.h>

#include <optional>
#include <stdexcept>
#include <string>

using namespace VexaImplementation;
using namespace CudaGraphTestSupport;
using GraphTestSupport::PinnedBuffer;
using VexaTest::thrownText;

namespace {

// Exercises the path from a capturing stream to a graph, an executable and a launch, and judges
// each stage by what kernels write into pinned host memory. Launches are asynchronous, so the
// tests synchronize the stream before reading results. Refusals are checked by exact message, by
// the failing expression's text, or by exception type, usually followed by a valid call showing
// that the object still works. Injected failures name the API call to refuse and are used up by
// it, so a retry goes through.
class CudaGraphTest : public GraphFixture {};

// Two cases carry two faults at once and so pin the order of the checks: the function comes before
// the grid, and grid x before block x. The others start from a valid launch and break one thing.
TEST(CudaGraphKernelLaunch, ValidateReportsTheFirstFaultInOrder) {
    struct Case {
        const char *name;
        void (*change)(CudaGraphKernelLaunch &);
        std::string message;
    };
    // Static storage lets the lambdas use the array without capturing it; a capturing lambda would
    // not convert to the plain function pointer in Case.
    static void *params[1] = {nullptr};
    const Case cases[] = {
        {"null function before a zero grid", [](CudaGraphKernelLaunch &l) { l.function = nullptr; l.gridDim.x = 0; },
         "CUDA graph kernel launch requires a non-null CUfunction."},
        {"both argument forms", [](CudaGraphKernelLaunch &l) { l.kernelParams = params; l.extra = params; },
         "CUDA graph kernel launch cannot provide both kernelParams and extra."},
        {"grid x before block x", [](CudaGraphKernelLaunch &l) { l.gridDim.x = 0; l.blockDim.x = 0; },
         "CUDA graph kernel launch gridDim.x must be non-zero."},
        {"grid y", [](CudaGraphKernelLaunch &l) { l.gridDim.y = 0; }, "CUDA graph kernel launch gridDim.y must be non-zero."},
        {"grid z", [](CudaGraphKernelLaunch &l) { l.gridDim.z = 0; }, "CUDA graph kernel launch gridDim.z must be non-zero."},
        {"block x", [](CudaGraphKernelLaunch &l) { l.blockDim.x = 0; }, "CUDA graph kernel launch blockDim.x must be non-zero."},
        {"block y", [](CudaGraphKernelLaunch &l) { l.blockDim.y = 0; }, "CUDA graph kernel launch blockDim.y must be non-zero."},
        {"block z", [](CudaGraphKernelLaunch &l) { l.blockDim.z = 0; }, "CUDA graph kernel launch blockDim.z must be non-zero."},
    };
    for (const Case &c : cases) {
        CudaGraphKernelLaunch launch;
        // The address only has to be non-null, because validate() is called here without any
        // launch.
        launch.function = reinterpret_cast<CUfunction>(0x1000);
        c.change(launch);
        try {
            launch.validate();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
    // Only the function is set, so this also requires the default grid and block dimensions to be
    // non-zero.
    CudaGraphKernelLaunch valid;
    valid.function = reinterpret_cast<CUfunction>(0x1000);
    EXPECT_NO_THROW(valid.validate()) << "both argument forms null is allowed";
}

TEST_F(CudaGraphTest, CapturedDriverLaunchReplaysAndTakesDriverParameterUpdates) {
    PinnedBuffer<unsigned> out(45);
    // Fills 45 elements with 7. The buffer reads as zeros until the executable runs, which
    // separates capturing from executing.
    FillLaunch fill(out.data(), 7, 45);
    CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
    EXPECT_TRUE(builder.isCapturing());
    builder.captureKernel(fill.launch);
    EXPECT_EQ(out.values(), std::vector<unsigned>(45, 0u)) << "a captured launch does not run";
    CudaGraph graph = builder.endCapture();
    EXPECT_FALSE(builder.isCapturing());
    // Checks the stream itself as well as the builder's flag: a stream left capturing would record
    // later launches instead of running them.
    EXPECT_EQ(captureStatus(stream.getStream()), cudaStreamCaptureStatusNone);

    const std::vector<cudaGraphNode_t> nodes = graph.nodes();
    ASSERT_EQ(nodes.size(), 1u);
    // Passing true hands the graph over to the executable instead of leaving it with `graph`. The
    // graph stays alive there, so the handles in `nodes` remain valid for the update below.
    CudaGraphExecutable executable = graph.instantiate(true);
    EXPECT_EQ(graph.getGraph(), nullptr) << "the executable took the graph";
    EXPECT_EQ(graph.getGpuNum(), 0);
    EXPECT_NE(executable.getGraph(), nullptr);
    EXPECT_FALSE(executable.isUploaded());
    executable.launch(stream);
    stream.synchronize();
    EXPECT_EQ(out.values(), std::vector<unsigned>(45, 7u));

    // The node handle of the kept graph addresses the executable's node.
    CUDA_KERNEL_NODE_PARAMS_v2 params{};
    // Reading the current parameters first fills in the function and dimensions, so the update
    // changes the arguments alone.
    ASSERT_EQ(CudaDriverApi::instance().graphKernelNodeGetParams(reinterpret_cast<CUgraphNode>(nodes[0]), &params),
              CUDA_SUCCESS);
    // Changing the value does not touch the executable by itself; the new 9 arrives through the
    // parameter update, and only launches after it see it.
    fill.value = 9;
    params.kernelParams = fill.args;
    executable.setDriverKernelNodeParams(reinterpret_cast<CUgraphNode>(nodes[0]), params);
    executable.launch(stream);
    stream.synchronize();
    EXPECT_EQ(out.values(), std::vector<unsigned>(45, 9u));

    // A zero block dimension makes the driver refuse the update, which shows how a driver status
    // reaches the caller.
    params.blockDimX = 0;
    const std::string text =
        thrownText([&] { executable.setDriverKernelNodeParams(reinterpret_cast<CUgraphNode>(nodes[0]), params); });
    // The expected text is the failing expression as spelled in the wrapper, so renaming a
    // variable there changes the message and breaks this check.
    EXPECT_TRUE(VexaTest::isStatusFailure(
        text, "graphExecKernelNodeSetParams(reinterpret_cast<CUgraphExec>(graphExec_), sourceNode, &params)"))
        << text;
    EXPECT_TRUE(VexaTest::contains(text, "failed with CUDA_ERROR_INVALID_VALUE: invalid argument")) << text;
}

// Each stage is refused once by injection and then used again, so a stage that left partial state
// behind would show up in the next step.
TEST_F(CudaGraphTest, RefusedCaptureInstantiationLaunchAndUpdateReachTheCallerAndChangeNothing) {
    PinnedBuffer<unsigned> out(4);
    FillLaunch fill(out.data(), 3, 4);
    CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
    VexaEmulation::injectFailure("cuLaunchKernelEx", CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
    std::string text = thrownText([&] { builder.captureKernel(fill.launch); });
    EXPECT_TRUE(VexaTest::contains(text, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES")) << text;
    EXPECT_TRUE(builder.isCapturing()) << "the capture survives a refused launch";
    // The injected failure was consumed by the first attempt, so the same launch is now recorded.
    // The single node found below proves the refused one left nothing in the graph.
    builder.captureKernel(fill.launch);
    CudaGraph graph = builder.endCapture();
    const std::vector<cudaGraphNode_t> nodes = graph.nodes();
    ASSERT_EQ(nodes.size(), 1u) << "the refused launch added no node";

    // With true the graph would change owner on success. On failure it has to stay with `graph`,
    // or the retry would have nothing to instantiate.
    VexaEmulation::injectFailure("cudaGraphInstantiate", cudaErrorMemoryAllocation);
    text = thrownText([&] { (void)graph.instantiate(true); });
    EXPECT_TRUE(VexaTest::isStatusFailure(text, "cudaGraphInstantiate(&graphExec, graph_, 0)")) << text;
    (void)cudaGetLastError();
    ASSERT_NE(graph.getGraph(), nullptr) << "a failed instantiation keeps the graph";
    CudaGraphExecutable executable = graph.instantiate(true);

    VexaEmulation::injectFailure("cudaGraphLaunch", cudaErrorLaunchOutOfResources);
    text = thrownText([&] { executable.launch(stream); });
    EXPECT_TRUE(VexaTest::isStatusFailure(text, "cudaGraphLaunch(graphExec_, stream.getStream())")) << text;
    (void)cudaGetLastError();
    // Synchronizing before the check matters: without it, zeros could merely mean that a launch
    // had not finished yet.
    stream.synchronize();
    EXPECT_EQ(out.values(), std::vector<unsigned>(4, 0u)) << "the refused launch ran nothing";

    CUDA_KERNEL_NODE_PARAMS_v2 params{};
    const auto node = reinterpret_cast<CUgraphNode>(nodes[0]);
    ASSERT_EQ(CudaDriverApi::instance().graphKernelNodeGetParams(node, &params), CUDA_SUCCESS);
    // The refused update carries 8 while the captured node holds 3, so the final launch tells
    // which parameters survived.
    fill.value = 8;
    params.kernelParams = fill.args;
    VexaEmulation::injectFailure("cuGraphExecKernelNodeSetParams_v2", CUDA_ERROR_OUT_OF_MEMORY);
    text = thrownText([&] { executable.setDriverKernelNodeParams(node, params); });
    EXPECT_TRUE(VexaTest::contains(text, "CUDA_ERROR_OUT_OF_MEMORY")) << text;
    executable.launch(stream);
    stream.synchronize();
    EXPECT_EQ(out.values(), std::vector<unsigned>(4, 3u)) << "a refused update keeps the node's parameters";
}

TEST_F(CudaGraphTest, EndCaptureAndInstantiateUploadsDeviceUpdatableGraphs) {
    PinnedBuffer<unsigned> counters(4);
    // A grid of 3 should bring counters[0] to 3 after one launch.
    CountLaunch count(&counters[0], &counters[1], dim3(3));
    CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
    const DeviceUpdatableKernelNode node = builder.captureDeviceUpdatableKernel(count.launch);
    EXPECT_NE(node.node, nullptr);
    // The second argument asks for no upload, yet a graph with device-updatable nodes is uploaded
    // anyway, because launch refuses such an executable until that has happened.
    CudaGraphExecutable executable = builder.endCaptureAndInstantiate(stream, false);
    EXPECT_TRUE(executable.hasDeviceUpdatableKernelNodes());
    EXPECT_TRUE(executable.isUploaded()) << "uploaded although upload was false";
    // The graph is not kept on this path, unlike with instantiate(true).
    EXPECT_EQ(executable.getGraph(), nullptr);
    executable.launch(stream);
    stream.synchronize();
    EXPECT_EQ(counters[0], 3u);

    // Without device-updatable nodes, upload only when asked.
    PinnedBuffer<unsigned> out(4);
    FillLaunch fill(out.data(), 2, 4);
    CudaGraphCaptureBuilder plain(stream, cudaStreamCaptureModeGlobal);
    plain.captureKernel(fill.launch);
    // The executable is a temporary that ends with this statement; only its upload state is of
    // interest.
    EXPECT_FALSE(plain.endCaptureAndInstantiate(stream, false).isUploaded());
    CudaGraphCaptureBuilder uploaded(stream, cudaStreamCaptureModeGlobal);
    uploaded.captureKernel(fill.launch);
    EXPECT_TRUE(uploaded.endCaptureAndInstantiate(stream, true).isUploaded());
}

TEST_F(CudaGraphTest, DeviceUpdatableGraphsInstantiateOnceAndLaunchOnlyWhenUploaded) {
    PinnedBuffer<unsigned> counters(4);
    CountLaunch count(&counters[0], &counters[1], dim3(2));
    CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
    (void)builder.captureDeviceUpdatableKernel(count.launch);
    CudaGraph graph = builder.endCapture();
    EXPECT_TRUE(graph.hasDeviceUpdatableKernelNodes());
    // With false the graph object keeps its graph, so the refusal that follows comes from the
    // device-updatable rule and not from an empty graph.
    CudaGraphExecutable executable = graph.instantiate(false);
    EXPECT_EQ(thrownText([&] { (void)graph.instantiate(false); }),
              "CUDA graphs containing device-updatable kernel nodes cannot be instantiated more than once. Re-capture the "
              "graph to create another executable.");
    // Launching is refused until the upload below. The final count of 2, not 4, confirms that the
    // refused attempt ran nothing.
    EXPECT_EQ(thrownText([&] { executable.launch(stream); }),
              "CUDA graphs containing device-updatable kernel nodes must be uploaded before launch so device-side graph "
              "updates can target the uploaded executable.");
    executable.upload(stream);
    executable.launch(stream);
    stream.synchronize();
    EXPECT_EQ(counters[0], 2u);

    PinnedBuffer<unsigned> out(4);
    FillLaunch fill(out.data(), 5, 4);
    CudaGraphCaptureBuilder plain(stream, cudaStreamCaptureModeGlobal);
    plain.captureKernel(fill.launch);
    CudaGraph plainGraph = plain.endCapture();
    // A graph without device-updatable nodes has no such limit: both executables come from one
    // graph, and the second runs without an explicit upload.
    CudaGraphExecutable first = plainGraph.instantiate(false);
    CudaGraphExecutable second = plainGraph.instantiate(false);
    second.launch(stream);
    stream.synchronize();
    EXPECT_EQ(out.values(), std::vector<unsigned>(4, 5u));
}

TEST_F(CudaGraphTest, FindSingleKernelNodeByFunctionSkipsModuleKernelsAndRefusesAmbiguity) {
    PinnedBuffer<unsigned> out(4);
    FillLaunch fill(out.data(), 1, 4);
    // The host-side address of a kernel launched through the runtime, which is how the lookup
    // identifies it. The fill kernel is launched through a driver CUfunction instead, so it cannot
    // match.
    const void *storeValue = CudaGraphTestKernels::storeValueKernelAddress();

    CudaGraphCaptureBuilder one(stream, cudaStreamCaptureModeGlobal);
    one.captureKernel(fill.launch);
    // Launched directly on the stream, not through the builder; it is recorded because the stream
    // is capturing. This gives the graph a second node after the fill.
    CudaGraphTestKernels::launchStoreValue(&out[3], 42, stream.getStream());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    CudaGraph graph = one.endCapture();
    const cudaGraphNode_t found = graph.findSingleKernelNodeByFunction(storeValue);
    cudaKernelNodeParams params{};
    ASSERT_EQ(cudaGraphKernelNodeGetParams(found, &params), cudaSuccess);
    // kernelParams holds pointers to the arguments: index 0 is the target pointer and index 1 the
    // value, hence the cast and dereference to reach 42.
    EXPECT_EQ(*static_cast<unsigned *>(params.kernelParams[1]), 42u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the skipped module node's query error was cleared";

    // A runtime update of the found node.
    CudaGraphExecutable executable = graph.instantiate(false);
    // The update changes both arguments, moving the store from out[3] to out[0] and its value from
    // 42 to 77. The array order has to match the kernel's parameter order.
    unsigned *target = &out[0];
    unsigned value = 77;
    void *args[] = {&target, &value};
    params.kernelParams = args;
    executable.setKernelNodeParams(found, params);
    executable.launch(stream);
    stream.synchronize();
    // The fill writes 1 to all four elements and the store, captured after it on the same stream,
    // then overwrites out[0]. In the opposite order this would read 1.
    EXPECT_EQ(out[0], 77u);

    // The builder is not called for these launches; it only keeps the stream in capture mode while
    // two nodes of the same function are recorded. The lookup refuses to choose between them.
    CudaGraphCaptureBuilder two(stream, cudaStreamCaptureModeGlobal);
    CudaGraphTestKernels::launchStoreValue(&out[0], 1, stream.getStream());
    CudaGraphTestKernels::launchStoreValue(&out[1], 2, stream.getStream());
    CudaGraph twice = two.endCapture();
    EXPECT_EQ(thrownText([&] { (void)twice.findSingleKernelNodeByFunction(storeValue); }),
              "CUDA graph contains multiple matching kernel nodes for the requested function.");

    CudaGraphCaptureBuilder none(stream, cudaStreamCaptureModeGlobal);
    none.captureKernel(fill.launch);
    CudaGraph moduleOnly = none.endCapture();
    EXPECT_EQ(thrownText([&] { (void)moduleOnly.findSingleKernelNodeByFunction(storeValue); }),
              "CUDA graph does not contain a kernel node for the requested function.");
    EXPECT_THROW((void)moduleOnly.findSingleKernelNodeByFunction(nullptr), std::invalid_argument);

    // Module kernels are skipped when their query fails, but this status must not be taken for
    // such a skip: it has to reach the caller, even though the graph does hold a match.
    VexaEmulation::injectFailure("cudaGraphKernelNodeGetParams", cudaErrorInvalidValue);
    const std::string text = thrownText([&] { (void)graph.findSingleKernelNodeByFunction(storeValue); });
    EXPECT_TRUE(VexaTest::isStatusFailure(text, "paramsStatus")) << text;
    (void)cudaGetLastError();
}

TEST_F(CudaGraphTest, BuilderLifecycleAbortsUnfinishedCapturesAndMovesTheCapture) {
    {
        // The scope ends without endCapture, so the destructor has to close the capture; otherwise
        // the shared stream would stay in capture mode for the rest of the test.
        CudaGraphCaptureBuilder abandoned(stream, cudaStreamCaptureModeGlobal);
        EXPECT_EQ(captureStatus(stream.getStream()), cudaStreamCaptureStatusActive);
    }
    EXPECT_EQ(captureStatus(stream.getStream()), cudaStreamCaptureStatusNone) << "the destructor ended the capture";

    PinnedBuffer<unsigned> out(4);
    FillLaunch fill(out.data(), 3, 4);
    // An optional lets the moved-from builder be destroyed early with reset(), while `moved` still
    // holds the active capture.
    std::optional<CudaGraphCaptureBuilder> source;
    source.emplace(stream, cudaStreamCaptureModeGlobal);
    CudaGraphCaptureBuilder moved(std::move(*source));
    EXPECT_FALSE(source->isCapturing());
    EXPECT_TRUE(source->getStream() == stream) << "a moved-from builder keeps its stream";
    EXPECT_EQ(thrownText([&] { source->captureKernel(fill.launch); }),
              "CUDA graph capture builder is not actively capturing.");
    source.reset();
    EXPECT_EQ(captureStatus(stream.getStream()), cudaStreamCaptureStatusActive)
        << "destroying the moved-from builder left the capture alone";
    // Ending in a launch that writes 3 shows that the moved capture is complete and not merely
    // still flagged as active.
    moved.captureKernel(fill.launch);
    CudaGraphExecutable executable = moved.endCaptureAndInstantiate(stream, false);
    executable.launch(stream);
    stream.synchronize();
    EXPECT_EQ(out.values(), std::vector<unsigned>(4, 3u));
    // The capture has already been ended, so a second end is refused with an exception instead of
    // returning an empty graph.
    EXPECT_THROW((void)moved.endCapture(), std::runtime_error);

    // Move assignment aborts the target's own capture first.
    Stream other(0);
    // Two captures are open at once from here on. Relaxed mode does not prohibit the calls that a
    // global capture would.
    CudaGraphCaptureBuilder target(other, cudaStreamCaptureModeRelaxed);
    CudaGraphCaptureBuilder incoming(stream, cudaStreamCaptureModeRelaxed);
    // The target drops its capture on `other` before taking over the one on `stream`. Without that
    // step, no builder would be left to end the capture on `other`.
    target = std::move(incoming);
    EXPECT_EQ(captureStatus(other.getStream()), cudaStreamCaptureStatusNone);
    EXPECT_EQ(captureStatus(stream.getStream()), cudaStreamCaptureStatusActive);
    EXPECT_TRUE(target.getStream() == stream);
    target.abortCaptureNoThrow();
    EXPECT_EQ(captureStatus(stream.getStream()), cudaStreamCaptureStatusNone);

    // A default-constructed Stream counts as uninitialized, so construction itself throws and no
    // capture begins.
    EXPECT_EQ(thrownText([] { CudaGraphCaptureBuilder builder(Stream(), cudaStreamCaptureModeGlobal); }),
              "CUDA graph capture requires an initialized stream.");
}

TEST_F(CudaGraphTest, EmptyAndMovedFromObjectsFailClearly) {
    PinnedBuffer<unsigned> out(4);
    FillLaunch fill(out.data(), 3, 4);
    CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
    builder.captureKernel(fill.launch);
    CudaGraph graph = builder.endCapture();
    CudaGraphExecutable executable = graph.instantiate(false);

    // The executable was instantiated before this move and does not depend on which object holds
    // the graph; it is launched successfully further down.
    CudaGraph graphTaker = std::move(graph);
    // A moved-from object reports GPU -1, and using it throws a message naming the attempted
    // operation.
    EXPECT_EQ(graph.getGpuNum(), -1);
    EXPECT_EQ(thrownText([&] { (void)graph.nodes(); }), "Cannot inspect an uninitialized CUDA graph.");
    EXPECT_EQ(thrownText([&] { (void)graph.instantiate(false); }), "Cannot instantiate an uninitialized CUDA graph.");
    EXPECT_EQ(graphTaker.nodes().size(), 1u);

    CudaGraphExecutable executableTaker = std::move(executable);
    EXPECT_EQ(thrownText([&] { executable.launch(stream); }), "Cannot launch an uninitialized CUDA graph executable.");
    EXPECT_EQ(thrownText([&] { executable.upload(stream); }), "Cannot upload an uninitialized CUDA graph executable.");
    cudaKernelNodeParams params{};
    // The node is valid here, so the message can only come from the emptied executable. The next
    // check reverses this with a live executable and a null node.
    EXPECT_EQ(thrownText([&] { executable.setKernelNodeParams(graphTaker.nodes()[0], params); }),
              "Cannot update an uninitialized CUDA graph executable.");
    EXPECT_EQ(thrownText([&] { executableTaker.setKernelNodeParams(nullptr, params); }),
              "Cannot update an uninitialized CUDA graph kernel node.");
    CUDA_KERNEL_NODE_PARAMS_v2 driverParams{};
    EXPECT_THROW(executableTaker.setDriverKernelNodeParams(nullptr, driverParams), std::invalid_argument);
    // The refused updates before this left the live executable usable, and it still writes the
    // captured 3.
    executableTaker.launch(stream);
    stream.synchronize();
    EXPECT_EQ(out.values(), std::vector<unsigned>(4, 3u));
    // reset() leaves the same empty state as a move: GPU -1 and a throwing launch.
    executableTaker.reset();
    EXPECT_EQ(executableTaker.getGpuNum(), -1);
    EXPECT_THROW(executableTaker.launch(stream), std::runtime_error);
}

TEST_F(CudaGraphTest, DeviceHandleChecksItsSlotNodeAndStream) {
    EXPECT_EQ(thrownText([] { DeviceUpdatableKernelNodeDeviceHandle handle(-1); }),
              "Device-updatable kernel-node device handle requires a non-negative GPU number.");
    DeviceUpdatableKernelNodeDeviceHandle handle(0);
    EXPECT_NE(handle.getDeviceNode(), nullptr);
    try {
        // A try block is used instead of thrownText because the exception type is checked along
        // with its message.
        handle.upload(DeviceUpdatableKernelNode{}, stream);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &error) {
        EXPECT_EQ(std::string(error.what()), "Cannot upload an uninitialized device-updatable kernel node handle.");
    }
    // An arbitrary bit pattern suffices, since the test only copies the handle's value to the
    // device and back and never updates a node through it.
    const DeviceUpdatableKernelNode someNode{reinterpret_cast<cudaGraphDeviceNode_t>(0x5678)};
    EXPECT_EQ(thrownText([&] { handle.upload(someNode, Stream(1)); }),
              "Device-updatable kernel-node handle upload stream must be on the handle GPU.");
    handle.upload(someNode, stream);
    // The copy is ordered on the stream, so it has to finish before the slot is read back.
    stream.synchronize();
    cudaGraphDeviceNode_t stored = nullptr;
    ASSERT_EQ(cudaMemcpy(&stored, handle.getDeviceNode(), sizeof(stored), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(stored, someNode.node);

    // The slot moves to `taker`, and the source reports a null slot and GPU -1, so an upload into
    // it is refused.
    DeviceUpdatableKernelNodeDeviceHandle taker = std::move(handle);
    EXPECT_EQ(handle.getDeviceNode(), nullptr);
    EXPECT_EQ(handle.getGpuNum(), -1);
    EXPECT_EQ(thrownText([&] { handle.upload(someNode, stream); }),
              "Cannot upload into an uninitialized device-updatable kernel-node device handle.");
    taker.reset();
    EXPECT_EQ(taker.getDeviceNode(), nullptr);
}

TEST_F(CudaGraphTest, OtherGpuStreamsAreRefusedAndTheCallersDeviceIsKept) {
    Stream gpu1(1);
    PinnedBuffer<unsigned> out(4);
    FillLaunch fill(out.data(), 4, 4);
    // The calling thread's device differs from the stream's GPU 0 throughout the test, so a
    // wrapper that switches devices without switching back is caught by the activeDevice checks.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
    EXPECT_EQ(activeDevice(), 1);
    // Both refusals come before anything is recorded, and the builder goes on to capture normally.
    EXPECT_EQ(thrownText([&] { builder.captureKernelOnStream(fill.launch, gpu1); }),
              "CUDA graph capture target stream must be on the same GPU as the captured graph.");
    EXPECT_EQ(thrownText([&] { builder.captureKernelOnStream(fill.launch, Stream()); }),
              "CUDA graph capture target stream must be initialized.");
    builder.captureKernel(fill.launch);
    EXPECT_EQ(activeDevice(), 1);

    // A driver failure restores the device too.
    CudaGraphKernelLaunch bogus = fill.launch;
    // A non-null address gets past validate() and is rejected only by the driver, which exercises
    // the failure path after the wrapper's own checks.
    bogus.function = reinterpret_cast<CUfunction>(0x1000);
    const std::string text = thrownText([&] { builder.captureKernel(bogus); });
    EXPECT_TRUE(
        VexaTest::isStatusFailure(text, "cuLaunchKernelEx(&config, launch.function, launch.kernelParams, launch.extra)"))
        << text;
    EXPECT_TRUE(VexaTest::contains(text, "failed with CUDA_ERROR_")) << text;
    // An early exit by exception must still restore GPU 1.
    EXPECT_EQ(activeDevice(), 1);

    CudaGraph graph = builder.endCapture();
    CudaGraphExecutable executable = graph.instantiate(false);
    EXPECT_EQ(thrownText([&] { executable.upload(gpu1); }),
              "CUDA graph executable upload stream must be on the same GPU as the captured graph.");
    EXPECT_EQ(thrownText([&] { executable.launch(gpu1); }),
              "CUDA graph executable launch stream must be on the same GPU as the captured graph.");
    // The right stream works while GPU 1 is current. The result also shows that the bogus launch
    // did not spoil the capture.
    executable.launch(stream);
    stream.synchronize();
    EXPECT_EQ(out.values(), std::vector<unsigned>(4, 4u));
    EXPECT_EQ(activeDevice(), 1);
    // The current device is per-thread state that outlives the test, so GPU 0 is selected again
    // for the tests that follow.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

}  // namespace
