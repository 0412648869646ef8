// The device runtime's graph calls for emulated device code. The toolkit declares them only for
// the device compiler (cuda_device_runtime_api.h, under __CUDACC__); kernels compiled by the host
// compiler see these declarations, with the same C names and signatures, through the device prelude.
#pragma once

#include <cuda_runtime.h>

extern "C" {

/// Sets the condition of a conditional node of the running graph.
void cudaGraphSetConditional(cudaGraphConditionalHandle handle, unsigned int value);
/// Changes the grid of a device-updatable kernel node of the running graph; in force for this and
/// later launches until the host updates the node.
cudaError_t cudaGraphKernelNodeSetGridDim(cudaGraphDeviceNode_t node, dim3 gridDim);
/// Enables or disables a device-updatable kernel node of the running graph.
cudaError_t cudaGraphKernelNodeSetEnabled(cudaGraphDeviceNode_t node, bool enable);
/// Overwrites `size` bytes of a device-updatable kernel node's parameter buffer at `offset`.
cudaError_t cudaGraphKernelNodeSetParam(cudaGraphDeviceNode_t node, size_t offset, const void *value, size_t size);
/// Applies a batch of the updates above.
cudaError_t cudaGraphKernelNodeUpdatesApply(const cudaGraphKernelNodeUpdate *updates, size_t updateCount);

}
