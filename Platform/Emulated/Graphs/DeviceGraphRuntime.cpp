// Device-side graph calls: kernels of a running graph steer its conditional nodes and change its
// device-updatable kernel nodes. Handles are looked up in the graph module's registries, so a stale
// or foreign handle is refused instead of followed.
#include "Graphs/DeviceGraphRuntime.h"
#include "Graphs/GraphObjects.h"

#include <cstring>

using namespace VexaEmulation;

namespace {

// Runs `change` on the slot of `node` under its lock, when an executable holds the node.
template <typename Change>
cudaError_t changeSlot(cudaGraphDeviceNode_t node, Change change) {
    auto slot = findDeviceNodeSlot(node);
    if (!slot) return cudaErrorInvalidValue;
    std::lock_guard lock(slot->mutex);
    if (!slot->bound) return cudaErrorInvalidValue;
    return change(*slot);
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

cudaError_t applyUpdate(const cudaGraphKernelNodeUpdate &update) {
    return changeSlot(update.node, [&update](DeviceNodeSlot &slot) {
        switch (update.field) {
            case cudaGraphKernelNodeFieldGridDim: return setGrid(slot, update.updateData.gridDim);
            case cudaGraphKernelNodeFieldParam:
                return setParam(slot, update.updateData.param.offset, update.updateData.param.pValue,
                                update.updateData.param.size);
            case cudaGraphKernelNodeFieldEnabled: slot.enabled = update.updateData.isEnabled != 0; return cudaSuccess;
            default: return cudaErrorInvalidValue;
        }
    });
}

}  // namespace

extern "C" {

void cudaGraphSetConditional(cudaGraphConditionalHandle handle, unsigned int value) {
    if (auto record = findConditionalHandle(handle)) record->value.store(value);
}

cudaError_t cudaGraphKernelNodeSetGridDim(cudaGraphDeviceNode_t node, dim3 gridDim) {
    return changeSlot(node, [gridDim](DeviceNodeSlot &slot) { return setGrid(slot, gridDim); });
}

cudaError_t cudaGraphKernelNodeSetEnabled(cudaGraphDeviceNode_t node, bool enable) {
    return changeSlot(node, [enable](DeviceNodeSlot &slot) {
        slot.enabled = enable;
        return cudaSuccess;
    });
}

cudaError_t cudaGraphKernelNodeSetParam(cudaGraphDeviceNode_t node, size_t offset, const void *value, size_t size) {
    return changeSlot(node, [=](DeviceNodeSlot &slot) { return setParam(slot, offset, value, size); });
}

cudaError_t cudaGraphKernelNodeUpdatesApply(const cudaGraphKernelNodeUpdate *updates, size_t updateCount) {
    if (updateCount != 0 && !updates) return cudaErrorInvalidValue;
    for (size_t i = 0; i < updateCount; ++i)
        if (cudaError_t error = applyUpdate(updates[i]); error != cudaSuccess) return error;
    return cudaSuccess;
}

}
