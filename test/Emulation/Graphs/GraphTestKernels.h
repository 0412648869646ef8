// Host-side launchers of the graph tests' kernels (GraphTestKernels.cu).
#pragma once

#include <cuda_runtime.h>

namespace GraphTestKernels {

/// Sets `handle` from `*flag` (one thread), as a graph's condition kernel does.
void launchSetCondition(cudaGraphConditionalHandle handle, const unsigned *flag, cudaStream_t stream);
/// Writes `value` to out[0, count).
void launchFill(unsigned *out, unsigned value, unsigned count, dim3 grid, dim3 block, cudaStream_t stream);
/// Adds 1 to `*blocks` once per block, and records the largest gridDim.x seen in `*widestGrid`.
cudaError_t launchCountBlocks(unsigned *blocks, unsigned *widestGrid, dim3 grid, cudaStream_t stream,
                              bool deviceUpdatable, cudaGraphDeviceNode_t *deviceNode);
/// Sets the grid of the node in `*node` to (`*width`, 1, 1); leaves the status in `*status`.
void launchSetGridFromCount(const cudaGraphDeviceNode_t *node, const unsigned *width, int *status,
                            cudaStream_t stream);
/// Enables or disables the node in `*node` from `*enable`.
void launchSetEnabled(const cudaGraphDeviceNode_t *node, const unsigned *enable, cudaStream_t stream);
/// The function address of the fill kernel (what cudaGraphKernelNodeGetParams reports).
const void *fillKernelAddress();

}  // namespace GraphTestKernels
