// Kernels that steer a captured graph from the GPU: a conditional node set from a device bool, and a
// device-updatable kernel's grid sized from a device count; with their host checks.
#include "CudaGraphTestSupport.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/CudaDriver/CudaGraphConditional.h"
#include "Utilities/CudaDriver/CudaGraphDynamicGrid.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

using namespace VexaImplementation;
using namespace CudaGraphTestSupport;
using GraphTestSupport::PinnedBuffer;
using VexaTest::thrownText;

namespace {

// Checks that values living in GPU memory can steer a captured graph: a boolean picks the branch
// of a conditional node, and a count sizes the grid of a kernel later in the same graph. Each
// replay test captures and instantiates once, then rewrites the scalar between launches of the
// same executable, so a changed result can only come from the device-side value. Results land in
// pinned memory and are read after the stream is synchronized. The remaining tests cover what the
// launchers refuse on the host, with exact messages, and how a launch that fails inside CUDA is
// reported.
const TensorPlacement gpu0(TensorPlacement::MemDevices::GPU, 0);
const TensorPlacement gpu1(TensorPlacement::MemDevices::GPU, 1);
const TensorPlacement host(TensorPlacement::MemDevices::CPU, 0);

// Copies sizeof(T) bytes from the host into the tensor's memory, so T must match the tensor's
// dtype, as uint16_t does for UINT16. The ASSERT returns only from this helper: a failed copy
// marks the test as failed, but the caller carries on.
template <typename T>
void writeScalar(Tensor &tensor, T value) {
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<T>(), &value, sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

// Gives these tests their own suite name while keeping the shared setup: GPU 0 current, a stream
// on it, and a check for leftover launch errors at the end.
class GraphControl : public GraphFixture {};

// Builds the graph by hand: the setter kernel is captured, the conditional node is then added
// behind it, and the finished graph is replayed with different predicates.
TEST_F(GraphControl, ConditionalNodeFollowsTheDeviceBoolean) {
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
    cudaGraphConditionalHandle handle = 0;
    // The handle belongs to this graph, so it can only drive a conditional node added to the same
    // graph. With flags 0 the default value is not assigned at launch, which leaves the setter
    // kernel to supply the value on each replay.
    ASSERT_EQ(cudaGraphConditionalHandleCreate(&handle, graph, 0, 0), cudaSuccess);
    // A [1, 1] boolean still counts as one element.
    Tensor predicate(gpu0, TensorDescriptor(DataType::BOOLEAN, {1, 1}));

    // Capturing into the existing graph, not a new one, puts the setter next to the conditional
    // node that uses the handle.
    ASSERT_EQ(cudaStreamBeginCaptureToGraph(stream.getStream(), graph, nullptr, nullptr, 0, cudaStreamCaptureModeGlobal),
              cudaSuccess);
    launchSetCudaGraphConditionalFromBool(handle, predicate, stream);
    // The stream's current dependencies are the nodes that its next captured work would wait for.
    // They can be queried only while the capture is open, and a count of 1 means the setter's node
    // alone ends the captured work.
    const cudaGraphNode_t *last = nullptr;
    size_t lastCount = 0;
    cudaStreamCaptureStatus status{};
    ASSERT_EQ(cudaStreamGetCaptureInfo(stream.getStream(), &status, nullptr, nullptr, &last, nullptr, &lastCount),
              cudaSuccess);
    ASSERT_EQ(lastCount, 1u);
    // The returned array belongs to the capture and is not valid after it ends, so the node is
    // copied out first.
    const cudaGraphNode_t setter = last[0];
    cudaGraph_t ended = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream.getStream(), &ended), cudaSuccess);

