// Device-side graph calls (declared for device code by the prelude): kernels of a running graph
// steer its conditional nodes and change its device-updatable kernel nodes. A call is honoured only
// from a kernel of a graph launch, for a handle of that executable; anything else is refused.
#include "Device/DeviceGraphFunctions.h"
#include "Graphs/GraphExecutable.h"
#include "Kernel/KernelLaunchEngine.h"
#include "Runtime/EntryPoint.h"

#include <algorithm>

using namespace VexaEmulation;

namespace {

// The executable whose launch runs the calling kernel, or null outside graph launches.
const CUgraphExec_st *runningExecutable() {
    const KernelLaunchContext *context = currentKernelLaunch();
    return context ? static_cast<const CUgraphExec_st *>(context->graphExecutionContext) : nullptr;
}

// Runs `change` on the slot of `node` under its lock, when `node` is a device-updatable kernel node
// of the running executable. The executable's slot list is fixed at instantiation.
template <typename Change>
cudaError_t changeSlot(cudaGraphDeviceNode_t node, Change change) {
    const CUgraphExec_st *exec = runningExecutable();
    if (!exec) return cudaErrorInvalidValue;
    auto slot = std::find_if(exec->deviceSlots.begin(), exec->deviceSlots.end(),
                             [node](const auto &candidate) { return candidate.get() == static_cast<const void *>(node); });
    if (slot == exec->deviceSlots.end()) return cudaErrorInvalidValue;
    std::lock_guard lock((*slot)->mutex);
    return change(**slot);
}

cudaError_t setGrid(DeviceNodeSlot &slot, dim3 grid) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.y > 65535 || grid.z > 65535) return cudaErrorInvalidValue;
    slot.grid = grid;
    slot.gridOverridden = true;
    return cudaSuccess;
}

cudaError_t setParam(DeviceNodeSlot &slot, size_t offset, const void *value, size_t size) {
    if (size == 0) return cudaSuccess;
    if (!value || offset > slot.parameterBytes || size > slot.parameterBytes - offset) return cudaErrorInvalidValue;
    const auto *bytes = static_cast<const unsigned char *>(value);
    std::vector<unsigned char> data(bytes, bytes + size);
    // Repeated updates of one field replace each other, so a graph that updates every launch does
    // not grow its patch list.
    for (auto &[patchOffset, patch] : slot.parameterPatches)
        if (patchOffset == offset && patch.size() == size) {
            patch = std::move(data);
            return cudaSuccess;
        }
    slot.parameterPatches.emplace_back(offset, std::move(data));
    return cudaSuccess;
}

cudaError_t injectedStatus(int status) { return static_cast<cudaError_t>(status); }

}  // namespace

extern "C" {

void cudaGraphSetConditional(cudaGraphConditionalHandle handle, unsigned int value) {
    const CUgraphExec_st *exec = runningExecutable();
    if (!exec) return;
    for (const auto &record : exec->handles)
        if (record->handle == handle) record->value.store(value);
}

cudaError_t cudaGraphKernelNodeSetGridDim(cudaGraphDeviceNode_t node, dim3 gridDim) {
    VEXA_COUNTED_ENTRY_POINT(injectedStatus);
    return changeSlot(node, [gridDim](DeviceNodeSlot &slot) { return setGrid(slot, gridDim); });
}

cudaError_t cudaGraphKernelNodeSetEnabled(cudaGraphDeviceNode_t node, bool enable) {
    VEXA_COUNTED_ENTRY_POINT(injectedStatus);
    return changeSlot(node, [enable](DeviceNodeSlot &slot) {
        slot.enabled = enable;
        return cudaSuccess;
    });
}

cudaError_t cudaGraphKernelNodeSetParam(cudaGraphDeviceNode_t node, size_t offset, const void *value, size_t size) {
    VEXA_COUNTED_ENTRY_POINT(injectedStatus);
    return changeSlot(node, [=](DeviceNodeSlot &slot) { return setParam(slot, offset, value, size); });
}


}
