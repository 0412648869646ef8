// Launch records and the capture builder; see CudaGraph.h.
#include "Utilities/CudaDriver/CudaGraph.h"

#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace VexaImplementation {

namespace {

void requireNonZero(unsigned int value, const char *field) {
    if (value == 0)
        throw std::invalid_argument(std::string("CUDA graph kernel launch ") + field + " must be non-zero.");
}

}  // namespace

// captureKernelImpl calls this before it touches the driver, so a bad record throws while the
// capture is still as it was. The first failed rule wins, so a record with several faults reports
// only one.
void CudaGraphKernelLaunch::validate() const {
    if (function == nullptr)
        throw std::invalid_argument("CUDA graph kernel launch requires a non-null CUfunction.");
    // Leaving both null passes, which suits a kernel that takes no arguments.
    if (kernelParams != nullptr && extra != nullptr)
        throw std::invalid_argument("CUDA graph kernel launch cannot provide both kernelParams and extra.");
    requireNonZero(gridDim.x, "gridDim.x");
    requireNonZero(gridDim.y, "gridDim.y");
    requireNonZero(gridDim.z, "gridDim.z");
    requireNonZero(blockDim.x, "blockDim.x");
    requireNonZero(blockDim.y, "blockDim.y");
    requireNonZero(blockDim.z, "blockDim.z");
}

CudaGraphCaptureBuilder::CudaGraphCaptureBuilder(Stream stream, cudaStreamCaptureMode mode) : stream_(std::move(stream)) {
    if (!stream_.isInitialized())
        throw std::invalid_argument("CUDA graph capture requires an initialized stream.");
    // The runtime calls work against the current GPU, so the stream's own GPU is made current for
    // this scope.
    ScopedGpu scopedGpu(stream_.getGpuNum());
    VEXA_CHECK_STATUS(cudaStreamBeginCapture(stream_.getStream(), mode));
    // Set only once the capture has really begun. If an earlier step throws, there is no capture
    // to end, and the destructor does not run for a half-built object.
    capturing_ = true;
}

CudaGraphCaptureBuilder::~CudaGraphCaptureBuilder() { abortCaptureNoThrow(); }

// The stream is copied and the two flags are taken. Clearing the source's capturing_ keeps its
// destructor from ending the capture that now belongs to this builder.
CudaGraphCaptureBuilder::CudaGraphCaptureBuilder(CudaGraphCaptureBuilder &&other) noexcept
    : stream_(other.stream_),
      capturing_(std::exchange(other.capturing_, false)),
      hasDeviceUpdatableKernelNodes_(std::exchange(other.hasDeviceUpdatableKernelNodes_, false)) {}

CudaGraphCaptureBuilder &CudaGraphCaptureBuilder::operator=(CudaGraphCaptureBuilder &&other) noexcept {
    // Without this test, assigning a builder to itself would abort its own running capture in the
    // next step.
    if (this == &other)
        return *this;
    // Must come before stream_ is overwritten, because the abort ends the capture on the stream
    // this builder holds now.
    abortCaptureNoThrow();
    // The source keeps its stream reference; only the capture moves.
    stream_ = other.stream_;
    capturing_ = std::exchange(other.capturing_, false);
    hasDeviceUpdatableKernelNodes_ = std::exchange(other.hasDeviceUpdatableKernelNodes_, false);
    return *this;
}

void CudaGraphCaptureBuilder::ensureActive() const {
    if (!capturing_)
        throw std::runtime_error("CUDA graph capture builder is not actively capturing.");
}

void CudaGraphCaptureBuilder::captureKernel(const CudaGraphKernelLaunch &launch) {
    captureKernelImpl(launch, false, stream_);
}

void CudaGraphCaptureBuilder::captureKernelOnStream(const CudaGraphKernelLaunch &launch, Stream stream) {
    captureKernelImpl(launch, false, stream);
}

DeviceUpdatableKernelNode CudaGraphCaptureBuilder::captureDeviceUpdatableKernel(const CudaGraphKernelLaunch &launch) {
    return captureKernelImpl(launch, true, stream_);
}

DeviceUpdatableKernelNode CudaGraphCaptureBuilder::captureDeviceUpdatableKernelOnStream(
    const CudaGraphKernelLaunch &launch, Stream stream) {
    return captureKernelImpl(launch, true, stream);
}