    PinnedBuffer<unsigned> result(1);
    std::vector<cudaGraph_t> bodies;
    // The dependency on the setter orders the handle write before the condition is evaluated. With
    // two bodies, bodies[0] runs for a true predicate and bodies[1] for a false one, so one of the
    // two memsets runs in each replay.
    GraphTestSupport::addIfNode(graph, {setter}, handle, 2, bodies);
    GraphTestSupport::addMemsetNode(bodies[0], {}, result.data(), 0x11, 4, 1);
    GraphTestSupport::addMemsetNode(bodies[1], {}, result.data(), 0x22, 4, 1);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    // Going back to true after false shows that the branch is chosen again at each launch and does
    // not stick to an earlier choice.
    for (bool value : {true, false, true}) {
        writeScalar(predicate, value);
        // Clearing the result keeps a value left by the previous replay from passing for a branch
        // that ran.
        result[0] = 0;
        ASSERT_EQ(cudaGraphLaunch(exec, stream.getStream()), cudaSuccess);
        stream.synchronize();
        EXPECT_EQ(result[0], value ? 0x11u : 0x22u) << "predicate " << value;
    }
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

// Each bad predicate breaks one rule and must be refused with std::invalid_argument and the exact
// text. An exception of another type is not caught here and fails the test.
TEST_F(GraphControl, ConditionalPredicateChecks) {
    Tensor good(gpu0, TensorDescriptor(DataType::BOOLEAN, {1}));
    Tensor onHost(host, TensorDescriptor(DataType::BOOLEAN, {1}));
    Tensor onGpu1(gpu1, TensorDescriptor(DataType::BOOLEAN, {1}));
    Tensor wrongType(gpu0, TensorDescriptor(DataType::UINT8, {1}));
    Tensor twoElements(gpu0, TensorDescriptor(DataType::BOOLEAN, {2}));
    Tensor uninitialized;
    struct Case {
        Tensor *predicate;
        std::string message;
    };
    const Case cases[] = {
        {&uninitialized, "Graph-level conditional predicate tensor is not initialized."},
        {&onHost, "Graph-level conditional predicate tensor must live on GPU."},
        {&onGpu1, "Graph-level conditional predicate tensor GPU must match the launch stream GPU."},
        {&wrongType, "Graph-level conditional predicate output must have BOOLEAN dtype."},
        {&twoElements, "Graph-level conditional predicate output must contain exactly one element."},
    };
    for (const Case &c : cases) {
        try {
            launchSetCudaGraphConditionalFromBool(1, *c.predicate, stream);
            ADD_FAILURE() << c.message << ": no exception";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // The handle value 1 comes from no graph in this test. The call can still succeed because the
    // stream is not capturing, so the handle is not written.
    EXPECT_NO_THROW(launchSetCudaGraphConditionalFromBool(1, good, stream)) << "outside a graph it does nothing";
    stream.synchronize();
}

/// One captured graph: the grid update kernel, then a device-updatable countBlocks kernel.
struct DynamicGridGraph {
    // Pinned, so the GPU can write the counters and the host can read them directly after a
    // synchronize. It must stay declared before the launch record, which takes addresses inside it
    // during member initialization.
    PinnedBuffer<unsigned> counters{4};  // blocks, grid x, grid y, grid z
    // Holds the argument array that the launch record points to, so both live as long as the graph
    // object. The grid given here is a placeholder that the constructor replaces before capture.
    CountLaunch count{&counters[0], &counters[1], dim3(1, 1, 1)};
    // Device-side storage for the target node's handle on GPU 0. The update kernel is captured
    // with this slot before the target node exists, and the slot is filled afterwards.
    DeviceUpdatableKernelNodeDeviceHandle slot{0};
    CudaGraphExecutable executable;

    // The update callback runs while the capture is open, so its kernel is recorded on the stream
    // ahead of countBlocks and the new grid is set before that kernel starts. The initial grid
    // should differ from the expected ones, or an update that did nothing would go unnoticed.
    DynamicGridGraph(Stream stream, const std::function<void(const DeviceUpdatableKernelNodeDeviceHandle *)> &update,
                     dim3 initialGrid) {
        count.launch.gridDim = initialGrid;
        CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
        update(&slot);
        const DeviceUpdatableKernelNode node = builder.captureDeviceUpdatableKernel(count.launch);
        executable = builder.endCaptureAndInstantiate(stream, false);
        // The upload has to follow the capture of the target, which yields the node, and the end
        // of the capture, so that it is not recorded into the graph. It also has to come before
        // the first launch, whose update kernel reads the slot.
        slot.upload(node, stream);
    }

    // Replays once and returns {blocks run, grid x, grid y, grid z}. The counters are cleared
    // first because countBlocks adds to the block count atomically, and would otherwise continue
    // from the previous replay.
    std::vector<unsigned> run(Stream stream) {
        for (size_t i = 0; i < counters.size(); ++i)
            counters[i] = 0;
        executable.launch(stream);
        stream.synchronize();
        return counters.values();
    }
};

// The grid follows count * itemsPerCount / targetBlockDimX, held between the minimum and the
// maximum. The initial grid of 7 is not among the expected results.
TEST_F(GraphControl, OneDimensionalGridFollowsTheDeviceCount) {
    Tensor countTensor(gpu0, TensorDescriptor(DataType::UINT32, {1}));
    DynamicGridGraph graph(
        stream,
        [&](const DeviceUpdatableKernelNodeDeviceHandle *slot) {
            DynamicGrid1DFromScalarDescriptor descriptor;
            descriptor.targetNode = slot;
            descriptor.countTensor = countTensor;
            descriptor.itemsPerCount = 256;
            descriptor.targetBlockDimX = 128;
            descriptor.minGridDimX = 1;
            descriptor.maxGridDimX = 1000;
            launchUpdateDeviceGrid1DFromScalar(descriptor, stream);
        },
        dim3(7));
    struct Case {
        uint32_t count;
        unsigned grid;
    };
    // Count 5 gives 5 * 256 / 128 = 10 blocks. Count 0 is raised to the minimum of 1, and count
    // 1000 would need 2000 and is cut to 1000. Ending with 3 shows that the grid can shrink again
    // after reaching the maximum.
    for (const Case c : {Case{5, 10}, Case{1, 2}, Case{0, 1}, Case{1000, 1000}, Case{3, 6}}) {
        writeScalar(countTensor, c.count);
        EXPECT_EQ(graph.run(stream), (std::vector<unsigned>{c.grid, c.grid, 1, 1})) << "count " << c.count;
    }
}

// Twice the largest uint64_t does not fit in 64 bits, and the grid must come out as the maximum of
// 37. The initial grid of 1 tells that result apart from no update at all.
TEST_F(GraphControl, OneDimensionalProductSaturatesForTheLargestCount) {
    Tensor countTensor(gpu0, TensorDescriptor(DataType::UINT64, {1}));
    DynamicGridGraph graph(
        stream,
        [&](const DeviceUpdatableKernelNodeDeviceHandle *slot) {
            DynamicGrid1DFromScalarDescriptor descriptor;
            descriptor.targetNode = slot;
            descriptor.countTensor = countTensor;
            descriptor.itemsPerCount = 2;
            descriptor.targetBlockDimX = 1;
            descriptor.minGridDimX = 1;
            descriptor.maxGridDimX = 37;
            launchUpdateDeviceGrid1DFromScalar(descriptor, stream);
        },
        dim3(1));
    writeScalar(countTensor, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(graph.run(stream), (std::vector<unsigned>{37, 37, 1, 1}));
}

// Here x is count * gridDimXPerRow, held between 1 and 64, while y stays at gridDimY. A UINT16
// count covers the narrowest supported dtype.
TEST_F(GraphControl, TwoDimensionalGridFollowsTheDeviceCount) {
    Tensor countTensor(gpu0, TensorDescriptor(DataType::UINT16, {1}));
    DynamicGridGraph graph(
        stream,
        [&](const DeviceUpdatableKernelNodeDeviceHandle *slot) {
            DynamicGrid2DFromScalarDescriptor descriptor;
            descriptor.targetNode = slot;
            descriptor.countTensor = countTensor;
            descriptor.gridDimXPerRow = 4;
            descriptor.gridDimY = 2;
            descriptor.minGridDimX = 1;
            descriptor.maxGridDimX = 64;
            descriptor.maxGridDimY = 2;
            launchUpdateDeviceGrid2DFromScalar(descriptor, stream);
        },
        dim3(5, 1, 1));
    struct Case {
        uint16_t count;
        unsigned gridX;
    };
    // Count 3 gives x = 12 and 12 * 2 = 24 blocks, count 0 gives x = 1 and 2 blocks, and count 100
    // would give x = 400, so it is cut to 64 with 128 blocks.
    for (const Case c : {Case{3, 12}, Case{0, 1}, Case{100, 64}}) {
        writeScalar(countTensor, c.count);
        EXPECT_EQ(graph.run(stream), (std::vector<unsigned>{2 * c.gridX, c.gridX, 2, 1})) << "count " << c.count;
    }
}

// Starts each case from a valid descriptor and changes one thing, so the message shows which rule
// refused it. No slot receives a node here, because the refusals come before any launch.
TEST_F(GraphControl, DynamicGridDescriptorChecks) {
    DeviceUpdatableKernelNodeDeviceHandle slot(0);
    DeviceUpdatableKernelNodeDeviceHandle slotOnGpu1(1);
    DeviceUpdatableKernelNodeDeviceHandle emptySlot;
    Tensor count(gpu0, TensorDescriptor(DataType::UINT32, {1}));
    Tensor wide(gpu0, TensorDescriptor(DataType::UINT32, {4}));
    // The view already has shape [1], so its stride of 2 is the reason for the refusal, although a
    // single element has no neighbour to be apart from.
    const Tensor strided = wide.aliasView({1}, {2}, 1);
    // Returns a fresh descriptor on each call, so the change made by one case cannot leak into the
    // next.
    const auto valid1D = [&] {
        DynamicGrid1DFromScalarDescriptor d;
        d.targetNode = &slot;
        d.countTensor = count;
        d.itemsPerCount = 1;
        d.targetBlockDimX = 1;
        d.minGridDimX = 1;
        d.maxGridDimX = 8;
        return d;
    };
    const auto valid2D = [&] {
        DynamicGrid2DFromScalarDescriptor d;
        d.targetNode = &slot;
        d.countTensor = count;
        d.gridDimY = 2;
        d.gridDimXPerRow = 1;
        d.minGridDimX = 1;
        d.maxGridDimX = 8;
        d.maxGridDimY = 8;
        return d;
    };
    const std::string prefix1D = "CUDA graph dynamic-grid 1D update";
    // The stream is part of the row because one case needs an uninitialized one, which the
    // descriptor cannot express.
    struct Case1D {
        std::function<void(DynamicGrid1DFromScalarDescriptor &)> change;
        std::string suffix;
        Stream stream;
    };
    // Shape [1, 1] is refused here although it holds one element, unlike for the conditional
    // predicate. The minimum of 9 fails because valid1D sets the maximum to 8.
    const Case1D cases1D[] = {
        {[](auto &d) { d.targetNode = nullptr; }, " requires an initialized target-node device handle.", stream},
        {[&](auto &d) { d.targetNode = &emptySlot; }, " requires an initialized target-node device handle.", stream},
        {[](auto &) {}, " requires an initialized stream.", Stream()},
        {[&](auto &d) { d.targetNode = &slotOnGpu1; }, " stream must be on the target-node GPU.", stream},
        {[](auto &d) { d.countTensor = Tensor(); }, " tensor is not initialized.", stream},
        {[](auto &d) { d.countTensor = Tensor(host, TensorDescriptor(DataType::UINT32, {1})); },
         " tensor must live on the target GPU.", stream},
        {[](auto &d) { d.countTensor = Tensor(gpu1, TensorDescriptor(DataType::UINT32, {1})); },
         " tensor must live on the target GPU.", stream},
        {[&](auto &d) { d.countTensor = strided; }, " tensor must be dense contiguous.", stream},
        {[](auto &d) { d.countTensor = Tensor(gpu0, TensorDescriptor(DataType::UINT32, {1, 1})); },
         " tensor must have shape [1].", stream},
        {[&](auto &d) { d.countTensor = wide; }, " tensor must have shape [1].", stream},
        {[](auto &d) { d.countTensor = Tensor(gpu0, TensorDescriptor(DataType::INT32, {1})); },
         " tensor dtype int32 is unsupported. Supported dtypes are uint16, uint32, and uint64.", stream},
        {[](auto &d) { d.itemsPerCount = 0; }, " itemsPerCount must be non-zero.", stream},
        {[](auto &d) { d.targetBlockDimX = 0; }, " targetBlockDimX must be non-zero.", stream},
        {[](auto &d) { d.minGridDimX = 0; }, " requires 0 < minGridDimX <= maxGridDimX.", stream},
        {[](auto &d) { d.minGridDimX = 9; }, " requires 0 < minGridDimX <= maxGridDimX.", stream},
    };
    for (const Case1D &c : cases1D) {
        DynamicGrid1DFromScalarDescriptor descriptor = valid1D();
        c.change(descriptor);
        try {
            launchUpdateDeviceGrid1DFromScalar(descriptor, c.stream);
            ADD_FAILURE() << c.suffix << ": no exception";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(std::string(error.what()), prefix1D + c.suffix);
        }
    }

    const std::string prefix2D = "CUDA graph dynamic-grid 2D update";
    struct Case2D {
        std::function<void(DynamicGrid2DFromScalarDescriptor &)> change;
        std::string suffix;
    };
    // Covers the 2D fields and a sample of the rules shared with 1D. A maximum x of 0 falls below
    // the minimum of 1, and a y of 9 exceeds the maximum of 8.
    const Case2D cases2D[] = {
        {[](auto &d) { d.targetNode = nullptr; }, " requires an initialized target-node device handle."},
        {[](auto &d) { d.countTensor = Tensor(gpu0, TensorDescriptor(DataType::FP32, {1})); },
         " tensor dtype fp32 is unsupported. Supported dtypes are uint16, uint32, and uint64."},
        {[](auto &d) { d.gridDimXPerRow = 0; }, " gridDimXPerRow must be non-zero."},
        {[](auto &d) { d.gridDimY = 0; }, " gridDimY must be non-zero."},
        {[](auto &d) { d.maxGridDimX = 0; }, " requires 0 < minGridDimX <= maxGridDimX."},
        {[](auto &d) { d.gridDimY = 9; }, " gridDimY exceeds maxGridDimY."},
    };
    for (const Case2D &c : cases2D) {
        DynamicGrid2DFromScalarDescriptor descriptor = valid2D();
        c.change(descriptor);
        try {
            launchUpdateDeviceGrid2DFromScalar(descriptor, stream);
            ADD_FAILURE() << c.suffix << ": no exception";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(std::string(error.what()), prefix2D + c.suffix);
        }
    }
}

// The descriptor and the predicate are valid, so the launchers get past their own checks and fail
// on the destroyed stream.
TEST_F(GraphControl, AFailedLaunchIsReportedByTheLauncherAndTheDeviceRestored) {
    Stream broken(0);
    broken.informIsStatic();  // its CUDA stream is destroyed here, not by its state
    ASSERT_EQ(cudaStreamDestroy(broken.getStream()), cudaSuccess);
    Tensor predicate(gpu0, TensorDescriptor(DataType::BOOLEAN, {1}));
    DeviceUpdatableKernelNodeDeviceHandle slot(0);
    DynamicGrid1DFromScalarDescriptor descriptor;
    descriptor.targetNode = &slot;
    descriptor.countTensor = Tensor(gpu0, TensorDescriptor(DataType::UINT32, {1}));
    descriptor.itemsPerCount = 1;
    descriptor.targetBlockDimX = 1;
    descriptor.minGridDimX = 1;
    descriptor.maxGridDimX = 1;
    // GPU 1 is made current while the stream and tensors are on GPU 0, so a launcher that switched
    // devices and failed to switch back would be seen.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    // Both launchers run while this list is built, before the first pass of the loop, so the
    // device check in the body sees the state after both. The expected text names
    // cudaGetLastError(), which also clears the error and lets the fixture's final check pass.
    for (const std::string &text : {thrownText([&] { launchSetCudaGraphConditionalFromBool(1, predicate, broken); }),
                                    thrownText([&] { launchUpdateDeviceGrid1DFromScalar(descriptor, broken); })}) {
        EXPECT_TRUE(VexaTest::isStatusFailure(text, "cudaGetLastError()")) << text;
        EXPECT_TRUE(VexaTest::contains(text, "cudaErrorInvalidResourceHandle (400)")) << text;
        EXPECT_EQ(activeDevice(), 1);
    }
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

}  // namespace
