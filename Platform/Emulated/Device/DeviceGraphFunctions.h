// Device prelude, part 8: the device runtime's graph calls, made from kernels of a running graph.
// The graph emulation implements them (it finds the executing graph through the launch context's
// graphExecutionContext); without a graph they report cudaErrorInvalidValue / do nothing.
#pragma once

#include <cuda_runtime_api.h>

extern "C" {
void cudaGraphSetConditional(cudaGraphConditionalHandle handle, unsigned int value);
cudaError_t cudaGraphKernelNodeSetGridDim(cudaGraphDeviceNode_t node, dim3 grid);
cudaError_t cudaGraphKernelNodeSetEnabled(cudaGraphDeviceNode_t node, bool enable);
cudaError_t cudaGraphKernelNodeSetParam(cudaGraphDeviceNode_t node, size_t offset, const void *value, size_t size);
}
