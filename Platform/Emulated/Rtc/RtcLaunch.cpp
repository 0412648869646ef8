// Module kernel launches: the engine's launch path, with the module kept loaded by the launch.
#include "Rtc/RtcLaunch.h"

#include "Runtime/ErrorState.h"
#include "Runtime/StreamCapture.h"

namespace VexaEmulation {

namespace {

// A launch description that owns a share of the kernel's module.
struct OwningLaunchDescription {
    KernelLaunchDescription launch;
    std::shared_ptr<const KernelEntry> kernel;
};

}  // namespace

cudaError_t launchModuleKernel(const ModuleKernel &kernel, const ModuleLaunch &request) {
    if (!kernel.entry) return cudaErrorInvalidResourceHandle;
    const int device = deviceOfStream(request.stream);
    if (device < 0 || device != kernel.device) return cudaErrorInvalidResourceHandle;
    if (const cudaError_t sticky = stickyError(device); sticky != cudaSuccess) return sticky;
    const KernelEntry &entry = *kernel.entry;
    if (const cudaError_t invalid = validateKernelLaunch(entry, request.grid, request.block, request.sharedBytes, device);
        invalid != cudaSuccess) {
        return invalid;
    }
    if (!entry.parameterSizes.empty() && request.kernelParams == nullptr) return cudaErrorInvalidValue;
    // The attribute is graphs-only.
    if (request.deviceUpdatable && streamCaptureSink(request.stream) == nullptr) return cudaErrorInvalidValue;

    auto owning = std::make_shared<OwningLaunchDescription>();
    owning->kernel = kernel.entry;
    KernelLaunchDescription &launch = owning->launch;
    launch.entry = &entry;
    launch.grid = request.grid;
    launch.block = request.block;
    launch.dynamicSharedBytes = request.sharedBytes;
    launch.arguments = KernelArguments(entry, request.kernelParams);
    launch.deviceUpdatable = request.deviceUpdatable;
    launch.deviceNodeOut = request.deviceNode;
    std::shared_ptr<const KernelLaunchDescription> description(owning, &owning->launch);
    return submitToStream(request.stream, makeKernelOperation(std::move(description), device));
}

cudaError_t moduleKernelOccupancy(const ModuleKernel &kernel, int blockSize, size_t dynamicSharedBytes, int *blocks) {
    if (!kernel.entry) return cudaErrorInvalidResourceHandle;
    // The runtime's query takes an entry handle as well as a function address.
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(blocks, kernel.entry.get(), blockSize, dynamicSharedBytes);
}

}  // namespace VexaEmulation
