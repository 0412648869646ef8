// Kernels of the graph tests: condition setters, grid updaters and kernels whose effect shows
// their launch geometry.
#include "GraphTestKernels.h"

#include <VexaPlatform/KernelLaunch.h>

namespace {

__global__ void setConditionKernel(cudaGraphConditionalHandle handle, const unsigned *flag) {
    if (threadIdx.x == 0 && blockIdx.x == 0) cudaGraphSetConditional(handle, *flag);
}

__global__ void fillKernel(unsigned *out, unsigned value, unsigned count) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count) out[i] = value;
}

__global__ void countBlocksKernel(unsigned *blocks, unsigned *widestGrid) {
    if (threadIdx.x != 0) return;
    atomicAdd(blocks, 1u);
    atomicMax(widestGrid, gridDim.x);
}

__global__ void setGridFromCountKernel(const cudaGraphDeviceNode_t *node, const unsigned *width, int *status) {
    if (threadIdx.x == 0 && blockIdx.x == 0) *status = cudaGraphKernelNodeSetGridDim(*node, dim3(*width, 1, 1));
}

__global__ void setEnabledKernel(const cudaGraphDeviceNode_t *node, const unsigned *enable) {
    if (threadIdx.x == 0 && blockIdx.x == 0) cudaGraphKernelNodeSetEnabled(*node, *enable != 0);
}

}  // namespace

VEXA_EMULATION_REGISTER_KERNEL(countBlocksKernel);
VEXA_EMULATION_REGISTER_KERNEL(fillKernel);

namespace GraphTestKernels {

void launchSetCondition(cudaGraphConditionalHandle handle, const unsigned *flag, cudaStream_t stream) {
    vexaLaunch(setConditionKernel, dim3(1), dim3(1), 0, stream, handle, flag);
}

void launchFill(unsigned *out, unsigned value, unsigned count, dim3 grid, dim3 block, cudaStream_t stream) {
    vexaLaunch(fillKernel, grid, block, 0, stream, out, value, count);
}

cudaError_t launchCountBlocks(unsigned *blocks, unsigned *widestGrid, dim3 grid, cudaStream_t stream,
                              bool deviceUpdatable, cudaGraphDeviceNode_t *deviceNode) {
    cudaLaunchAttribute attribute{};
    attribute.id = cudaLaunchAttributeDeviceUpdatableKernelNode;
    attribute.val.deviceUpdatableKernelNode.deviceUpdatable = 1;
    cudaLaunchConfig_t config{};
    config.gridDim = grid;
    config.blockDim = dim3(32);
    config.stream = stream;
    config.attrs = deviceUpdatable ? &attribute : nullptr;
    config.numAttrs = deviceUpdatable ? 1 : 0;
    void *args[] = {&blocks, &widestGrid};
    cudaError_t error = cudaLaunchKernelExC(&config, reinterpret_cast<const void *>(&countBlocksKernel), args);
    if (deviceNode) *deviceNode = attribute.val.deviceUpdatableKernelNode.devNode;
    return error;
}

void launchSetGridFromCount(const cudaGraphDeviceNode_t *node, const unsigned *width, int *status,
                            cudaStream_t stream) {
    vexaLaunch(setGridFromCountKernel, dim3(1), dim3(1), 0, stream, node, width, status);
}

void launchSetEnabled(const cudaGraphDeviceNode_t *node, const unsigned *enable, cudaStream_t stream) {
    vexaLaunch(setEnabledKernel, dim3(1), dim3(1), 0, stream, node, enable);
}

const void *fillKernelAddress() { return reinterpret_cast<const void *>(&fillKernel); }

}  // namespace GraphTestKernels
