// Launch validation, submission of launches to streams, and running a stored launch.
#include "Kernel/KernelLaunchEngine.h"

#include "Kernel/KernelWorkerPool.h"
#include "Runtime/EmulatedDevices.h"
#include "Runtime/ErrorState.h"
#include "Runtime/OperationTimeline.h"
#include "Runtime/PointerClassification.h"
#include "VexaEmulation/KernelDeviceInterface.h"

#include <cstdio>
#include <cstring>
#include <string>

// The stream layer defines this; the weak reference keeps the engine linkable on its own.
#pragma weak cudaStreamIsCapturing

namespace VexaEmulation {

namespace {
bool streamIsCapturing(cudaStream_t stream) {
    if (!&cudaStreamIsCapturing) return false;
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    return cudaStreamIsCapturing(stream, &status) == cudaSuccess && status == cudaStreamCaptureStatusActive;
}

// Whether the submitting thread may run `launch` itself (Note [Work run by its submitter] in
// Streams.h): its shape ran briefly last time, device code did not launch it, and no pointer-sized
// argument points into page-locked host memory, where the host may set a flag the kernel waits for
// after the launch returns.
bool isBriefLaunch(const KernelLaunchDescription &launch) {
    if (currentKernelLaunch() != nullptr || !KernelWorkerPool::lastRunWasBrief(launch)) return false;
    const std::vector<size_t> &sizes = launch.entry->parameterSizes;
    void *const *values = launch.arguments.pointers();
    for (size_t i = 0; i < sizes.size() && i < launch.arguments.count(); ++i) {
        if (sizes[i] != sizeof(void *)) continue;
        void *value = nullptr;
        std::memcpy(&value, values[i], sizeof value);
        if (insidePageLockedHostMemory(value)) return false;
    }
    return true;
}
}  // namespace

cudaError_t validateKernelLaunch(const KernelEntry &entry, dim3 grid, dim3 block, size_t dynamicSharedBytes,
                                 int device) {
    if (device < 0 || device >= emulatedDeviceCount()) return cudaErrorInvalidDevice;
    const cudaDeviceProp &properties = emulatedDeviceProperties(device);
    if (block.x == 0 || block.y == 0 || block.z == 0) return cudaErrorInvalidConfiguration;
    if (block.x > unsigned(properties.maxThreadsDim[0]) || block.y > unsigned(properties.maxThreadsDim[1]) ||
        block.z > unsigned(properties.maxThreadsDim[2]))
        return cudaErrorInvalidConfiguration;
    if (uint64_t(block.x) * block.y * block.z > uint64_t(properties.maxThreadsPerBlock))
        return cudaErrorInvalidConfiguration;
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return cudaErrorInvalidConfiguration;
    if (grid.x > unsigned(properties.maxGridSize[0]) || grid.y > unsigned(properties.maxGridSize[1]) ||
        grid.z > unsigned(properties.maxGridSize[2]))
        return cudaErrorInvalidConfiguration;
    // The kernel's own limit: 48 KiB unless cudaFuncSetAttribute opted in to more.
    if (dynamicSharedBytes > size_t(entry.maxDynamicSharedBytes.load(std::memory_order_relaxed)))
        return cudaErrorInvalidValue;
    return cudaSuccess;
}

StreamOperation makeKernelOperation(std::shared_ptr<const KernelLaunchDescription> launch, int device,
                                    void *graphExecutionContext) {
    StreamOperation operation;
    operation.kind = OperationKind::Kernel;
    // A graph's nodes run inside its launch, never on their own.
    operation.brief = graphExecutionContext == nullptr && isBriefLaunch(*launch);
    operation.description = launch;
    // A runtime kernel's name costs a symbol search the first time, so it is looked up only while the
    // timeline records.
    if (operationTimelineRecording() && launch->entry) {
        const uint64_t threads = uint64_t(launch->grid.x) * launch->grid.y * launch->grid.z * launch->block.x *
                                 launch->block.y * launch->block.z;
        operation.label = timelineLabel(launch->entry->name() + " (" + std::to_string(threads) + " threads)");
    }
    // The description keeps the launch alive as long as the operation, so a stream launch's `execute`
    // holds only its address and the device, which std::function stores in place (Note [An event
    // operation's record] in Runtime/Events.cpp).
    if (graphExecutionContext == nullptr) {
        const KernelLaunchDescription *described = launch.get();
        operation.execute = [described, device] { return runKernelLaunch(*described, device, nullptr); };
        return operation;
    }
    operation.execute = [launch = std::move(launch), device, graphExecutionContext] {
        return runKernelLaunch(*launch, device, graphExecutionContext);
    };
    return operation;
}

cudaError_t launchKernelOnStream(const KernelEntry &entry, dim3 grid, dim3 block, size_t dynamicSharedBytes,
                                 cudaStream_t stream, void **kernelParams) {
    return launchKernelOnStream(entry, grid, block, dynamicSharedBytes, stream, kernelParams, KernelLaunchOptions{});
}

cudaError_t launchKernelOnStream(const KernelEntry &entry, dim3 grid, dim3 block, size_t dynamicSharedBytes,
                                 cudaStream_t stream, void **kernelParams, const KernelLaunchOptions &options) {
    const int device = deviceOfStream(stream);
    if (device < 0) return cudaErrorInvalidResourceHandle;
    if (cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return sticky;
    if (cudaError_t invalid = validateKernelLaunch(entry, grid, block, dynamicSharedBytes, device); invalid != cudaSuccess)
        return invalid;
    if (!entry.parameterSizes.empty() && !kernelParams) return cudaErrorInvalidValue;
    if (options.deviceUpdatable && !streamIsCapturing(stream)) return cudaErrorInvalidValue;
    auto launch = std::make_shared<KernelLaunchDescription>();
    launch->entry = &entry;
    launch->grid = grid;
    launch->block = block;
    launch->dynamicSharedBytes = dynamicSharedBytes;
    launch->arguments = KernelArguments(entry, kernelParams);
    launch->deviceUpdatable = options.deviceUpdatable;
    launch->deviceNodeOut = options.deviceNodeOut;
    return submitToStream(stream, makeKernelOperation(std::move(launch), device));
}

cudaError_t runKernelLaunch(const KernelLaunchDescription &launch, int device, void *graphExecutionContext) {
    if (!launch.entry) return cudaErrorInvalidDeviceFunction;
    KernelLaunchContext context;
    context.launch = &launch;
    context.device = device;
    context.graphExecutionContext = graphExecutionContext;
    std::string message;
    const cudaError_t error = KernelWorkerPool::instance().run(context, message);
    recordKernelPath(*launch.entry, static_cast<KernelPath>(context.path.load(std::memory_order_relaxed)));
    if (error != cudaSuccess) {
        std::fprintf(stderr, "Vexa warning: emulated kernel %s faulted in %s\n", launch.entry->name().c_str(),
                     message.c_str());
        raiseStickyError(device, error);
    }
    return error;
}

const KernelLaunchContext *currentKernelLaunch() { return Device::currentThreadState.launch; }

}  // namespace VexaEmulation
