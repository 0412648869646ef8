// Kernel nodes: building them from node parameters or captured launches, and running them.
#include "Graphs/KernelNodeWork.h"
#include "Graphs/GraphNodeParams.h"
#include "Graphs/GraphObjects.h"

#include "Rtc/RtcModules.h"
#include "Runtime/EmulatedDevices.h"

#include <cstring>

namespace VexaEmulation {

namespace {

// Builds the launch a kernel node stores and runs it with any device-side changes applied. A
// function or handle is first resolved to a kernel entry and device, then the launch is validated,
// its arguments are gathered from either parameter form, and kernelNodeWorkOf wraps the result;
// captured launches join at that last step. Ownership runs through shared pointers, so a stored
// launch keeps its kernel entry alive. At run time runKernelWork uses the stored launch directly,
// or a local one adjusted from the node's slot.
std::vector<size_t> parameterOffsets(const KernelEntry &entry, size_t &total) {
    std::vector<size_t> offsets;
    total = 0;
    for (size_t i = 0; i < entry.parameterSizes.size(); ++i) {
        // Zero alignment is treated as 1, which also avoids dividing by zero below.
        const size_t alignment = entry.parameterAlignments[i] ? entry.parameterAlignments[i] : 1;
        // Rounds up to the next multiple of the alignment. Sizes 4, 8, 1 with alignments 4, 8, 1
        // give offsets 0, 8, 16 and a total of 17; no padding is added after the last parameter.
        total = (total + alignment - 1) / alignment * alignment;
        offsets.push_back(total);
        total += entry.parameterSizes[i];
    }
    return offsets;
}

// The driver's packed form: CU_LAUNCH_PARAM_BUFFER_POINTER, the buffer, CU_LAUNCH_PARAM_BUFFER_SIZE,
// a pointer to its size, CU_LAUNCH_PARAM_END; the values sit at their aligned offsets.
cudaError_t unpackExtra(const KernelEntry &entry, void **extra, std::vector<void *> &pointers) {
    void *buffer = nullptr;
    const size_t *size = nullptr;
    // Entries come in key and value pairs, so the list must have its end marker in a key position.
    for (size_t i = 0; extra[i] != CU_LAUNCH_PARAM_END; i += 2) {
        if (extra[i] == CU_LAUNCH_PARAM_BUFFER_POINTER)
            buffer = extra[i + 1];
        else if (extra[i] == CU_LAUNCH_PARAM_BUFFER_SIZE)
            size = static_cast<const size_t *>(extra[i + 1]);
        else
            return cudaErrorInvalidValue;
    }
    size_t total = 0;
    std::vector<size_t> offsets = parameterOffsets(entry, total);
    // A kernel without parameters needs no buffer. Otherwise the stated size must reach the end of
    // the last parameter, though a larger buffer is accepted.
    if (!offsets.empty() && (!buffer || !size || *size < total)) return cudaErrorInvalidValue;
    // These point into the caller's buffer, so they are usable only while that buffer exists.
    for (size_t offset : offsets) pointers.push_back(static_cast<unsigned char *>(buffer) + offset);
    return cudaSuccess;
}

// The returned record borrows its argument pointers from `launch`, so it must not outlive it;
// kernelNodeWorkOf stores the two together.
cudaKernelNodeParams reportedParams(const KernelLaunchDescription &launch) {
    cudaKernelNodeParams params{};
    params.func = const_cast<void *>(launch.entry->function);
    params.gridDim = launch.grid;
    params.blockDim = launch.block;
    params.sharedMemBytes = static_cast<unsigned>(launch.dynamicSharedBytes);
    params.kernelParams = const_cast<void **>(launch.arguments.pointers());
    return params;
}

// A stored launch that owns a share of its kernel (and so of the kernel's module).
struct OwningLaunch {
    KernelLaunchDescription launch;
    std::shared_ptr<const KernelEntry> kernel;
};

}  // namespace

// Tries module kernels first, because those come with a share that keeps the entry alive and with
// the device of their module. Other kernels are taken from the registered ones and bound to the
// current device. An empty result means the kernel could not be resolved, which makeKernelNodeWork
// turns into an error.
NodeKernel resolveNodeKernel(const void *functionOrHandle) {
    ModuleKernel module = acquireModuleKernel(static_cast<CUfunction>(const_cast<void *>(functionOrHandle)));
    if (module.entry) return NodeKernel{std::move(module.entry), module.device};
    const KernelEntry *entry = findKernel(functionOrHandle);
    // A module kernel not found above belongs to a module being unloaded.
    if (!entry || entry->module) return {};
    // Runtime kernels live as long as the process: the share owns nothing.
    return NodeKernel{std::shared_ptr<const KernelEntry>(std::shared_ptr<const KernelEntry>(), entry), currentDevice()};
}

// Uses the same layout as unpackExtra, so the size agrees with the offsets at which packed values
// are read.
size_t parameterBufferBytes(const KernelEntry &entry) {
    size_t total = 0;
    parameterOffsets(entry, total);
    return total;
}

std::shared_ptr<KernelNodeWork> kernelNodeWorkOf(std::shared_ptr<const KernelLaunchDescription> launch, int device) {
    auto work = std::make_shared<KernelNodeWork>();
    // Has to read the launch before the move below empties the pointer.
    work->params = reportedParams(*launch);
    work->hasRuntimeEntry = launch->entry->module == nullptr;
    work->device = device;
    work->launch = std::move(launch);
    return work;
}

// `work` is set only once everything has succeeded. Arguments may come as a pointer array or in
// packed form, but not both; the packed form is turned into an array so that the rest has one case
// to handle.
cudaError_t makeKernelNodeWork(const NodeKernel &kernel, dim3 grid, dim3 block, unsigned sharedBytes,
                               void **kernelParams, void **extra, std::shared_ptr<KernelNodeWork> &work) {
    if (!kernel.entry) return cudaErrorInvalidDeviceFunction;
    if (kernelParams && extra) return cudaErrorInvalidValue;
    const KernelEntry &entry = *kernel.entry;
    const int device = kernel.device;
    if (cudaError_t error = validateKernelLaunch(entry, grid, block, sharedBytes, device); error != cudaSuccess)
        return error;
    // Declared outside the branch because `kernelParams` may point into it until the arguments are
    // built.
    std::vector<void *> unpacked;
    if (extra) {
        if (cudaError_t error = unpackExtra(entry, extra, unpacked); error != cudaSuccess) return error;
        kernelParams = unpacked.data();
    }
    // Giving neither form is fine for a kernel that takes no parameters.
    if (!entry.parameterSizes.empty() && !kernelParams) return cudaErrorInvalidValue;
    auto owning = std::make_shared<OwningLaunch>();
    owning->kernel = kernel.entry;
    KernelLaunchDescription &launch = owning->launch;
    // A plain pointer, kept valid by the share stored in `owning->kernel`.
    launch.entry = &entry;
    launch.grid = grid;
    launch.block = block;
    launch.dynamicSharedBytes = sharedBytes;
    launch.arguments = KernelArguments(entry, kernelParams);
    // The resulting pointer addresses the inner launch but owns the whole OwningLaunch, so holders
    // of the launch also hold the kernel.
    work = kernelNodeWorkOf(std::shared_ptr<const KernelLaunchDescription>(owning, &owning->launch), device);
    return cudaSuccess;
}

cudaError_t makeKernelWork(const cudaKernelNodeParams &params, NodeWork &work) {
    std::shared_ptr<KernelNodeWork> kernel;
    if (cudaError_t error = makeKernelNodeWork(resolveNodeKernel(params.func), params.gridDim, params.blockDim, params.sharedMemBytes,
                                               params.kernelParams, params.extra, kernel);
        error != cudaSuccess)
        return error;
    work = std::move(kernel);
    return cudaSuccess;
}

cudaError_t makeCapturedKernelWork(const StreamOperation &operation, NodeWork &work) {
    // The cast is unchecked, so callers must pass only operations whose description is a kernel
    // launch. Sharing the description avoids building the launch again.
    auto launch = std::static_pointer_cast<const KernelLaunchDescription>(operation.description);
    if (!launch || !launch->entry) return cudaErrorInvalidValue;
    // The node is bound to the device current at this call, not to one read from the operation.
    work = kernelNodeWorkOf(std::move(launch), currentDevice());
    return cudaSuccess;
}

// Work without a launch runs its stored operation, or does nothing if that is empty. Without a
// slot the launch runs as stored; with one, the slot is consulted on every run, so device-side
// changes stay in force across launches.
cudaError_t runKernelWork(const KernelNodeWork &work, DeviceNodeSlot *slot, const void *executable) {
    void *context = const_cast<void *>(executable);
    if (!work.launch) return work.operation.execute ? work.operation.execute() : cudaSuccess;
    if (!slot) return runKernelLaunch(*work.launch, work.device, context);
    // Device code changes the slot from earlier nodes of the same launch, never while this node
    // runs, so the copy taken here is the launch as updated.
    KernelLaunchDescription launch;
    {
        std::lock_guard lock(slot->mutex);
        // Being disabled is reported as success so that runPlan carries on with the following
        // nodes.
        if (!slot->enabled) return cudaSuccess;
        if (!slot->gridOverridden && slot->parameterPatches.empty())
            return runKernelLaunch(*work.launch, work.device, context);
        // The override goes into a local launch, so the grid stored in the node's work stays as
        // the host set it.
        launch = *work.launch;
        if (slot->gridOverridden) launch.grid = slot->grid;
        // Without arguments there is no first pointer to take as the buffer.
        if (launch.arguments.count() != 0) {
            // The first argument's address serves as the start of the whole parameter buffer, and
            // patch offsets count from there.
            auto *buffer = static_cast<unsigned char *>(launch.arguments.pointers()[0]);
            // Patches are applied in the order recorded, so the later one wins where two overlap:
            // 4 bytes at offset 8 followed by 4 at offset 10 leave bytes 10 to 13 from the second.
            for (const auto &[offset, bytes] : slot->parameterPatches)
                std::memcpy(buffer + offset, bytes.data(), bytes.size());
        }
    }
    return runKernelLaunch(launch, work.device, context);
}

}  // namespace VexaEmulation