// All four public capture methods end here; they differ only in the target stream and in whether a
// device handle is wanted. Each host-side check comes before the launch, so a rejected call adds
// no node to the graph.
DeviceUpdatableKernelNode CudaGraphCaptureBuilder::captureKernelImpl(const CudaGraphKernelLaunch &launch,
                                                                     bool deviceUpdatable, const Stream &target) {
    ensureActive();
    launch.validate();
    if (!target.isInitialized())
        throw std::invalid_argument("CUDA graph capture target stream must be initialized.");
    if (target.getGpuNum() != stream_.getGpuNum())
        throw std::invalid_argument("CUDA graph capture target stream must be on the same GPU as the captured graph.");

    const CudaDriverApi &driver = CudaDriverApi::instance();
    ScopedGpu scopedGpu(stream_.getGpuNum());
    // config.attrs points at this local and the driver writes the node handle back into it, so it
    // must live until the launch call has returned and the handle has been read.
    CUlaunchAttribute attribute{};
    // Zero initialization leaves attrs null and numAttrs 0, which is what an ordinary launch
    // passes.
    CUlaunchConfig config{};
    config.gridDimX = launch.gridDim.x;
    config.gridDimY = launch.gridDim.y;
    config.gridDimZ = launch.gridDim.z;
    config.blockDimX = launch.blockDim.x;
    config.blockDimY = launch.blockDim.y;
    config.blockDimZ = launch.blockDim.z;
    config.sharedMemBytes = launch.sharedMemBytes;
    // The node is recorded on the target stream, which may differ from stream_; that choice
    // decides which captured work it is ordered after.
    config.hStream = target.getStream();
    if (deviceUpdatable) {
        attribute.id = CU_LAUNCH_ATTRIBUTE_DEVICE_UPDATABLE_KERNEL_NODE;
        attribute.value.deviceUpdatableKernelNode.deviceUpdatable = 1;
        attribute.value.deviceUpdatableKernelNode.devNode = nullptr;
        config.attrs = &attribute;
        config.numAttrs = 1;
    }
    // The stream is capturing, so the launch becomes a kernel node of the graph instead of running.
    const auto cuLaunchKernelEx = driver.cuLaunchKernelEx;
    VEXA_CHECK_STATUS(cuLaunchKernelEx(&config, launch.function, launch.kernelParams, launch.extra));
    if (!deviceUpdatable)
        return DeviceUpdatableKernelNode{};
    // One updatable kernel marks the whole capture, and later ordinary launches do not clear the
    // mark. endCapture hands it to the graph, where it limits instantiation to one and makes
    // endCaptureAndInstantiate upload.
    hasDeviceUpdatableKernelNodes_ = true;
    return DeviceUpdatableKernelNode{attribute.value.deviceUpdatableKernelNode.devNode};
}

CudaGraph CudaGraphCaptureBuilder::endCapture() {
    ensureActive();
    ScopedGpu scopedGpu(stream_.getGpuNum());
    cudaGraph_t graph = nullptr;
    // On failure the builder stays capturing, so its destructor still aborts the capture.
    VEXA_CHECK_STATUS(cudaStreamEndCapture(stream_.getStream(), &graph));
    // From here the graph belongs to the returned object, and clearing the flag stops the
    // destructor from ending the capture a second time. Further capture calls on this builder
    // throw in ensureActive.
    capturing_ = false;
    return CudaGraph(graph, stream_.getGpuNum(), hasDeviceUpdatableKernelNodes_);
}

CudaGraphExecutable CudaGraphCaptureBuilder::endCaptureAndInstantiate(Stream stream, bool upload) {
    // Both locals release what they hold if a later step throws.
    CudaGraph graph = endCapture();
    // Passing false leaves the source graph with the local, so it can be destroyed below while the
    // executable lives on.
    CudaGraphExecutable executable = graph.instantiate(false);
    // An executable with updatable nodes must be uploaded before its first launch, so it is
    // uploaded even when the caller did not ask for it.
    if (upload || executable.hasDeviceUpdatableKernelNodes())
        executable.upload(std::move(stream));
    graph.reset();
    return executable;
}

void CudaGraphCaptureBuilder::abortCaptureNoThrow() noexcept {
    if (!capturing_)
        return;
    // The destructor and move assignment come through here and must not throw, so the work runs
    // inside a wrapper that is given the names to report.
    SharedOwnership::releaseReportingFailure("CudaGraphCaptureBuilder", "abort stream capture", [this] {
        ScopedGpu scopedGpu(stream_.getGpuNum());
        cudaGraph_t graph = nullptr;
        // Ending the capture is the way to stop it, and it yields a graph that nobody else owns,
        // so that graph is destroyed at once. On failure cudaGetLastError clears the runtime's
        // stored error, so a later unrelated check does not pick it up.
        if (cudaStreamEndCapture(stream_.getStream(), &graph) != cudaSuccess) {
            (void)cudaGetLastError();
        } else if (graph != nullptr && cudaGraphDestroy(graph) != cudaSuccess) {
            (void)cudaGetLastError();
        }
    });
    // Cleared even when ending the capture failed, so the abort is tried once and a second call
    // returns at the top.
    capturing_ = false;
    hasDeviceUpdatableKernelNodes_ = false;
}

}  // namespace VexaImplementation
